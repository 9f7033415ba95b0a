// The kit's small lock (SOCmnTinyLockOf), in both sizes: mutual exclusion under load, and a
// sleeper's turn against a thread that takes the lock again as soon as it lets go.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kit/SOCmnObject.h"

namespace {

template <class Lock>
class TinyLockTest : public ::testing::Test {};
using Locks = ::testing::Types<SOCmnTinyLock, SOCmnByteLock>;
TYPED_TEST_SUITE(TinyLockTest, Locks);

// Counts what happens inside the lock; notes when two threads are inside at once.
struct Inside {
    void enter() {
        if (threads.fetch_add(1, std::memory_order_relaxed) != 0)
            overlapped.store(true, std::memory_order_relaxed);
        ++steps; // a plain count: the thread sanitizer sees a race if the lock lets two in
        threads.fetch_sub(1, std::memory_order_relaxed);
    }
    std::atomic<int> threads{0};
    std::atomic<bool> overlapped{false};
    long steps = 0;
};

// A thread that takes the lock again at once after each release (the updating thread of a tag
// that changes without pause) cannot keep a sleeper out: once the waiter sleeps, the holder's next
// release is the waiter's turn. The holder gives it up to 100000 times; a sleeper that has to win
// a race against it after each wake-up gets through a handful of times in seconds.
TYPED_TEST(TinyLockTest, ASleeperHasTheLockBeforeItsHolderTakesItAgain) {
    TypeParam lock;
    lock.lock();
    std::atomic<bool> waiterHadIt{false};
    std::thread waiter([&] {
        lock.lock();
        waiterHadIt.store(true, std::memory_order_relaxed);
        lock.unlock();
    });
    while (lock.sleeperCount() == 0)
        std::this_thread::yield();
    int retakenBefore = 0;
    for (int i = 0; i < 100000; ++i) {
        lock.unlock();
        lock.lock();
        if (waiterHadIt.load(std::memory_order_relaxed))
            break;
        ++retakenBefore;
    }
    lock.unlock();
    waiter.join();
    EXPECT_TRUE(waiterHadIt.load());
    EXPECT_EQ(retakenBefore, 0);
}

// Threads that spin, sleep, try and come straight back never hold the lock together, and every
// one gets through.
TYPED_TEST(TinyLockTest, ThreadsTakingItAtOnceNeverHoldItTogether) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 3000;
    TypeParam lock;
    Inside inside;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                if (t == 0 && i % 2 == 0) {
                    while (!lock.try_lock())
                        std::this_thread::yield();
                } else {
                    lock.lock();
                }
                inside.enter();
                lock.unlock();
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_FALSE(inside.overlapped.load());
    EXPECT_EQ(inside.steps, long{kThreads} * kRounds);
    EXPECT_EQ(lock.sleeperCount(), 0u);
}

// More threads wait than a byte counts as sleepers (127): those beyond line up when there is room,
// the count never runs into the locked bit, and all get through once the holder lets go.
TEST(ByteLockTest, MoreWaitersThanItCountsAllGetThrough) {
    constexpr int kThreads = 132;
    SOCmnByteLock lock;
    Inside inside;
    std::atomic<int> arrived{0};
    lock.lock();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            arrived.fetch_add(1);
            lock.lock();
            inside.enter();
            lock.unlock();
        });
    while (arrived.load() < kThreads || lock.sleeperCount() < 127)
        std::this_thread::yield();
    EXPECT_EQ(inside.steps, 0);
    lock.unlock();
    for (std::thread& t : threads)
        t.join();
    EXPECT_FALSE(inside.overlapped.load());
    EXPECT_EQ(inside.steps, kThreads);
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

} // namespace
