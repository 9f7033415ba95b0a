// The simulator's scripting verbs, each driven through the control socket of a real calvora-ncsim
// process and checked on what a logged-on client of the TCP binding receives.
#include "e2e/NcsimSupport.h"

#include <future>

namespace {

using namespace ncsimtest;
using nlohmann::json;
using oi::kVariantTrue;

constexpr auto kShort = std::chrono::milliseconds(300);

TEST(NcsimScripting, LogOnAnswersFailuresDelaysAndHangs) {
    Ncsim sim;
    sim.ok({{"verb", "connectResult"}, {"hr", 1}});
    Client c;
    EXPECT_EQ(c.connect(sim), S_FALSE);
    EXPECT_EQ(c.oi.getNetworkControllerVersion(), "4.10.0001");

    sim.ok({{"verb", "fail"}, {"call", "getNetworkControllerVersion"}, {"error", "OIERROR_INTERNAL_ERROR"}});
    EXPECT_EQ(errorOf([&] { c.oi.getNetworkControllerVersion(); }), "OIERROR_INTERNAL_ERROR");

    // The delay is long beside a call's round trip, so that a host with every core busy cannot
    // make an undelayed call look delayed.
    constexpr auto kDelay = std::chrono::milliseconds(1000);
    sim.ok({{"verb", "delay"}, {"call", "ackAllFaults"}, {"ms", kDelay.count()}, {"count", 1}});
    const auto t0 = std::chrono::steady_clock::now();
    c.oi.ackAllFaults();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, kDelay);
    const auto t1 = std::chrono::steady_clock::now();
    c.oi.ackAllFaults(); // the delay was for one call
    EXPECT_LT(std::chrono::steady_clock::now() - t1, kDelay);

    sim.ok({{"verb", "hang"}, {"call", "resetAllFaults"}});
    auto hung = std::async(std::launch::async, [&] { return c.oi.resetAllFaults(); });
    EXPECT_EQ(hung.wait_for(kShort), std::future_status::timeout);
    sim.ok({{"verb", "release"}});
    ASSERT_EQ(hung.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(hung.get(), S_OK);

    // A scripted refusal and the log-on that follows it.
    c.oi.disconnect();
    sim.ok({{"verb", "refuseLogons"}, {"count", 1}, {"error", "OIERROR_BAD_CREDENTIALS"}});
    EXPECT_EQ(errorOf([&] { c.connect(sim); }), "OIERROR_BAD_CREDENTIALS");
    EXPECT_EQ(c.connect(sim), S_OK);
}

TEST(NcsimScripting, DropsAtTheNthCallAndDuringTheReplay) {
    json scenario = defaultScenario();
    scenario["faults"].push_back({{"type", "AMPOVERHEAT"}, {"unit", "AMP2"}, {"state", 0}});
    Ncsim sim(scenario);
    Client c;
    c.connect(sim);
    sim.ok({{"verb", "dropAt"}, {"nth", 2}});
    c.oi.ackAllFaults();
    EXPECT_EQ(errorOf([&] { c.oi.ackAllFaults(); }), "OIERROR_NO_CONNECTION");
    EXPECT_TRUE(c.sink->waitCount("connectionBroken", 1));

    c.connect(sim);
    sim.ok({{"verb", "dropDuringReplay"}, {"after", 1}, {"group", 2}});
    try {
        c.oi.setSubscription(kVariantTrue, oi::OIEG_FAULTEVENTGROUP); // the reply may be lost with the drop
    } catch (const oi::ComError&) {
    }
    EXPECT_TRUE(c.sink->waitCount("connectionBroken", 2));
    // The replay is cut after the first of the two faults: never the second, never EXISTING_LAST.
    // Whether that first one reaches the client before the close is not settled on a loaded
    // machine (seen lost once under load), so it is not required here.
    EXPECT_LE(c.sink->count("diagEvent"), 1);
    EXPECT_FALSE(waitEntry(*c.sink, diagEvent(oi::OIDET_AMPOVERHEAT, oi::OIDEA_EXISTING_LAST), kShort));

    // The next replay is whole again.
    c.connect(sim);
    c.oi.setSubscription(kVariantTrue, oi::OIEG_FAULTEVENTGROUP);
    EXPECT_TRUE(waitEntry(*c.sink, diagEvent(oi::OIDET_AMPOVERHEAT, oi::OIDEA_EXISTING_LAST)));
}

TEST(NcsimScripting, ScriptsAddressOneSessionOrAll) {
    Ncsim sim;
    Client a;
    Client b;
    a.connect(sim);
    b.connect(sim);
    std::vector<std::uint64_t> sessions;
    const json log = sim.ok({{"verb", "calls"}});
    for (const json& call : log["calls"]) {
        if (call["call"] == "connect") {
            sessions.push_back(call["session"].get<std::uint64_t>());
        }
    }
    ASSERT_EQ(sessions.size(), 2u) << log.dump();
    const auto sessionB = sessions[1];

    sim.ok({{"verb", "busy"}, {"call", "ackAllFaults"}, {"count", 1}, {"session", sessionB}});
    EXPECT_EQ(errorOf([&] { a.oi.ackAllFaults(); }), "(no error)");
    EXPECT_EQ(errorOf([&] { b.oi.ackAllFaults(); }), "OIERROR_ALREADY_BUSY");

    sim.ok({{"verb", "drop"}, {"session", sessionB}});
    EXPECT_TRUE(b.sink->waitCount("connectionBroken", 1));
    EXPECT_EQ(errorOf([&] { a.oi.ackAllFaults(); }), "(no error)");
    EXPECT_EQ(a.sink->count("connectionBroken"), 0);

    sim.ok({{"verb", "fail"}, {"call", "resetAllFaults"}, {"error", "custom text"}, {"user", kUser}});
    EXPECT_EQ(errorOf([&] { a.oi.resetAllFaults(); }), "custom text");

    // A session number that is not a number, and a target that is never used, are told apart.
    EXPECT_FALSE(sim.control({{"verb", "busy"}, {"call", "ackAllFaults"}, {"count", 1}, {"session", "x"}})
                     .value("ok", true));
}

TEST(NcsimScripting, ControllerSideDiagnosticEvents) {
    Ncsim sim;
    Client c;
    c.connect(sim);
    for (int group : {oi::OIEG_CALLEVENTGROUP, oi::OIEG_GENERALEVENTGROUP, oi::OIEG_FAULTEVENTGROUP}) {
        c.oi.setSubscription(kVariantTrue, static_cast<oi::TOIEventGroup>(group));
    }
    c.oi.setSubscriptionFaultAlarm(kVariantTrue);
    c.oi.ackAllFaults(); // the scenario's fault: the alarm is acknowledged now
    ASSERT_TRUE(waitEntry(*c.sink, [](const auto& e) {
        return e.name == "faultAlarmState" && e.args.value("state", -1) == oi::OIAS_ACKNOWLEDGED;
    }));

    // A raised fault joins the model's faults: it drives the alarm and follows ack and resolve.
    const json raised = sim.ok({{"verb", "raiseFault"}, {"type", "AMPOVERHEAT"}, {"unit", "AMP2"}});
    const int id = raised["eventId"].get<int>();
    auto newFault = waitEntry(*c.sink, diagEvent(oi::OIDET_AMPOVERHEAT, oi::OIDEA_NEW));
    ASSERT_TRUE(newFault);
    EXPECT_EQ(newFault->args["event"]["id"], id);
    EXPECT_EQ(newFault->args["event"]["originator"]["unitName"], "AMP2");
    EXPECT_TRUE(waitEntry(*c.sink, [](const auto& e) {
        return e.name == "faultAlarmState" && e.args.value("state", -1) == oi::OIAS_ACTIVE;
    }));
    c.oi.ackFault(id);
    EXPECT_TRUE(waitEntry(*c.sink, diagEvent(oi::OIDET_AMPOVERHEAT, oi::OIDEA_ACKNOWLEDGED)));
    sim.ok({{"verb", "resolveFault"}, {"eventId", id}});
    EXPECT_TRUE(waitEntry(*c.sink, diagEvent(oi::OIDET_AMPOVERHEAT, oi::OIDEA_RESOLVED)));
    EXPECT_FALSE(sim.control({{"verb", "resolveFault"}, {"eventId", id}}).value("ok", true));
    c.oi.resetFault(id);
    EXPECT_TRUE(waitEntry(*c.sink, diagEvent(oi::OIDET_AMPOVERHEAT, oi::OIDEA_REMOVED)));

    sim.ok({{"verb", "unitMissing"}, {"unit", "AMP2"}});
    EXPECT_TRUE(waitEntry(*c.sink, diagEvent(oi::OIDET_UNITMISSING, oi::OIDEA_NEW)));
    sim.ok({{"verb", "unitBack"}, {"unit", "AMP2"}});
    EXPECT_TRUE(waitEntry(*c.sink, diagEvent(oi::OIDET_UNITMISSING, oi::OIDEA_RESOLVED)));
    EXPECT_TRUE(waitEntry(*c.sink, diagEvent(oi::OIDET_UNITCONNECT, oi::OIDEA_NEW)));

    sim.ok({{"verb", "spareSwitch"}, {"unit", "AMP1"}, {"spare", "AMP2"}});
    auto sw = waitEntry(*c.sink, diagEvent(oi::OIDET_BOOSTERSPARESWITCH, oi::OIDEA_NEW));
    ASSERT_TRUE(sw);
    EXPECT_EQ(sw->args["event"]["spareSwitchUnitName"], "AMP2");
    sim.ok({{"verb", "spareSwitch"}, {"unit", "AMP1"}, {"spare", "AMP2"}, {"back", true}});
    EXPECT_TRUE(waitEntry(*c.sink, diagEvent(oi::OIDET_BOOSTERSPARESWITCHRETURN, oi::OIDEA_NEW)));

    sim.ok({{"verb", "callStation"},
            {"station", "CST1"},
            {"audioInput", "Mic"},
            {"outputs", "Z1,Z2"},
            {"priority", 200}});
    auto start = waitEntry(*c.sink, diagEvent(oi::OIDET_CALLSTART, oi::OIDEA_NEW));
    ASSERT_TRUE(start);
    EXPECT_EQ(start->args["event"]["audioInputName"], "Mic");
    EXPECT_EQ(start->args["event"]["outputNames"], "Z1,Z2");
    EXPECT_EQ(start->args["event"]["callPriority"], 200);
    EXPECT_EQ(start->args["event"]["originator"]["type"], oi::OIEOT_CONTROLINPUT);
    sim.ok({{"verb", "callStation"}, {"station", "CST1"}, {"end", true}});
    EXPECT_TRUE(waitEntry(*c.sink, diagEvent(oi::OIDET_CALLEND, oi::OIDEA_NEW)));

    sim.ok({{"verb", "cobraNetFault"}, {"unit", "CNX1"}});
    EXPECT_TRUE(waitEntry(*c.sink, diagEvent(oi::OIDET_COBRANETINTERFACE, oi::OIDEA_NEW)));

    // Names the controller does not have are refused with their reason.
    for (const json& bad :
         {json{{"verb", "unitMissing"}, {"unit", "NOPE"}}, json{{"verb", "callStation"}, {"station", "AMP1"}},
          json{{"verb", "raiseFault"}, {"type", "NOSUCHTYPE"}, {"unit", "AMP1"}},
          json{{"verb", "spareSwitch"}, {"unit", "AMP1"}}}) {
        const json r = sim.control(bad);
        EXPECT_FALSE(r.value("ok", true)) << bad.dump();
        EXPECT_FALSE(r.value("error", "").empty()) << bad.dump();
    }
}

TEST(NcsimScripting, CallsThatEndOnTheirOwnOrAreEndedByTheController) {
    Ncsim sim;
    Client c;
    c.connect(sim);
    auto startCall = [&] {
        const std::uint32_t id = c.oi.createCall("Z1", 100, 0, "", "", 0, "", "Msg1", 1);
        c.oi.startCreatedCall(id);
        return id;
    };
    sim.ok({{"verb", "callDuration"}, {"ms", 150}});
    const std::uint32_t played = startCall();
    EXPECT_TRUE(waitEntry(*c.sink, callState(played, oi::OICS_MESSAGES)));
    EXPECT_TRUE(waitEntry(*c.sink, callState(played, oi::OICS_END)));
    EXPECT_TRUE(waitEntry(*c.sink, callState(played, oi::OICS_INACTIVE)));

    sim.ok({{"verb", "callDuration"}, {"ms", 0}});
    const std::uint32_t finished = startCall();
    const std::uint32_t failed = startCall();
    sim.ok({{"verb", "finishCall"}, {"callId", finished}});
    sim.ok({{"verb", "failCall"}, {"callId", failed}});
    EXPECT_TRUE(waitEntry(*c.sink, callState(finished, oi::OICS_END)));
    EXPECT_TRUE(waitEntry(*c.sink, callState(failed, oi::OICS_ABORT)));
    EXPECT_TRUE(waitEntry(*c.sink, callState(failed, oi::OICS_INACTIVE)));
    EXPECT_FALSE(sim.control({{"verb", "finishCall"}, {"callId", finished}}).value("ok", true));

    sim.ok({{"verb", "createCallResult"}, {"callId", 4294967295u}});
    EXPECT_EQ(c.oi.createCall("Z1", 100, 0, "", "", 0, "", "Msg1", 1), 0xFFFFFFFFu);
    EXPECT_NE(c.oi.createCall("Z1", 100, 0, "", "", 0, "", "Msg1", 1), 0xFFFFFFFFu); // once only
}

TEST(NcsimScripting, ScenarioCallDurationAndClearScripts) {
    json scenario = defaultScenario();
    scenario["callDuration"] = 100;
    Ncsim sim(scenario);
    Client c;
    c.connect(sim);
    const std::uint32_t id = c.oi.createCall("Z1", 100, 0, "", "", 0, "", "Msg1", 1);
    c.oi.startCreatedCall(id);
    EXPECT_TRUE(waitEntry(*c.sink, callState(id, oi::OICS_INACTIVE)));

    sim.ok({{"verb", "busy"}, {"call", "ackAllFaults"}, {"count", 5}});
    sim.ok({{"verb", "clearScripts"}});
    EXPECT_EQ(errorOf([&] { c.oi.ackAllFaults(); }), "(no error)");
}

// A scenario without faults replays an empty fault group, which has no end marker to send: the
// simulator warns at its start (a client then waits for its replay time-out); with faults it
// says nothing of it.
TEST(NcsimScripting, WarnsAtStartOfAScenarioWithoutFaults) {
    json none = defaultScenario();
    none["faults"] = json::array();
    for (const auto& [scenario, warns] : {std::pair{none, true}, std::pair{defaultScenario(), false}}) {
        Ncsim sim(scenario);
        const std::string out = sim.process().output();
        EXPECT_EQ(out.find("calvora-ncsim: warning: ") != std::string::npos, warns) << out;
        if (warns) {
            EXPECT_NE(
                out.find("has no faults: the replay of the fault group is empty and ends without its marker"),
                std::string::npos)
                << out;
        }
    }
}

} // namespace
