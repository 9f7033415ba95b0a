// The process-wide budget's hand-back of freed memory when client teardowns overlap.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "kit/KitBudget.h"
#include "platform/Event.h"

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

// A hand-back at a count may come while the storm still holds memory that is freed after it: one
// more goes back once the flow has settled (less than a storm's worth given in a whole period),
// whatever waits other clients keep under way. A storm that only paused is looked at once more;
// then nothing more is owed.
TEST(KitBudgetTest, AStormsHandBackAtItsCountLeavesOneMoreOnceTheFlowHasSettled) {
    KitBudget& budget = KitBudget::instance();
    ASSERT_EQ(budget.getEventWaitCount(), 0u);
    ASSERT_EQ(budget.getOutboundWaitCount(), 0u);
    ASSERT_EQ(budget.getTeardownCount(), 0u);
    constexpr std::uint64_t kPeriod = KitBudget::kSettleMs;
    // What earlier tests left counted is handed back, and what they left owed settled, first (at
    // ticks far past any they gave), so that the ends of the waits below hand back nothing.
    budget.beginOutboundWait();
    budget.giveOutboundBytes(KitBudget::kReleaseAfterOutboundBytes);
    budget.endOutboundWait();
    std::uint64_t now = 1ull << 40;
    for (int i = 0; i < 4 && budget.settle(now) != platform::kInfinite; ++i)
        now += kPeriod;
    ASSERT_FALSE(budget.isSettleOwed());
    EXPECT_EQ(budget.settle(now), platform::kInfinite);

    // A teardown's hand-back owes nothing: its end comes after what it freed.
    for (std::size_t i = 0; i < KitBudget::kReleaseAfterItems; ++i)
        ASSERT_TRUE(budget.takeItem());
    {
        KitBudget::Teardown teardown;
        budget.giveItems(KitBudget::kReleaseAfterItems);
    }
    EXPECT_FALSE(budget.isSettleOwed());

    const std::size_t releases = budget.getReleaseCount();
    budget.giveEvents(KitBudget::kReleaseAfterEvents); // at the count, with no wait under way
    ASSERT_EQ(budget.getReleaseCount(), releases + 1);
    ASSERT_TRUE(budget.isSettleOwed());
    const std::size_t settles = budget.getSettleCount();
    EXPECT_EQ(budget.settle(now), kPeriod); // the first period begins
    EXPECT_EQ(budget.settle(now + kPeriod / 2), kPeriod / 2);
    // Delivery threads read their ticks before they look: one a little behind is no new clock.
    EXPECT_EQ(budget.settle(now + kPeriod / 4), kPeriod * 3 / 4);

    // Periods that are not settled: a storm's worth of events, or of bytes.
    struct Busy {
        const char* what;
        std::size_t events, bytes;
    };
    for (const Busy& b :
         {Busy{"events", KitBudget::kSettleEvents, 0}, Busy{"bytes", 0, KitBudget::kSettleBytes}}) {
        budget.giveEvents(b.events);
        budget.giveOutboundBytes(b.bytes);
        now += kPeriod;
        EXPECT_EQ(budget.settle(now), kPeriod) << b.what;
        EXPECT_EQ(budget.getSettleCount(), settles) << "handed back while " << b.what << " went on";
    }

    // A trickle under a storm's worth is settled, while other clients keep a teardown, an event
    // wait and an outbound wait under way: they hold it up no more than the counts do each other.
    {
        KitBudget::Teardown teardown;
        budget.beginEventWait();
        budget.beginOutboundWait();
        budget.giveEvents(KitBudget::kSettleEvents - 1);
        budget.giveOutboundBytes(KitBudget::kSettleBytes - 1);
        now += kPeriod;
        EXPECT_EQ(budget.settle(now), kPeriod);
        EXPECT_EQ(budget.getSettleCount(), settles + 1)
            << "the storm's tail was held once the flow had settled";
        budget.endOutboundWait(); // each under its count: no hand-back of its own
        budget.endEventWait();
    }
    ASSERT_EQ(budget.getReleaseCount(), releases + 1);

    // The storm had only paused: it is handed back again once it settles again.
    budget.giveEvents(KitBudget::kSettleEvents);
    now += kPeriod;
    EXPECT_EQ(budget.settle(now), kPeriod);
    now += kPeriod;
    EXPECT_EQ(budget.settle(now), kPeriod);
    EXPECT_EQ(budget.getSettleCount(), settles + 2) << "a storm that went on after a pause was held";

    // Settled twice in a row: nothing more is owed, and nothing more is looked at.
    now += kPeriod;
    EXPECT_EQ(budget.settle(now), platform::kInfinite);
    EXPECT_FALSE(budget.isSettleOwed());
    EXPECT_EQ(budget.getSettleCount(), settles + 2);
    EXPECT_EQ(budget.getReleaseCount(), releases + 1) << "the counts' hand-backs were touched";
}

// Threads that give, wait and look whether the flow has settled, all at once: the counts stay
// balanced and the owed hand-back is made once they stop (run under the sanitizers as well).
TEST(KitBudgetTest, SettleLooksWhileOthersGiveAndWaitStayBalanced) {
    KitBudget& budget = KitBudget::instance();
    ASSERT_EQ(budget.getEventWaitCount(), 0u);
    ASSERT_EQ(budget.getOutboundWaitCount(), 0u);
    const std::size_t settles = budget.getSettleCount();
    std::atomic<std::uint64_t> tick{1ull << 41};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&budget, t] {
            for (int i = 0; i < 2000; ++i) {
                const bool wait = i % 3 == t % 3;
                if (wait)
                    t % 2 ? budget.beginEventWait() : budget.beginOutboundWait();
                budget.giveEvents(KitBudget::kReleaseAfterEvents / 50);
                budget.giveOutboundBytes(KitBudget::kReleaseAfterOutboundBytes / 50);
                if (wait)
                    t % 2 ? budget.endEventWait() : budget.endOutboundWait();
            }
        });
    std::vector<std::thread> lookers;
    for (int t = 0; t < 2; ++t)
        lookers.emplace_back([&] {
            while (!stop.load())
                budget.settle(tick.fetch_add(KitBudget::kSettleMs / 4));
        });
    for (std::thread& t : threads)
        t.join();
    stop = true;
    for (std::thread& t : lookers)
        t.join();
    EXPECT_EQ(budget.getEventWaitCount(), 0u);
    EXPECT_EQ(budget.getOutboundWaitCount(), 0u);
    std::uint64_t now = tick.load();
    for (int i = 0; i < 4 && budget.settle(now) != platform::kInfinite; ++i)
        now += KitBudget::kSettleMs;
    EXPECT_FALSE(budget.isSettleOwed());
    EXPECT_GE(budget.getSettleCount(), settles + 1) << "the settled storm was held";
}

} // namespace
