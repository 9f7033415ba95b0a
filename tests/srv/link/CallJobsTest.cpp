// Call item jobs: one at a time per item, waiting for the futures a job leaves, the 120000 ms
// supervision, and what each start, stop, abort, routing change and removal does with the
// controllers' answers.
#include <gtest/gtest.h>

#include "srv/link/CallFakes.h"

namespace {

using V = std::vector<std::int32_t>;
using S = std::vector<std::string>;

class CallJobsTest : public calltest::CallFixture {
protected:
    void SetUp() override {
        makeManager();
        twoDevices();
    }
};

TEST_F(CallJobsTest, AStopWaitsForEveryStartOfItsCall) {
    ASSERT_EQ(manager->startCall(tag.get(), calltest::startCommand("Z1,Z2,Z9")), 1);
    EXPECT_EQ(link.startedRoutings(), (S{"A:Z1", "B:Z2"}));
    EXPECT_EQ(item->getSubCallCounter(), 2);
    ASSERT_EQ(manager->stopCall(tag.get()), 1);
    EXPECT_EQ(item->getJobCount(), 1u); // queued behind the start
    EXPECT_NE(item->getJobSupervisionTimer(), 0u);

    manager->addSubCallToItem("Call_0", "A", 11);
    link.complete("start", "A", 0);
    EXPECT_EQ(item->getJobCount(), 1u);
    EXPECT_EQ(link.pending(), (S{"start B"}));
    manager->addSubCallToItem("Call_0", "B", 12);
    link.complete("start", "B", 0);
    // Now the stop ran: one stop per registered sub-call, and it waits for them in turn.
    EXPECT_EQ(item->getJobCount(), 0u);
    EXPECT_EQ(link.pending(), (S{"stop A$$$11", "stop B$$$12"}));
    EXPECT_EQ(item->hasScheduledSubJobs(), 1);
}

TEST_F(CallJobsTest, SupervisionGivesUpAtExactly120000ms) {
    manager->startCall(tag.get(), calltest::startCommand("Z1"));
    manager->stopCall(tag.get());
    advance(119999);
    EXPECT_EQ(item->getJobCount(), 1u);
    EXPECT_FALSE(traced("Job was not finished"));
    advance(1);
    EXPECT_EQ(item->getJobCount(), 0u);
    EXPECT_EQ(item->hasScheduledSubJobs(), 0);
    EXPECT_TRUE(capture.handler().containsLine(
        "", "removeCurrentJob: unexpected code path: scheduledSubJobsList is not emtpy!"));
    EXPECT_TRUE(traced("onJobSupervisionTimer: callItem='Call_0' - Job was not finished!"));
    // The late answer of the abandoned start changes nothing.
    EXPECT_EQ(item->getSubCallCounter(), 1);
    link.complete("start", "A", 1);
    EXPECT_EQ(item->getSubCallCounter(), 1);
    EXPECT_TRUE(published().empty());
}

TEST_F(CallJobsTest, AStaleSupervisionFiringDropsNothing) {
    manager->startCall(tag.get(), calltest::startCommand("Z1"));
    const std::uint32_t first = item->getJobSupervisionTimer();
    manager->addSubCallToItem("Call_0", "A", 11);
    link.complete("start", "A", 0);
    EXPECT_EQ(item->getJobSupervisionTimer(), 0u);
    manager->stopCall(tag.get());
    manager->abortCall(tag.get());
    const std::uint32_t second = item->getJobSupervisionTimer();
    ASSERT_NE(second, 0u);
    ASSERT_NE(second, first);
    // The first job's timer fires late: the stop's future stays, the abort keeps waiting.
    item->onJobSupervisionTimer(first);
    EXPECT_EQ(item->hasScheduledSubJobs(), 1);
    EXPECT_EQ(item->getJobCount(), 1u);
    EXPECT_EQ(item->getJobSupervisionTimer(), second);
    link.complete("stop", "A$$$11", 0);
    EXPECT_EQ(link.pending(), (S{"abort A$$$11"}));
}

TEST_F(CallJobsTest, StartsAreIgnoredWhileTheItemIsActiveUntilAForcedReset) {
    manager->startCall(tag.get(), calltest::startCommand("Z1"));
    advance(120000); // the start is abandoned: its sub-call is still counted
    ASSERT_EQ(item->getState(), eInactive);
    ASSERT_EQ(item->isActive(), 1);
    manager->startCall(tag.get(), calltest::startCommand("Z1,Z2"));
    EXPECT_EQ(link.startedRoutings().size(), 1u);

    // The forced reset drops the count too, so the item can be started again.
    manager->resetCall(tag.get(), 1);
    EXPECT_EQ(item->getSubCallCounter(), 0);
    EXPECT_EQ(item->isActive(), 0);
    manager->startCall(tag.get(), calltest::startCommand("Z2"));
    EXPECT_EQ(link.startedRoutings(), (S{"A:Z1", "B:Z2"}));

    // Active by its state: the start is ignored as well.
    link.complete("start", "B", 0);
    item->setState(eStart);
    manager->startCall(tag.get(), calltest::startCommand("Z1"));
    EXPECT_EQ(link.startedRoutings().size(), 2u);
    // A routing of no device starts nothing.
    manager->resetCall(tag.get(), 1);
    manager->startCall(tag.get(), calltest::startCommand("Z7"));
    EXPECT_EQ(link.startedRoutings().size(), 2u);
    EXPECT_EQ(item->isActive(), 0);
}

TEST_F(CallJobsTest, AStartWithOneDeviceNotRunningIsFaulty) {
    link.setRunning("D2", false);
    manager->startCall(tag.get(), calltest::startCommand("Z1,Z2"));
    EXPECT_EQ(link.pending(), (S{"start A"}));
    EXPECT_EQ(item->isFaulty(), 1);
    EXPECT_EQ(item->getState(), eInactive); // faulty, but no state yet
    manager->addSubCallToItem("Call_0", "A", 11);
    link.complete("start", "A", 0);
    report("A", 11, toi::kStart);
    EXPECT_EQ(published(), (V{eStartFaulty}));

    // Every device refused: nothing happens at all.
    manager->resetCall(tag.get(), 1);
    published();
    link.setRunning("D1", false);
    manager->startCall(tag.get(), calltest::startCommand("Z1,Z2"));
    EXPECT_EQ(item->isFaulty(), 0);
    EXPECT_EQ(item->isActive(), 0);
    EXPECT_TRUE(published().empty());
}

TEST_F(CallJobsTest, FailedRefusedAndCancelledStarts) {
    struct Case {
        const char* name;
        bool registered;
        bool cancel;
        std::int32_t code;
    };
    const Case cases[] = {{"failed, never registered", false, false, 1},
                          {"refused, registered", true, false, 2},
                          {"cancelled with the unit's queue", false, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The only start of the call: its sub-call ends at once, End then Inactive, not faulty.
        manager->startCall(tag.get(), calltest::startCommand("Z1"));
        if (c.registered)
            manager->addSubCallToItem("Call_0", "A", 11);
        c.cancel ? link.cancel("start", "A") : link.complete("start", "A", c.code);
        EXPECT_EQ(published(), (V{eEnd, eInactive}));
        EXPECT_EQ(item->getSubCallCount(), 0u);
        EXPECT_EQ(item->isActive(), 0);

        // One of two: the other part goes on, faulty.
        manager->startCall(tag.get(), calltest::startCommand("Z1,Z2"));
        if (c.registered)
            manager->addSubCallToItem("Call_0", "A", 11);
        manager->addSubCallToItem("Call_0", "B", 12);
        link.complete("start", "B", 0);
        c.cancel ? link.cancel("start", "A") : link.complete("start", "A", c.code);
        EXPECT_EQ(item->isFaulty(), 1);
        EXPECT_EQ(item->getSubCallCounter(), 1);
        report("B", 12, toi::kStart);
        report("B", 12, toi::kEnd);
        EXPECT_EQ(published(), (V{eStartFaulty, eEndFaulty, eInactive}));
    }
}

TEST_F(CallJobsTest, AnUnansweredStartEndsFaulty) {
    // Sent, but the controller never answered (silent beyond the time-out, or its connection lost
    // under the request): the call may be playing there, so the item ends in End Faulty.
    for (const bool registered : {false, true}) {
        SCOPED_TRACE(registered ? "registered" : "never registered");
        manager->startCall(tag.get(), calltest::startCommand("Z1"));
        if (registered)
            manager->addSubCallToItem("Call_0", "A", 11);
        link.complete("start", "A", ComUnitResult::kUnanswered);
        EXPECT_EQ(published(), (V{eEndFaulty, eInactive}));
        EXPECT_EQ(item->getSubCallCount(), 0u);
        EXPECT_EQ(item->isActive(), 0);
        EXPECT_EQ(item->isFaulty(), 0) << "cleared with Inactive";
    }

    // The connection break already ended the share: the answer that follows counts nothing, and
    // the next call of the item is healthy.
    manager->startCall(tag.get(), calltest::startCommand("Z1"));
    manager->addSubCallToItem("Call_0", "A", 11);
    manager->removeSubCallsForFaultySYC("A");
    EXPECT_EQ(published(), (V{eEndFaulty, eInactive}));
    link.complete("start", "A", ComUnitResult::kUnanswered);
    EXPECT_EQ(item->getSubCallCounter(), 0);
    EXPECT_EQ(item->isFaulty(), 0);
    manager->startCall(tag.get(), calltest::startCommand("Z1"));
    manager->addSubCallToItem("Call_0", "A", 12);
    link.complete("start", "A", 0);
    report("A", 12, toi::kStart);
    EXPECT_EQ(published(), (V{eStart}));
}

TEST_F(CallJobsTest, AFailedStartWhoseSubCallTheControllerAlreadyEndedCountsOnce) {
    manager->startCall(tag.get(), calltest::startCommand("Z1,Z2"));
    manager->addSubCallToItem("Call_0", "A", 11);
    manager->addSubCallToItem("Call_0", "B", 12);
    link.complete("start", "B", 0);
    // A's call ends on the controller before its start is answered, and then the start fails.
    report("A", 11, toi::kEnd);
    EXPECT_EQ(item->getSubCallCounter(), 1);
    link.complete("start", "A", 1);
    EXPECT_EQ(item->getSubCallCounter(), 1); // not counted a second time
    EXPECT_EQ(item->isFaulty(), 1);
    report("B", 12, toi::kEnd);
    EXPECT_EQ(published(), (V{eEndFaulty, eInactive}));
    EXPECT_EQ(item->getSubCallCounter(), 0);
}

TEST_F(CallJobsTest, StopResults) {
    runningOnBoth();
    report("A", 11, toi::kStart);
    published();
    manager->stopCall(tag.get());
    // A's stop succeeds, B's stop fails: the item turns faulty.
    link.complete("stop", "A$$$11", 0);
    link.complete("stop", "B$$$12", 1);
    EXPECT_EQ(item->isFaulty(), 1);
    EXPECT_EQ(published(), (V{eStartFaulty}));
    // A second stop skips A (already stopped) and stops B again; refused now: B's sub-call goes.
    manager->stopCall(tag.get());
    EXPECT_EQ(link.pending(), (S{"stop B$$$12"}));
    link.complete("stop", "B$$$12", 2);
    EXPECT_EQ(item->getSubCallCount(), 1u);
    // A stop cancelled with its unit's queue changes nothing.
    manager->stopCall(tag.get());
    EXPECT_TRUE(link.pending().empty()); // A only, and A's stop was requested
    report("A", 11, toi::kEnd);
    EXPECT_EQ(published(), (V{eEndFaulty, eInactive}));
}

TEST_F(CallJobsTest, AFailedStopOrAbortOfAnEndedCallLeavesTheNextCallHealthy) {
    // The call ends on the controller while its stop (or abort) is on the way; the controller then
    // answers with a failure or "call unknown". The ended call is not marked faulty afterwards.
    for (bool abort : {false, true}) {
        for (std::int32_t code : {1, 2}) {
            SCOPED_TRACE(std::string(abort ? "abort " : "stop ") + std::to_string(code));
            manager->startCall(tag.get(), calltest::startCommand("Z1"));
            manager->addSubCallToItem("Call_0", "A", 11);
            link.complete("start", "A", 0);
            report("A", 11, toi::kStart);
            abort ? manager->abortCall(tag.get()) : manager->stopCall(tag.get());
            report("A", 11, toi::kEnd);
            link.complete(abort ? "abort" : "stop", "A$$$11", code);
            EXPECT_EQ(item->isFaulty(), 0);
            EXPECT_EQ(item->getSubCallCounter(), 0);
            EXPECT_EQ(published(), (V{eStart, eEnd, eInactive}));

            manager->startCall(tag.get(), calltest::startCommand("Z1"));
            manager->addSubCallToItem("Call_0", "A", 13);
            link.complete("start", "A", 0);
            report("A", 13, toi::kStart);
            report("A", 13, toi::kMessages);
            report("A", 13, toi::kEnd);
            EXPECT_EQ(published(), (V{eStart, eMessages, eEnd, eInactive}));
        }
    }
}

TEST_F(CallJobsTest, AnAbortedShareShowsTheFaultyStateAtOnce) {
    runningOnBoth();
    report("A", 11, toi::kStart);
    report("B", 12, toi::kStart);
    EXPECT_EQ(published(), (V{eStart}));
    report("A", 11, toi::kAbort);
    EXPECT_EQ(item->getSubCallCount(), 1u);
    EXPECT_EQ(published(), (V{eStartFaulty}));
    report("B", 12, toi::kEnd);
    EXPECT_EQ(published(), (V{eEndFaulty, eInactive}));

    // The last share aborted: End Faulty, once.
    runningOnBoth();
    report("A", 11, toi::kAbort);
    EXPECT_EQ(published(), (V{}));
    report("B", 12, toi::kAbort);
    EXPECT_EQ(published(), (V{eEndFaulty, eInactive}));
}

TEST_F(CallJobsTest, StopOrAbortAnswerAfterSupervisionOrCancelledChangesNothing) {
    runningOnBoth();
    manager->stopCall(tag.get());
    link.cancel("stop", "A$$$11");
    advance(120000);
    link.complete("stop", "B$$$12", 2);
    EXPECT_EQ(item->getSubCallCount(), 2u);
    EXPECT_EQ(item->isFaulty(), 0);
    manager->abortCall(tag.get());
    link.cancel("abort", "A$$$11");
    link.cancel("abort", "B$$$12");
    EXPECT_EQ(item->getSubCallCount(), 2u);
    EXPECT_EQ(item->isFaulty(), 0);
    EXPECT_EQ(item->hasScheduledSubJobs(), 0);
}

TEST_F(CallJobsTest, AbortResultsAndAMissingController) {
    runningOnBoth();
    report("A", 11, toi::kStart);
    published();
    link.removeUnit("B");
    manager->abortCall(tag.get());
    EXPECT_EQ(link.pending(), (S{"abort A$$$11"}));
    EXPECT_TRUE(traced(
        "_abortCall: callItem='Call_0' ComUnit='B' - unexpected code path: ComUnit not in m_comUnitList!"));
    link.complete("abort", "A$$$11", 0);
    EXPECT_EQ(item->isFaulty(), 0);
    // Aborts are sent again whatever was requested before; failed: faulty.
    manager->abortCall(tag.get());
    link.complete("abort", "A$$$11", 1);
    EXPECT_EQ(published(), (V{eStartFaulty}));
    manager->abortCall(tag.get());
    link.complete("abort", "A$$$11", 2); // refused: A's sub-call goes; B's stays
    EXPECT_EQ(item->getSubCallCount(), 1u);
    EXPECT_EQ(item->getSubCallCounter(), 1);
}

TEST_F(CallJobsTest, StopAndAbortWithoutSubCalls) {
    struct Case {
        std::int32_t state;
        V published;
    };
    const Case cases[] = {{eStart, {eInactive}}, {eEndFaulty, {}}, {eInactive, {}}};
    for (bool abort : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.state) + (abort ? " abort" : " stop"));
            item->setState(c.state);
            published();
            abort ? manager->abortCall(tag.get()) : manager->stopCall(tag.get());
            EXPECT_EQ(published(), c.published);
            item->setState(eInactive);
            published();
        }
    }
    // A controller that no longer exists: the stop removes its sub-call instead.
    runningOnBoth();
    link.removeUnit("B");
    manager->stopCall(tag.get());
    EXPECT_EQ(link.pending(), (S{"stop A$$$11"}));
    EXPECT_EQ(item->getSubCallCount(), 1u);
}

TEST_F(CallJobsTest, RoutingChangesGoToEveryControllerOfTheCall) {
    manager->addToCall(tag.get(), "Z5");
    manager->removeFromCall(tag.get(), "Z5");
    EXPECT_TRUE(link.takeRecords().empty());
    runningOnBoth();
    link.addUnit("C");
    manager->addToCall(tag.get(), "Z5,Z6");
    manager->removeFromCall(tag.get(), "Z1");
    EXPECT_EQ(link.takeRecords(),
              (S{"addTo A 11 Z5,Z6", "addTo B 12 Z5,Z6", "removeFrom A 11 Z1", "removeFrom B 12 Z1"}));
    EXPECT_EQ(item->hasScheduledSubJobs(), 0);
}

TEST_F(CallJobsTest, RemovalOfAllSubCalls) {
    // Job 6: running parts are stopped and end through their reports.
    runningOnBoth();
    report("A", 11, toi::kStart);
    published();
    item->setFaulty(1);
    item->setState(eEndFaulty);
    ASSERT_EQ(manager->resetCall(tag.get(), 0), 1);
    EXPECT_EQ(link.pending(), (S{"stop A$$$11", "stop B$$$12"}));
    link.complete("stop", "A$$$11", 0);
    link.complete("stop", "B$$$12", 0);
    // A stopped part is not stopped again by a second removal.
    item->removeAllSubCalls(0);
    EXPECT_TRUE(link.pending().empty());
    EXPECT_TRUE(traced("stopSubCall: callItem='Call_0' key='A$$$11' - already stopped"));
    report("A", 11, toi::kEnd);
    report("B", 12, toi::kEnd);
    EXPECT_EQ(published(), (V{eEndFaulty, eInactive}));
    // Without sub-calls the item goes to Inactive at once.
    item->setState(eStart);
    item->removeAllSubCalls(0);
    EXPECT_EQ(item->getState(), eInactive);
    EXPECT_TRUE(
        capture.handler().containsLine("", "reset call: removed all subcalls on: Call_0 - forceReset"));
}

} // namespace
