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

} // namespace
