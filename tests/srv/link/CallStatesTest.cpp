// Call states: the two translations, sub-call keys and parents, and a failure while a parent
// aggregates a sub-call state.
#include <gtest/gtest.h>

#include "srv/link/CallFakes.h"

namespace {

class CallStatesTest : public calltest::CallFixture {};

TEST_F(CallStatesTest, TranslationsCoverEveryStateBothWays) {
    makeManager();
    // Open Interface -> internal: the six reported states; everything else is Undefined.
    const std::pair<std::int32_t, std::int32_t> toInternal[] = {
        {0, eStart},    {2, eMessages},  {3, eLiveSpeech}, {5, eEnd},       {6, eEndFaulty},
        {7, eInactive}, {1, eUndefined}, {4, eUndefined},  {8, eUndefined}, {-1, eUndefined}};
    for (auto [oi, internal] : toInternal)
        EXPECT_EQ(manager->translateTOIToCallstate(oi), internal) << oi;
    EXPECT_TRUE(traced("translateTOIToCallstate: TOICallstate: 6 - Callstate: 8 !"));

    // Internal -> Open Interface: the plain states; the faulty ones and Undefined have none (8).
    const std::pair<std::int32_t, std::int32_t> toOi[] = {{eInactive, 7},
                                                          {eStart, 0},
                                                          {eMessages, 2},
                                                          {eLiveSpeech, 3},
                                                          {eEnd, 5},
                                                          {eStartFaulty, 8},
                                                          {eMessagesFaulty, 8},
                                                          {eLiveSpeechFaulty, 8},
                                                          {eEndFaulty, 8},
                                                          {eUndefined, 8},
                                                          {42, 8}};
    for (auto [internal, oi] : toOi)
        EXPECT_EQ(item->translateCallstateToTOI(internal), oi) << internal;
    EXPECT_TRUE(traced("translateCallstateToTOI: callItem='Call_0' - CallState='3' TOICallstate='2'"));

    for (std::int32_t s = -1; s <= 10; ++s)
        EXPECT_EQ(CallItem::isFaultyState(s), (s == 2 || s == 4 || s == 6 || s == 8) ? 1 : 0) << s;
    EXPECT_STREQ(callStateName(eLiveSpeechFaulty), "Live Speech Faulty");
    EXPECT_STREQ(callStateName(eUndefined), "");
}

TEST(SubCallItemTest, KeysParentsAndTheLiveCounter) {
    const std::int32_t before = SubCallItem::instanceCounter();
    {
        SOCmnPointer<SubCallItem> a(new SubCallItem(17, "A"));
        SOCmnPointer<SubCallItem> a0(new SubCallItem(0, "A"));
        SOCmnPointer<SubCallItem> b0(new SubCallItem(0, "B"));
        EXPECT_EQ(a->getKey(), "A$$$17");
        EXPECT_EQ(a0->getKey(), "A$$$0");
        EXPECT_NE(a0->getKey(), b0->getKey());
        EXPECT_EQ(b0->getComUnitName(), "B");
        EXPECT_EQ(a->getCallId(), 17);
        EXPECT_EQ(a->getState(), eInactive);
        EXPECT_EQ(a->isStopRequested(), 0);
        EXPECT_EQ(SubCallItem::instanceCounter(), before + 3);

        // No parent: the state is stored and nothing else happens.
        a->setState(eStart);
        EXPECT_EQ(a->getState(), eStart);
        EXPECT_EQ(a->setParent(nullptr), 0);
        EXPECT_EQ(a->getParent(), nullptr);
    }
    EXPECT_EQ(SubCallItem::instanceCounter(), before);
}

TEST_F(CallStatesTest, AFailureWhileTheParentAggregatesIsTracedAndStaysThere) {
    makeManager();
    ASSERT_EQ(item->addSubCall("A", 4), 1);
    SOCmnPointer<SubCallItem> subCall = item->getSubCall("A$$$4");
    ASSERT_TRUE(subCall);
    link.throwOnPublish = true; // the item's publication of its new state throws
    EXPECT_NO_THROW(subCall->setState(eStart));
    EXPECT_EQ(subCall->getState(), eStart); // kept, as stored before the failure
    EXPECT_TRUE(traced("setState: exception std::exception: subCallID='4' state='1' m_key='A$$$4': "
                       "e.what='publication refused'"));
    // Through the manager the report does not throw either.
    EXPECT_NO_THROW(report("A", 4, toi::kMessages));
    link.throwOnPublish = false;
}

} // namespace
