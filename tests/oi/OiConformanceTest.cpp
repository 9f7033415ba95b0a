// What every way of reaching a controller must do alike: log-on and its refusals, a call's life
// with its callbacks in order, resources and BGM routing, the replay of existing events, scripted
// busy and failing answers, and a dropped connection.
#include "OiConformance.h"
#include "oi/ComError.h"
#include "oi/sim/Scenario.h"
#include "oi/sim/SimNetwork.h"
#include "oi/sim/SimOpenInterface.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace oitest {
namespace {

using namespace oi;
using oi::sim::ControllerModel;

// Upper bound for every wait; a timed-out wait returns what it has, so a missing callback shows as
// a mismatch rather than a hang.
constexpr auto kWait = std::chrono::seconds(5);
const char* const kUser = "operator";
const char* const kPassword = "s3cret-Pa55";

// The demo scenario with fixed credentials and one added fault with an empty unit, which the
// replay then shows under the controller's name NC1; together with the demo's AMPFAILURE on AMP1
// the model holds two faults.
sim::Scenario conformanceScenario() {
    sim::Scenario s = sim::demoScenario();
    s.userName = kUser;
    s.password = kPassword;
    s.faults.push_back({OIDET_USERINJECTEDFAULT, "", OIDES_NEW, "Door open", ""});
    return s;
}

class InProcessTarget final : public OiTarget {
public:
    explicit InProcessTarget(std::shared_ptr<ControllerModel> model) {
        m_network.add("10.0.0.5", 9401, model);
    }
    std::unique_ptr<ICalvoraOpenInterface4> create() override {
        return std::make_unique<sim::SimOpenInterface>(m_network);
    }
    std::string address() override { return "10.0.0.5"; }
    std::uint16_t port() override { return 9401; }

private:
    sim::SimNetwork m_network;
};

// The maker used by the InProcess instantiation at the end of the file.
std::unique_ptr<OiTarget> makeInProcess(std::shared_ptr<ControllerModel> model) {
    return std::make_unique<InProcessTarget>(std::move(model));
}

} // namespace

// ---- RecordingSink ------------------------------------------------------------------------------

void RecordingSink::add(std::string line) {
    // Line and thread are appended under one lock, so entry i of m_lines and entry i of m_threads
    // belong to the same callback.
    std::lock_guard<std::mutex> lk(m_mutex);
    m_lines.push_back(std::move(line));
    m_threads.push_back(std::this_thread::get_id());
    // notify_all, because waitFor and waitForLine may wait at once on different predicates.
    m_cv.notify_all();
}

HRESULT RecordingSink::raw_resourceState(const std::string& resources, TOIResourceState state,
                                         std::int32_t priority, std::uint32_t callId) {
    // State and priority are written as plain numbers, e.g. "resourceState Z1,Z2,G1 1 100 7".
    add("resourceState " + resources + " " + std::to_string(state) + " " + std::to_string(priority) + " " +
        std::to_string(callId));
    return S_OK;
}
HRESULT RecordingSink::raw_faultAlarmState(TOIAlarmState state) {
    add("faultAlarmState " + std::to_string(state));
    return S_OK;
}
HRESULT RecordingSink::raw_evacAlarmState(TOIAlarmState state) {
    add("evacAlarmState " + std::to_string(state));
    return S_OK;
}
HRESULT RecordingSink::raw_callState(std::uint32_t callId, TOICallState state) {
    add("callState " + std::to_string(callId) + " " + std::to_string(state));
    return S_OK;
}
HRESULT RecordingSink::raw_connectionBroken() {
    add("connectionBroken");
    return S_OK;
}
HRESULT RecordingSink::raw_bgmRouting(const std::string& channel, VariantBool added,
                                      const std::string& routing) {
    add("bgmRouting " + channel + " " + std::to_string(added) + " " + routing);
    return S_OK;
}
HRESULT RecordingSink::raw_diagEvent(std::int32_t, TOIDiagEventAction action,
                                     const std::shared_ptr<IOiDispatch>& eventObject) {
    // An event object without the diagnostic-event interface is still recorded, as "no-interface",
    // and answered with E_NOINTERFACE.
    auto ev = std::dynamic_pointer_cast<ICalvoraDiagEvent>(eventObject);
    if (!ev) {
        add("diagEvent " + std::to_string(action) + " no-interface");
        return E_NOINTERFACE;
    }
    // "-" stays when reading the originator throws a ComError; "?" marks an originator without the
    // expected interface.
    std::string unit = "-";
    try {
        auto originator = std::dynamic_pointer_cast<ICalvoraEventOriginator>(ev->getEventOriginator());
        unit = originator ? originator->getUnitName() : "?";
    } catch (const ComError&) {
    }
    // diagEventTypeName may give null for an unknown type, which is written as "?".
    const char* type = diagEventTypeName(ev->getEventType());
    add("diagEvent " + std::to_string(action) + " group=" + std::to_string(ev->getEventGroup()) +
        " type=" + (type ? type : "?") + " id=" + std::to_string(ev->getEventId()) +
        " state=" + std::to_string(ev->getState()) + " unit=" + unit);
    return S_OK;
}

// Returns after the timeout too, with fewer lines, and otherwise with every line so far, possibly
// more than n; callers compare the whole vector, so either case shows as a mismatch.
std::vector<std::string> RecordingSink::waitFor(std::size_t n) {
    std::unique_lock<std::mutex> lk(m_mutex);
    m_cv.wait_for(lk, kWait, [&] { return m_lines.size() >= n; });
    return m_lines;
}

// False on timeout, so callers can ASSERT on it.
bool RecordingSink::waitForLine(const std::string& line) {
    std::unique_lock<std::mutex> lk(m_mutex);
    return m_cv.wait_for(lk, kWait,
                         [&] { return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end(); });
}

std::vector<std::string> RecordingSink::lines() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_lines;
}

// Copies the lines under the lock, then filters; rfind(prefix, 0) == 0 only tests position 0, that
// is, starts-with.
std::vector<std::string> RecordingSink::linesStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
        if (l.rfind(prefix, 0) == 0) {
            out.push_back(l);
        }
    }
    return out;
}

// Both vectors are cleared together, so ranOn also forgets threads seen before the clear.
void RecordingSink::clear() {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_lines.clear();
    m_threads.clear();
}

bool RecordingSink::ranOn(std::thread::id id) const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return std::find(m_threads.begin(), m_threads.end(), id) != m_threads.end();
}

// ---- fixture -----------------------------------------------------------------------------------

void OiConformance::SetUp() {
    // A fresh model for each test, so scripts, faults and sessions never carry over; the binding's
    // maker serves this very model.
    m_model = std::make_shared<ControllerModel>(conformanceScenario());
    m_target = GetParam().make(m_model);
}

// The target goes first, so whatever it serves stops before the fixture lets go of the model.
void OiConformance::TearDown() {
    m_target.reset();
    m_model.reset();
}

// The sink is registered before connect so it hears everything from log-on on; a failed connect
// throws out of this helper, and its return value is not checked.
std::unique_ptr<ICalvoraOpenInterface4> OiConformance::connected(std::shared_ptr<RecordingSink> sink) {
    auto oi = m_target->create();
    oi->registerClientInterface(std::move(sink));
    oi->connect(m_target->address(), m_target->port(), kUser, kPassword);
    return oi;
}

// A thrown error must also carry a failure code; "" means the call returned.
std::string OiConformance::errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const ComError& e) {
        EXPECT_TRUE(platform::failed(e.error())) << e.what();
        return e.description();
    }
    return "";
}

namespace {

using Lines = std::vector<std::string>;

TEST_P(OiConformance, LogOnRefusalsAndRegistration) {
    auto sink = std::make_shared<RecordingSink>();
    auto oi = m_target->create();
    // getVersion works before any log-on.
    EXPECT_FALSE(oi->getVersion().empty());
    EXPECT_EQ(errorOf([&] { oi->ackAllFaults(); }), "OIERROR_NO_CONNECTION");
    EXPECT_EQ(errorOf([&] { oi->deregisterClientInterface(); }), "OIERROR_NOT_REGISTERED");
    oi->registerClientInterface(sink);
    EXPECT_EQ(errorOf([&] { oi->registerClientInterface(sink); }), "OIERROR_ALREADY_REGISTERED");

    const std::string addr = m_target->address();
    const std::uint16_t port = m_target->port();
    // A wrong password and an unknown user get the same answer.
    EXPECT_EQ(errorOf([&] { oi->connect(addr, port, kUser, "wrong"); }), "OIERROR_BAD_CREDENTIALS");
    EXPECT_EQ(errorOf([&] { oi->connect(addr, port, "intruder", kPassword); }), "OIERROR_BAD_CREDENTIALS");
    // The next two correct log-ons are refused as UNABLE_TO_MAKE_CONNECTION, and the third
    // succeeds.
    m_model->refuseLogOns(2);
    EXPECT_EQ(errorOf([&] { oi->connect(addr, port, kUser, kPassword); }),
              "OIERROR_UNABLE_TO_MAKE_CONNECTION");
    EXPECT_EQ(errorOf([&] { oi->connect(addr, port, kUser, kPassword); }),
              "OIERROR_UNABLE_TO_MAKE_CONNECTION");
    EXPECT_EQ(oi->connect(addr, port, kUser, kPassword), S_OK);
    EXPECT_EQ(errorOf([&] { oi->connect(addr, port, kUser, kPassword); }), "OIERROR_ALREADY_LOGGED_IN");
    EXPECT_EQ(oi->getNetworkControllerVersion(), conformanceScenario().controllerVersion);
    EXPECT_EQ(m_model->loggedOnSessions(), 1);

    // The password is nowhere in what the controller keeps of its calls.
    const auto log = m_model->callLog();
    ASSERT_FALSE(log.empty());
    for (const auto& r : log) {
        EXPECT_EQ(r.args.dump().find(kPassword), std::string::npos) << r.method;
    }
    auto connects =
        std::count_if(log.begin(), log.end(), [](const auto& r) { return r.method == "connect"; });
    // Every connect is logged, refused or not: 2 bad credentials + 2 refused + 1 success + 1
    // already logged in = 6.
    EXPECT_EQ(connects, 6);

    // A second disconnect finds no connection; deregistering still works after disconnect, and the
    // model counts no session.
    EXPECT_EQ(oi->disconnect(), S_OK);
    EXPECT_EQ(errorOf([&] { oi->disconnect(); }), "OIERROR_NO_CONNECTION");
    EXPECT_EQ(oi->deregisterClientInterface(), S_OK);
    EXPECT_EQ(m_model->loggedOnSessions(), 0);
}

TEST_P(OiConformance, CallLifeWithCallbacksInOrder) {
    auto sink = std::make_shared<RecordingSink>();
    auto oi = connected(sink);
    oi->setSubscriptionResources(kVariantTrue, "Z1,G1,Z2");
    // Subscribing reports each resource's current state in the order named: Z1, G1, Z2, all idle
    // with priority 0 and call id 0.
    const Lines initial = sink->waitFor(3);
    EXPECT_EQ(initial, (Lines{"resourceState Z1 0 0 0", "resourceState G1 0 0 0", "resourceState Z2 0 0 0"}));
    sink->clear();

    // Only G1 is named, but the busy line lists Z1,Z2,G1.
    const std::uint32_t id =
        oi->createCall("G1", 100, kVariantFalse, "Chime", "Chime", kVariantFalse, "", "M1", 1);
    EXPECT_NE(id, kNoCallId);
    EXPECT_EQ(oi->startCreatedCall(id), S_OK);
    const std::string sid = std::to_string(id);
    // Start: state 0, the resources busy (1) at priority 100 under this call id, then state 2.
    EXPECT_EQ(sink->waitFor(3), (Lines{"callState " + sid + " 0", "resourceState Z1,Z2,G1 1 100 " + sid,
                                       "callState " + sid + " 2"}));
    // Z3 is not subscribed, so adding it gives no line.
    EXPECT_TRUE(oi->addToCall(id, "Z3") == S_OK);
    EXPECT_EQ(oi->stopCall(id), S_OK);
    // Stop: state 5, resources back to 0 0 0, then state 7, after which the call no longer exists
    // for stop, abort or add.
    EXPECT_EQ(sink->waitFor(6), (Lines{"callState " + sid + " 0", "resourceState Z1,Z2,G1 1 100 " + sid,
                                       "callState " + sid + " 2", "callState " + sid + " 5",
                                       "resourceState Z1,Z2,G1 0 0 0", "callState " + sid + " 7"}));
    // No callback ran on the test thread: delivery happens on another thread.
    EXPECT_FALSE(sink->ranOn(std::this_thread::get_id()));
    EXPECT_EQ(errorOf([&] { oi->stopCall(id); }), "OIERROR_CALL_NO_LONGER_EXISTS");
    EXPECT_EQ(errorOf([&] { oi->abortCall(id); }), "OIERROR_CALL_NO_LONGER_EXISTS");
    EXPECT_EQ(errorOf([&] { oi->addToCall(id, "Z1"); }), "OIERROR_CALL_NO_LONGER_EXISTS");
    EXPECT_EQ(errorOf([&] { oi->createCall("Nowhere", 100, 0, "", "", 0, "", "", 0); }),
              "OIERROR_INVALID_PARAMETERS");

    // A live-speech call that is aborted; removing its zone frees the zone at once.
    sink->clear();
    // This call reaches state 3 where the first reached 2, and removing Z2 frees it at once,
    // before the abort frees Z1.
    const std::uint32_t id2 = oi->createCall("Z1,Z2", 200, 0, "", "", kVariantTrue, "MIC1", "", 0);
    EXPECT_NE(id2, id);
    oi->startCreatedCall(id2);
    const std::string s2 = std::to_string(id2);
    // The result is not used; the wait only makes the start lines arrive before removeFromCall,
    // fixing their order.
    sink->waitFor(3);
    oi->removeFromCall(id2, "Z2");
    oi->abortCall(id2);
    EXPECT_EQ(sink->waitFor(7),
              (Lines{"callState " + s2 + " 0", "resourceState Z1,Z2 1 200 " + s2, "callState " + s2 + " 3",
                     "resourceState Z2 0 0 0", "callState " + s2 + " 6", "resourceState Z1 0 0 0",
                     "callState " + s2 + " 7"}));
}

TEST_P(OiConformance, ResourcesBgmRoutingAndVolume) {
    auto sink = std::make_shared<RecordingSink>();
    auto oi = connected(sink);
    oi->setSubscriptionBgmRouting(kVariantTrue, "BGM1");
    oi->setSubscriptionResources(kVariantTrue, "Z4");
    // The subscriptions report the current routing, BGM1 to Z3 (added shown as -1), and Z4 idle.
    EXPECT_EQ(sink->waitFor(2), (Lines{"bgmRouting BGM1 -1 Z3", "resourceState Z4 0 0 0"}));
    sink->clear();

    oi->addBgmRouting("BGM1", "Z4");
    oi->removeBgmRouting("BGM1", "Z3");
    oi->setBgmRouting("BGM1", "Z1,Z2");
    // Adding Z4 also marks it used (2); setBgmRouting first removes Z4, then reports Z1,Z2 as
    // added, then frees Z4; Z1 and Z2 are not subscribed, so no resource lines for them.
    EXPECT_EQ(sink->waitFor(6),
              (Lines{"bgmRouting BGM1 -1 Z4", "resourceState Z4 2 0 0", "bgmRouting BGM1 0 Z3",
                     "bgmRouting BGM1 0 Z4", "bgmRouting BGM1 -1 Z1,Z2", "resourceState Z4 0 0 0"}));
    EXPECT_EQ(m_model->bgmRouting("BGM1"), (std::vector<std::string>{"Z1", "Z2"}));
    EXPECT_EQ(errorOf([&] { oi->setBgmRouting("NoChannel", "Z1"); }), "OIERROR_INVALID_PARAMETERS");
    // CO1 is refused as a BGM target.
    EXPECT_EQ(errorOf([&] { oi->addBgmRouting("BGM1", "CO1"); }), "OIERROR_INVALID_PARAMETERS");

    oi->setBgmVolume("Z1,Z2", 30);
    oi->incrementBgmVolume("Z1");
    oi->decrementBgmVolume("Z2");
    // Increment and decrement each move one step from 30: 31 and 29.
    EXPECT_EQ(m_model->bgmVolume("Z1"), 31);
    EXPECT_EQ(m_model->bgmVolume("Z2"), 29);
    EXPECT_EQ(errorOf([&] { oi->setBgmVolume("Z9", 10); }), "OIERROR_INVALID_PARAMETERS");

    // A resource reported faulty by the controller.
    sink->clear();
    // A fault raised on the model side shows as state 3 to a subscriber.
    m_model->setResourceFaulty("Z4", true);
    EXPECT_EQ(sink->waitFor(1), (Lines{"resourceState Z4 3 0 0"}));
}

TEST_P(OiConformance, ReplayEndsWithMarkersAndFaultsLiveTheirLife) {
    auto sink = std::make_shared<RecordingSink>();
    auto oi = connected(sink);
    const auto faults = m_model->faults();
    ASSERT_EQ(faults.size(), 2u);
    const std::string f1 = std::to_string(faults[0].event.id);
    const std::string f2 = std::to_string(faults[1].event.id);

    // Six lines are expected: the fault alarm's current state, then the two faults (action 6, then
    // 7 for the last), then the general group's UNITCONNECT events, again ending with 7.
    oi->setSubscriptionFaultAlarm(kVariantTrue);
    oi->setSubscription(kVariantTrue, OIEG_FAULTEVENTGROUP);
    oi->setSubscription(kVariantTrue, OIEG_GENERALEVENTGROUP);
    oi->setSubscription(kVariantTrue, OIEG_CALLEVENTGROUP);
    const Lines got = sink->waitFor(6);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], "faultAlarmState 0");
    EXPECT_EQ(got[1], "diagEvent 6 group=2 type=AMPFAILURE id=" + f1 + " state=0 unit=AMP1");
    EXPECT_EQ(got[2], "diagEvent 7 group=2 type=USERINJECTEDFAULT id=" + f2 + " state=0 unit=NC1");
    // 43 characters reach the " s" of " state=", so the id must be exactly 1.
    EXPECT_EQ(got[3].substr(0, 43), "diagEvent 6 group=1 type=UNITCONNECT id=1 s");
    EXPECT_NE(got[3].find("unit=NC1"), std::string::npos);
    EXPECT_NE(got[4].find("unit=AMP1"), std::string::npos);
    EXPECT_EQ(got[5].rfind("diagEvent 7 group=1 type=UNITCONNECT", 0), 0u) << got[5];

    // The life of a fault: acknowledged, resolved, reset and removed.
    sink->clear();
    // Ack gives action 1 state 1 for each fault, then fault alarm 1; resolve gives action 2 state
    // 2; reset gives action 3, then 5 as the fault is removed, leaving one.
    oi->ackAllFaults();
    oi->resolveFault(faults[0].event.id);
    oi->resetFault(faults[0].event.id);
    EXPECT_EQ(
        sink->waitFor(6),
        (Lines{"diagEvent 1 group=2 type=AMPFAILURE id=" + f1 + " state=1 unit=AMP1",
               "diagEvent 1 group=2 type=USERINJECTEDFAULT id=" + f2 + " state=1 unit=NC1",
               "faultAlarmState 1", "diagEvent 2 group=2 type=AMPFAILURE id=" + f1 + " state=2 unit=AMP1",
               "diagEvent 3 group=2 type=AMPFAILURE id=" + f1 + " state=3 unit=AMP1",
               "diagEvent 5 group=2 type=AMPFAILURE id=" + f1 + " state=3 unit=AMP1"}));
    EXPECT_EQ(m_model->faults().size(), 1u);
    // The removed fault's id is no longer valid.
    EXPECT_EQ(errorOf([&] { oi->ackFault(faults[0].event.id); }), "OIERROR_INVALID_PARAMETERS");

    // Call-group events reach the subscribers of that group.
    sink->clear();
    m_model->callStationEvent("CST1", true, "MIC1", "Z1,Z2", 120);
    // A call-station event reaches this call-group subscriber as action 0, CALLSTART.
    EXPECT_EQ(sink->waitFor(1).at(0).rfind("diagEvent 0 group=0 type=CALLSTART", 0), 0u);

    // A replay without its markers: the last event keeps action EXISTING.
    sink->clear();
    // Without markers, the replay of one fault and three general events ends with action 6 instead
    // of 7.
    m_model->setReplayMarkers(false, false);
    oi->setSubscription(kVariantTrue, OIEG_FAULTEVENTGROUP);
    oi->setSubscription(kVariantTrue, OIEG_GENERALEVENTGROUP);
    const Lines again = sink->waitFor(4);
    ASSERT_EQ(again.size(), 4u);
    for (const auto& l : again) {
        EXPECT_EQ(l.rfind("diagEvent 6 ", 0), 0u) << l;
    }
}

TEST_P(OiConformance, ScriptedBusyAndFailingAnswers) {
    auto sink = std::make_shared<RecordingSink>();
    auto oi = connected(sink);
    // Two busy answers, then the real one; the two setTime failures are used in the order
    // scripted, then setTime succeeds.
    m_model->scriptBusy("ackAllFaults", 2);
    m_model->scriptFailure("setTime", "OIERROR_INTERNAL_ERROR");
    m_model->scriptFailure("setTime", "controller on fire", 1, platform::hr(0x80040200u));
    EXPECT_EQ(errorOf([&] { oi->ackAllFaults(); }), "OIERROR_ALREADY_BUSY");
    EXPECT_EQ(errorOf([&] { oi->ackAllFaults(); }), "OIERROR_ALREADY_BUSY");
    EXPECT_EQ(errorOf([&] { oi->ackAllFaults(); }), "");
    EXPECT_EQ(errorOf([&] { oi->setTime(2025, 6, 1, 12, 0, 0); }), "OIERROR_INTERNAL_ERROR");
    try {
        oi->setTime(2025, 6, 1, 12, 0, 0);
        ADD_FAILURE() << "the scripted failure did not come";
    } catch (const ComError& e) {
        // The scripted code and description come through unchanged.
        EXPECT_EQ(e.error(), platform::hr(0x80040200u));
        EXPECT_EQ(e.description(), "controller on fire");
    }
    EXPECT_EQ(oi->setTime(2025, 6, 1, 12, 0, 0), S_OK);
    EXPECT_EQ(m_model->lastSetTime(), (sim::SetTimeValue{2025, 6, 1, 12, 0, 0}));
    // 30 February is refused.
    EXPECT_EQ(errorOf([&] { oi->setTime(2025, 2, 30, 12, 0, 0); }), "OIERROR_INVALID_PARAMETERS");

    std::vector<sim::CallRecord> setTimes;
    for (const auto& r : m_model->callLog()) {
        if (r.method == "setTime") {
            setTimes.push_back(r);
        }
    }
    // Two scripted failures, one success and one invalid date: four logged setTime calls, the
    // success third with its named fields.
    ASSERT_EQ(setTimes.size(), 4u);
    EXPECT_EQ(setTimes[0].error, "OIERROR_INTERNAL_ERROR");
    EXPECT_EQ(setTimes[2].error, "");
    EXPECT_EQ(setTimes[2].args,
              (nlohmann::json{
                  {"year", 2025}, {"month", 6}, {"day", 1}, {"hour", 12}, {"minute", 0}, {"second", 0}}));
}

TEST_P(OiConformance, DroppedConnectionBreaksOnceThenNoConnection) {
    auto sink = std::make_shared<RecordingSink>();
    auto oi = connected(sink);
    oi->setSubscriptionEvacAlarm(kVariantTrue);
    // Subscribing reports the current state, 2.
    ASSERT_TRUE(sink->waitForLine("evacAlarmState 2"));

    // Dropping gives one connectionBroken; the subscription ends with the connection, so the alarm
    // set afterwards is heard by no one.
    m_model->dropConnections();
    ASSERT_TRUE(sink->waitForLine("connectionBroken"));
    EXPECT_EQ(errorOf([&] { oi->ackEvacAlarm(); }), "OIERROR_NO_CONNECTION");
    EXPECT_EQ(errorOf([&] { oi->createCall("Z1", 10, 0, "", "", 0, "", "M", 0); }), "OIERROR_NO_CONNECTION");
    m_model->setEvacAlarm(true); // nobody is subscribed any more

    // The same instance logs on again and hears the controller again.
    oi->connect(m_target->address(), m_target->port(), kUser, kPassword);
    // A new log-on needs a new subscription, which now reports 0, and the ack then 1: three
    // evacAlarmState lines in all.
    oi->setSubscriptionEvacAlarm(kVariantTrue);
    ASSERT_TRUE(sink->waitForLine("evacAlarmState 0"));
    oi->ackEvacAlarm();
    ASSERT_TRUE(sink->waitForLine("evacAlarmState 1"));
    EXPECT_EQ(sink->linesStartingWith("connectionBroken").size(), 1u);
    EXPECT_EQ(sink->linesStartingWith("evacAlarmState").size(), 3u);
}

TEST_P(OiConformance, DeregisteredSinkHearsNothingMore) {
    auto sink = std::make_shared<RecordingSink>();
    auto oi = connected(sink);
    oi->setSubscriptionEvacAlarm(kVariantTrue);
    ASSERT_TRUE(sink->waitForLine("evacAlarmState 2"));
    // After deregistering, the alarm change and the ack reach no sink, though the instance is
    // still logged on.
    oi->deregisterClientInterface();
    m_model->setEvacAlarm(true);
    oi->ackEvacAlarm(); // still logged on: calls work without a sink
    auto second = std::make_shared<RecordingSink>();
    auto other = connected(second);
    other->resetEvacAlarm();
    other->setSubscriptionEvacAlarm(kVariantTrue);
    // The second instance hears 2 again after its reset, while the first sink keeps only its one
    // line.
    ASSERT_TRUE(second->waitForLine("evacAlarmState 2"));
    EXPECT_EQ(sink->lines(), (Lines{"evacAlarmState 2"}));
}

// A sink that, inside its evacuation alarm callback, calls back into the instance that delivers it.
class ReentrantSink final : public RecordingSink {
public:
    // Set after connected() returns; the sink does not own the instance.
    oi::ICalvoraOpenInterface4* oi = nullptr;
    std::function<void()> inside;
    // inside() runs before the line is recorded, so a waiter that sees the line also sees
    // everything inside() did.
    HRESULT raw_evacAlarmState(TOIAlarmState state) override {
        if (inside) {
            inside();
        }
        return RecordingSink::raw_evacAlarmState(state);
    }
};

TEST_P(OiConformance, CallsFromInsideACallbackAreRefusedAndNothingWaitsForItself) {
    auto sink = std::make_shared<ReentrantSink>();
    auto oi = connected(sink);
    sink->oi = oi.get();
    HRESULT refusedHr = S_OK;
    std::string refused;
    std::string version;
    HRESULT deregistered = E_FAIL;
    // Inside a callback an ordinary call is refused with E_UNEXPECTED and OIERROR_INTERNAL_ERROR,
    // while getVersion and deregistering still work.
    sink->inside = [&] {
        try {
            sink->oi->ackEvacAlarm();
        } catch (const ComError& e) {
            refusedHr = e.error();
            refused = e.description();
        }
        version = sink->oi->getVersion();
        deregistered = sink->oi->deregisterClientInterface();
    };
    oi->setSubscriptionEvacAlarm(kVariantTrue);
    // The captured results are read only after this line appears, which add() writes after
    // inside() returned.
    ASSERT_TRUE(sink->waitForLine("evacAlarmState 2"));
    EXPECT_EQ(refusedHr, E_UNEXPECTED);
    EXPECT_EQ(refused, "OIERROR_INTERNAL_ERROR");
    EXPECT_FALSE(version.empty());
    EXPECT_EQ(deregistered, S_OK);

    // A disconnect while a callback is running waits for it, and the callback can still reach the
    // instance's own part meanwhile.
    auto second = std::make_shared<ReentrantSink>();
    // Possible because the first sink deregistered itself inside its callback.
    EXPECT_EQ(oi->registerClientInterface(second), S_OK);
    second->oi = oi.get();
    std::promise<void> entered;
    // Only the first callback does the work; any later evacuation callback returns at once.
    std::atomic<bool> once{false};
    second->inside = [&] {
        if (once.exchange(true)) {
            return;
        }
        // Tells the test thread the callback is running, then sleeps, so disconnect starts
        // meanwhile; deregister and getVersion must then not wait on that disconnect, or
        // disconnect waits on this callback for good.
        entered.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the disconnect is under way
        second->oi->deregisterClientInterface();
        second->oi->getVersion();
    };
    m_model->setEvacAlarm(true);
    ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);
    // Run apart, so a stuck disconnect shows as a timeout below.
    auto disconnected = std::async(std::launch::async, [&] { return oi->disconnect(); });
    ASSERT_EQ(disconnected.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(disconnected.get(), S_OK);
}

TEST_P(OiConformance, LogOnScriptsAndWholeErrorDescriptions) {
    auto sink = std::make_shared<RecordingSink>();
    // Scripts are not used up by a client that does not log on.
    m_model->scriptFailure("connect", "OIERROR_UNABLE_TO_MAKE_CONNECTION");
    m_model->scriptConnectResult(S_FALSE);
    auto stranger = m_target->create();
    EXPECT_EQ(errorOf([&] { stranger->connect(m_target->address(), m_target->port(), kUser, "wrong"); }),
              "OIERROR_BAD_CREDENTIALS");
    auto oi = m_target->create();
    oi->registerClientInterface(sink);
    EXPECT_EQ(errorOf([&] { oi->connect(m_target->address(), m_target->port(), kUser, kPassword); }),
              "OIERROR_UNABLE_TO_MAKE_CONNECTION");
    // The scripted failure comes first, then connect returns S_FALSE.
    EXPECT_EQ(oi->connect(m_target->address(), m_target->port(), kUser, kPassword), S_FALSE);

    // 25 bytes: the 20-character error name, a NUL and "tail"; the description must come back
    // whole, past the NUL.
    const std::string withNul("OIERROR_ALREADY_BUSY\0tail", 25);
    m_model->scriptFailure("ackAllFaults", withNul, 1, S_OK);
    try {
        oi->ackAllFaults();
        ADD_FAILURE() << "the scripted failure did not come";
    } catch (const ComError& e) {
        EXPECT_EQ(e.description(), withNul);
        // Scripted with S_OK, yet the error arrives as E_FAIL.
        EXPECT_EQ(e.error(), E_FAIL); // a success code never travels as a failure
    }

    // What a client that is not logged on sends stays out of the log but its size. (Over TCP the
    // binding itself refuses it without a connection; the process tests send it raw.)
    if (std::string_view(GetParam().name) != "InProcess") {
        // Only the InProcess binding reaches the model here without a log-on.
        return;
    }
    // A 4096-byte argument from a client never logged on is refused; its log entry keeps the
    // method and a size larger than the argument, but no args.
    const std::string big(4096, 'Z');
    EXPECT_EQ(errorOf([&] { stranger->createCall(big, 1, 0, "", "", 0, "", "", 0); }),
              "OIERROR_NO_CONNECTION");
    const auto log = m_model->callLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().method, "createCall");
    EXPECT_TRUE(log.back().args.empty());
    EXPECT_GT(log.back().size, big.size());
}

// The "InProcess" name is also the one the last test compares against.
INSTANTIATE_TEST_SUITE_P(InProcess, OiConformance, ::testing::Values(OiBinding{"InProcess", &makeInProcess}),
                         oiBindingName);

} // namespace
} // namespace oitest
