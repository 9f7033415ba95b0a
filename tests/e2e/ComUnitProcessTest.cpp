// The server's connections to its network controllers as processes: log-on and subscription
// order, running after the replays, refused log-ons and the Error tag, dropped and restarted
// controllers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/SimulatedSystem.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

// The calls the simulator received, as "method" or "method(group)" for setSubscription, with "!"
// and the error behind a call that failed.
std::vector<std::string> callNames(SimulatedSystem& sys, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& c : sys.calls(name)) {
        std::string m = c.value("call", "");
        if (m == "setSubscription")
            m += "(" + c["args"].value("group", nlohmann::json()).dump() + ")";
        if (!c.value("error", "").empty())
            m += "!" + c.value("error", "");
        out.push_back(m);
    }
    return out;
}

// The log-on as the controller sees it, from the last connect on, without the version query that
// only the trace asks for.
std::vector<std::string> lastSession(const std::vector<std::string>& calls) {
    auto it = std::find(calls.rbegin(), calls.rend(), "connect");
    if (it == calls.rend())
        return {};
    std::vector<std::string> out;
    std::copy_if(std::prev(it.base()), calls.end(), std::back_inserter(out),
                 [](const std::string& m) { return m != "getNetworkControllerVersion"; });
    return out;
}

std::vector<std::string> head(const std::vector<std::string>& v, std::size_t n) {
    return std::vector<std::string>(v.begin(),
                                    v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size())));
}

const std::vector<std::string> kLogOn = {
    "connect",
    "ackAllFaults",
    "resetAllFaults",
    "setSubscription(2)",
    "setSubscription(1)",
    "setSubscription(0)",
    "setSubscriptionEvacAlarm",
    "setSubscriptionFaultAlarm",
};

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, '\t'))
        out.push_back(f);
    return out;
}

// The current value the Error tag shows, and the one a Global Error Event line carries ("CV=").
std::string errorTagValue(const SimulatedSystem& sys) {
    const auto [code, out] = sys.server.client({"read", "Error"});
    EXPECT_EQ(0, code) << out;
    const std::vector<std::string> f = fields(out);
    return f.size() > 1 ? f[1] : out;
}
std::string eventValue(const std::string& line) {
    for (const std::string& f : fields(line))
        if (f.rfind("CV=", 0) == 0)
            return f.substr(3);
    return "(none)";
}

std::string running(const std::string& unit) {
    return "setConnectionState: " + unit + ": 2 -> 3";
}

TEST(ComUnitProcessTest, LogsOnToEveryControllerAndComesBackAfterDropAndRestart) {
    SimulatedSystem sys;
    ASSERT_EQ(3u, sys.server.ports.size());
    sys.startControllers();
    sys.startServer({"events"});

    for (const auto& [name, port] : sys.server.ports) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(eventually([&] { return sys.traceCount(running(name)) == 1; })) << sys.proxy->output();
        const std::vector<std::string> session = lastSession(callNames(sys, name));
        EXPECT_EQ(kLogOn, head(session, kLogOn.size()));
        // Then the BGM channels of the device's node, one by one, and its resources at once.
        std::size_t i = kLogOn.size();
        while (i < session.size() && session[i] == "setSubscriptionBgmRouting")
            ++i;
        if (name != "SYC2") { // BuildingB has no BGM channel
            EXPECT_GT(i, kLogOn.size());
        }
        ASSERT_LT(i, session.size());
        EXPECT_EQ("setSubscriptionResources", session[i]);
    }

    // A dropped controller: disconnected, and running again at the unit's next wait.
    auto dropped = Clock::now();
    ASSERT_EQ(true, sys.control("SYC1", {{"id", 2}, {"verb", "drop"}}).value("ok", false));
    ASSERT_TRUE(eventually([&] { return sys.traceCount("setConnectionState: SYC1: 3 -> 1") == 1; }));
    ASSERT_TRUE(eventually([&] { return sys.traceCount(running("SYC1")) == 2; }));
    EXPECT_LT(Clock::now() - dropped, kBackWithin);

    // A controller killed and restarted on the same port: reconnected at the unit's next wait.
    sys.controllers["SYC2"]->signal(SIGKILL);
    sys.controllers["SYC2"]->wait();
    ASSERT_TRUE(eventually([&] { return sys.traceCount("setConnectionState: SYC2: 3 -> 1") == 1; }));
    sys.startController("SYC2");
    const auto restarted = Clock::now();
    ASSERT_TRUE(eventually([&] { return sys.traceCount(running("SYC2")) == 2; }));
    EXPECT_LT(Clock::now() - restarted, kBackWithin);
    EXPECT_EQ(kLogOn, head(lastSession(callNames(sys, "SYC2")), kLogOn.size()));
}

TEST(ComUnitProcessTest, RefusedLogOnIsRetriedAndShowsAsOpenInterfaceFailure) {
    SimulatedSystem sys;
    sys.startControllers();
    ASSERT_EQ(
        true,
        sys.control("SYC2",
                    {{"id", 1}, {"verb", "refuseLogons"}, {"count", 2}, {"error", "OIERROR_BAD_CREDENTIALS"}})
            .value("ok", false));
    const auto start = Clock::now();
    sys.startServer({"events"});

    // Refused: the Global Error Event says so, and the Error tag shows the value it carries.
    const auto failure = sys.events->waitForLine("\tOpen Interface failure", kGenerous);
    ASSERT_TRUE(failure) << sys.events->output();
    EXPECT_EQ("Global Error Event", fields(*failure).at(1));
    EXPECT_TRUE(eventually([&] { return errorTagValue(sys) == eventValue(*failure); }))
        << errorTagValue(sys) << " / " << *failure;
    EXPECT_EQ(0u, sys.traceCount("setConnectionState: SYC2: 1 -> 2"));

    // Tried again every 5 s, then accepted: running, and the Error tag back to OK.
    ASSERT_TRUE(eventually([&] { return sys.traceCount(running("SYC2")) == 1; })) << sys.proxy->output();
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(9));
    const std::vector<std::string> calls = callNames(sys, "SYC2");
    EXPECT_EQ(2, std::count(calls.begin(), calls.end(), "connect!OIERROR_BAD_CREDENTIALS"));
    // A Global Error Event "OK" after the failure, and the Error tag with its value.
    std::string ok;
    ASSERT_TRUE(eventually([&] {
        const auto lines = sys.events->lines();
        auto it = std::find(lines.begin(), lines.end(), *failure);
        for (; it != lines.end(); ++it) {
            const std::vector<std::string> f = fields(*it);
            if (f.size() > 4 && f[1] == "Global Error Event" && f[4] == "OK") {
                ok = *it;
                return true;
            }
        }
        return false;
    })) << sys.events->output();
    EXPECT_NE(eventValue(ok), eventValue(*failure));
    EXPECT_TRUE(eventually([&] { return errorTagValue(sys) == eventValue(ok); }))
        << errorTagValue(sys) << " / " << ok;
}

TEST(ComUnitProcessTest, InjectedFaultBecomesTheUnitsStateAndIsAcknowledged) {
    SimulatedSystem sys;
    // The unit model traces its changes at debug level.
    std::string config = readFile(sys.server.dir.file("config.xml"));
    config = std::regex_replace(config, std::regex("traceDebug=\"0x0\""), "traceDebug=\"0xF0000000\"");
    std::ofstream(sys.server.dir.file("config.xml"), std::ios::binary) << config;
    sys.startControllers();
    sys.startServer({"events"});
    ASSERT_TRUE(eventually([&] { return sys.traceCount(running("SYC1")) == 1; })) << sys.proxy->output();

    const nlohmann::json inject = {
        {"id", 3},
        {"verb", "inject"},
        {"cb", "diagEvent"},
        {"args",
         {{"action", 0},
          {"event",
           {{"type", "AMPOVERHEAT"},
            {"group", 2},
            {"id", 4242},
            {"state", 0},
            {"originator",
             {{"type", 0x477003}, {"unitName", "Amp1"}, {"serialNumber", 301989889}, {"unitType", 2}}}}}}}};
    ASSERT_EQ(true, sys.control("SYC1", inject).value("ok", false));
    EXPECT_TRUE(eventually([&] {
        return sys.traceCount("update: Update unit: Amp1 ; current state old") > 0 &&
               sys.traceCount("new AMPOVERHEAT") > 0;
    }));
    EXPECT_TRUE(eventually([&] {
        const nlohmann::json log = sys.control("SYC1", {{"id", 4}, {"verb", "calls"}});
        for (const auto& c : log.value("calls", nlohmann::json::array()))
            if (c.value("call", "") == "ackFault" && c["args"].value("eventId", 0) == 4242)
                return true;
        return false;
    })) << sys.control("SYC1", {{"id", 5}, {"verb", "calls"}}).dump();
    // The simulator knows no fault of that id: it refuses the acknowledgement, which is its answer
    // to give; what matters here is that the acknowledgement reached it.
}

} // namespace
