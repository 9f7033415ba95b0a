// The process-wide budget's hand-back of freed memory when client teardowns overlap.
#include <gtest/gtest.h>

#include <optional>

#include "kit/KitBudget.h"

namespace {

TEST(KitBudgetTest, OverlappingTeardownsHandMemoryBackWhenTheLastEnds) {
    KitBudget& budget = KitBudget::instance();
    { KitBudget::Teardown flush; } // what earlier tests freed
    const std::size_t before = budget.getReleaseCount();

    std::optional<KitBudget::Teardown> first, second;
    first.emplace();
    second.emplace();
    // The second session's items: counted as given back before their memory is freed.
    for (std::size_t i = 0; i < KitBudget::kReleaseAfterItems; ++i)
        ASSERT_TRUE(budget.takeItem());
    budget.giveItems(KitBudget::kReleaseAfterItems);
    first.reset();
    EXPECT_EQ(budget.getReleaseCount(), before) << "handed back while the other teardown still frees";
    second.reset();
    EXPECT_EQ(budget.getReleaseCount(), before + 1);
}

// Events delivered while an event wait is under way go back at the end of the last wait; those
// delivered with none under way (the last of a storm, after its wait has ended) go back as soon
// as they reach the count, whatever teardown runs.
TEST(KitBudgetTest, DeliveredEventsGoBackAtTheLastWaitsEndOrWithNoWaitAtTheCount) {
    KitBudget& budget = KitBudget::instance();
    ASSERT_EQ(budget.getEventWaitCount(), 0u);
    const std::size_t before = budget.getReleaseCount();
    budget.beginEventWait();
    budget.giveEvents(KitBudget::kReleaseAfterEvents);
    EXPECT_EQ(budget.getReleaseCount(), before) << "handed back while the wait is under way";
    budget.endEventWait();
    ASSERT_EQ(budget.getReleaseCount(), before + 1);

    KitBudget::Teardown teardown;
    budget.giveEvents(KitBudget::kReleaseAfterEvents - 1);
    EXPECT_EQ(budget.getReleaseCount(), before + 1) << "handed back before the count was reached";
    budget.giveEvents(1);
    EXPECT_EQ(budget.getReleaseCount(), before + 2) << "events delivered with no wait under way were held";
}

// The three counts hold each other up in no way: each hands back at the end of its own last
// scope while the other two are under way, and leaves their counts for their own ends.
TEST(KitBudgetTest, EachCountHandsBackWhileTheOthersAreUnderWay) {
    KitBudget& budget = KitBudget::instance();
    ASSERT_EQ(budget.getEventWaitCount(), 0u);
    ASSERT_EQ(budget.getOutboundWaitCount(), 0u);
    { KitBudget::Teardown flush; } // what earlier tests freed
    const std::size_t before = budget.getReleaseCount();
    std::optional<KitBudget::Teardown> teardown;
    teardown.emplace();
    budget.beginEventWait();
    budget.beginOutboundWait();

    budget.giveOutboundBytes(KitBudget::kReleaseAfterOutboundBytes);
    budget.endOutboundWait();
    EXPECT_EQ(budget.getReleaseCount(), before + 1) << "sent output held by a teardown or an event wait";

    budget.beginOutboundWait();
    budget.giveEvents(KitBudget::kReleaseAfterEvents);
    budget.endEventWait();
    EXPECT_EQ(budget.getReleaseCount(), before + 2) << "a storm held by a teardown or an outbound wait";

    budget.beginEventWait();
    for (std::size_t i = 0; i < KitBudget::kReleaseAfterItems; ++i)
        ASSERT_TRUE(budget.takeItem());
    budget.giveItems(KitBudget::kReleaseAfterItems);
    teardown.reset();
    EXPECT_EQ(budget.getReleaseCount(), before + 3) << "a teardown held by an event or outbound wait";

    // Nothing of the others' counts was taken along: their ends with nothing new hand nothing back.
    budget.endEventWait();
    budget.endOutboundWait();
    EXPECT_EQ(budget.getReleaseCount(), before + 3);
}

} // namespace
