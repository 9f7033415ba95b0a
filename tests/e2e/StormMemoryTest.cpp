// A storm of AE events through the server to a client that reads late: once the client has every
// event, the memory the server held for it goes back to the system.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "e2e/EventsSystem.h"
#include "support/ProcessStatus.h"

using nlohmann::json;
using namespace e2e;
using testsupport::residentKiB;

namespace {

// Alarm states injected one after the other at a controller: each is an AE event of its own, and
// none leaves anything behind in the server (a state replaces the one before).
std::string alarmStorm(int from, int count) {
    std::string lines;
    for (int i = from; i < from + count; ++i)
        lines += json{{"id", i + 1},
                      {"verb", "inject"},
                      {"cb", "evacAlarmState"},
                      {"args", {{"state", i % 2 ? 2 : 0}}}}
                     .dump() +
                 "\n";
    return lines;
}

// The storm's events a client has read: the alarm's lines, counted as they come.
struct AlarmCount {
    int events = 0;
    void take(const json& line) {
        if (line.value("event", "") != "aeEvents")
            return;
        for (const json& e : line.value("events", json::array()))
            if (e.value("source", "") == "BuildingA.Emergency")
                ++events;
    }
};

} // namespace

// The client reads nothing while the storm is queued for it (several MB, within the session's
// outbound limit), then reads it all. The server's resident size then falls back to near where
// it was before the storm: nothing of the storm is kept, and the freed memory is handed back.
// On a busy machine the server falls behind the storm and hands back at its counts while the
// storm's tail is still on its way; that tail goes back once the flow has settled.
TEST(StormMemory, AStormsMemoryGoesBackOnceTheClientHasReadIt) {
    if (kSanitized)
        GTEST_SKIP() << "freed memory sits in the sanitizer's quarantine";
    constexpr int kStorm = 30000;
    EventsSystem sys;
    ASSERT_TRUE(sys.start()) << (sys.proxy ? sys.proxy->output() : "");
    LineSession late(sys.server.socket());
    ASSERT_TRUE(late.ok());
    ASSERT_TRUE(late.send({{"id", 1}, {"op", "open"}, {"server", "AE"}}));
    json r = late.reply();
    ASSERT_EQ(r.value("hr", -1), 0) << r;
    const int server = r.value("server", 0);
    ASSERT_TRUE(late.send({{"id", 2}, {"op", "subscribe"}, {"server", server}, {"active", true}}));
    ASSERT_EQ(late.reply().value("hr", -1), 0);
    AlarmCount read;
    for (const json& e : late.events)
        read.take(e);

    const long before = residentKiB(sys.proxy->pid());
    LineSession control(sys.controlPath("SYC1"));
    ASSERT_TRUE(control.ok());
    // In runs whose replies the simulator's socket holds while the next run is written.
    constexpr int kRun = 500;
    for (int from = 0; from < kStorm; from += kRun) {
        ASSERT_TRUE(control.sendRaw(alarmStorm(from, kRun)));
        for (int i = 0; i < kRun; ++i) {
            auto l = control.line();
            ASSERT_TRUE(l) << "no reply to injection " << from + i + 1;
            ASSERT_TRUE(json::parse(*l).value("ok", false)) << *l;
        }
    }
    const long peak = residentKiB(sys.proxy->pid());
    while (read.events < kStorm) {
        auto l = late.line();
        ASSERT_TRUE(l) << read.events << " events read";
        read.take(json::parse(*l));
    }
    const long after = residentKiB(sys.proxy->pid());
    // A generous margin: a quarter of what the storm took (some 10 MB), at least 2 MB. Kept, the
    // freed queue alone left some 4 MB more than before.
    const long margin = std::max(2048L, (peak - before) / 4);
    long last = after;
    const bool back = eventually([&] {
        last = residentKiB(sys.proxy->pid());
        return last < before + margin;
    });
    EXPECT_TRUE(back) << before << " KiB before the storm, " << peak << " with it queued, " << after
                      << " once read, " << last << " at the end";
    sys.stopServer();
}
