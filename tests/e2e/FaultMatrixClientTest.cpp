// The fault matrix, client side: a hundred clients subscribed at once while both devices report a
// burst of events, some of them killed in the middle of it; and clients killed in the middle of a
// command. Every client that stays must get every event, in order; every case ends with the
// checks of MatrixSystem::finish().
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "e2e/FaultMatrixSupport.h"

namespace e2e {
namespace {

using nlohmann::json;

// The evacuation alarm toggled at a controller: each toggle is one event on the device's
// Emergency tag, none of them can be merged away.
constexpr int kToggles = 40;
// Every activation reports all tags to every subscriber, so the work grows with the square of
// the clients; a sanitizer build runs the same case with fewer of them.
constexpr int kClients = kSanitized ? 40 : 100;
constexpr int kKilledSessions = kClients / 10;

std::vector<std::string> expectedToggles() {
    std::vector<std::string> out;
    for (int i = 0; i < kToggles; ++i)
        out.push_back(i % 2 == 0 ? "active" : "inactive");
    return out;
}

// The state changes of one client, per source, from its aeEvents lines. A subscription's
// activation reports every tag's current value to all subscribers as "OnSetActive"; those are
// not changes.
void collect(const json& line, std::map<std::string, std::vector<std::string>>& bySource) {
    if (!line.is_object() || line.value("event", "") != "aeEvents")
        return;
    for (const json& e : line.value("events", json::array()))
        if (e.value("message", "") != "OnSetActive")
            bySource[e.value("source", "")].push_back(e.value("message", ""));
}

TEST(FaultMatrixClients, AHundredSubscribedClientsGetEveryEventOfABurstInOrder) {
    MatrixSystem sys;
    ASSERT_TRUE(sys.start()) << sys.proxy->output();

    // All of them connect and subscribe at once: every request goes out before any reply is read.
    std::vector<std::unique_ptr<LineSession>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<LineSession>(sys.server.socket()));
        ASSERT_TRUE(clients.back()->ok()) << i;
        ASSERT_TRUE(clients.back()->send({{"id", 1}, {"op", "open"}, {"server", "AE"}}));
    }
    for (auto& c : clients)
        ASSERT_EQ(c->reply().value("hr", -1), 0);
    const json subscribe = {{"id", 2},
                            {"op", "subscribe"},
                            {"server", 1},
                            {"active", true},
                            {"filter", {{"sources", {"*.Emergency"}}}}};
    for (auto& c : clients)
        ASSERT_TRUE(c->send(subscribe));
    for (auto& c : clients) {
        const json r = c->reply();
        ASSERT_EQ(r.value("hr", -1), 0) << r.dump();
    }
    // One more subscriber that is killed in the middle of the burst, as a process.
    Subprocess victim(sys.server.clientOptions({"--json", "events"}));
    const std::size_t mark = sys.events->lines().size();

    const auto burstStart = MatrixClock::now();
    for (int i = 0; i < kToggles; ++i) {
        if (i == kToggles / 2) {
            victim.signal(SIGKILL);
            for (int k = 0; k < kKilledSessions; ++k) // sockets closed without a word
                clients[static_cast<std::size_t>(k * (kClients / kKilledSessions))].reset();
        }
        for (const char* unit : {"SYC1", "SYC2"})
            sys.script(
                unit,
                {{"verb", "inject"}, {"cb", "evacAlarmState"}, {"args", {{"state", i % 2 == 0 ? 0 : 2}}}});
    }

    const std::vector<std::string> expected = expectedToggles();
    // One deadline for all: under a sanitizer on a loaded machine the fan-out takes its time.
    const auto deadline = MatrixClock::now() + 3 * kGenerous;
    int complete = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        auto& c = clients[i];
        if (!c)
            continue;
        std::map<std::string, std::vector<std::string>> bySource;
        for (const json& e : c->events)
            collect(e, bySource);
        std::size_t lines = c->events.size();
        while ((bySource["BuildingA.Emergency"].size() < expected.size() ||
                bySource["BuildingB.Emergency"].size() < expected.size()) &&
               MatrixClock::now() < deadline) {
            const auto line = c->line(std::chrono::milliseconds(500));
            if (line) {
                ++lines;
                collect(json::parse(*line, nullptr, false), bySource);
            }
        }
        const bool all =
            bySource["BuildingA.Emergency"] == expected && bySource["BuildingB.Emergency"] == expected;
        EXPECT_TRUE(all) << "client " << i << ": " << lines << " lines, "
                         << bySource["BuildingA.Emergency"].size() << " + "
                         << bySource["BuildingB.Emergency"].size()
                         << " changes, still served: " << servesStatus(*c);
        complete += all;
    }
    const auto delivered =
        std::chrono::duration_cast<std::chrono::milliseconds>(MatrixClock::now() - burstStart);
    EXPECT_EQ(complete, kClients - kKilledSessions);
    RecordProperty("clientsComplete", complete);
    RecordProperty("burstDeliveredMs", static_cast<int>(delivered.count()));

    // The first client, subscribed to everything from the start, saw the same burst.
    std::map<std::string, std::vector<std::string>> seen;
    const auto lines = sys.events->lines();
    for (std::size_t i = mark; i < lines.size(); ++i) {
        const json e = json::parse(lines[i], nullptr, false);
        if (e.is_object() && e.value("source", "").find(".Emergency") != std::string::npos &&
            e.value("message", "") != "OnSetActive")
            seen[e.value("source", "")].push_back(e.value("message", ""));
    }
    EXPECT_EQ(seen["BuildingA.Emergency"], expectedToggles());
    EXPECT_EQ(seen["BuildingB.Emergency"], expectedToggles());

    EXPECT_EQ(victim.wait(kGenerous), std::optional<int>(128 + SIGKILL));
    {
        LineSession late(sys.server.socket());
        ASSERT_TRUE(late.call({{"id", 1}, {"op", "open"}, {"server", "DA"}}).value("hr", -1) == 0);
        EXPECT_TRUE(servesStatus(late));
    }
    clients.clear();
    sys.finish();
}

TEST(FaultMatrixClients, AClientKilledInTheMiddleOfACommandLosesNeitherTheCallNorTheServer) {
    MatrixSystem sys;
    ASSERT_TRUE(sys.start()) << sys.proxy->output();
    auto otherSession = std::make_unique<LineSession>(sys.server.socket());
    LineSession& other = *otherSession;
    ASSERT_EQ(other.call({{"id", 1}, {"op", "open"}, {"server", "DA"}}).value("hr", -1), 0);

    // The controller takes its time over the call's creation, so the command is still being
    // carried out when the client that wrote it is gone.
    sys.script("SYC2", {{"verb", "delay"}, {"call", "createCall"}, {"ms", 1500}});
    {
        LineSession writer(sys.server.socket());
        ASSERT_EQ(writer.call({{"id", 1}, {"op", "open"}, {"server", "DA"}}).value("hr", -1), 0);
        const std::string start =
            "<command name=\"Start\" adresse=\"Call_0\"><parameter "
            "Name=\"Routing\">Zone3</parameter><parameter Name=\"Messages\">Msg1</parameter>"
            "</command>";
        ASSERT_TRUE(writer.send(
            {{"id", 2},
             {"op", "write"},
             {"server", 1},
             {"items", {{{"itemId", "CMD"}, {"value", {{"type", "VT_BSTR"}, {"value", start}}}}}}}));
        EXPECT_EQ(writer.reply().value("hr", -1), 0);
    } // closed while the controller still holds createCall

    // Another client dies half-way through writing a request.
    {
        LineSession half(sys.server.socket());
        ASSERT_EQ(half.call({{"id", 1}, {"op", "open"}, {"server", "DA"}}).value("hr", -1), 0);
        ASSERT_TRUE(half.sendRaw(
            R"({"id":2,"op":"write","server":1,"items":[{"itemId":"CMD","value":{"type":"VT_BS)"));
    }
    // A client process killed while its write is on the way.
    Subprocess killed(sys.server.clientOptions(
        {"write", "CMD",
         "<command name=\"Start\" adresse=\"Call_1\"><parameter Name=\"Routing\">Zone1</parameter>"
         "</command>"}));
    killed.signal(SIGKILL);
    killed.wait(kGenerous);

    // The server answers the others at once while the call is being created.
    const auto asked = MatrixClock::now();
    EXPECT_TRUE(servesStatus(other));
    EXPECT_LT(MatrixClock::now() - asked, std::chrono::seconds(1));

    // The command was carried out in full: the call plays, and another client can stop it.
    ASSERT_TRUE(sys.callShows("Call_0", "Messages"));
    sys.stopCall("Call_0");
    ASSERT_TRUE(sys.callEnded("Call_0"));
    sys.expectCallEventsInOrder("Call_0");
    EXPECT_EQ(sys.callEvents("Call_0").back(), "Inactive");
    // Whether or not the killed process got its command through, Call_1 is never left half done.
    if (sys.callEvents("Call_1").size() > 1) {
        sys.stopCall("Call_1");
        ASSERT_TRUE(sys.callEnded("Call_1"));
    }
    sys.expectCallEventsInOrder("Call_1");
    EXPECT_TRUE(servesStatus(other));
    otherSession.reset();
    sys.finish();
}

} // namespace
} // namespace e2e
