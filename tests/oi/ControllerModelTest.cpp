// The controller model's own promises beyond the conformance suite: scenario reading and checks,
// the diagnostic event objects, injection, the in-process network, and the callback hand-over
// guarantees (no callback after deregistration, none inside the caller).
#include "oi/sim/ControllerModel.h"
#include "oi/ComError.h"
#include "oi/DiagEvent.h"
#include "oi/OiConformance.h"
#include "oi/OpenInterfaceFactory.h"
#include "oi/sim/Scenario.h"
#include "oi/sim/SimNetwork.h"
#include "oi/sim/SimOpenInterface.h"
#include "platform/Clock.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace oi;
using oitest::RecordingSink;
using Lines = std::vector<std::string>;

// Runs the call and returns the description of a ComError it throws, or an empty string if it
// returns normally. Tests can then compare "" for success and the error name for failure.
// Exceptions of other types pass straight through to the test.
std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const ComError& e) {
        return e.description();
    }
    return "";
}

// Starts from the demo scenario and sets the credentials "u" and "p", which every logOn and
// connect below passes.
sim::Scenario scenario() {
    sim::Scenario s = sim::demoScenario();
    s.userName = "u";
    s.password = "p";
    return s;
}

TEST(ScenarioTest, ReadsEveryMemberAndKeepsTheCredentialsGiven) {
    const auto j = nlohmann::json::parse(R"({
        "name": "NC7", "serialNumber": 77, "controllerVersion": "9.9",
        "zones": ["A", "B"], "zoneGroups": [{"name": "AB", "zones": ["A", "B"]}],
        "controlOutputs": ["Reset"], "bgmChannels": [{"name": "Music", "routing": ["AB"]}],
        "units": [{"name": "AMP", "type": 2, "serialNumber": 4660}],
        "faults": [{"type": "SYSTEMINPUTCONTACT", "unit": "AMP", "controlInput": "IN1"}],
        "evacAlarm": 0 })");
    sim::Scenario base;
    base.userName = "op";
    base.password = "pw";
    // Only the document's controller data is read: userName and password come from base, and the
    // checks show "op" and "pw" survive.
    const sim::Scenario s = sim::scenarioFromJson(j, base);
    EXPECT_EQ(s.name, "NC7");
    EXPECT_EQ(s.serialNumber, 77u);
    EXPECT_EQ(s.userName, "op");
    EXPECT_EQ(s.password, "pw");
    EXPECT_EQ(s.zoneGroups.at(0).zones, (std::vector<std::string>{"A", "B"}));
    // The fault's type is written as a name string in the document and read back as the matching
    // OIDET_ enum value.
    EXPECT_EQ(s.faults.at(0).type, OIDET_SYSTEMINPUTCONTACT);

    sim::ControllerModel model(s);
    EXPECT_EQ(model.evacAlarmState(), OIAS_ACTIVE);
    // Zone A is in BGM state because the Music channel routes to group AB, which contains A.
    EXPECT_EQ(model.resourceState("A")->state, OIRS_BGM);
    const auto faults = model.faults();
    ASSERT_EQ(faults.size(), 1u);
    // The originator's control input name joins the unit's name and the input's name, "AMP" +
    // "IN1" giving "AMPIN1". The serial 4660 comes from the unit entry the fault names.
    EXPECT_EQ(faults[0].event.originator->controlInputName, "AMPIN1");
    EXPECT_EQ(faults[0].event.originator->serialNumber, 4660u);
}

TEST(ScenarioTest, RejectsBadDocumentsAndInconsistentControllers) {
    // Each of these fails while being read: not an object, no name, wrong value types, a unit
    // without a name, an unknown fault name, a negative or non-numeric serial, and a unit type
    // above the 32-bit maximum of 4294967295.
    const char* const bad[] = {
        R"([])",
        R"({"zones": ["A"]})",
        R"({"name": 5})",
        R"({"name": "N", "zones": "A"})",
        R"({"name": "N", "units": [{"type": 2}]})",
        R"({"name": "N", "faults": [{"type": "NOSUCHFAULT"}]})",
        R"({"name": "N", "serialNumber": "x"})",
        R"({"name": "N", "serialNumber": -1})",
        R"({"name": "N", "units": [{"name": "A", "type": 4294967298}]})",
    };
    for (const char* text : bad) {
        EXPECT_THROW(sim::scenarioFromJson(nlohmann::json::parse(text)), std::invalid_argument) << text;
    }
    // These read without error but describe a controller that contradicts itself: a duplicate
    // zone, a group or routing naming an absent zone or group, a fault on an unknown unit, and
    // evacAlarm 3. Only the ControllerModel constructor rejects them.
    const char* const inconsistent[] = {
        R"({"name": "N", "zones": ["A", "A"]})",
        R"({"name": "N", "zones": ["A"], "zoneGroups": [{"name": "G", "zones": ["B"]}]})",
        R"({"name": "N", "zones": ["A"], "bgmChannels": [{"name": "M", "routing": ["B"]}]})",
        R"({"name": "N", "faults": [{"type": "AMPFAILURE", "unit": "AMP9"}]})",
        R"({"name": "N", "evacAlarm": 3})",
    };
    for (const char* text : inconsistent) {
        const auto s = sim::scenarioFromJson(nlohmann::json::parse(text));
        EXPECT_THROW(sim::ControllerModel{s}, std::invalid_argument) << text;
    }
}

// The file's text is read whole: the JSON parser alone would stop at a NUL byte and take the
// document before it, dropping the rest unseen.
TEST(ScenarioTest, ReadsTheFileTextWholeOrRefusesIt) {
    using namespace std::string_literals;
    sim::Scenario base;
    base.password = "pw";
    const sim::Scenario s = sim::scenarioFromText(R"({"name": "NC7", "zones": ["A"]})", base);
    EXPECT_EQ(s.name, "NC7");
    EXPECT_EQ(s.zones, Lines{"A"});
    EXPECT_EQ(s.password, "pw");

    // Each pair holds a text and the offset the error must report for its first NUL. {"name":
    // "NC7"} is 15 characters, so the NUL that follows sits at offset 15. In the last pair
    // {"name": "NC is 12 characters long.
    const std::pair<std::string, std::size_t> withNul[] = {
        {R"({"name": "NC7"})"s + '\0' + R"({"name": "NC8", "zones": 5})", 15},
        {R"({"name": "NC7"})"s + '\0', 15},
        {"\0"s + R"({"name": "NC7"})", 0},
        {R"({"name": "NC)"s + '\0' + R"(7"})", 12},
    };
    // Every text must throw invalid_argument naming the offset, even when the part before the NUL
    // is a complete document on its own. A successful read is recorded as a failure.
    for (const auto& [content, offset] : withNul) {
        try {
            sim::scenarioFromText(content);
            ADD_FAILURE() << "read: " << content;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("NUL byte at offset " + std::to_string(offset)),
                      std::string::npos)
                << e.what();
        }
    }
    // Another byte in the NUL's place: no JSON.
    EXPECT_THROW(sim::scenarioFromText(R"({"name": "NC7"}x{"name": "NC8"})"), nlohmann::json::parse_error);
}

TEST(DiagEventTest, PropertiesTheEventDoesNotCarryRaise) {
    DiagEventData d;
    d.type = OIDET_AMPFAILURE;
    d.id = 9;
    // makeDiagEventObject returns a base pointer, and the cast checks that it offers
    // ICalvoraDiagEvent. A property the data does not hold, such as fault text or originator,
    // raises a ComError named for the diag event type instead of returning an empty value.
    auto plain = std::dynamic_pointer_cast<ICalvoraDiagEvent>(makeDiagEventObject(d));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->getEventId(), 9);
    EXPECT_EQ(errorOf([&] { plain->getFaultText(); }), "OIERROR_FUNCTION_NOT_SUPPORTED_BY_DIAGEVENT_TYPE");
    EXPECT_EQ(errorOf([&] { plain->getEventOriginator(); }),
              "OIERROR_FUNCTION_NOT_SUPPORTED_BY_DIAGEVENT_TYPE");

    // The originator is a unit with no control input name (nullopt). Asking for that name fails
    // with the originator-type error, while the serial number is still served.
    d.originator = EventOriginatorData{OIEOT_UNIT, "AMP1", 0x12345678u, OIUT_POWERAMPLIFIER, std::nullopt};
    auto withOriginator = std::dynamic_pointer_cast<ICalvoraDiagEvent>(makeDiagEventObject(d));
    auto o = std::dynamic_pointer_cast<ICalvoraEventOriginator>(withOriginator->getEventOriginator());
    ASSERT_TRUE(o);
    EXPECT_EQ(o->getSerialNumber(), 0x12345678u);
    EXPECT_EQ(errorOf([&] { o->getControlInputName(); }),
              "OIERROR_FUNCTION_NOT_SUPPORTED_BY_EVENT_ORIGINATOR_TYPE");

    // When offersEventInterface is false, the object no longer casts to ICalvoraDiagEvent.
    // diagEventDataOf still returns the data it was built from, equal field by field.
    d.offersEventInterface = false;
    auto other = makeDiagEventObject(d);
    EXPECT_FALSE(std::dynamic_pointer_cast<ICalvoraDiagEvent>(other));
    ASSERT_NE(diagEventDataOf(other.get()), nullptr);
    EXPECT_EQ(*diagEventDataOf(other.get()), d);
}

TEST(DiagEventTest, JsonRoundTripAndTypeNames) {
    DiagEventData d;
    d.type = OIDET_CALLSTART;
    d.group = OIEG_CALLEVENTGROUP;
    d.id = -2;
    d.timestamp = 45000.25;
    d.audioInputName = "MIC";
    d.outputNames = "Z1,Z2";
    d.callPriority = 200;
    d.originator = EventOriginatorData{OIEOT_CONTROLINPUT, "CST1", 1, OIUT_CALLSTATION, "CST1PTT"};
    // Writing to JSON and reading back must give equal data, including the negative id, the
    // fractional timestamp and the optional control input name.
    EXPECT_EQ(nlohmann::json(d).get<DiagEventData>(), d);

    // The type may be given by name. An unknown name, or a group written as a string, throws a
    // nlohmann json exception.
    auto named =
        nlohmann::json::parse(R"({"type": "UNITMISSING", "group": 2, "id": 1})").get<DiagEventData>();
    EXPECT_EQ(named.type, OIDET_UNITMISSING);
    EXPECT_THROW(nlohmann::json::parse(R"({"type": "NOPE", "group": 2, "id": 1})").get<DiagEventData>(),
                 nlohmann::json::exception);
    EXPECT_THROW(nlohmann::json::parse(R"({"type": 1, "group": "x", "id": 1})").get<DiagEventData>(),
                 nlohmann::json::exception);
}

TEST(SimNetworkTest, FindsControllersByAddressAndPort) {
    sim::SimNetwork net;
    auto model = net.add("10.1.1.1", 5000, scenario());
    sim::SimOpenInterfaceFactory factory(net);
    std::unique_ptr<ICalvoraOpenInterface4> oi;
    {
        // The scoped object installs the simulated factory only for this block. Afterwards
        // createOpenInterface reports REGDB_E_CLASSNOTREG and leaves the pointer empty.
        ScopedOpenInterfaceFactory scoped(factory);
        ASSERT_EQ(createOpenInterface(oi), S_OK);
    }
    std::unique_ptr<ICalvoraOpenInterface4> none;
    EXPECT_EQ(createOpenInterface(none), REGDB_E_CLASSNOTREG);
    EXPECT_FALSE(none);

    // Only the exact address and port pair is found, so port 5001 fails although the address
    // matches.
    EXPECT_EQ(errorOf([&] { oi->connect("10.1.1.1", 5001, "u", "p"); }), "OIERROR_UNABLE_TO_MAKE_CONNECTION");
    EXPECT_EQ(errorOf([&] { oi->connect("10.1.1.1", 5000, "u", "p"); }), "");
    // The successful connect logs on one session at the model registered for that address.
    EXPECT_EQ(model->loggedOnSessions(), 1);
    oi.reset(); // an instance that goes away logs off
    EXPECT_EQ(model->loggedOnSessions(), 0);
}

TEST(ControllerModelTest, InjectedCallbacksReachEveryLoggedOnSink) {
    auto model = std::make_shared<sim::ControllerModel>(scenario());
    auto sink = std::make_shared<RecordingSink>();
    sim::SimOpenInterface oi(model);
    oi.registerClientInterface(sink);
    model->injectCallState(7, 1); // not logged on yet: nobody hears it
    oi.connect("", 0, "u", "p");
    // Injection pushes the given arguments straight to logged-on sinks. The expected lines repeat
    // them unchanged and in injection order.
    model->injectResourceState("A,,B", 9, 31, 7);
    model->injectCallState(7, 4);
    model->injectFaultAlarmState(5);
    model->injectEvacAlarmState(1);
    model->injectBgmRouting("X", 3, "Z9");
    DiagEventData d;
    d.type = 0x467106;
    d.group = OIEG_CALLEVENTGROUP;
    d.id = 3;
    model->injectDiagEvent(9, d);
    model->injectConnectionBroken();
    // waitFor(7) waits for seven lines. The call state injected before logon never arrives, so the
    // first line is the resource state.
    EXPECT_EQ(
        sink->waitFor(7),
        (Lines{"resourceState A,,B 9 31 7", "callState 7 4", "faultAlarmState 5", "evacAlarmState 1",
               "bgmRouting X 3 Z9", "diagEvent 9 group=0 type=? id=3 state=0 unit=-", "connectionBroken"}));
    // An injected connectionBroken is only a callback: the session stays logged on.
    EXPECT_EQ(oi.ackAllFaults(), S_OK);
}

// A sink that holds its first callback until told to go on.
class BlockingSink final : public RecordingSink {
public:
    // Marks entered and wakes the test, then blocks until released. finished is set only after the
    // wait, so it tells whether the callback got past the block. It is atomic because the
    // deregistering thread reads it without the mutex.
    HRESULT raw_evacAlarmState(TOIAlarmState state) override {
        std::unique_lock<std::mutex> lk(m);
        entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return released; });
        finished = true;
        lk.unlock();
        return RecordingSink::raw_evacAlarmState(state);
    }
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
    std::atomic<bool> finished{false};
};

TEST(ControllerModelTest, DeregisterWaitsForTheCallbackInProgress) {
    auto model = std::make_shared<sim::ControllerModel>(scenario());
    auto sink = std::make_shared<BlockingSink>();
    sim::SimOpenInterface oi(model);
    oi.registerClientInterface(sink);
    oi.connect("", 0, "u", "p");
    oi.setSubscriptionEvacAlarm(kVariantTrue); // its current state goes to the sink
    {
        std::unique_lock<std::mutex> lk(sink->m);
        // Waits at most five seconds for the callback to be inside the sink, so a broken delivery
        // fails the test instead of hanging it.
        ASSERT_TRUE(sink->cv.wait_for(lk, std::chrono::seconds(5), [&] { return sink->entered; }));
    }
    std::atomic<bool> finishedAtReturn{false};
    // Deregistration runs on its own thread because it has to block until the held callback
    // returns. Reading finished right after it returns shows whether it did wait.
    std::thread deregister([&] {
        oi.deregisterClientInterface();
        finishedAtReturn = sink->finished.load();
    });
    // Give the deregistration time to reach its wait; it must not return before the release.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard<std::mutex> lk(sink->m);
        sink->released = true;
    }
    sink->cv.notify_all();
    deregister.join();
    // True only if deregisterClientInterface returned after the held callback had finished.
    EXPECT_TRUE(finishedAtReturn);
}

// A sink that deregisters itself from inside a callback must not wait for itself.
class SelfDeregisteringSink final : public RecordingSink {
public:
    // Deregisters on the delivery thread from within the callback. If deregistration waited for
    // the callback in progress, it would wait for itself forever. oi must be set before any
    // callback can arrive.
    HRESULT raw_evacAlarmState(TOIAlarmState state) override {
        oi->deregisterClientInterface();
        return RecordingSink::raw_evacAlarmState(state);
    }
    ICalvoraOpenInterface4* oi = nullptr;
};

TEST(ControllerModelTest, DeregisterFromInsideACallbackDoesNotHang) {
    auto model = std::make_shared<sim::ControllerModel>(scenario());
    auto sink = std::make_shared<SelfDeregisteringSink>();
    sim::SimOpenInterface oi(model);
    sink->oi = &oi;
    oi.registerClientInterface(sink);
    oi.connect("", 0, "u", "p");
    oi.setSubscriptionEvacAlarm(kVariantTrue);
    // The subscription delivers the current state once, and the sink deregisters while handling
    // it.
    EXPECT_EQ(sink->waitFor(1), (Lines{"evacAlarmState 2"}));
    // This change must not reach the deregistered sink: once delivery is done, the sink still
    // holds its single line.
    model->setEvacAlarm(true);
    EXPECT_TRUE(model->waitDelivered(5000));
    EXPECT_EQ(sink->lines().size(), 1u);
}

TEST(ControllerModelTest, InstancesComeAndGoWhileTheControllerTalks) {
    // A noise thread toggles the evac alarm nonstop while fifty instances register, connect,
    // subscribe and are destroyed. Even-numbered rounds drop all connections first. With none left
    // logged on at the end, both the drop and the destruction log sessions off.
    auto model = std::make_shared<sim::ControllerModel>(scenario());
    std::atomic<bool> stop{false};
    std::thread noise([&] {
        while (!stop) {
            model->setEvacAlarm(true);
            model->setEvacAlarm(false);
        }
    });
    for (int i = 0; i < 50; ++i) {
        auto sink = std::make_shared<RecordingSink>();
        sim::SimOpenInterface oi(model);
        oi.registerClientInterface(sink);
        oi.connect("", 0, "u", "p");
        oi.setSubscriptionEvacAlarm(kVariantTrue);
        if (i % 2 == 0) {
            model->dropConnections();
        }
    }
    stop = true;
    noise.join();
    EXPECT_TRUE(model->waitDelivered(5000));
    EXPECT_EQ(model->loggedOnSessions(), 0);
}

} // namespace

namespace {

TEST(ControllerModelTest, CallLogKeepsItsByteLimitAndCountsWhatItDrops) {
    sim::ControllerModel model(scenario());
    // With a 20000-byte limit and 100 records of over 1000 bytes each, most must be dropped. The
    // test sums each record's size, method name and error text, and expects the total to stay
    // within the limit.
    model.setCallLogLimit(20000);
    const sim::SessionId s = model.logOn(0, "u", "p", nullptr);
    const std::string big(1000, 'Z');
    for (int i = 0; i < 100; ++i) {
        // Each call fails, as the last record's error shows. errorOf discards the exception, so
        // the test also shows that failed calls are logged.
        errorOf([&] { model.setBgmVolume(s, big + std::to_string(i), 1); });
    }
    const auto log = model.callLog();
    std::size_t bytes = 0;
    for (const auto& r : log) {
        bytes += r.size + r.method.size() + r.error.size();
    }
    EXPECT_LE(bytes, 20000u);
    EXPECT_GT(model.callLogDropped(), 50u);
    EXPECT_EQ(log.back().args["routing"], big + "99"); // the newest stays
    EXPECT_EQ(log.back().error, "OIERROR_INVALID_PARAMETERS");
}

TEST(ControllerModelTest, HungCallsLetOthersOnAndEndWithReleaseOrDrop) {
    sim::ControllerModel model(scenario());
    const sim::SessionId a = model.logOn(0, "u", "p", nullptr);
    const sim::SessionId b = model.logOn(0, "u", "p", nullptr);
    // Scripts ackAllFaults to hang for the target {a, ""}. Session b is not part of the target.
    model.scriptHang("ackAllFaults", 2, {a, ""});
    std::string first;
    std::thread hung([&] { first = errorOf([&] { model.ackAllFaults(a); }); });
    // Spins until the hung call waits inside the model, so the checks that follow run while it is
    // held.
    while (model.waitingCalls() == 0) {
        std::this_thread::yield();
    }
    EXPECT_EQ(errorOf([&] { model.ackAllFaults(b); }), ""); // another session, and the model, go on
    // Releasing lets the held call finish normally, and it reports no error.
    model.releaseHangs();
    hung.join();
    EXPECT_EQ(first, "");

    // Session a's next call hangs again. Dropping a's connection ends it with
    // OIERROR_NO_CONNECTION, while b stays logged on.
    std::thread dropped([&] { first = errorOf([&] { model.ackAllFaults(a); }); });
    while (model.waitingCalls() == 0) {
        std::this_thread::yield();
    }
    model.dropConnections({a, ""});
    dropped.join();
    EXPECT_EQ(first, "OIERROR_NO_CONNECTION");
    EXPECT_TRUE(model.isLoggedOn(b));
}

// A call with chimes and nothing else to play (the failover's reset call) ends by itself once its
// chimes have played, whatever the messages' duration; with messages or live speech it plays on.
TEST(ControllerModelTest, ACallOfChimesOnlyEndsAfterItsChimes) {
    platform::FakeClock clock;
    // The fake clock, installed for this scope, moves model time only when the test advances it.
    // checkTime makes the model act on the new time.
    platform::ScopedClock scoped(clock);
    struct Case {
        const char* startChime;
        const char* endChime;
        const char* messages;
        VariantBool liveSpeech;
        std::uint32_t callDurationMs;
        std::uint32_t chimes; // 0: the call does not end by itself
    };
    // The first three cases must end after 2, 1 and 1 chimes, the third despite a 60000 ms call
    // duration. A message, or live speech set to -1, keeps the other two playing.
    for (const Case& c : {Case{"2-tone chime", "2-tone chime", "", 0, 0, 2}, Case{"Chime1", "", "", 0, 0, 1},
                          Case{"", "Chime2", "", 0, 60000, 1}, Case{"Chime1", "Chime2", "Msg1", 0, 0, 0},
                          Case{"Chime1", "Chime2", "", -1, 0, 0}}) {
        SCOPED_TRACE(std::string(c.startChime) + "|" + c.endChime + "|" + c.messages + "|" +
                     std::to_string(c.liveSpeech) + "|" + std::to_string(c.callDurationMs));
        sim::ControllerModel model(scenario());
        model.setCallDuration(c.callDurationMs);
        auto sink = std::make_shared<RecordingSink>();
        const sim::SessionId s = model.logOn(0, "u", "p", sink);
        model.setSubscriptionResources(s, -1, "CO1");
        const std::uint32_t id =
            model.createCall(s, "CO1", 100, 0, c.startChime, c.endChime, c.liveSpeech, "", c.messages, 0);
        model.startCreatedCall(s, id);
        // Ending calls are checked one millisecond before and exactly at chimes × kChimeMs; the
        // others after an hour. For two chimes that means 2·kChimeMs − 1, then 2·kChimeMs.
        const std::uint64_t played = c.chimes ? c.chimes * sim::ControllerModel::kChimeMs : 3600000;
        clock.advance(played - 1);
        model.checkTime();
        ASSERT_EQ(model.calls().size(), 1u) << "still playing";
        clock.advance(1);
        model.checkTime();
        if (!c.chimes) {
            EXPECT_EQ(model.calls().size(), 1u) << "plays until it is stopped";
            continue;
        }
        EXPECT_TRUE(model.calls().empty());
        const std::string sid = std::to_string(id);
        // After ending, the call reports END and then INACTIVE. CO1 goes from all zeros to
        // priority 100 with the call's id, and back to zeros.
        EXPECT_TRUE(sink->waitForLine("callState " + sid + " " + std::to_string(OICS_END)));
        EXPECT_TRUE(sink->waitForLine("callState " + sid + " " + std::to_string(OICS_INACTIVE)));
        EXPECT_EQ(
            sink->linesStartingWith("resourceState"),
            (Lines{"resourceState CO1 0 0 0", "resourceState CO1 1 100 " + sid, "resourceState CO1 0 0 0"}));
    }
}

TEST(ControllerModelTest, ComponentCallsFailAsScriptedOnTheNetwork) {
    sim::SimNetwork net;
    net.add("10.1.1.1", 5000, scenario());
    // Only the first getVersion fails as scripted; the second returns a version.
    net.scriptComponentFailure("getVersion", "OIERROR_INTERNAL_ERROR");
    net.scriptComponentFailure("registerClientInterface", "OIERROR_ALREADY_REGISTERED", 1, S_FALSE);
    sim::SimOpenInterface oi(net);
    EXPECT_EQ(errorOf([&] { oi.getVersion(); }), "OIERROR_INTERNAL_ERROR");
    EXPECT_FALSE(oi.getVersion().empty());
    auto sink = std::make_shared<RecordingSink>();
    try {
        oi.registerClientInterface(sink);
        ADD_FAILURE() << "the scripted failure did not come";
    } catch (const ComError& e) {
        // The scripted failure arrives as a ComError carrying E_FAIL. The next register succeeds,
        // so the failed attempt registered nothing.
        EXPECT_EQ(e.error(), E_FAIL);
    }
    EXPECT_EQ(oi.registerClientInterface(sink), S_OK); // the failed one left nothing registered
}

TEST(ControllerModelTest, MissingUnitLeavesTheReplayUntilItIsBack) {
    auto model = std::make_shared<sim::ControllerModel>(scenario());
    // Logs a fresh session on, subscribes to the general group and waits until its replay is
    // delivered. It then logs off and returns the diagEvent lines, so each call sees the model's
    // current replay.
    auto replayed = [&] {
        auto sink = std::make_shared<RecordingSink>();
        const sim::SessionId s = model->logOn(0, "u", "p", sink);
        model->setSubscription(s, kVariantTrue, OIEG_GENERALEVENTGROUP);
        EXPECT_TRUE(model->waitDelivered(5000));
        model->logOff(s);
        return sink->linesStartingWith("diagEvent");
    };
    auto hasAmp = [](const Lines& lines) {
        return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("type=UNITCONNECT") != std::string::npos &&
                   l.find("unit=AMP1") != std::string::npos;
        });
    };
    EXPECT_TRUE(hasAmp(replayed()));
    // unitMissing returns the id of the event it raises. While AMP1 is missing, its UNITCONNECT
    // event is left out of the replay and the fault alarm is active.
    const std::int32_t missing = model->unitMissing("AMP1");
    EXPECT_FALSE(hasAmp(replayed()));
    EXPECT_EQ(model->faultAlarmState(), OIAS_ACTIVE);
    // Once AMP1 is back, its connect event returns to the replay. The missing-unit fault stays in
    // faults() with state RESOLVED.
    model->unitBack("AMP1");
    EXPECT_TRUE(hasAmp(replayed()));
    const auto faults = model->faults();
    const auto it =
        std::find_if(faults.begin(), faults.end(), [&](const auto& f) { return f.event.id == missing; });
    ASSERT_NE(it, faults.end());
    EXPECT_EQ(it->event.state, OIDES_RESOLVED);
    EXPECT_THROW(model->unitMissing("NC1"), std::invalid_argument); // the controller is no unit of its own
}

} // namespace
