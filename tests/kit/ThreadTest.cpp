#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kit/SOCmnThread.h"
#include "kit/SOCmnThreadPool.h"
#include "platform/Event.h"

namespace {

constexpr std::uint32_t kGenerous = 10000; // ms; only reached when something is broken

// The usual loop: wait for the array, leave on the stop event, note every other index.
TEST(ThreadTest, EventArrayWithStopEventAtIndexZero) {
    SOCmnThread t;
    EXPECT_EQ(t.getEventCount(), 1u);
    EXPECT_TRUE(t.getStopEvent().isManualReset());
    const int work = t.createEvent(platform::Event::Reset::Automatic);
    const int extra = t.createEvent(platform::Event::Reset::Automatic);
    EXPECT_EQ(work, 1);
    EXPECT_EQ(extra, 2);

    std::vector<int> seen; // written by the thread, read after it was joined
    std::atomic<std::size_t> expected{2};
    platform::Event handled(platform::Event::Reset::Manual);
    auto loop = [&] {
        for (;;) {
            const int i = t.waitForEvents(platform::kInfinite);
            if (i == static_cast<int>(SOCmnThread::kStopEventIndex))
                return;
            seen.push_back(i);
            if (seen.size() == expected)
                handled.set();
        }
    };
    // Both set before the start: the lowest index is reported first.
    t.getEvent(2)->set();
    t.getEvent(1)->set();
    ASSERT_TRUE(t.start(loop));
    EXPECT_TRUE(t.isRunning());
    EXPECT_FALSE(t.start(loop));
    ASSERT_TRUE(handled.wait(kGenerous));
    EXPECT_TRUE(t.stop());
    EXPECT_FALSE(t.isRunning());
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_FALSE(t.stop());

    // Restartable: the stop event is reset by the next start.
    seen.clear();
    expected = 1;
    handled.reset();
    ASSERT_TRUE(t.start(loop));
    t.getEvent(2)->set();
    ASSERT_TRUE(handled.wait(kGenerous));
    EXPECT_TRUE(t.stop());
    EXPECT_EQ(seen, (std::vector<int>{2}));

    while (t.getEventCount() < SOCmnThread::kMaxEvents)
        ASSERT_GE(t.createEvent(), 0);
    EXPECT_EQ(t.createEvent(), -1);
    EXPECT_EQ(t.getEvent(SOCmnThread::kMaxEvents), nullptr);
}

TEST(ThreadTest, StopFromItsOwnThreadDoesNotJoinItself) {
    SOCmnThread t;
    platform::Event stopped(platform::Event::Reset::Manual);
    ASSERT_TRUE(t.start([&] {
        EXPECT_TRUE(t.isOwnThread());
        EXPECT_TRUE(t.stop()); // only signals
        EXPECT_EQ(t.waitForEvents(0), 0);
        stopped.set();
    }));
    ASSERT_TRUE(stopped.wait(kGenerous));
    EXPECT_FALSE(t.isOwnThread());
    t.stop(); // joins what is left
    EXPECT_FALSE(t.isRunning());
    // A start after the self-stop joins the old thread and runs again.
    ASSERT_TRUE(t.start([&] { t.waitForEvents(platform::kInfinite); }));
    EXPECT_TRUE(t.stop());
}

// The owner released on its own thread: the destructor hands the thread over instead of joining.
TEST(ThreadTest, DestroyedOnItsOwnThread) {
    platform::Event done(platform::Event::Reset::Manual);
    auto* t = new SOCmnThread();
    ASSERT_TRUE(t->start([t, &done] {
        delete t;
        done.set();
    }));
    ASSERT_TRUE(done.wait(kGenerous));
    // A later start of another thread joins the handed-over one once it has ended.
    SOCmnThread other;
    ASSERT_TRUE(other.start([] {}));
    other.stop();
}

TEST(ThreadTest, ConcurrentStopsBothWaitForTheEnd) {
    SOCmnThread t;
    std::atomic<bool> ended{false};
    ASSERT_TRUE(t.start([&] {
        t.waitForEvents(platform::kInfinite);
        ended = true;
    }));
    std::thread a([&] {
        t.stop();
        EXPECT_TRUE(ended.load());
    });
    std::thread b([&] {
        t.stop();
        EXPECT_TRUE(ended.load());
    });
    a.join();
    b.join();
}

TEST(ThreadPoolTest, RunsJobsAndJoinsOnStop) {
    SOCmnThreadPool pool(3);
    EXPECT_EQ(pool.getMaxThreads(), 3u);
    EXPECT_FALSE(pool.addJob([] {})); // not started
    ASSERT_TRUE(pool.start());
    EXPECT_FALSE(pool.start());

    constexpr int kJobs = 200;
    std::atomic<int> count{0};
    platform::Event all(platform::Event::Reset::Manual);
    for (int i = 0; i < kJobs; ++i) {
        ASSERT_TRUE(pool.addJob([&] {
            if (++count == kJobs)
                all.set();
        }));
    }
    ASSERT_TRUE(all.wait(kGenerous));
    pool.stop();
    EXPECT_FALSE(pool.isRunning());
    EXPECT_FALSE(pool.addJob([] {}));
    EXPECT_EQ(count.load(), kJobs);

    // A job may stop its own pool; the workers are joined by the next stop from outside.
    ASSERT_TRUE(pool.start());
    platform::Event asked(platform::Event::Reset::Manual);
    ASSERT_TRUE(pool.addJob([&] {
        pool.stop();
        asked.set();
    }));
    ASSERT_TRUE(asked.wait(kGenerous));
    EXPECT_FALSE(pool.isRunning());
    pool.stop();

    SOCmnThreadPool neverStarted(5); // destroyed without ever owning a thread
}

} // namespace
