#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Event.h"

using platform::Event;

TEST(Event, AutoResetIsConsumedByOneWait) {
    Event e(Event::Reset::Automatic);
    e.set();
    EXPECT_TRUE(e.wait(0));
    EXPECT_FALSE(e.wait(0));
}

TEST(Event, ManualResetStaysSetUntilReset) {
    Event e(Event::Reset::Manual);
    e.set();
    EXPECT_TRUE(e.wait(0));
    EXPECT_TRUE(e.wait(0));
    e.reset();
    EXPECT_FALSE(e.wait(0));
}

TEST(WaitAny, ReturnsLowestSignalledIndexAndConsumesOnlyThatOne) {
    Event a, b, c;
    Event* evs[] = {&a, &b, &c};
    EXPECT_EQ(platform::waitAny(evs, 0), platform::kWaitTimeout);
    c.set();
    b.set();
    EXPECT_EQ(platform::waitAny(evs, 0), 1);
    EXPECT_EQ(platform::waitAny(evs, 0), 2);
    EXPECT_EQ(platform::waitAny(evs, 0), platform::kWaitTimeout);
}

TEST(WaitAny, WakesOnSetFromAnotherThread) {
    Event stop(Event::Reset::Manual), work;
    Event* evs[] = {&stop, &work};
    std::thread t([&] { work.set(); });
    EXPECT_EQ(platform::waitAny(evs, platform::kInfinite), 1);
    t.join();
}

TEST(WaitAny, TimesOut) {
    Event a;
    Event* evs[] = {&a};
    EXPECT_EQ(platform::waitAny(evs, 5), platform::kWaitTimeout);
}

// Many producers set an automatic event while one consumer waits on it together with others:
// every set must wake the consumer at least once after the last set, so nothing is lost.
TEST(WaitAny, NoLostWakeUpUnderConcurrentSets) {
    Event stop(Event::Reset::Manual), work;
    Event* evs[] = {&stop, &work};
    std::atomic<int> produced{0}, consumed{0};
    constexpr int kPerThread = 5000;
    std::vector<std::thread> producers;
    for (int i = 0; i < 4; ++i)
        producers.emplace_back([&] {
            for (int n = 0; n < kPerThread; ++n) {
                produced.fetch_add(1);
                work.set();
            }
        });
    std::thread consumer([&] {
        for (;;) {
            int r = platform::waitAny(evs, platform::kInfinite);
            if (r == 0)
                return;
            consumed.store(produced.load());
        }
    });
    for (auto& p : producers)
        p.join();
    // After the last set the consumer must observe everything that was produced.
    while (consumed.load() != 4 * kPerThread)
        std::this_thread::yield();
    stop.set();
    consumer.join();
}
