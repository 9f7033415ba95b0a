// The fault matrix, controller side: the example system's controllers killed, dropped, refusing
// log-ons, answering busy, hanging a call and flapping, mostly while a call runs. Every case ends
// with the checks of MatrixSystem::finish(); each unit must run again within 6 s of its
// controller's return, and the call items must end with their Call Events in order.
//
// A unit tries to log on again at its 5 s wait; a busy call is tried 20 times, 250 ms apart.
// The Connection Break and Parallel Reconnect delays are 2 s and 1 s here (1 s and 0.5 s for the
// flapping pair), so that a pair goes through its whole cycle in seconds.
#include <gtest/gtest.h>

#include "e2e/FaultMatrixSupport.h"

namespace e2e {
namespace {

TEST(FaultMatrixController, KilledAndRestartedControllerEndsItsCallAndRunsAgain) {
    MatrixSystem sys;
    ASSERT_TRUE(sys.start()) << sys.proxy->output();
    sys.startCall("Call_0", "Zone3"); // BuildingB: SYC2 alone
    ASSERT_TRUE(sys.callShows("Call_0", "Messages"));

    sys.killController("SYC2");
    ASSERT_TRUE(eventually([&] { return sys.traceCount(MatrixSystem::lost("SYC2")) == 1; }));
    ASSERT_TRUE(sys.callEnded("Call_0"));
    sys.expectCallEventsInOrder("Call_0");

    sys.startController("SYC2");
    const auto took = sys.runningAgain("SYC2", 2, MatrixClock::now());
    EXPECT_GE(took.count(), 0) << "SYC2 never ran again";
    EXPECT_LT(took, kBackWithin);
    RecordProperty("unitBackMs", static_cast<int>(took.count()));
    sys.finish();
}

TEST(FaultMatrixController, DroppedMainControllerEndsItsCallAndRunsAgain) {
    MatrixSystem sys;
    ASSERT_TRUE(sys.start()) << sys.proxy->output();
    sys.startCall("Call_1", "Zone1"); // BuildingA: SYC1, backup SYC1B
    ASSERT_TRUE(sys.callShows("Call_1", "Messages"));

    const auto dropped = MatrixClock::now();
    sys.script("SYC1", {{"verb", "drop"}});
    ASSERT_TRUE(eventually([&] { return sys.traceCount(MatrixSystem::lost("SYC1")) == 1; }));
    EXPECT_TRUE(eventually([&] { return sys.traceCount("Switch ComUnit to: SYC1B") == 1; }))
        << "the backup takes over at once";
    ASSERT_TRUE(sys.callEnded("Call_1"));
    sys.expectCallEventsInOrder("Call_1");
    const auto took = sys.runningAgain("SYC1", 2, dropped);
    EXPECT_GE(took.count(), 0) << "SYC1 never ran again";
    EXPECT_LT(took, kBackWithin);
    RecordProperty("unitBackMs", static_cast<int>(took.count()));

    // The device goes on: a new call on BuildingA plays and ends.
    sys.startCall("Call_2", "Zone1");
    ASSERT_TRUE(sys.callShows("Call_2", "Messages"));
    sys.stopCall("Call_2");
    ASSERT_TRUE(sys.callEnded("Call_2"));
    sys.expectCallEventsInOrder("Call_2");
    sys.finish();
}

TEST(FaultMatrixController, RefusedLogOnsAreRetriedUntilTheControllerTakesThem) {
    MatrixSystem sys;
    ASSERT_TRUE(sys.startControllers());
    constexpr std::size_t kRefused = 2;
    sys.script("SYC2", {{"verb", "refuseLogons"}, {"count", kRefused}, {"error", "OIERROR_BAD_CREDENTIALS"}});
    ASSERT_TRUE(sys.startServer(false)) << sys.proxy->output();

    // The controller returns when it stops refusing: from its last refusal on, the unit must run
    // within 6 s.
    ASSERT_TRUE(eventually(
        [&] { return sys.failedCalls("SYC2", "connect", "OIERROR_BAD_CREDENTIALS") == kRefused; }));
    const auto took = sys.runningAgain("SYC2", 1, MatrixClock::now());
    EXPECT_GE(took.count(), 0) << "SYC2 never ran again";
    EXPECT_LT(took, kBackWithin);
    RecordProperty("unitBackMs", static_cast<int>(took.count()));
    sys.finish();
}

TEST(FaultMatrixController, BusyStormsAreRiddenOutOnTheLogOnAndOnCalls) {
    MatrixSystem sys;
    ASSERT_TRUE(sys.startControllers());
    // The first log-on meets busy answers at every step.
    const char* const logOn[] = {"ackAllFaults", "resetAllFaults", "setSubscription",
                                 "setSubscriptionResources"};
    for (const char* method : logOn)
        sys.script("SYC2", {{"verb", "busy"}, {"call", method}, {"count", 3}});
    ASSERT_TRUE(sys.startServer()) << sys.proxy->output();
    std::size_t busy = 0;
    for (const char* method : logOn)
        busy += sys.failedCalls("SYC2", method, "OIERROR_ALREADY_BUSY");
    EXPECT_EQ(busy, 3 * std::size(logOn));

    // A call whose creation and start each meet a storm of busy answers still plays.
    sys.script("SYC2", {{"verb", "busy"}, {"call", "createCall"}, {"count", 4}});
    sys.script("SYC2", {{"verb", "busy"}, {"call", "startCreatedCall"}, {"count", 4}});
    sys.startCall("Call_3", "Zone3");
    ASSERT_TRUE(sys.callShows("Call_3", "Messages"));
    sys.stopCall("Call_3");
    ASSERT_TRUE(sys.callEnded("Call_3"));
    sys.expectCallEventsInOrder("Call_3");
    EXPECT_EQ(sys.callEvents("Call_3").back(), "Inactive") << "a stopped call ends without fault";
    EXPECT_EQ(sys.failedCalls("SYC2", "createCall", "OIERROR_ALREADY_BUSY"), 4u);
    sys.finish();
}

TEST(FaultMatrixController, AHungCallHoldsNeitherTheOtherDeviceNorTheClients) {
    MatrixSystem sys;
    ASSERT_TRUE(sys.start()) << sys.proxy->output();
    sys.script("SYC1", {{"verb", "hang"}, {"call", "createCall"}});
    sys.startCall("Call_4", "Zone1,Zone3"); // both devices: SYC1's part hangs
    ASSERT_TRUE(sys.callShows("Call_4", "Messages")) << "SYC2's part plays";

    // While SYC1 does not answer, BuildingB's events still reach the clients at once.
    const std::size_t mark = sys.events->lines().size();
    ASSERT_TRUE(sys.script("SYC2", {{"verb", "inject"}, {"cb", "evacAlarmState"}, {"args", {{"state", 0}}}})
                    .value("ok", false));
    EXPECT_TRUE(eventually(
        [&] {
            const auto lines = sys.events->lines();
            for (std::size_t i = mark; i < lines.size(); ++i)
                if (lines[i].find("\"BuildingB.Emergency\"") != std::string::npos)
                    return true;
            return false;
        },
        std::chrono::milliseconds(3000)));

    // The controller drops the session with the hung call: the call fails on SYC1, the unit logs
    // on again, and the call is stopped on what is left.
    const auto dropped = MatrixClock::now();
    sys.script("SYC1", {{"verb", "drop"}});
    const auto took = sys.runningAgain("SYC1", 2, dropped);
    EXPECT_GE(took.count(), 0) << "SYC1 never ran again";
    EXPECT_LT(took, kBackWithin);
    RecordProperty("unitBackMs", static_cast<int>(took.count()));
    sys.stopCall("Call_4");
    ASSERT_TRUE(sys.callEnded("Call_4"));
    sys.expectCallEventsInOrder("Call_4");
    sys.finish();
}

TEST(FaultMatrixController, FlappingMainAndBackupSettleWithBothRunning) {
    MatrixSystem sys(1000, 500);
    ASSERT_TRUE(sys.start()) << sys.proxy->output();
    sys.startCall("Call_5", "Zone1");
    ASSERT_TRUE(sys.callShows("Call_5", "Messages"));

    // Main and backup are dropped in turn, each as soon as it runs again: every few seconds one
    // of them goes.
    std::size_t runs[2] = {1, 1};
    const char* const pair[2] = {"SYC1", "SYC1B"};
    MatrixClock::time_point lastDrop[2];
    for (int round = 0; round < 4; ++round) {
        const int i = round % 2;
        ASSERT_TRUE(eventually([&] { return sys.traceCount(MatrixSystem::running(pair[i])) >= runs[i]; }))
            << pair[i] << " round " << round;
        sys.script(pair[i], {{"verb", "drop"}});
        lastDrop[i] = MatrixClock::now();
        ++runs[i];
    }
    for (int i = 0; i < 2; ++i) {
        const auto took = sys.runningAgain(pair[i], runs[i], lastDrop[i]);
        EXPECT_GE(took.count(), 0) << pair[i] << " never ran again";
        EXPECT_LT(took, kBackWithin) << pair[i];
        RecordProperty(std::string(pair[i]) + "BackMs", static_cast<int>(took.count()));
    }
    EXPECT_GE(sys.traceCount("Switch ComUnit to:"), 1u);
    ASSERT_TRUE(sys.callEnded("Call_5"));
    sys.expectCallEventsInOrder("Call_5");

    // The pair serves again: a new call on BuildingA plays and ends.
    sys.startCall("Call_6", "Zone1");
    ASSERT_TRUE(sys.callShows("Call_6", "Messages"));
    sys.stopCall("Call_6");
    ASSERT_TRUE(sys.callEnded("Call_6"));
    sys.expectCallEventsInOrder("Call_6");
    sys.finish();
}

} // namespace
} // namespace e2e
