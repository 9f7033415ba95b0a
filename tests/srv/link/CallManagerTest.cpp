// The call manager: controller reports applied to the items' sub-calls, resets, and commands for
// tags that name no call item.
#include <gtest/gtest.h>

#include "srv/link/CallFakes.h"

namespace {

using V = std::vector<std::int32_t>;

class CallManagerTest : public calltest::CallFixture {
protected:
    void SetUp() override {
        makeManager();
        twoDevices();
    }
};

TEST_F(CallManagerTest, ReportsThatChangeNothing) {
    runningOnBoth();
    struct Case {
        const char* item;
        const char* unit;
        std::int32_t callId;
        std::int32_t state;
        const char* trace;
    };
    const Case cases[] = {
        {"Call_5", "A", 11, toi::kStart, "update: Could not find - call: Call_5 subCall id: [11] state: [0]"},
        {"Call_0", "A", 11, 1,
         "update: Subcallstate or callID undefined for call: Call_0 subCall id: [11] state: [1]"},
        {"Call_0", "A", 11, 4,
         "update: Subcallstate or callID undefined for call: Call_0 subCall id: [11] state: [4]"},
        {"Call_0", "A", -1, toi::kStart,
         "update: Subcallstate or callID undefined for call: Call_0 subCall id: [-1] state: [0]"},
        {"Call_0", "B", 11, toi::kStart,
         "update: Invalid key: B$$$11 on B - call: Call_0 subCall id: [11] state: [0]"},
        {"Call_1", "A", 11, toi::kStart,
         "getSubCall: callItem='Call_1' key='A$$$11' - unexpected code path: m_subCallList is empty!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        EXPECT_EQ(report(c.unit, c.callId, c.state, c.item), 0);
        EXPECT_TRUE(traced(c.trace));
    }
    EXPECT_TRUE(published().empty());
    EXPECT_EQ(item->isFaulty(), 0);
    EXPECT_EQ(report("A", 11, toi::kStart), 1);
    EXPECT_TRUE(traced("update: Good key: A$$$11 on A - call: Call_0 subCall id: [11] state: [0]"));
    EXPECT_TRUE(traced("update: comUnit='A' callItem='Call_0' callID='11' state='0'"));
}

TEST_F(CallManagerTest, AnAbortMarksTheItemFaultyOnlyForItsOwnSubCall) {
    runningOnBoth();
    // An abort of a call the item does not hold leaves the item as it is.
    EXPECT_EQ(report("A", 99, toi::kAbort), 0);
    EXPECT_EQ(item->isFaulty(), 0);
    EXPECT_TRUE(
        traced("update: comUnit='A' callItem='Call_0' callID='99' call aborted - state changed to '5'"));
    report("A", 11, toi::kStart);
    EXPECT_EQ(report("A", 11, toi::kAbort), 1);
    EXPECT_EQ(item->isFaulty(), 1);
    EXPECT_EQ(item->getSubCallCount(), 1u);
    report("B", 12, toi::kEnd);
    EXPECT_EQ(published(), (V{eStart, eStartFaulty, eEndFaulty, eInactive}));
}

TEST_F(CallManagerTest, ResetMatrix) {
    // No such item.
    SOCmnPointer<CTag> other(new CTag());
    other->setName("Call_5");
    EXPECT_EQ(manager->resetCall(other.get(), 1), 0);

    // Not forced and not End Faulty: nothing, still success.
    runningOnBoth();
    report("A", 11, toi::kStart);
    published();
    EXPECT_EQ(manager->resetCall(tag.get(), 0), 1);
    EXPECT_TRUE(link.pending().empty());
    EXPECT_EQ(item->getState(), eStart);

    // Forced on a running call: each dropped sub-call counts as ended, so the call passes End to
    // Inactive at once; nothing is sent, and later reports find no sub-call.
    EXPECT_EQ(manager->resetCall(tag.get(), 1), 1);
    EXPECT_EQ(published(), (V{eEnd, eInactive}));
    EXPECT_TRUE(link.pending().empty());
    EXPECT_EQ(report("A", 11, toi::kEnd), 0);
    EXPECT_TRUE(
        capture.handler().containsLine("", "reset call: removed all subcalls on: Call_0 - forceReset"));

    // Forced while a job waits: the reset waits its turn behind it.
    manager->startCall(tag.get(), calltest::startCommand("Z1"));
    EXPECT_EQ(manager->resetCall(tag.get(), 1), 1);
    EXPECT_EQ(item->getJobCount(), 1u);
    manager->addSubCallToItem("Call_0", "A", 21);
    link.complete("start", "A", 0);
    EXPECT_EQ(item->getJobCount(), 0u);
    EXPECT_EQ(item->getSubCallCount(), 0u);
    EXPECT_EQ(item->isActive(), 0);
}

TEST_F(CallManagerTest, CommandsForTagsThatNameNoItem) {
    SOCmnPointer<CTag> other(new CTag());
    other->setName("Zone_1");
    EXPECT_EQ(manager->startCall(other.get(), calltest::startCommand("Z1")), 0);
    EXPECT_EQ(manager->stopCall(other.get()), 0);
    EXPECT_EQ(manager->abortCall(other.get()), 0);
    EXPECT_EQ(manager->addToCall(other.get(), "Z1"), 0);
    EXPECT_EQ(manager->removeFromCall(other.get(), "Z1"), 0);
    EXPECT_EQ(manager->removeAllSubCallsFromItem(other.get(), 0), 0);
    EXPECT_EQ(manager->stopCall(nullptr), 0);
    EXPECT_TRUE(link.pending().empty());
    EXPECT_EQ(manager->stopCall(tag.get()), 1);
    EXPECT_TRUE(traced("stopSubCalls: Call_0 !"));
    // Lookup by exact name.
    EXPECT_EQ(manager->getCallItem("Call_0"), item);
    EXPECT_EQ(manager->getCallItem("call_0"), nullptr);
    EXPECT_EQ(manager->getCallItem(""), nullptr);
    EXPECT_TRUE(traced("getCallItem: name is empty"));
}

TEST_F(CallManagerTest, ShutdownCancelsEveryTimerAndDropsTheItems) {
    TearDown();
    makeManager(5, true);
    runningOnBoth();
    manager->removeSubCallsForFaultySYC("A");
    manager->removeSubCallsForFaultySYC("B");
    manager->startCall(tag.get(), calltest::startCommand("Z1")); // ignored: End Faulty is held
    SOCmnPointer<CTag> second(new CTag());
    second->setName("Call_1");
    manager->startCall(second.get(), calltest::startCommand("Z1"));
    ASSERT_EQ(timers.getTimerCount(), 2u);
    manager->cancelAllTimers();
    EXPECT_EQ(timers.getTimerCount(), 0u);
    EXPECT_EQ(manager->removeAllItems(), 1);
    EXPECT_EQ(manager->getItemCount(), 0u);
}

} // namespace
