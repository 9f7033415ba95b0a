// The call item's state machine: aggregation of its sub-calls' reports, the faulty flag, the end
// of a call with and without End Faulty mode, sub-call registration and lost controllers, and the
// publications in the order of the changes.
#include <gtest/gtest.h>

#include <limits>

#include "srv/link/CallFakes.h"

namespace {

using V = std::vector<std::int32_t>;

class CallItemTest : public calltest::CallFixture {};

TEST_F(CallItemTest, FollowsTheMostAdvancedSubCallAndEndsWithTheLast) {
    makeManager();
    twoDevices();
    runningOnBoth();
    EXPECT_EQ(report("A", 11, toi::kStart), 1);
    EXPECT_EQ(report("B", 12, toi::kStart), 1);
    EXPECT_EQ(report("A", 11, toi::kMessages), 1);
    EXPECT_EQ(report("B", 12, toi::kStart), 1); // falls behind: the item stays in Messages
    EXPECT_EQ(item->getState(), eMessages);
    EXPECT_EQ(report("A", 11, toi::kEnd), 1);
    EXPECT_EQ(item->getSubCallCount(), 1u);
    EXPECT_EQ(item->getSubCallCounter(), 1);
    EXPECT_EQ(report("B", 12, toi::kLiveSpeech), 1);
    EXPECT_EQ(report("B", 12, toi::kEnd), 1);
    EXPECT_EQ(published(), (V{eStart, eMessages, eLiveSpeech, eEnd, eInactive}));
    EXPECT_EQ(item->isActive(), 0);
    EXPECT_EQ(item->getSubCallCount(), 0u);
    // Each ended sub-call left the unit's record of its call id.
    const auto records = link.takeRecords();
    EXPECT_NE(std::find(records.begin(), records.end(), "removeInfo A 11"), records.end());
    EXPECT_NE(std::find(records.begin(), records.end(), "removeInfo B 12"), records.end());
    EXPECT_TRUE(traced("updateState: callItem='Call_0' allOnEndOrEndFaulty='1' dwSubCallCounter='0'"));
}

TEST_F(CallItemTest, AFaultyCallMovesToFaultyVariantsAndEndsThroughEndFaulty) {
    makeManager();
    twoDevices();
    runningOnBoth();
    report("A", 11, toi::kStart);
    // Controller B is lost: its sub-call ends faulty, the item is marked faulty.
    manager->removeSubCallsForFaultySYC("B");
    EXPECT_EQ(item->isFaulty(), 1);
    EXPECT_EQ(item->getSubCallCounter(), 1);
    EXPECT_TRUE(traced("removeSubCallForFaultySYC: callItem='Call_0' key='B$$$12' - mark subCall as faulty"));
    // The share on A goes on, and the call shows at once that it is faulty.
    EXPECT_EQ(item->getState(), eStartFaulty);
    report("A", 11, toi::kLiveSpeech);
    EXPECT_EQ(item->getState(), eLiveSpeechFaulty);
    // End and End Faulty as an event state change nothing on a faulty item.
    EXPECT_EQ(item->updateState(eEnd), 0);
    EXPECT_EQ(item->updateState(eEndFaulty), 0);
    EXPECT_EQ(item->getState(), eLiveSpeechFaulty);
    report("A", 11, toi::kEnd);
    // Without End Faulty mode the item passes through End Faulty to Inactive, and the flag clears.
    EXPECT_EQ(published(), (V{eStart, eStartFaulty, eLiveSpeechFaulty, eEndFaulty, eInactive}));
    EXPECT_EQ(item->isFaulty(), 0);
    // A controller without a sub-call of this item changes nothing.
    manager->removeSubCallsForFaultySYC("B");
    item->removeSubCallForFaultySYC("");
    EXPECT_EQ(item->isFaulty(), 0);
    EXPECT_TRUE(published().empty());
}

TEST_F(CallItemTest, EndFaultyIsHeldForThePeriodThenInactive) {
    makeManager(5, true);
    twoDevices();
    runningOnBoth();
    report("A", 11, toi::kStart);
    report("B", 12, toi::kAbort); // aborted: faulty at once, B's sub-call ends
    report("A", 11, toi::kEnd);
    EXPECT_EQ(published(), (V{eStart, eStartFaulty, eEndFaulty}));
    ASSERT_NE(item->getEndFaultyTimer(), 0u);
    // A controller registers a late sub-call while the item holds End Faulty: it goes with the period.
    item->addSubCall("A", 30);
    advance(4999);
    EXPECT_EQ(item->getState(), eEndFaulty);
    advance(1);
    EXPECT_EQ(published(), (V{eInactive}));
    EXPECT_EQ(item->getSubCallCount(), 0u);
    EXPECT_EQ(item->getEndFaultyTimer(), 0u);
    EXPECT_TRUE(traced("handleEndFaultyToInactiveTimeout: callItem='Call_0'"));
}

TEST_F(CallItemTest, AStaleTimerFiringChangesNothing) {
    makeManager(5, true);
    twoDevices();
    runningOnBoth();
    manager->removeSubCallsForFaultySYC("A");
    manager->removeSubCallsForFaultySYC("B");
    const std::uint32_t first = item->getEndFaultyTimer();
    ASSERT_NE(first, 0u);
    // A forced reset ends the period; a new call ends faulty again with a timer of its own.
    ASSERT_EQ(manager->resetCall(tag.get(), 1), 1);
    runningOnBoth();
    manager->removeSubCallsForFaultySYC("A");
    manager->removeSubCallsForFaultySYC("B");
    const std::uint32_t second = item->getEndFaultyTimer();
    ASSERT_NE(second, 0u);
    ASSERT_NE(second, first);
    published();
    // The first timer fires late (it had been taken out to run when it was cancelled).
    item->onEndFaultyToInactiveTimer(first);
    EXPECT_EQ(item->getState(), eEndFaulty);
    EXPECT_EQ(item->getEndFaultyTimer(), second);
    item->onJobSupervisionTimer(first); // nor does it stand for a supervision timer
    EXPECT_TRUE(published().empty());
    advance(5000);
    EXPECT_EQ(published(), (V{eInactive}));
}

TEST_F(CallItemTest, EndFaultyPeriodsThatAreNotUsable) {
    // A negative period other than -1 counts as none: End Faulty is not held.
    makeManager(-5, true);
    EXPECT_FALSE(item->hasEndFaultyPeriod());
    twoDevices();
    runningOnBoth();
    manager->removeSubCallsForFaultySYC("A");
    manager->removeSubCallsForFaultySYC("B");
    EXPECT_EQ(published(), (V{eEndFaulty, eInactive}));
    EXPECT_EQ(item->getEndFaultyTimer(), 0u);
    TearDown();

    // A period beyond 32-bit milliseconds is clamped instead of wrapping around.
    makeManager(5000000, true);
    EXPECT_TRUE(item->hasEndFaultyPeriod());
    EXPECT_EQ(item->getEndFaultyPeriod(), std::numeric_limits<std::uint32_t>::max());
    TearDown();
    makeManager(3, true);
    EXPECT_EQ(item->getEndFaultyPeriod(), 3000u);
}

TEST_F(CallItemTest, WithoutAnOwnerEndFaultyModeIsOff) {
    makeManager(5, true);
    SOCmnPointer<CallItem> orphan(new CallItem("Call_9", &link, &timers));
    orphan->setFaulty(1);
    ASSERT_EQ(orphan->addSubCall("A", 1), 1);
    orphan->updateState(); // its one counted sub-call (never started here) ends
    EXPECT_EQ(published("Call_9"), (V{eEndFaulty, eInactive}));
    EXPECT_EQ(orphan->getEndFaultyTimer(), 0u);
    EXPECT_EQ(orphan->setCallManager(nullptr), 0);
}

TEST_F(CallItemTest, RegistrationReplacesAnEarlierSubCallOfTheSameController) {
    makeManager();
    twoDevices();
    runningOnBoth();
    EXPECT_EQ(manager->addSubCallToItem("Call_0", "A", 21), 1);
    EXPECT_TRUE(traced("addSubCall: callItem='Call_0' - unexpected code path: oldSubCall is not null!"));
    EXPECT_EQ(item->getSubCallCount(), 2u);
    EXPECT_EQ(item->getSubCallCounter(), 2);
    // The replaced call is unknown now; the new one drives the item.
    EXPECT_EQ(report("A", 11, toi::kStart), 0);
    EXPECT_TRUE(traced("update: Invalid key: A$$$11 on A - call: Call_0 subCall id: [11] state: [0]"));
    EXPECT_EQ(report("A", 21, toi::kStart), 1);
    std::int32_t state = 0, callId = 0;
    SOCmnString unit;
    EXPECT_EQ(item->getSubCallInfo("A$$$21", state, callId, unit), 1);
    EXPECT_EQ(state, eStart);
    EXPECT_EQ(callId, 21);
    EXPECT_EQ(unit, "A");
    EXPECT_EQ(item->getSubCallInfo("A$$$11", state, callId, unit), 0);
    EXPECT_EQ(state, eUndefined);
    EXPECT_EQ(callId, -1);
    EXPECT_TRUE(unit.isEmpty());
    // A call id of -1 is no call and an unknown item takes nothing.
    EXPECT_EQ(item->addSubCall("A", -1), 0);
    EXPECT_EQ(manager->addSubCallToItem("Call_7", "A", 3), 0);
}

TEST_F(CallItemTest, PublishesOnlyChanges) {
    makeManager();
    item->setState(eInactive);
    item->setState(eStart);
    item->setState(eStart);
    item->setState(eInactive);
    EXPECT_EQ(published(), (V{eStart, eInactive}));
    EXPECT_TRUE(published("Call_1").empty());
}

} // namespace
