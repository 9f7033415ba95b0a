// Commands written by a client reaching the controllers, end to end: the example system with one
// calvora-ncsim per controller, a client subscribed to every AE event, and the simulators' call
// logs. A call over both devices runs through its states and ends; BGM, alarm, fault, time, unit
// and reconnect commands arrive at the controller with their arguments; lost controllers end a
// running call faulty and send the main controller's reset call through the backup.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/EventsSystem.h"

using nlohmann::json;
using namespace e2e;

namespace {

// An operator expects a command at the controller within a second; a test host with every core
// busy may take many times that, so a wait allows the generous limit: it ends as soon as what it
// waits for is there, and how long that took is recorded, never asserted.
constexpr auto kPrompt = kGenerous;
// How long a call stays End Faulty before it returns to Inactive (the configuration's seconds).
constexpr int kEndFaultySeconds = 1;
constexpr std::uint32_t kConnectionBreakMs = 500;

json valueOf(const json& v) {
    return v.is_object() ? v.value("value", json()) : json();
}

// The example system with short timers (the End Faulty period, the Connection Break delay).
// Controllers not in `units` are not started.
std::unique_ptr<EventsSystem> stageSystem(const std::vector<std::string>& units) {
    auto sys = std::make_unique<EventsSystem>();
    for (auto it = sys->scenarios.begin(); it != sys->scenarios.end();)
        it = std::find(units.begin(), units.end(), it->first) == units.end() ? sys->scenarios.erase(it)
                                                                             : std::next(it);
    sys->server.setConfig("<addressspace", "callendfaultytoinactiveperiod",
                          std::to_string(kEndFaultySeconds));
    sys->server.setConfig("<ReconnectSyc", "WaitTimeSpan", std::to_string(kConnectionBreakMs));
    return sys;
}

// Starts the staged system and waits until each started controller runs and has made the calls of
// its own start-up, so that what a test sends is all that follows.
bool startSystem(EventsSystem& sys) {
    if (!sys.start())
        return false;
    for (const auto& [unit, scenario] : sys.scenarios) {
        if (!eventually([&] { return sys.server.traceHolds("setConnectionState: " + unit + ": 2 -> 3"); }))
            return false;
        if (!eventually([&] {
                for (const json& c : sys.calls(unit))
                    if (c.value("call", "") == "resetAllFaults")
                        return true;
                return false;
            }))
            return false;
    }
    return true;
}

// `calvora-opc write ITEM TEXT`: true when the write succeeded.
bool write(EventsSystem& sys, const std::string& item, const std::string& text) {
    auto [code, out] = sys.server.client({"write", item, text});
    EXPECT_EQ(code, 0) << item << " <- " << text << "\n" << out;
    return code == 0;
}

// The calls a controller received from index `from` of its call log on.
std::vector<json> callsSince(EventsSystem& sys, const std::string& unit, std::size_t from) {
    std::vector<json> all = sys.calls(unit);
    return from < all.size() ? std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end())
                             : std::vector<json>();
}

// The first call of `method` from index `from` on, waiting up to `timeout` for it.
std::optional<json> waitCall(EventsSystem& sys, const std::string& unit, std::size_t from,
                             const std::string& method, std::chrono::milliseconds timeout = kGenerous) {
    std::optional<json> found;
    eventually(
        [&] {
            for (const json& c : callsSince(sys, unit, from))
                if (c.value("call", "") == method) {
                    found = c;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

// The calls of a call's life (create, start, stop, abort) from index `from` on: what the unit does
// of its own meanwhile (acknowledging a replayed fault) is left out.
std::vector<json> callCallsSince(EventsSystem& sys, const std::string& unit, std::size_t from) {
    std::vector<json> out;
    for (const json& c : callsSince(sys, unit, from)) {
        const std::string m = c.value("call", "");
        if (m == "createCall" || m == "startCreatedCall" || m == "stopCall" || m == "abortCall")
            out.push_back(c);
    }
    return out;
}

// The values of an item's properties by their descriptions, from one `calvora-opc props`.
json properties(const EventsSystem& sys, const std::string& item) {
    auto [rc, out] = sys.server.client({"--json", "props", item});
    json all = json::object();
    for (const std::string& line : splitLines(out)) {
        const json p = json::parse(line, nullptr, false);
        if (p.is_object() && p.contains("description"))
            all[p.value("description", "")] = valueOf(p.value("value", json()));
    }
    return all;
}

std::string logText(EventsSystem& sys, const std::string& unit) {
    std::string out;
    for (const json& c : sys.calls(unit))
        out += c.dump() + "\n";
    return out;
}

auto callEvent(const std::string& message) {
    return [message](const json& e) { return EventsSystem::is(e, "Call_0", message); };
}

// The messages of the Call Events of Call_0 from index `from` on, in order.
std::vector<std::string> callMessages(const EventsSystem& sys, std::size_t from) {
    std::vector<std::string> out;
    for (const json& e : sys.eventsSince(from))
        if (e.value("source", "") == "Call_0" && e.value("message", "") != "OnSetActive") {
            EXPECT_EQ(e.value("category", 0), 1) << e.dump();
            out.push_back(e.value("message", ""));
        }
    return out;
}

const char* const kStartBothDevices = R"(<command name="Start" adresse="Call_0">)"
                                      R"(<parameter Name="Routing">Hall,Zone3</parameter>)"
                                      R"(<parameter Name="Priority">100</parameter>)"
                                      R"(<parameter Name="Partial">1</parameter>)"
                                      R"(<parameter Name="StartChime">Chime 1</parameter>)"
                                      R"(<parameter Name="EndChime">Chime 2</parameter>)"
                                      R"(<parameter Name="LiveSpeech">0</parameter>)"
                                      R"(<parameter Name="AudioInput">Mic</parameter>)"
                                      R"(<parameter Name="Messages">Evacuation</parameter>)"
                                      R"(<parameter Name="Repeat">2</parameter></command>)";
const char* const kStop = R"(<command name="Stop" adresse="Call_0"/>)";

// ---- one system for the commands: SYC1 and SYC2 (BuildingA runs on SYC1 alone) --------------

class DispatchE2e : public EventsSystemSuite<DispatchE2e> {
protected:
    static void SetUpTestSuite() {
        s_system = stageSystem({"SYC1", "SYC2"}).release();
        s_started = startSystem(*s_system);
    }
    static void TearDownTestSuite() {
        s_system->stopServer();
        EventsSystemSuite::TearDownTestSuite();
    }
    void TearDown() override {
        // Every test leaves the call item as it found it.
        EXPECT_TRUE(eventually([&] { return valueOf(sys().read("Call_0")) == 0; })) << "Call_0 Inactive";
    }
};

TEST_F(DispatchE2e, StartOverBothDevicesRunsThroughItsStatesAndStopEndsIt) {
    const std::size_t events = sys().eventMark();
    const std::size_t logA = sys().calls("SYC1").size();
    const std::size_t logB = sys().calls("SYC2").size();
    ASSERT_TRUE(write(sys(), "CMD", kStartBothDevices));

    // Each controller creates its share of the call, with the output alias resolved, then starts it.
    const struct {
        const char* unit;
        std::size_t from;
        const char* routing;
        const char* audioInput;
    } shares[] = {{"SYC1", logA, "Zone1", "CST1Mic"}, {"SYC2", logB, "Zone3", "Mic"}};
    for (const auto& share : shares) {
        SCOPED_TRACE(share.unit);
        auto started = waitCall(sys(), share.unit, share.from, "startCreatedCall", kPrompt);
        ASSERT_TRUE(started) << logText(sys(), share.unit);
        const std::vector<json> log = callCallsSince(sys(), share.unit, share.from);
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[0].value("call", ""), "createCall");
        const json& a = log[0]["args"];
        EXPECT_EQ(a, json({{"routing", share.routing},
                           {"priority", 100},
                           {"partial", -1},
                           {"startChime", "Chime 1"},
                           {"endChime", "Chime 2"},
                           {"liveSpeech", 0},
                           {"audioInput", share.audioInput},
                           {"messages", "Evacuation"},
                           {"repeat", 2}}));
        EXPECT_EQ(log[1].value("call", ""), "startCreatedCall");
        EXPECT_FALSE(log[1].contains("error")) << log[1].dump();
    }

    // The controllers' reports drive the call: Start, then Messages, each with its Call Event.
    auto messages = sys().waitEvent(events, callEvent("Messages"), kPrompt);
    ASSERT_TRUE(messages) << sys().events->output();
    EXPECT_EQ(valueOf(EventsSystem::attribute(*messages, 5550)), 3);
    EXPECT_EQ(callMessages(sys(), events), (std::vector<std::string>{"Start", "Messages"}));
    EXPECT_EQ(valueOf(sys().read("Call_0")), 3);

    // The call tag's properties hold the started call, once each controller's start has returned.
    // Each device's start writes its own share of the routing and its resolved audio input; the one
    // that completed last stands.
    const json expected = {{"Priority", 100},         {"Partial", -1},   {"StartChime", "Chime 1"},
                           {"EndChime", "Chime 2"},   {"LiveSpeech", 0}, {"Repeat", 2},
                           {"Messages", "Evacuation"}};
    json props;
    const auto holds = [&] {
        props = properties(sys(), "Call_0");
        for (const auto& [name, value] : expected.items())
            if (props.value(name, json()) != value)
                return false;
        const json routing = props.value("Routing", json());
        const json audioInput = props.value("AudioInput", json());
        return (routing == "Zone1" || routing == "Zone3") && (audioInput == "CST1Mic" || audioInput == "Mic");
    };
    EXPECT_TRUE(eventually(holds, kPrompt)) << props.dump();

    // Stop ends both shares: End, then Inactive.
    const std::size_t stopped = sys().eventMark();
    const std::size_t stopA = sys().calls("SYC1").size();
    const std::size_t stopB = sys().calls("SYC2").size();
    ASSERT_TRUE(write(sys(), "CMD", kStop));
    EXPECT_TRUE(waitCall(sys(), "SYC1", stopA, "stopCall", kPrompt)) << logText(sys(), "SYC1");
    EXPECT_TRUE(waitCall(sys(), "SYC2", stopB, "stopCall", kPrompt)) << logText(sys(), "SYC2");
    EXPECT_TRUE(sys().waitEvent(stopped, callEvent("Inactive"), kPrompt)) << sys().events->output();
    EXPECT_EQ(callMessages(sys(), stopped), (std::vector<std::string>{"End", "Inactive"}));
}

TEST_F(DispatchE2e, AStartTheControllerRefusesIsAbortedThereAndTheCallStaysInactive) {
    ASSERT_EQ(sys()
                  .control("SYC1", {{"verb", "fail"},
                                    {"call", "startCreatedCall"},
                                    {"error", "OIERROR_INVALID_PARAMETERS"}})
                  .value("ok", false),
              true);
    const std::size_t log = sys().calls("SYC1").size();
    const std::size_t events = sys().eventMark();
    ASSERT_TRUE(write(sys(), "Call_0",
                      R"(<command name="Start"><parameter Name="Routing">Zone1</parameter>)"
                      R"(<parameter Name="Messages">Evacuation</parameter></command>)"));

    auto aborted = waitCall(sys(), "SYC1", log, "abortCall", kPrompt);
    ASSERT_TRUE(aborted) << logText(sys(), "SYC1");
    const std::vector<json> calls = callCallsSince(sys(), "SYC1", log);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].value("call", ""), "createCall");
    EXPECT_EQ(calls[1].value("call", ""), "startCreatedCall");
    EXPECT_EQ(calls[1].value("error", ""), "OIERROR_INVALID_PARAMETERS");
    EXPECT_EQ((*aborted)["args"]["callId"], calls[1]["args"]["callId"]) << "the created call is aborted";

    EXPECT_TRUE(sys().waitEvent(events, callEvent("Inactive"), kPrompt)) << sys().events->output();
    const std::vector<std::string> seen = callMessages(sys(), events);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "Start"), 0) << "the call never started";
    EXPECT_EQ(valueOf(sys().read("Call_0")), 0);
}

TEST_F(DispatchE2e, DeviceAndSystemCommandsReachTheControllerWithTheirArguments) {
    const json raised =
        sys().control("SYC1", {{"verb", "raiseFault"}, {"type", "AMPOVERHEAT"}, {"unit", "Amp1"}});
    ASSERT_EQ(raised.value("ok", false), true) << raised.dump();
    const int eventId = raised.value("eventId", 0);
    const std::string fault = std::to_string(eventId);

    struct Row {
        const char* item;
        std::string command;
        const char* method;
        json args;                         // expected arguments; null: checked below
        std::function<void()> before = {}; // waits for what the command needs
    };
    const std::vector<Row> rows = {
        {"BuildingA.BGM1",
         R"(<command name="Set routing"><parameter Name="Routing">Hall</parameter></command>)",
         "setBgmRouting",
         {{"channel", "BGM1"}, {"routing", "Zone1"}}},
        // The volume goes to the channel's routing as the controller reported it.
        {"BuildingA.BGM1",
         R"(<command name="Set volume"><parameter Name="Volume">40</parameter></command>)",
         "setBgmVolume",
         {{"routing", "Zone1"}, {"volume", 40}},
         [&] {
             ASSERT_TRUE(eventually(
                 [&] { return valueOf(sys().property("BuildingA.BGM1", "Routing")) == "Zone1"; }, kPrompt));
         }},
        {"BuildingA.Fault", R"(<command name="Acknowledge"/>)", "ackAllFaults", json::object()},
        {"BuildingA.Fault", R"(<command name="Reset"/>)", "resetAllFaults", json::object()},
        {"BuildingA.Emergency", R"(<command name="Acknowledge"/>)", "ackEvacAlarm", json::object()},
        {"BuildingA.Emergency", R"(<command name="Reset"/>)", "resetEvacAlarm", json::object()},
        {"BuildingA.SYC1",
         R"(<command name="Reset fault"><parameter Name="EventId">)" + fault + "</parameter></command>",
         "resetFault",
         {{"eventId", eventId}}},
        {"BuildingA.CNX1",
         R"(<command name="Resolve fault"><parameter Name="EventId">)" + fault + "</parameter></command>",
         "resolveFault",
         {{"eventId", eventId}}},
        {"Calvora", R"(<command name="Set time"/>)", "setTime", nullptr},
    };
    std::chrono::milliseconds slowest{0};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.item) + " " + row.method);
        if (row.before)
            row.before();
        // The command goes to CMD with its address.
        std::string text = row.command;
        text.insert(text.find(' ', 1), std::string(" adresse=\"") + row.item + "\"");
        const std::size_t from = sys().calls("SYC1").size();
        const std::size_t fromB = sys().calls("SYC2").size();
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(write(sys(), "CMD", text));
        auto call = waitCall(sys(), "SYC1", from, row.method, kPrompt);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        ASSERT_TRUE(call) << logText(sys(), "SYC1") << sys().traceLinesWith("DoCommand");
        slowest = std::max(slowest, took);
        EXPECT_FALSE(call->contains("error")) << call->dump();
        if (!row.args.is_null()) {
            EXPECT_EQ((*call)["args"], row.args);
            // Nothing else of the command's kind reached the controller.
            std::size_t same = 0;
            for (const json& c : callsSince(sys(), "SYC1", from))
                same += c.value("call", "") == row.method ? 1 : 0;
            EXPECT_EQ(same, 1u);
            continue;
        }
        // Set time: every connected controller gets the computer's local time.
        auto other = waitCall(sys(), "SYC2", fromB, "setTime", kPrompt);
        ASSERT_TRUE(other) << logText(sys(), "SYC2");
        for (const json& c : {*call, *other}) {
            const json& a = c["args"];
            std::tm t{};
            t.tm_year = a.value("year", 0) - 1900;
            t.tm_mon = a.value("month", 0) - 1;
            t.tm_mday = a.value("day", 0);
            t.tm_hour = a.value("hour", 0);
            t.tm_min = a.value("minute", 0);
            t.tm_sec = a.value("second", 0);
            t.tm_isdst = -1;
            const double off = std::difftime(std::mktime(&t), std::time(nullptr));
            EXPECT_LT(std::abs(off), 10.0) << a.dump();
        }
    }
    RecordProperty("slowest_ms", static_cast<int>(slowest.count()));
}

TEST_F(DispatchE2e, DisableAndEnableACobraNetExpanderChangeItsUnitTag) {
    EXPECT_TRUE(eventually([&] { return valueOf(sys().read("BuildingA.CNX1")) == 0; })) << "Connected";
    const struct {
        const char* command;
        int cv;
        const char* message;
    } steps[] = {{"Disable", 48, "DisabledByUser"}, {"Enable", 0, "Connected"}};
    const std::size_t log = sys().calls("SYC1").size();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.command);
        const std::size_t mark = sys().eventMark();
        ASSERT_TRUE(
            write(sys(), "CMD",
                  std::string("<command name=\"") + step.command + "\" adresse=\"BuildingA.CNX1\"/>"));
        auto e = sys().waitEvent(
            mark, [&](const json& ev) { return EventsSystem::is(ev, "BuildingA.CNX1", step.message); },
            kPrompt);
        ASSERT_TRUE(e) << sys().events->output();
        EXPECT_EQ(e->value("category", 0), 7);
        EXPECT_EQ(valueOf(EventsSystem::attribute(*e, 5550)), step.cv);
        EXPECT_EQ(valueOf(sys().read("BuildingA.CNX1")), step.cv);
    }
    // The unit model alone changes: nothing goes to the controller but the periodic connection
    // check, which a slow run can meet.
    for (const json& c : callsSince(sys(), "SYC1", log))
        if (c.value("call", "") != "getNetworkControllerVersion")
            ADD_FAILURE() << c.dump();
}

TEST_F(DispatchE2e, ReconnectLogsTheDevicesControllerOffAndOnAgain) {
    const auto running = [&] { return sys().traceCount("setConnectionState: SYC1: 2 -> 3"); };
    const std::size_t runs = running();
    const std::size_t log = sys().calls("SYC1").size();
    const std::size_t logB = sys().calls("SYC2").size();
    ASSERT_TRUE(write(sys(), "CMD", R"(<command name="Reconnect" adresse="BuildingA.SYC1"/>)"));
    auto off = waitCall(sys(), "SYC1", log, "disconnect", kPrompt);
    ASSERT_TRUE(off) << logText(sys(), "SYC1");
    auto on = waitCall(sys(), "SYC1", log, "connect", kPrompt);
    ASSERT_TRUE(on) << logText(sys(), "SYC1");
    EXPECT_NE(on->value("session", 0), off->value("session", 0)) << "a new log-on";
    EXPECT_EQ(on->value("error", ""), "");
    // Back in service before the next test; the other device's controller was left alone.
    EXPECT_TRUE(eventually([&] { return running() > runs; }));
    for (const json& c : callsSince(sys(), "SYC2", logB))
        EXPECT_NE(c.value("call", ""), "disconnect") << c.dump();
}

// ---- lost controllers: each test stages its own system ----------------------------------------

TEST(ControllerLossE2e, LosingOneDeviceDuringACallEndsItFaultyAndInactiveAfterThePeriod) {
    auto sys = stageSystem({"SYC1", "SYC2"});
    ASSERT_TRUE(startSystem(*sys)) << (sys->proxy ? sys->proxy->output() : "");
    const std::size_t events = sys->eventMark();
    ASSERT_TRUE(write(*sys, "CMD", kStartBothDevices));
    ASSERT_TRUE(sys->waitEvent(events, callEvent("Messages"), kPrompt)) << sys->events->output();
    ASSERT_TRUE(waitCall(*sys, "SYC2", 0, "startCreatedCall", kPrompt));

    const std::size_t lost = sys->eventMark();
    sys->killController("SYC2");
    auto faulty = sys->waitEvent(lost, callEvent("Messages Faulty"), kPrompt);
    ASSERT_TRUE(faulty) << sys->events->output() << sys->traceLinesWith("Call_0");
    EXPECT_EQ(valueOf(EventsSystem::attribute(*faulty, 5550)), 4);

    // The share on SYC1 still runs; stopping it ends the call faulty, held for the period.
    const std::size_t stopped = sys->eventMark();
    const std::size_t log = sys->calls("SYC1").size();
    ASSERT_TRUE(write(*sys, "CMD", kStop));
    EXPECT_TRUE(waitCall(*sys, "SYC1", log, "stopCall", kPrompt));
    auto endFaulty = sys->waitEvent(stopped, callEvent("End Faulty"), kPrompt);
    ASSERT_TRUE(endFaulty) << sys->events->output();
    auto inactive = sys->waitEvent(stopped, callEvent("Inactive"), kGenerous);
    ASSERT_TRUE(inactive) << sys->events->output();
    // The events' own time stamps (100 ns units): what the client saw, however late it read them.
    const std::int64_t heldMs =
        (inactive->value("time", std::int64_t{0}) - endFaulty->value("time", std::int64_t{0})) / 10000;
    EXPECT_GE(heldMs, kEndFaultySeconds * 1000 - 100) << "End Faulty is held for the period";
    EXPECT_EQ(callMessages(*sys, lost),
              (std::vector<std::string>{"Messages Faulty", "End Faulty", "Inactive"}));
    EXPECT_EQ(valueOf(sys->read("Call_0")), 0);
    sys->stopServer();
}

TEST(ControllerLossE2e, ConnectionBreakSendsTheResetCallThroughTheBackup) {
    auto sys = stageSystem({"SYC1", "SYC1B"});
    ASSERT_TRUE(startSystem(*sys)) << (sys->proxy ? sys->proxy->output() : "");
    // SYC1 is BuildingA's active controller, so its backup stands by.
    ASSERT_TRUE(eventually([&] { return valueOf(sys->read("BuildingA.SYC1B")) == 49; }, kPrompt));
    const std::size_t log = sys->calls("SYC1B").size();

    sys->killController("SYC1");
    const auto lost = std::chrono::steady_clock::now();
    auto created = waitCall(*sys, "SYC1B", log, "createCall");
    ASSERT_TRUE(created) << logText(*sys, "SYC1B") << sys->traceLinesWith("reset");
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lost);
    EXPECT_GE(waited.count(), kConnectionBreakMs - 100) << "after the Connection Break delay";
    EXPECT_EQ((*created)["args"], json({{"routing", "ResetOut"},
                                        {"priority", 100},
                                        {"partial", 0},
                                        {"startChime", "2-tone chime"},
                                        {"endChime", "2-tone chime"},
                                        {"liveSpeech", 0},
                                        {"audioInput", ""},
                                        {"messages", ""},
                                        {"repeat", 0}}));
    auto started = waitCall(*sys, "SYC1B", log, "startCreatedCall", kPrompt);
    ASSERT_TRUE(started) << logText(*sys, "SYC1B");
    EXPECT_FALSE(started->contains("error")) << started->dump();
    EXPECT_TRUE(eventually([&] { return sys->server.traceHolds("started reset Call OK"); }, kPrompt));
    sys->stopServer();
}

} // namespace
