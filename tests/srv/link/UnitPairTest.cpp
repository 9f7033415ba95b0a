/*
 * Drives CComUnitPair, which chooses either a main or a backup CComUnit as the active network
 * controller, through connection state changes under a fake clock and timer queue. SetUp installs
 * a test server app with a 30000 ms reconnect wait, which the tests show as the Connection Break
 * delay, and a 10000 ms parallel reconnect delay. It then registers units "M" and "B" and builds
 * pair "BuildingA". The pair reacts to each setConnectionState call: it may switch the active unit
 * at once, start or cancel the Connection Break and Parallel Reconnect timers, or, when a timer
 * fires, send a reset call to the backup. CountedPair supplies the usable-unit counts and records
 * each reset while still sending it, so queue lengths stay observable.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Clock.h"
#include "runtime/TimerQueue.h"
#include "srv/app/TraceTestSupport.h"
#include "srv/link/CComUnitPair.h"
#include "srv/link/LinkEnvironment.h"
#include "srv/link/UnitManager.h"
#include "srv/opc/CCommandObject.h"
#include "srv/opc/CNode.h"
#include "support/TestServerApp.h"

namespace {

// Short names for the three connection states the tests step through.
constexpr std::uint32_t kDown = CComUnit::kDisconnected;
constexpr std::uint32_t kUp = CComUnit::kConnected;
constexpr std::uint32_t kRun = CComUnit::kRunning;

// The unit model and the timer queue the units and pairs reach.
class PairEnv : public LinkEnvironment {
public:
    UnitManager* getUnitManager() override { return manager.get(); }
    TimerQueue* getTimerQueue() override { return queue; }
    // The unit model the pair reads; only the usable-units and reset-output tests put devices in
    // it.
    SOCmnPointer<UnitManager> manager{new UnitManager()};
    // Null until SetUp points it at the fixture's queue.
    TimerQueue* queue = nullptr;
};

// A pair whose usable-unit counts the test gives, and which records the reset calls it sends.
class CountedPair : public CComUnitPair {
public:
    using CComUnitPair::CComUnitPair;
    // Both counts start at 0, so unless a test sets them, the choice rule sees a tie.
    int mainCount = 0;
    int backupCount = 0;
    std::vector<std::string> resets;

    int countUsableUnits(int isMain) override { return isMain ? mainCount : backupCount; }

protected:
    // Records "name reason" and then forwards, so the reset is still posted to the backup's queue.
    void sendResetCall(CComUnit* backup, const char* reason) override {
        resets.push_back(backup->getName().str() + " " + reason);
        CComUnitPair::sendResetCall(backup, reason);
    }
};

class UnitPairTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The app, its command tables and the environment are set up before any unit or pair is
        // created.
        app = TestServerApp::install();
        app->initCommandTables();
        // The 30000 ms wait is the delay the Connection Break timer runs for in these tests.
        app->m_reconnectWaitTime = 30000;
        env.manager->setParallelReconnectDelay(10000);
        env.queue = &queue;
        LinkEnvironment::set(&env);
        main = addUnit("M", false);
        backup = addUnit("B", true);
        pair = makePair("M", "B");
    }
    void TearDown() override {
        // The pair is released first, while the environment and the app are still installed.
        pair.reset();
        // Devices and their units hold each other until the units are taken out.
        env.manager->removeAllDevices();
        LinkEnvironment::set(nullptr);
        CServerApp::deleteInstance();
    }

    CComUnit* addUnit(const char* name, bool isBackup) {
        SOCmnPointer<CComUnit> unit(new CComUnit(name));
        unit->setBackup(isBackup ? 1 : 0);
        app->addComUnit(unit.get());
        return unit.get();
    }
    // A null backup name leaves the pair without a backup.
    SOCmnPointer<CountedPair> makePair(const char* mainName, const char* backupName) {
        SOCmnPointer<CountedPair> p(new CountedPair("BuildingA"));
        p->setMainUnit(mainName);
        if (backupName)
            p->setBackupUnit(backupName);
        return p;
    }
    // Moves the clock and runs the timers that are due.
    void advance(std::uint64_t ms) {
        clock.advance(ms);
        queue.runDue();
    }
    std::string active() { return pair->getActiveUnit()->getName().str(); }
    // Takes both tag flags of a unit: whether the pair asked for a refresh from it.
    bool refreshed(CComUnit* unit) {
        const int units = unit->testAndClearUnitTagsChanged();
        const int resources = unit->testAndClearResourceTagsChanged();
        // Both flag functions run before the && is evaluated, so both flags are always cleared,
        // even when only one was set.
        return units && resources;
    }

    ScopedTraceCapture capture;
    // The clock is declared before the queue, which is built on it and so is constructed after it.
    platform::FakeClock clock;
    TimerQueue queue{nullptr, clock};
    PairEnv env;
    TestServerApp* app = nullptr;
    CComUnit* main = nullptr;
    CComUnit* backup = nullptr;
    SOCmnPointer<CountedPair> pair;
};

TEST_F(UnitPairTest, BothRunningTheSideWithMoreUsableUnitsWinsAndATieKeepsTheActiveOne) {
    const struct {
        int mainCount, backupCount;
        const char* active;
    } cases[] = {{5, 7, "B1"}, {6, 6, "M1"}, {7, 5, "M1"}};
    for (const auto& c : cases) {
        // Fresh units and a fresh pair per row.
        pair.reset();
        app->getComUnits()->removeAll();
        main = addUnit("M1", false);
        backup = addUnit("B1", true);
        SOCmnPointer<CountedPair> p = makePair("M1", "B1");
        p->mainCount = c.mainCount;
        p->backupCount = c.backupCount;
        main->setConnectionState(kUp);
        main->setConnectionState(kRun);
        backup->setConnectionState(kUp);
        // Until the backup runs, the main unit is active whatever the counts.
        EXPECT_EQ(p->getActiveUnit(), main);
        backup->setConnectionState(kRun);
        // 5 vs 7 picks the backup, 7 vs 5 the main, and the 6 vs 6 tie keeps the main that was
        // already active.
        EXPECT_EQ(p->getActiveUnit()->getName(), c.active) << c.mainCount << " vs " << c.backupCount;
        EXPECT_EQ(p->getConnectionBreakTimerId(), 0u);
        EXPECT_TRUE(p->resets.empty());
    }
}

TEST_F(UnitPairTest, MainLostWithTheBackupRunningSwitchesAtOnceAndResetsAfterTheConnectionBreakDelay) {
    main->setConnectionState(kRun);
    backup->setConnectionState(kRun);
    // These calls clear flags set by the earlier transitions, so the later refresh check sees only
    // the switch.
    refreshed(main);
    refreshed(backup);

    main->setConnectionState(kDown);
    EXPECT_EQ(active(), "B");
    EXPECT_TRUE(capture.handler().contains("Switch ComUnit from: M"));
    EXPECT_TRUE(capture.handler().contains("Switch ComUnit to: B"));
    EXPECT_TRUE(refreshed(backup)) << "the new active unit's tags are refreshed";
    EXPECT_NE(pair->getConnectionBreakTimerId(), 0u);

    // The reset is due 30000 ms after the break: nothing at 29999, and the reset at 30000 clears
    // the timer id.
    advance(29999);
    EXPECT_TRUE(pair->resets.empty());
    advance(1);
    EXPECT_EQ(pair->resets, std::vector<std::string>{"B Connection Break"});
    EXPECT_TRUE(capture.handler().contains("Send reset main ComUnit to: B Connection Break"));
    EXPECT_EQ(pair->getConnectionBreakTimerId(), 0u);
    EXPECT_EQ(backup->getQueueLength(0), 1u) << "the reset call was posted to the backup";

    // Main back and running again: the choice rule decides (equal counts keep the backup).
    main->setConnectionState(kUp);
    EXPECT_EQ(active(), "B");
    main->setConnectionState(kRun);
    EXPECT_EQ(active(), "B");
}

TEST_F(UnitPairTest, MainLostWithoutARunningBackupWaitsForTheTimerBeforeChoosingTheBackup) {
    main->setConnectionState(kRun);
    main->setConnectionState(kDown);
    // With no running backup, the main stays active and only the Connection Break timer starts.
    EXPECT_EQ(active(), "M");
    const std::uint32_t timer = pair->getConnectionBreakTimerId();
    EXPECT_NE(timer, 0u);

    // A second break report starts no second timer.
    main->setConnectionState(kUp);
    main->setConnectionState(kDown);
    EXPECT_NE(pair->getConnectionBreakTimerId(), 0u);
    // The count confirms that the queue holds one timer, not just that some id is set.
    EXPECT_EQ(queue.getTimerCount(), 1u);

    // The backup runs while the timer is pending: not chosen yet.
    backup->setConnectionState(kUp);
    EXPECT_NE(pair->getParallelReconnectTimerId(), 0u) << "backup up while the main is down";
    backup->setConnectionState(kRun);
    EXPECT_EQ(active(), "M");

    // Parallel Reconnect fires first: the reset goes out, but the Connection Break timer still
    // keeps the backup from being chosen.
    advance(10000);
    EXPECT_EQ(active(), "M");
    EXPECT_EQ(pair->resets, std::vector<std::string>{"B Parallel Reconnect"});
    advance(20000);
    EXPECT_EQ(active(), "B");
    EXPECT_EQ(pair->resets, (std::vector<std::string>{"B Parallel Reconnect", "B Connection Break"}));
}

TEST_F(UnitPairTest, TimersAreCancelledWhenTheirReasonGoes) {
    main->setConnectionState(kRun);
    main->setConnectionState(kDown);
    backup->setConnectionState(kUp);
    EXPECT_NE(pair->getConnectionBreakTimerId(), 0u);
    EXPECT_NE(pair->getParallelReconnectTimerId(), 0u);

    // The backup drops again: only the Parallel Reconnect timer goes.
    backup->setConnectionState(kDown);
    EXPECT_NE(pair->getConnectionBreakTimerId(), 0u);
    EXPECT_EQ(pair->getParallelReconnectTimerId(), 0u);

    // The main controller connects again: both go, and nothing fires later.
    backup->setConnectionState(kUp);
    main->setConnectionState(kUp);
    // Connecting the main cancels both timers, and the 60000 ms advance, well past both delays,
    // then fires nothing.
    EXPECT_EQ(pair->getConnectionBreakTimerId(), 0u);
    EXPECT_EQ(pair->getParallelReconnectTimerId(), 0u);
    advance(60000);
    EXPECT_TRUE(pair->resets.empty());
    EXPECT_EQ(queue.getTimerCount(), 0u);
}

TEST_F(UnitPairTest, ConnectedButNotRunningChangesNothing) {
    main->setConnectionState(kRun);
    backup->setConnectionState(kRun);
    main->setConnectionState(kDown); // fail over to the backup
    ASSERT_EQ(active(), "B");
    // 9 against 0 gives the main the win, but only once both sides are running.
    pair->mainCount = 9;
    main->setConnectionState(kUp);
    EXPECT_EQ(active(), "B") << "main connected (2), backup running (3): nothing switches";
    // Returns nullptr here, while the main is only connected and no switch is due.
    EXPECT_EQ(pair->evaluateActiveUnit(), nullptr);
    main->setConnectionState(kRun);
    EXPECT_EQ(active(), "M") << "both running: the main side has more usable units";
}

TEST_F(UnitPairTest, AnActiveResetOutputSuppressesTheResetCallButNotTheEvaluation) {
    // The node shows the main controller's reset output state tag IN USE.
    SOCmnPointer<Device> mainDevice(new Device("M"));
    env.manager->add(mainDevice.get());
    SOCmnPointer<CNode> node(new CNode());
    node->setName("BuildingA");
    SOCmnPointer<CTag> resetOut(new CTag());
    resetOut->setName("ResetOut");
    resetOut->setDatapointType("Control output");
    node->addLeaf(resetOut.get());
    pair->setNode(node.get());
    SOCmnPointer<Unit> ncUnit(new Unit("M"));
    mainDevice->add(ncUnit.get());
    ncUnit->setResetControlOutputState("ResetOut");
    resetOut->m_state = 1;
    ASSERT_TRUE(pair->isResetOutputActive());

    main->setConnectionState(kRun);
    main->setConnectionState(kDown);
    backup->setConnectionState(kUp);
    backup->setConnectionState(kRun);
    advance(30000);
    // Once the 30000 ms have passed, both timers are gone and the backup was chosen, but no reset
    // call was made.
    EXPECT_EQ(pair->getConnectionBreakTimerId(), 0u);
    EXPECT_EQ(pair->getParallelReconnectTimerId(), 0u);
    EXPECT_EQ(active(), "B") << "the evaluation still ran";
    EXPECT_TRUE(pair->resets.empty());

    // States 0, 2 and 3 do not count as active.
    for (std::uint32_t shown : {0u, 2u, 3u}) {
        resetOut->m_state = shown;
        EXPECT_FALSE(pair->isResetOutputActive()) << shown;
    }
    // Detached before the node is released at the end of the test.
    pair->setNode(nullptr);
}

TEST_F(UnitPairTest, APairWithoutBackupNeverSwitchesAndStartsNoTimer) {
    // The fixture's pair is released so that it cannot add timers to the count checked below.
    pair.reset();
    SOCmnPointer<CountedPair> single = makePair("M", nullptr);
    main->setConnectionState(kRun);
    main->setConnectionState(kDown);
    EXPECT_EQ(single->getActiveUnit(), main);
    EXPECT_EQ(single->getConnectionBreakTimerId(), 0u);
    EXPECT_EQ(single->evaluateActiveUnit(), nullptr);
    EXPECT_EQ(queue.getTimerCount(), 0u);
}

TEST_F(UnitPairTest, UsableUnitsAreTheUnitModelsConnectedUnitsOtherThanControllers) {
    SOCmnPointer<Device> device(new Device("M"));
    env.manager->add(device.get());
    const struct {
        const char* name;
        const char* type;
        // The addState call gives a unit its entry, and update then makes that entry the current
        // state.
        std::uint32_t eventType; // 0: no event, the unit keeps its first state
    } units[] = {{"M", "Network controller", Unit::kUnitConnect},
                 {"Amp1", "Power amplifier", Unit::kUnitConnect},
                 {"Amp2", "Power amplifier", Unit::kUnitMissing},
                 {"Amp3", "Power amplifier", Unit::kUnitNotConnect},
                 {"CST1", "Call station", 0x467301 /* a fault still counts */},
                 {"AEX1", "Audio expander", 0}};
    for (const auto& u : units) {
        SOCmnPointer<Unit> unit(new Unit(u.name));
        unit->setUnitType(u.type);
        device->add(unit.get());
        if (u.eventType)
            unit->addState(1, 0, u.eventType, "", 0, {}, "", "", "", "");
    }
    // Without a node the units keep their first state; set it the way update would.
    SOCmnPointer<CNode> node(new CNode());
    // With the node attached, update moves each unit to its current state.
    device->setNode(node.get());
    for (const auto& u : units)
        device->get(u.name)->update();

    CComUnitPair& real = *pair;
    // The qualified call reaches the base count instead of CountedPair's override. Of the six
    // units, only Amp1 and CST1 count: the controller is excluded, Amp2 is missing, Amp3 is not
    // connected, and AEX1 has no state.
    EXPECT_EQ(real.CComUnitPair::countUsableUnits(1), 2)
        << "Amp1 and CST1 (AEX1 has no state: not connected)";
    EXPECT_EQ(real.CComUnitPair::countUsableUnits(0), 0) << "no Device for the backup";
    device->setNode(nullptr);
}

TEST_F(UnitPairTest, ForwardersPostOnlyWhileTheActiveUnitRuns) {
    using Call = void (*)(CComUnitPair&);
    const Call forwarders[] = {
        [](CComUnitPair& p) { p.setBgmRouting("BGM1", "Z1"); },
        [](CComUnitPair& p) { p.addBgmRouting("BGM1", "Z1"); },
        [](CComUnitPair& p) { p.removeBgmRouting("BGM1", "Z1"); },
        [](CComUnitPair& p) { p.incrementBgmVolume("Z1"); },
        [](CComUnitPair& p) { p.decrementBgmVolume("Z1"); },
        [](CComUnitPair& p) { p.setBgmVolume("Z1", 5); },
        [](CComUnitPair& p) { p.ackAllFaults(); },
        [](CComUnitPair& p) { p.ackEvacAlarm(); },
        [](CComUnitPair& p) { p.resetAllFaults(); },
        [](CComUnitPair& p) { p.resetEvacAlarm(); },
        [](CComUnitPair& p) { p.resetFault(7); },
        [](CComUnitPair& p) { p.resolveFault(7); },
        [](CComUnitPair& p) { p.ackFault(7); },
    };
    // With the main only connected, none of the forwarders posts to its queues 0 or 1, and
    // startCall returns nullptr.
    main->setConnectionState(kUp);
    for (Call f : forwarders)
        f(*pair);
    EXPECT_EQ(main->getQueueLength(0) + main->getQueueLength(1), 0u);
    EXPECT_EQ(pair->startCall(nullptr, SOCmnPointer<CCommandObject>(), nullptr, nullptr), nullptr);
    EXPECT_TRUE(capture.handler().containsLine("W MSC", "ackAllFaults on BuildingA dropped: the active "
                                                        "network controller M is not running"));

    main->setConnectionState(kRun);
    for (Call f : forwarders)
        f(*pair);
    // Once the main runs, each of the forwarders posts once to the active main, and none posts to
    // the backup.
    EXPECT_EQ(main->getQueueLength(0) + main->getQueueLength(1), std::size(forwarders));
    EXPECT_EQ(backup->getQueueLength(0) + backup->getQueueLength(1), 0u);
}

} // namespace

namespace {

TEST_F(UnitPairTest, TheActiveBackupLostWhileTheMainRunsSwitchesBackToTheMainAtOnce) {
    main->setConnectionState(kRun);
    backup->setConnectionState(kRun);
    main->setConnectionState(kDown);
    ASSERT_EQ(active(), "B");
    main->setConnectionState(kUp);
    main->setConnectionState(kRun);
    ASSERT_EQ(active(), "B") << "a tie keeps the backup";
    refreshed(main);

    // With the active backup lost and the main running, the pair switches back at once, starting
    // no timer and sending no reset.
    backup->setConnectionState(kDown);
    EXPECT_EQ(active(), "M");
    EXPECT_TRUE(capture.handler().contains("Switch ComUnit from: B"));
    EXPECT_TRUE(capture.handler().contains("Switch ComUnit to: M"));
    EXPECT_TRUE(refreshed(main)) << "the new active unit's tags are refreshed";
    EXPECT_EQ(pair->getConnectionBreakTimerId(), 0u);
    EXPECT_EQ(pair->getParallelReconnectTimerId(), 0u);
    advance(60000);
    EXPECT_TRUE(pair->resets.empty()) << "going back to a running main controller needs no reset";

    // The main controller only connected, not running: nothing to switch to until it runs.
    main->setConnectionState(kDown);
    ASSERT_EQ(active(), "M");
    backup->setConnectionState(kUp);
    backup->setConnectionState(kRun);
    advance(30000);
    ASSERT_EQ(active(), "B");
    main->setConnectionState(kUp);
    // The backup drops while the main is only connected, so the backup stays active until the main
    // runs.
    backup->setConnectionState(kDown);
    EXPECT_EQ(active(), "B");
    main->setConnectionState(kRun);
    EXPECT_EQ(active(), "M");
}

TEST_F(UnitPairTest, AStaleTimerCallbackLeavesTheTimerThatReplacedItAlone) {
    main->setConnectionState(kRun);
    main->setConnectionState(kDown);
    const std::uint32_t first = pair->getConnectionBreakTimerId();
    ASSERT_NE(first, 0u);
    backup->setConnectionState(kUp);
    const std::uint32_t firstParallel = pair->getParallelReconnectTimerId();
    ASSERT_NE(firstParallel, 0u);
    // Both were taken out to run just as the main controller came back and went again: their
    // cancellation came too late, and new timers were started before the old callbacks ran.
    main->setConnectionState(kUp);
    main->setConnectionState(kDown);
    backup->setConnectionState(kDown);
    backup->setConnectionState(kUp);
    const std::uint32_t second = pair->getConnectionBreakTimerId();
    const std::uint32_t secondParallel = pair->getParallelReconnectTimerId();
    ASSERT_NE(second, 0u);
    ASSERT_NE(second, first);
    ASSERT_NE(secondParallel, 0u);

    // The old ids are passed directly to the callbacks: neither sends a reset, and both current
    // ids stay in place.
    pair->onConnectionBreakTimer(first);
    pair->onParallelReconnectTimer(firstParallel);
    EXPECT_TRUE(pair->resets.empty()) << "the stale callbacks sent a reset at once";
    EXPECT_EQ(pair->getConnectionBreakTimerId(), second);
    EXPECT_EQ(pair->getParallelReconnectTimerId(), secondParallel);

    // The clock has not moved since the replacement timers started, so they fire at 10000 and
    // 30000 as usual.
    advance(10000);
    EXPECT_EQ(pair->resets, std::vector<std::string>{"B Parallel Reconnect"});
    advance(20000);
    EXPECT_EQ(pair->resets, (std::vector<std::string>{"B Parallel Reconnect", "B Connection Break"}));
}

} // namespace
