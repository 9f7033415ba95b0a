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

} // namespace
