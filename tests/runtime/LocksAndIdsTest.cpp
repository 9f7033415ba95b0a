#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "runtime/Identifiers.h"
#include "runtime/Mutex.h"

TEST(Mutex, IsReentrantAndExclusiveAcrossThreads) {
    Mutex m;
    m.lock();
    EXPECT_EQ(m.tryLock(), 1);
    auto otherTry = [&] {
        int r = -1;
        std::thread t([&] {
            r = m.tryLock();
            if (r)
                m.unlock();
        });
        t.join();
        return r;
    };
    EXPECT_EQ(otherTry(), 0);
    m.unlock();
    EXPECT_EQ(otherTry(), 0); // still held once
    m.unlock();
    EXPECT_EQ(otherTry(), 1);
}

TEST(MutexGuard, UnlockAndRelockAreIdempotent) {
    Mutex m;
    {
        MutexGuard g(m);
        g.unlock();
        g.unlock();
        std::thread([&] {
            EXPECT_EQ(m.tryLock(), 1);
            m.unlock();
        }).join();
        g.relock();
        g.relock();
        std::thread([&] { EXPECT_EQ(m.tryLock(), 0); }).join();
        g.unlock();
    } // an early unlock is not repeated by the destructor
    std::thread([&] {
        EXPECT_EQ(m.tryLock(), 1);
        m.unlock();
    }).join();
    MutexGuard none(static_cast<Mutex*>(nullptr));
    none.unlock();
    none.relock();
    EXPECT_FALSE(none.isLocked());
}

TEST(Identifiers, TimerIdIsNeverZeroAlsoAfterWrapping) {
    ids_for_tests::setTimerCounter(-2); // the next two results are -1 and then 1, never 0
    EXPECT_EQ(nextTimerId(), -1);
    EXPECT_EQ(nextTimerId(), 1);
    EXPECT_EQ(nextTimerId(), 2);
}

TEST(Identifiers, UniqueAcrossThreads) {
    ids_for_tests::setTimerCounter(0);
    std::vector<std::vector<std::int32_t>> timers(8), items(8);
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&, i] {
            for (int n = 0; n < 10000; ++n) {
                timers[i].push_back(nextTimerId());
                items[i].push_back(nextWorkItemId());
            }
        });
    for (auto& t : ts)
        t.join();
    for (const auto* ids : {&timers, &items}) {
        std::set<std::int32_t> all;
        for (auto& v : *ids) {
            all.insert(v.begin(), v.end());
            EXPECT_TRUE(std::is_sorted(v.begin(), v.end())) << "one thread's ids go up";
        }
        EXPECT_EQ(all.size(), 80000u);
        EXPECT_EQ(all.count(0), 0u);
        // Nothing is skipped: the ids of all threads together are one run of numbers.
        EXPECT_EQ(*all.rbegin() - *all.begin(), 79999);
    }
    EXPECT_TRUE(getEmptyString().isEmpty());
}

// The first work-item id of a process is 1. A process of its own, since the other tests of this
// one draw ids too.
TEST(IdentifiersDeathTest, FirstWorkItemIdOfAProcessIsOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::int32_t first = nextWorkItemId();
            const std::int32_t second = nextWorkItemId();
            std::fprintf(stderr, "ids %d %d\n", first, second);
            std::_Exit(first == 1 && second == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "ids 1 2");
}
