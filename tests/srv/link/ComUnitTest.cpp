#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include "kit/SOCmnException.h"
#include "oi/ComError.h"
#include "oi/OpenInterfaceFactory.h"
#include "oi/sim/SimNetwork.h"
#include "oi/sim/SimOpenInterface.h"
#include "srv/app/TraceTestSupport.h"
#include "srv/link/CComUnitPair.h"
#include "srv/link/LinkTestSupport.h"
#include "srv/opc/CCommandObject.h"
#include "srv/opc/CNode.h"

using linktest::RecordingEnvironment;
using linktest::waitUntil;

namespace {

constexpr const char* kAddress = "127.0.0.1";
constexpr std::uint16_t kPort = 4711;
constexpr const char* kPassword = "pw-Secr3t";

// The in-process Open Interface with a few knobs for what the controller model cannot do itself.
class KnobbedOi final : public oi::ICalvoraOpenInterface4 {
public:
    struct Knobs {
        std::atomic<bool> connectReturnsSFalse{false};
        std::atomic<bool> versionsFail{false};
        std::atomic<int> versionQueries{0}; // both kinds, failed or not
        std::function<void()> onRegister;   // after a successful registration
        // The controller no longer answers: the controller's version query gives up the way the
        // TCP binding does after its I/O time-out.
        std::atomic<bool> silent{false};
        std::function<void()> afterResourceSubscription; // unit thread, once
        std::function<void()> insideAckEvacAlarm;        // unit thread, once, before it goes out
        std::function<void()> insideVersionQuery;        // unit thread, once, before it goes out
    };
    KnobbedOi(oi::sim::SimNetwork& network, Knobs& knobs) : m_inner(network), m_knobs(knobs) {}

    std::string getVersion() override {
        ++m_knobs.versionQueries;
        if (m_knobs.versionsFail)
            throw oi::ComError(E_FAIL, "OIERROR_INTERNAL_ERROR");
        return m_inner.getVersion();
    }
    HRESULT registerClientInterface(std::shared_ptr<oi::ICalvoraOpenInterfaceEvents_V0300> sink) override {
        const HRESULT hr = m_inner.registerClientInterface(std::move(sink));
        if (m_knobs.onRegister)
            m_knobs.onRegister();
        return hr;
    }
    HRESULT deregisterClientInterface() override { return m_inner.deregisterClientInterface(); }
    HRESULT connect(const std::string& a, std::uint16_t p, const std::string& u,
                    const std::string& pw) override {
        const HRESULT hr = m_inner.connect(a, p, u, pw);
        return m_knobs.connectReturnsSFalse ? S_FALSE : hr;
    }
    HRESULT disconnect() override { return m_inner.disconnect(); }
    std::string getNetworkControllerVersion() override {
        ++m_knobs.versionQueries;
        if (auto inside = std::exchange(m_knobs.insideVersionQuery, nullptr))
            inside();
        if (m_knobs.silent)
            throw oi::ComError(E_FAIL, "OIERROR_NO_CONNECTION");
        if (m_knobs.versionsFail)
            throw oi::ComError(E_FAIL, "OIERROR_INTERNAL_ERROR");
        return m_inner.getNetworkControllerVersion();
    }
    HRESULT ackAllFaults() override { return m_inner.ackAllFaults(); }
    HRESULT resetAllFaults() override { return m_inner.resetAllFaults(); }
    HRESULT setSubscription(oi::VariantBool on, oi::TOIEventGroup g) override {
        return m_inner.setSubscription(on, g);
    }
    HRESULT setSubscriptionEvacAlarm(oi::VariantBool on) override {
        return m_inner.setSubscriptionEvacAlarm(on);
    }
    HRESULT setSubscriptionFaultAlarm(oi::VariantBool on) override {
        return m_inner.setSubscriptionFaultAlarm(on);
    }
    HRESULT setSubscriptionResources(oi::VariantBool on, const std::string& n) override {
        const HRESULT hr = m_inner.setSubscriptionResources(on, n);
        if (auto after = std::exchange(m_knobs.afterResourceSubscription, nullptr))
            after();
        return hr;
    }
    std::uint32_t createCall(const std::string& r, std::int32_t pr, oi::VariantBool pa, const std::string& sc,
                             const std::string& ec, oi::VariantBool ls, const std::string& ai,
                             const std::string& m, std::int32_t rp) override {
        return m_inner.createCall(r, pr, pa, sc, ec, ls, ai, m, rp);
    }
    HRESULT startCreatedCall(std::uint32_t id) override { return m_inner.startCreatedCall(id); }
    HRESULT stopCall(std::uint32_t id) override { return m_inner.stopCall(id); }
    HRESULT abortCall(std::uint32_t id) override { return m_inner.abortCall(id); }
    HRESULT addToCall(std::uint32_t id, const std::string& r) override { return m_inner.addToCall(id, r); }
    HRESULT removeFromCall(std::uint32_t id, const std::string& r) override {
        return m_inner.removeFromCall(id, r);
    }
    HRESULT ackEvacAlarm() override {
        if (auto inside = std::exchange(m_knobs.insideAckEvacAlarm, nullptr))
            inside();
        return m_inner.ackEvacAlarm();
    }
    HRESULT resetEvacAlarm() override { return m_inner.resetEvacAlarm(); }
    HRESULT ackFault(std::int32_t id) override { return m_inner.ackFault(id); }
    HRESULT resetFault(std::int32_t id) override { return m_inner.resetFault(id); }
    HRESULT setSubscriptionBgmRouting(oi::VariantBool on, const std::string& c) override {
        return m_inner.setSubscriptionBgmRouting(on, c);
    }
    HRESULT setBgmRouting(const std::string& c, const std::string& r) override {
        return m_inner.setBgmRouting(c, r);
    }
    HRESULT addBgmRouting(const std::string& c, const std::string& r) override {
        return m_inner.addBgmRouting(c, r);
    }
    HRESULT removeBgmRouting(const std::string& c, const std::string& r) override {
        return m_inner.removeBgmRouting(c, r);
    }
    HRESULT setBgmVolume(const std::string& r, std::int32_t v) override { return m_inner.setBgmVolume(r, v); }
    HRESULT incrementBgmVolume(const std::string& r) override { return m_inner.incrementBgmVolume(r); }
    HRESULT decrementBgmVolume(const std::string& r) override { return m_inner.decrementBgmVolume(r); }
    HRESULT resolveFault(std::int32_t id) override { return m_inner.resolveFault(id); }
    HRESULT setTime(std::int32_t y, std::int32_t mo, std::int32_t d, std::int32_t h, std::int32_t mi,
                    std::int32_t s) override {
        return m_inner.setTime(y, mo, d, h, mi, s);
    }

private:
    oi::sim::SimOpenInterface m_inner;
    Knobs& m_knobs;
};

class KnobbedFactory final : public oi::IOpenInterfaceFactory {
public:
    KnobbedFactory(oi::sim::SimNetwork& network, KnobbedOi::Knobs& knobs)
        : m_network(network), m_knobs(knobs) {}
    HRESULT createInstance(std::unique_ptr<oi::ICalvoraOpenInterface4>& out) override {
        ++created;
        if (failures > 0) {
            --failures;
            return REGDB_E_CLASSNOTREG;
        }
        out = std::make_unique<KnobbedOi>(m_network, m_knobs);
        return S_OK;
    }
    std::atomic<int> failures{0};
    std::atomic<int> created{0};

private:
    oi::sim::SimNetwork& m_network;
    KnobbedOi::Knobs& m_knobs;
};

// Completion callbacks of the operations that hand out a future.
struct Completions {
    void done(Future<ComUnitResult>* future, SOCmnString context) {
        std::lock_guard<std::mutex> g(mutex);
        seen.push_back({future->getState(), future->getResult().getCode(), context.str()});
    }
    void started(Future<ComUnitRes<unsigned long>>* future, SOCmnString context) {
        std::lock_guard<std::mutex> g(mutex);
        seen.push_back({future->getState(), future->getResult().getCode(), context.str()});
    }
    struct Seen {
        std::int32_t state;
        std::int32_t result;
        std::string context;
    };
    std::vector<Seen> all() {
        std::lock_guard<std::mutex> g(mutex);
        return seen;
    }
    std::mutex mutex;
    std::vector<Seen> seen;
};

class ComUnitTest : public ::testing::Test {
protected:
    void SetUp() override {
        oi::sim::Scenario scenario = oi::sim::demoScenario();
        scenario.name = "SYC1";
        scenario.password = kPassword;
        model = network.add(kAddress, kPort, scenario);
        env.timers = &timers;
        env.manager = manager.get();
        env.channels = {"BGM1"};
        env.resources = "Z1,G1,CO1";
        env.stateChanged = [this](CComUnitPair*, int) {
            std::lock_guard<std::mutex> g(m_statesMutex);
            m_states.push_back(unit->getConnectionState());
        };
        device = SOCmnPointer<Device>(kitNew<Device>("SYC1"));
        device->setNode(node.get());
        manager->add(device.get());
        unit = SOCmnPointer<CComUnit>(kitNew<CComUnit>("SYC1"));
        unit->setIpAddress(kAddress);
        unit->setPort(kPort);
        unit->setUserName("admin");
        unit->setPassword(kPassword);
        unit->setClock(clock);
        pair = SOCmnPointer<CComUnitPair>(kitNew<CComUnitPair>("BuildingA"));
        pair->setNode(node.get());
        unit->setPair(pair.get());
    }
    void TearDown() override {
        unit->stop();
        // Only now: no thread of the unit or its sink traces any more.
        m_capture.reset();
        unit->setPair(nullptr);
        manager->removeAllDevices();
    }

    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& r : model->callLog())
            out.push_back(r.method == "setSubscription" ? "setSubscription" + r.args["group"].dump()
                                                        : r.method);
        return out;
    }
    int count(const std::string& method) const {
        int n = 0;
        for (const auto& m : methods())
            n += m == method ? 1 : 0;
        return n;
    }
    bool reaches(std::uint32_t state) {
        return waitUntil([&] { return unit->getConnectionState() == state; });
    }
    std::vector<std::uint32_t> states() {
        std::lock_guard<std::mutex> g(m_statesMutex);
        return m_states;
    }
    // Moves time on: the unit's wait runs out, and due timers run.
    void advance(std::uint64_t ms) {
        clock.advance(ms);
        timers.runDue();
    }
    // Records the trace (every mask on) until the unit has stopped.
    ScopedTraceCapture& traceCapture() {
        m_capture = std::make_unique<ScopedTraceCapture>();
        return *m_capture;
    }
    // Moves time on by wait periods until cond holds. A period that passes while the unit thread is
    // still busy before its next wait is absorbed into that wait, so it is given again; a period
    // never runs out twice.
    bool advanceUntil(const std::function<bool()>& cond) {
        for (int i = 0; i < 20; ++i) {
            advance(CComUnit::kWaitTimeoutMs);
            if (waitUntil(cond, std::chrono::milliseconds(500)))
                return true;
        }
        return false;
    }
    // The sink's last line for a report of a break: the report has been handled.
    static constexpr const char* kBreakReportDone = "raw_connectionBroken: time exited";
    static std::vector<std::string> errorLines(ScopedTraceCapture& capture) {
        std::vector<std::string> errors;
        for (const std::string& l : capture.handler().lines())
            if (l.rfind("E ", 0) == 0)
                errors.push_back(l);
        return errors;
    }
    static std::size_t tracedCount(ScopedTraceCapture& capture, const std::string& text) {
        const std::vector<std::string> lines = capture.handler().lines();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }
    // Gives the unit thread the chance to do what it must not do.
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }
    // Holds the unit thread inside a repeated call (ackEvacAlarm, answered busy once) until the
    // returned promise is set: what is posted meanwhile waits in the queue.
    std::promise<void> holdUnitThread() {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        auto inside = std::make_shared<std::atomic<bool>>(false);
        env.onSleep = [inside, released] {
            *inside = true;
            released.wait();
        };
        model->scriptBusy("ackEvacAlarm", 1);
        unit->ackEvacAlarmAsync();
        EXPECT_TRUE(waitUntil([&] { return inside->load(); }));
        return release;
    }
    void startRunning() {
        unit->start();
        ASSERT_TRUE(reaches(CComUnit::kRunning));
    }

    RecordingEnvironment env;
    ScopedLinkEnvironment scopedEnv{env};
    platform::FakeClock clock;
    TimerQueue timers{nullptr, clock};
    oi::sim::SimNetwork network;
    KnobbedOi::Knobs knobs;
    KnobbedFactory factory{network, knobs};
    oi::ScopedOpenInterfaceFactory scopedFactory{factory};
    std::shared_ptr<oi::sim::ControllerModel> model;
    SOCmnPointer<UnitManager> manager{kitNew<UnitManager>()};
    SOCmnPointer<Device> device;
    SOCmnPointer<CComUnit> unit;
    SOCmnPointer<CNode> node{kitNew<CNode>()};
    SOCmnPointer<CComUnitPair> pair;
    std::mutex m_statesMutex;
    std::vector<std::uint32_t> m_states;
    std::unique_ptr<ScopedTraceCapture> m_capture;
};

TEST_F(ComUnitTest, LogsOnSubscribesInOrderAndRunsOnceBothReplaysEnd) {
    startRunning();
    const std::vector<std::string> expected = {
        "connect",
        "ackAllFaults",
        "resetAllFaults",
        "setSubscription2",
        "setSubscription1",
        "setSubscription0",
        "setSubscriptionEvacAlarm",
        "setSubscriptionFaultAlarm",
        "setSubscriptionBgmRouting",
        "setSubscriptionResources",
    };
    std::vector<std::string> got = methods();
    ASSERT_GE(got.size(), expected.size());
    EXPECT_EQ(expected, std::vector<std::string>(got.begin(), got.begin() + expected.size()));
    EXPECT_EQ("Z1,G1,CO1", model->callLog()[9].args["names"]);
    EXPECT_EQ(-1, model->callLog()[3].args["on"]);
    // Running: the faults are acknowledged and reset once more, and the running timer is gone.
    EXPECT_TRUE(waitUntil([&] { return count("resetAllFaults") == 2; }));
    EXPECT_EQ(0u, timers.getTimerCount());
    EXPECT_EQ((std::vector<std::uint32_t>{CComUnit::kConnected, CComUnit::kRunning}), states());
    EXPECT_TRUE(env.has("connected:SYC1"));
    EXPECT_EQ(0u, env.globalErrors().back());
    EXPECT_EQ(0, unit->isPaused());
}

TEST_F(ComUnitTest, NodeWithoutChannelsOrResourcesMakesOnlyTheFiveSubscriptions) {
    env.channels.clear();
    env.resources = "";
    startRunning();
    EXPECT_EQ(0, count("setSubscriptionBgmRouting"));
    EXPECT_EQ(0, count("setSubscriptionResources"));
    EXPECT_EQ(3, count("setSubscription0") + count("setSubscription1") + count("setSubscription2"));
}

TEST_F(ComUnitTest, FailedChannelOrResourceSubscriptionIsNotFatal) {
    ScopedTraceCapture& capture = traceCapture();
    model->scriptFailure("setSubscriptionBgmRouting", "OIERROR_INVALID_PARAMETERS");
    model->scriptFailure("setSubscriptionResources", "OIERROR_INVALID_PARAMETERS");
    startRunning();
    // Both were asked for and refused, each refusal traced; the unit runs all the same.
    std::vector<std::string> refused;
    for (const auto& r : model->callLog())
        if (r.error == "OIERROR_INVALID_PARAMETERS")
            refused.push_back(r.method);
    EXPECT_EQ(refused, (std::vector<std::string>{"setSubscriptionBgmRouting", "setSubscriptionResources"}));
    EXPECT_TRUE(capture.handler().contains(
        "setSubscriptionBgmRouting onComUnit: SYC1 for routing: BGM1, failed with error: InvalidParameter"));
    EXPECT_TRUE(capture.handler().contains("setSubscriptionResources onComUnit: SYC1 failed with error: "
                                           "InvalidParameter, for routing: Z1,G1,CO1"));
}

TEST_F(ComUnitTest, ACommandTheControllerRefusesIsTracedAsAWarning) {
    startRunning();
    ScopedTraceCapture& capture = traceCapture();
    model->scriptFailure("setBgmVolume", "OIERROR_INVALID_PARAMETERS");
    unit->setBgmVolumeAsync(SOCmnString("Z1"), -12);
    ASSERT_TRUE(waitUntil([&] { return count("setBgmVolume") == 1; }));
    settle();
    EXPECT_TRUE(capture.handler().containsLine(
        "W RCV", "Network controler SYC1 refused a call: InvalidParameter (Open Interface error 7)"));
    // What the controller carries out leaves no such line.
    unit->setBgmVolumeAsync(SOCmnString("Z1"), 40);
    ASSERT_TRUE(waitUntil([&] { return count("setBgmVolume") == 2; }));
    settle();
    std::size_t refusals = 0;
    for (const std::string& line : capture.handler().lines())
        refusals += line.find("refused a call") != std::string::npos ? 1 : 0;
    EXPECT_EQ(refusals, 1u);
}

TEST_F(ComUnitTest, OneMarkerRunsExactlyWhenTheRunningTimerFires) {
    model->setReplayMarkers(true, false);
    unit->start();
    ASSERT_TRUE(reaches(CComUnit::kConnected));
    ASSERT_TRUE(waitUntil([&] { return timers.getTimerCount() == 1; }));
    // Connected but not running: posted operations are carried out.
    unit->ackEvacAlarmAsync();
    ASSERT_TRUE(waitUntil([&] { return count("ackEvacAlarm") == 1; }));
    advance(CComUnit::kRunningTimeoutMs - 1);
    settle();
    EXPECT_EQ(CComUnit::kConnected, unit->getConnectionState());
    advance(1);
    EXPECT_TRUE(reaches(CComUnit::kRunning));
}

TEST_F(ComUnitTest, RefusedLogOnRetriesEveryTimeoutAndShowsOnTheErrorState) {
    ScopedTraceCapture& capture = traceCapture(); // every mask on: the password must still not appear
    model->refuseLogOns(2, "OIERROR_BAD_CREDENTIALS");
    unit->start();
    ASSERT_TRUE(waitUntil([&] { return count("connect") == 1 && env.globalErrors().size() == 2; }));
    EXPECT_EQ(CComUnit::kDisconnected, unit->getConnectionState());
    const std::uint32_t badCredentials = env.globalErrors().back();
    EXPECT_NE(0u, badCredentials);
    ASSERT_TRUE(advanceUntil([&] { return count("connect") == 2; }));
    settle();
    EXPECT_EQ(CComUnit::kDisconnected, unit->getConnectionState());
    // The same refusal is not posted again.
    EXPECT_EQ((std::vector<std::uint32_t>{0, badCredentials}), env.globalErrors());
    ASSERT_TRUE(advanceUntil([&] { return unit->getConnectionState() == CComUnit::kRunning; }));
    EXPECT_EQ(0u, env.globalErrors().back());
    EXPECT_EQ(0, unit->getLastOiError());
    EXPECT_TRUE(states().empty() || states().front() != CComUnit::kDisconnected);
    for (const std::string& line : capture.handler().lines())
        EXPECT_EQ(std::string::npos, line.find(kPassword)) << line;
    EXPECT_TRUE(capture.handler().contains("Network controler COM exception in connect"));
}

TEST_F(ComUnitTest, BrokenConnectionSuspendsAtOnceAndCancelsWhatWasPosted) {
    startRunning();
    unit->addSubCallInfo(77, "Call_0");
    // Hold the unit thread inside a repeated call while the connection breaks.
    std::promise<void> release = holdUnitThread();
    model->dropConnections();
    ASSERT_TRUE(waitUntil([&] { return unit->isPaused() == 1; }));
    Completions completions;
    auto future = unit->stopCallAsync(77, "ctx", &completions, &Completions::done);
    ASSERT_TRUE(future);
    release.set_value();
    ASSERT_TRUE(reaches(CComUnit::kDisconnected));
    ASSERT_TRUE(waitUntil([&] { return completions.all().size() == 1; }));
    EXPECT_EQ(FutureBase::kCancelled, future->getState());
    EXPECT_EQ(ComUnitResult::kNotCarriedOut, future->getResult().getCode());
    EXPECT_EQ("ctx", completions.all()[0].context);
    EXPECT_EQ(0, count("stopCall"));
    EXPECT_EQ("", unit->findCallItem(77).str());
    EXPECT_TRUE(env.has("disconnected:SYC1"));
    EXPECT_TRUE(waitUntil([&] { return env.has("faultySYC:SYC1"); }));
    env.onSleep = nullptr;
    // The next time-out logs on again.
    EXPECT_TRUE(advanceUntil([&] { return unit->getConnectionState() == CComUnit::kRunning; }));
}

// A Start that waits in the queue when the connection is lost never reaches the controller, though
// the client was told it started: it completes as unanswered, so that its call item ends faulty.
// Only the unit's own stop drops it as any other item.
TEST_F(ComUnitTest, AQueuedStartDroppedByALostConnectionCompletesAsUnanswered) {
    startRunning();
    // Held inside a repeated call, the unit thread leaves the Start in the queue.
    std::promise<void> release = holdUnitThread();
    Completions completions;
    auto lost = unit->startCallAsync(nullptr, SOCmnPointer<CCommandObject>(), "SYC1", &completions,
                                     &Completions::started);
    ASSERT_TRUE(lost);
    model->dropConnections();
    ASSERT_TRUE(waitUntil([&] { return unit->isPaused() == 1; }));
    release.set_value();
    ASSERT_TRUE(reaches(CComUnit::kDisconnected));
    ASSERT_TRUE(waitUntil([&] { return completions.all().size() == 1; }));
    EXPECT_EQ(FutureBase::kDone, completions.all()[0].state);
    EXPECT_EQ(ComUnitResult::kUnanswered, completions.all()[0].result);
    EXPECT_EQ("SYC1", completions.all()[0].context);
    env.onSleep = nullptr;

    // The unit's stop: the queued Start is cancelled, not carried out.
    ASSERT_TRUE(advanceUntil([&] { return unit->getConnectionState() == CComUnit::kRunning; }));
    unit->suspend();
    auto stopped = unit->startCallAsync(nullptr, SOCmnPointer<CCommandObject>(), "SYC1", &completions,
                                        &Completions::started);
    ASSERT_TRUE(stopped);
    unit->stop();
    ASSERT_EQ(2u, completions.all().size());
    EXPECT_EQ(FutureBase::kCancelled, completions.all()[1].state);
    EXPECT_EQ(ComUnitResult::kNotCarriedOut, completions.all()[1].result);
}

TEST_F(ComUnitTest, ReconnectRequestActsOnlyOnAConnectedUnit) {
    model->refuseLogOns(1);
    unit->start();
    ASSERT_TRUE(waitUntil([&] { return count("connect") == 1; }));
    unit->requestReconnect();
    settle();
    EXPECT_EQ(1, count("connect"));

    ASSERT_TRUE(advanceUntil([&] { return unit->getConnectionState() == CComUnit::kRunning; }));
    ASSERT_TRUE(waitUntil([&] { return !states().empty() && states().back() == CComUnit::kRunning; }));
    {
        std::lock_guard<std::mutex> g(m_statesMutex);
        m_states.clear();
    }
    unit->requestReconnect();
    ASSERT_TRUE(waitUntil([&] { return states().size() == 3; }));
    EXPECT_EQ((std::vector<std::uint32_t>{CComUnit::kDisconnected, CComUnit::kConnected, CComUnit::kRunning}),
              states());
    // One log-off after the refused log-on, one for the reconnect.
    EXPECT_EQ(2, count("disconnect"));
    EXPECT_EQ(3, count("connect"));
}

TEST_F(ComUnitTest, CallbackExceptionEndsTheProcessAtTheFirstTimeoutOutsideStateOne) {
    model->refuseLogOns(1);
    unit->setSinkException();
    unit->start();
    ASSERT_TRUE(waitUntil([&] { return count("connect") == 1; }));
    // State 1: the time-out reconnects instead.
    ASSERT_TRUE(advanceUntil([&] { return unit->getConnectionState() == CComUnit::kRunning; }));
    EXPECT_TRUE(env.exits().empty());
    ASSERT_TRUE(advanceUntil([&] { return !env.exits().empty(); }));
    EXPECT_EQ(CComUnit::kCallbackExceptionExitCode, env.exits().front());
}

TEST_F(ComUnitTest, FullQueueRefusesTheItemAndGivesANullFuture) {
    ScopedTraceCapture& capture = traceCapture();
    for (std::uint32_t i = 0; i < CComUnit::kMaxQueueLength; ++i)
        unit->ackAllFaultsAsync();
    EXPECT_EQ(CComUnit::kMaxQueueLength, unit->getQueueLength(0));
    unit->resetAllFaultsAsync();
    Completions completions;
    EXPECT_FALSE(unit->stopCallAsync(1, "ctx", &completions, &Completions::done));
    EXPECT_EQ(CComUnit::kMaxQueueLength, unit->getQueueLength(0));
    EXPECT_TRUE(capture.handler().contains("Overflow of Queue! Active object."));
    EXPECT_TRUE(completions.all().empty());
    unit->clear();
}

TEST_F(ComUnitTest, StopLogsOffAndDeregisters) {
    startRunning();
    env.clearSteps();
    unit->stop();
    const std::vector<std::string> got = methods();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ("disconnect", got[got.size() - 2]);
    EXPECT_EQ("deregisterClientInterface", got.back());
    EXPECT_EQ(CComUnit::kDisconnected, unit->getConnectionState());
    EXPECT_TRUE(env.has("disconnected:SYC1"));
    EXPECT_EQ(0, model->loggedOnSessions());
}

TEST_F(ComUnitTest, FaultEventsAreAcknowledgedAndResetOnTheLowQueue) {
    // Not started: the queues keep what is posted.
    EXPECT_EQ(1, unit->handleFaultEvent(5, 0, 0, 0)); // NEW
    EXPECT_EQ(1, unit->handleFaultEvent(6, 0, 0, 2)); // RESOLVED
    EXPECT_EQ(1, unit->handleFaultEvent(7, 0, 5, 0)); // REMOVED
    EXPECT_EQ(1, unit->handleFaultEvent(8, 0, 0, 1)); // ACKNOWLEDGED: nothing
    EXPECT_EQ(2u, unit->getQueueLength(1));
    EXPECT_EQ(0u, unit->getQueueLength(0));
    unit->resetFaultAsync(6, false); // a client's "Reset fault"
    EXPECT_EQ(1u, unit->getQueueLength(0));
    SOCmnPointer<CComUnit> stranger(kitNew<CComUnit>("SYC9"));
    EXPECT_EQ(0, stranger->handleFaultEvent(5, 0, 0, 0));
    EXPECT_EQ(0u, stranger->getQueueLength(1));
    unit->clear();

    startRunning();
    unit->handleFaultEvent(5, 0, 0, 0);
    unit->handleFaultEvent(6, 0, 0, 2);
    ASSERT_TRUE(waitUntil([&] { return count("ackFault") == 1 && count("resetFault") == 1; }));
    for (const auto& r : model->callLog()) {
        if (r.method == "ackFault") {
            EXPECT_EQ(5, r.args["eventId"]);
        } else if (r.method == "resetFault") {
            EXPECT_EQ(6, r.args["eventId"]);
        }
    }
}

TEST_F(ComUnitTest, TimeIsTakenWhenTheItemRuns) {
    startRunning();
    std::promise<void> release = holdUnitThread();
    clock.setUnixTimeMs(clock.unixTimeMs() + 3600 * 1000); // an hour later than at posting
    unit->setTimeAsync();
    const platform::LocalTime expected = clock.localTime();
    release.set_value();
    ASSERT_TRUE(waitUntil([&] { return model->lastSetTime().has_value(); }));
    env.onSleep = nullptr;
    EXPECT_EQ(expected.hour, model->lastSetTime()->hour);
    EXPECT_EQ(expected.day, model->lastSetTime()->day);
}

TEST_F(ComUnitTest, SuccessCodeOtherThanOkLeavesNoSessionAndStaysDisconnected) {
    knobs.connectReturnsSFalse = true;
    unit->start();
    ASSERT_TRUE(waitUntil([&] { return count("disconnect") == 1; }));
    settle();
    EXPECT_EQ(CComUnit::kDisconnected, unit->getConnectionState());
    EXPECT_TRUE(states().empty());
    EXPECT_EQ(0, model->loggedOnSessions());
    knobs.connectReturnsSFalse = false;
    EXPECT_TRUE(advanceUntil([&] { return unit->getConnectionState() == CComUnit::kRunning; }));
}

TEST_F(ComUnitTest, FailedSubscriptionWithFailedLogOffFallsBackToDisconnected) {
    model->scriptFailure("setSubscription", "OIERROR_INVALID_PARAMETERS");
    model->scriptFailure("disconnect", "OIERROR_INVALID_PARAMETERS");
    unit->start();
    ASSERT_TRUE(waitUntil([&] { return count("disconnect") == 1 && states().size() == 2; }));
    EXPECT_EQ(CComUnit::kDisconnected, unit->getConnectionState());
    EXPECT_EQ((std::vector<std::uint32_t>{CComUnit::kConnected, CComUnit::kDisconnected}), states());
    EXPECT_EQ(0u, timers.getTimerCount());
}

TEST_F(ComUnitTest, VersionQueriesAskedForTheTraceDoNotStopTheLogOn) {
    ScopedTraceCapture& capture = traceCapture();
    knobs.versionsFail = true;
    startRunning();
    EXPECT_EQ(1, factory.created.load());
    // Both queries were made and failed; the failures are traced.
    EXPECT_EQ(2, knobs.versionQueries.load());
    EXPECT_TRUE(capture.handler().contains("createOpenInterfaceConnection: version query failed"));
    EXPECT_TRUE(capture.handler().contains("connectCNetworkControler: version query on [SYC1] failed"));
}

TEST_F(ComUnitTest, OpenInterfaceThatCouldNotBeCreatedIsTriedAgain) {
    ScopedTraceCapture& capture = traceCapture();
    factory.failures = 1;
    unit->start();
    ASSERT_TRUE(
        waitUntil([&] { return capture.handler().contains("Calvora Open Interface not available!"); }));
    EXPECT_EQ(CComUnit::kDisconnected, unit->getConnectionState());
    EXPECT_TRUE(advanceUntil([&] { return unit->getConnectionState() == CComUnit::kRunning; }));
    EXPECT_EQ(2, factory.created.load());
}

TEST_F(ComUnitTest, BrokenSignalLeftBeforeTheLogOnDoesNotTearItDown) {
    knobs.onRegister = [this] { unit->onConnectionBroken(); };
    startRunning();
    ASSERT_TRUE(waitUntil([&] { return states().size() >= 2; }));
    settle();
    EXPECT_EQ(CComUnit::kRunning, unit->getConnectionState());
    EXPECT_EQ((std::vector<std::uint32_t>{CComUnit::kConnected, CComUnit::kRunning}), states());
}

TEST_F(ComUnitTest, StartedCallRecords) {
    unit->addSubCallInfo(1, "Call_0");
    unit->addSubCallInfo(1, "Call_1");
    unit->addSubCallInfo(2, "Call_2");
    EXPECT_EQ("Call_1", unit->findCallItem(1).str());
    EXPECT_EQ(2u, unit->getSubCallCount());
    EXPECT_EQ(1, unit->removeSubCallInfo(2));
    EXPECT_EQ(0, unit->removeSubCallInfo(2));
    EXPECT_EQ("", unit->findCallItem(2).str());
}

TEST_F(ComUnitTest, AStaleRunningTimerCallbackLeavesTheTimerOfTheSessionAlone) {
    model->setReplayMarkers(true, false);
    unit->start();
    ASSERT_TRUE(reaches(CComUnit::kConnected));
    ASSERT_TRUE(waitUntil([&] { return timers.getTimerCount() == 1; }));
    // The callback of an earlier session's timer, cancelled only after it was taken out to run.
    unit->onRunningTimer(0xFFFFFF00u);
    settle();
    EXPECT_EQ(CComUnit::kConnected, unit->getConnectionState()) << "the stale callback ended the replay";
    EXPECT_EQ(1u, timers.getTimerCount());
    advance(CComUnit::kRunningTimeoutMs);
    EXPECT_TRUE(reaches(CComUnit::kRunning));
}

TEST_F(ComUnitTest, ABreakDuringTheSubscriptionsLeavesTheQueueSuspendedInStateOne) {
    // The connection breaks after the last subscription call went through: the sink's report has
    // suspended the queue before the log-on resumes it.
    ScopedTraceCapture& capture = traceCapture();
    knobs.afterResourceSubscription = [&] {
        model->dropConnections();
        ASSERT_TRUE(waitUntil([&] { return capture.handler().contains("ConnectionBroken is started"); }));
    };
    unit->start();
    ASSERT_TRUE(waitUntil([&] { return states().size() >= 2; }));
    settle();
    EXPECT_EQ((std::vector<std::uint32_t>{CComUnit::kConnected, CComUnit::kDisconnected}), states());
    EXPECT_EQ(1, unit->isPaused()) << "the queue runs in state 1";
    unit->ackEvacAlarmAsync();
    settle();
    EXPECT_EQ(0, count("ackEvacAlarm")) << "an operation ran without a connection";
    ASSERT_TRUE(advanceUntil([&] { return unit->getConnectionState() == CComUnit::kRunning; }));
    EXPECT_EQ(0, unit->isPaused());
    EXPECT_TRUE(waitUntil([&] { return count("ackEvacAlarm") == 1; }));
}

TEST_F(ComUnitTest, ASilentControllerIsNoticedWhileIdleAndTreatedAsABrokenConnection) {
    startRunning();
    // An answering controller stays running, and is asked now and then.
    for (int i = 0; i < 6; ++i) {
        advance(CComUnit::kWaitTimeoutMs);
        settle();
    }
    EXPECT_EQ(CComUnit::kRunning, unit->getConnectionState());
    EXPECT_GE(count("getNetworkControllerVersion"), 2);

    unit->addSubCallInfo(77, "Call_0");
    knobs.silent = true;
    std::uint64_t waited = 0;
    while (unit->getConnectionState() == CComUnit::kRunning && waited < 60000) {
        advance(CComUnit::kWaitTimeoutMs);
        waited += CComUnit::kWaitTimeoutMs;
        waitUntil([&] { return unit->getConnectionState() != CComUnit::kRunning; },
                  std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(reaches(CComUnit::kDisconnected));
    // With the binding's 10 s I/O time-out on top, within 30 s of the silence.
    EXPECT_LE(waited, 20000u);
    EXPECT_TRUE(waitUntil([&] { return env.has("faultySYC:SYC1"); })) << "the started calls show faulty";
    EXPECT_EQ("", unit->findCallItem(77).str());
    EXPECT_EQ(1, unit->isPaused());

    knobs.silent = false;
    EXPECT_TRUE(advanceUntil([&] { return unit->getConnectionState() == CComUnit::kRunning; }));
}

// The binding reports a lost connection on its own, and the connection check that met it reports it
// too: one break is one break in the trace, one error line whichever of the two comes first.
TEST_F(ComUnitTest, ABreakThatTheCheckAndTheBindingBothReportIsTracedOnce) {
    startRunning();
    ScopedTraceCapture& capture = traceCapture();
    // The controller drops the session at the check's version query: the query fails for want of
    // a connection, and the sink gets connectionBroken, before or after the check has decided.
    model->dropAtCall(1, "getNetworkControllerVersion");
    ASSERT_TRUE(advanceUntil([&] { return unit->getConnectionState() == CComUnit::kDisconnected; }));
    ASSERT_TRUE(waitUntil([&] { return tracedCount(capture, kBreakReportDone) == 1; }));
    EXPECT_EQ(1u, tracedCount(capture, "ConnectionBroken is started"));
    const std::vector<std::string> errors = errorLines(capture);
    ASSERT_EQ(1u, errors.size()) << ::testing::PrintToString(errors);
    EXPECT_TRUE(errors[0].find("Network controler SYC1 does not answer") != std::string::npos ||
                errors[0].find("raw_connectionBroken: comUnit='SYC1' count='1'") != std::string::npos)
        << errors[0];
    EXPECT_TRUE(advanceUntil([&] { return unit->getConnectionState() == CComUnit::kRunning; }));
}

// The connection check's own call meets the I/O time-out: the binding gives the call up and reports
// the break it met on its reader thread, while the call returns or after the check has traced the
// loss. Either way one loss is one error line: the binding's, when its report is in before the
// check decides, else the check's.
TEST_F(ComUnitTest, AConnectionCheckWhoseOwnCallMeetsTheTimeOutTracesTheLossOnce) {
    struct Case {
        const char* name;
        bool reportedFirst; // the binding's report is in before the check's call returns
        const char* traced; // the one error line
    };
    const Case cases[] = {
        {"the report while the call returns", true, "raw_connectionBroken: comUnit='SYC1'"},
        {"the report after the check", false,
         "Network controler SYC1 does not answer: connection treated as broken"},
    };
    startRunning();
    ScopedTraceCapture& capture = traceCapture();
    std::size_t losses = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::size_t errorsBefore = errorLines(capture).size();
        const std::size_t unanswered = tracedCount(capture, "does not answer");
        ++losses;
        knobs.insideVersionQuery = [&] {
            if (k.reportedFirst) {
                model->dropConnections();
                ASSERT_TRUE(waitUntil([&] { return tracedCount(capture, kBreakReportDone) == losses; }));
            }
            throw oi::ComError(E_FAIL, "OIERROR_NO_CONNECTION");
        };
        ASSERT_TRUE(advanceUntil([&] { return unit->getConnectionState() == CComUnit::kDisconnected; }));
        if (!k.reportedFirst) {
            ASSERT_TRUE(waitUntil([&] { return tracedCount(capture, "does not answer") == unanswered + 1; }));
            model->dropConnections();
            ASSERT_TRUE(waitUntil([&] { return tracedCount(capture, kBreakReportDone) == losses; }));
        }
        std::vector<std::string> errors = errorLines(capture);
        errors.erase(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(errorsBefore));
        ASSERT_EQ(1u, errors.size()) << ::testing::PrintToString(errors);
        EXPECT_NE(std::string::npos, errors[0].find(k.traced)) << errors[0];
        EXPECT_EQ(losses, tracedCount(capture, "ConnectionBroken is started"));
        ASSERT_TRUE(advanceUntil([&] { return unit->getConnectionState() == CComUnit::kRunning; }));
    }
}

// A call that the binding gives up on after its time-out ends the connection. The connection check
// that falls due as that call returns cannot go out any more, and must not trace the loss a second
// time: neither while the binding's report of the break waits as the unit's event, nor when that
// report comes only after the check. Nor may a break that the binding reported after the call's
// answer.
TEST_F(ComUnitTest, ALossAlreadyKnownIsNotTracedAgainByTheConnectionCheck) {
    struct Case {
        const char* name;
        bool reportedFirst;    // the binding's report is in before the call returns
        const char* callError; // how the call fails
    };
    const Case cases[] = {
        {"a call's time-out, reported before the check", true, "OIERROR_NO_CONNECTION"},
        {"a call's time-out, the check first", false, "OIERROR_NO_CONNECTION"},
        {"a break after the call's answer", true, "OIERROR_INVALID_PARAMETERS"},
    };
    startRunning();
    ScopedTraceCapture& capture = traceCapture();
    const auto traced = [&](const char* text) { return tracedCount(capture, text); };
    const char* const kReported = "raw_connectionBroken: comUnit='SYC1'";
    std::size_t losses = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ++losses;
        knobs.insideAckEvacAlarm = [&] {
            // The call takes as long as the period of the connection check.
            clock.advance(CComUnit::kDefaultConnectionCheckMs);
            if (k.reportedFirst) {
                model->dropConnections();
                ASSERT_TRUE(waitUntil([&] { return traced("ConnectionBroken is started") == losses; }));
            } else {
                knobs.silent = true; // the failed link refuses the check without sending it
            }
            throw oi::ComError(E_FAIL, k.callError);
        };
        unit->ackEvacAlarmAsync();
        ASSERT_TRUE(reaches(CComUnit::kDisconnected));
        if (!k.reportedFirst) {
            model->dropConnections();
            ASSERT_TRUE(waitUntil([&] { return traced(kReported) == losses; }));
        }
        settle();
        EXPECT_EQ(0u, traced("does not answer"));
        EXPECT_EQ(losses, traced(kReported));
        EXPECT_EQ(losses, traced("ConnectionBroken is started"));
        knobs.silent = false;
        ASSERT_TRUE(advanceUntil([&] { return unit->getConnectionState() == CComUnit::kRunning; }));
    }
}

// A controller that refuses the connection check (but answers it) stays running; its refusal is
// traced when its answer changes, not at every check.
TEST_F(ComUnitTest, ARefusedConnectionCheckIsTracedOncePerChangeOfTheAnswer) {
    startRunning();
    ScopedTraceCapture& capture = traceCapture();
    const auto checkOnce = [&] {
        const int before = count("getNetworkControllerVersion");
        return advanceUntil([&] { return count("getNetworkControllerVersion") > before; });
    };
    const auto traced = [&](const char* text) { return tracedCount(capture, text); };
    const char* const kInvalid = "refused a call: InvalidParameter";
    const char* const kGone = "refused a call: CallNoLongerExists";
    const char* const kAgain = "Network controler SYC1 answers the connection check again";
    model->scriptFailure("getNetworkControllerVersion", "OIERROR_INVALID_PARAMETERS", 3);
    model->scriptFailure("getNetworkControllerVersion", "OIERROR_CALL_NO_LONGER_EXISTS", 2);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(checkOnce()) << i;
    EXPECT_EQ(1u, traced(kInvalid));
    EXPECT_EQ(1u, traced(kGone));
    EXPECT_EQ(0u, traced(kAgain));
    ASSERT_TRUE(checkOnce());
    ASSERT_TRUE(checkOnce());
    EXPECT_EQ(1u, traced(kAgain));
    model->scriptFailure("getNetworkControllerVersion", "OIERROR_INVALID_PARAMETERS", 1);
    ASSERT_TRUE(checkOnce());
    // The call is counted as it arrives; its refusal is traced once it has come back.
    EXPECT_TRUE(waitUntil([&] { return traced(kInvalid) >= 2u; }));
    EXPECT_EQ(2u, traced(kInvalid));
    EXPECT_EQ(CComUnit::kRunning, unit->getConnectionState());
}

// Two units post the global error state at once: the one that compared last must be what the
// Error tag shows, and a unit whose refusal repeats must not be left hidden behind an "OK".
class RacingEnvironment : public RecordingEnvironment {
public:
    std::function<void()> beforePost; // once, on the posting thread
    void postGlobalErrorState(std::uint32_t state) override {
        if (auto before = std::exchange(beforePost, nullptr))
            before();
        RecordingEnvironment::postGlobalErrorState(state);
    }
};

TEST(ComUnitGlobalErrorTest, TheCompareAndThePostAreOneStep) {
    constexpr std::int32_t kRefused = 7;
    RacingEnvironment env;
    ScopedLinkEnvironment scoped(env);
    CComUnit::postGlobalErrorState(kRefused, true);
    std::thread refusing;
    std::atomic<bool> refusingDone{false};
    // A unit that logged on has compared its "OK"; before its post goes out, the refusing unit
    // compares its refusal and posts.
    env.beforePost = [&] {
        refusing = std::thread([&] {
            CComUnit::postGlobalErrorState(kRefused, false);
            refusingDone = true;
        });
        waitUntil([&] { return refusingDone.load(); }, std::chrono::milliseconds(200));
    };
    CComUnit::postGlobalErrorState(0, false);
    refusing.join();
    ASSERT_FALSE(env.globalErrors().empty());
    EXPECT_EQ(static_cast<std::uint32_t>(kRefused), env.globalErrors().back());
    // The refusal repeats: the tag already shows it, nothing more is posted.
    const std::size_t posts = env.globalErrors().size();
    CComUnit::postGlobalErrorState(kRefused, false);
    EXPECT_EQ(posts, env.globalErrors().size());
}

} // namespace
