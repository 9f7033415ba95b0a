/*
 * Exercises the timer queue against a fake clock that moves only when a test advances it: timers
 * are added as a target object with a member function or as a work item, cancelled by identifier,
 * and run in due-time order either by runDue on the test's thread or by the queue's own thread
 * between start and stop. The fixture counts live WorkItemBase instances at the start, and tests
 * compare the count at the end to show the queue kept no item alive. The last test covers the
 * process-wide CallThreadPool and TimerQueue instances.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Event.h"
#include "runtime/CallThreadPool.h"
#include "runtime/Identifiers.h"
#include "runtime/TimerQueue.h"
#include "runtime/WorkItemBase.h"

namespace {

constexpr std::uint32_t kHandOffMs = 10000;

// Timer targets: each logs its name when it fires. Fired from the timer thread or the test's own
// runDue call; read by the test after a hand-off.
class Fired {
public:
    void add(const std::string& name) {
        std::lock_guard lock(m_mutex);
        m_names.push_back(name);
    }
    std::vector<std::string> names() {
        std::lock_guard lock(m_mutex);
        return m_names;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_names;
};

class Timer {
public:
    Timer(Fired* fired, std::string name) : m_fired(fired), m_name(std::move(name)) {}
    // Logs first and signals done last, so a test woken by done already sees this timer's name and
    // whatever its action did.
    void fire() {
        m_fired->add(m_name);
        if (action)
            action();
        if (done)
            done->set();
    }
    std::function<void()> action;
    platform::Event* done = nullptr;

private:
    Fired* m_fired;
    std::string m_name;
};

class TimerQueueTest : public ::testing::Test {
protected:
    // Time moves only through advance, so due times are exact: a timer added with 100 ms at 5000
    // is due at 5100.
    platform::FakeClock clock{5000};
    Fired fired;
    TimerQueue queue{nullptr, clock};
    std::int32_t itemsBefore = WorkItemBase::instanceCounter();

    std::uint32_t add(Timer& t, std::uint32_t delayMs) { return queue.addTimer(&t, &Timer::fire, delayMs); }
};

TEST_F(TimerQueueTest, DueTimersRunEarliestFirstAndOnlyWhenDue) {
    Timer a(&fired, "a300"), b(&fired, "b100"), c(&fired, "c200"), d(&fired, "d100"), e(&fired, "e0");
    add(a, 300);
    add(b, 100);
    add(c, 200);
    add(d, 100);
    add(e, 0);
    // Only e0, with delay 0, is due at 5000.
    queue.runDue();
    EXPECT_EQ(fired.names(), (std::vector<std::string>{"e0"}));
    // At 5099, b100 and d100, due at 5100, are still one millisecond early.
    clock.advance(99);
    queue.runDue();
    EXPECT_EQ(fired.names().size(), 1u);
    clock.advance(1000);
    queue.runDue();
    // b100 and d100 share a due time and run in the order they were added.
    EXPECT_EQ(fired.names(), (std::vector<std::string>{"e0", "b100", "d100", "c200", "a300"}));
    EXPECT_EQ(queue.getTimerCount(), 0u);
    EXPECT_EQ(WorkItemBase::instanceCounter(), itemsBefore);
}

TEST_F(TimerQueueTest, CancelRemovesFromAnywhereInTheHeapOnce) {
    std::vector<std::unique_ptr<Timer>> timers;
    std::vector<std::uint32_t> ids;
    // Delays in a scrambled order so that the cancelled entries sit inside the heap, not at its ends.
    const std::uint32_t delays[] = {70, 20, 90, 10, 50, 30, 80, 60, 40, 0, 100, 15};
    for (std::uint32_t d : delays) {
        timers.push_back(std::make_unique<Timer>(&fired, std::to_string(d)));
        ids.push_back(add(*timers.back(), d));
    }
    // Cancels the timers of delays 90, 50, 60 and 15; a second cancel of the same id finds
    // nothing.
    for (std::size_t i : {2u, 4u, 7u, 11u}) {
        EXPECT_EQ(queue.cancel(ids[i]), 1) << i;
        EXPECT_EQ(queue.cancel(ids[i]), 0) << i;
    }
    // Identifiers are never 0, so cancelling 0 finds no timer.
    EXPECT_EQ(queue.cancel(0), 0);
    EXPECT_EQ(queue.cancel(0xDEADBEEF), 0);
    EXPECT_EQ(queue.getTimerCount(), 8u);
    clock.advance(1000);
    queue.runDue();
    EXPECT_EQ(fired.names(), (std::vector<std::string>{"0", "10", "20", "30", "40", "70", "80", "100"}));
    EXPECT_EQ(WorkItemBase::instanceCounter(), itemsBefore);
}

TEST_F(TimerQueueTest, ARunningTimerCannotBeCancelledAndMayAddTimersThatRunInTheSamePass) {
    Timer self(&fired, "self"), follow(&fired, "follow"), later(&fired, "later");
    std::uint32_t selfId = 0;
    int cancelOwn = -1;
    self.action = [&] {
        cancelOwn = queue.cancel(selfId);
        add(follow, 0);
    };
    selfId = add(self, 10);
    add(later, 30);
    // At 5020, self (due 5010) runs; its cancel of itself returns 0, and follow, added with delay
    // 0, is already due and runs in the same pass, while later (due 5030) waits.
    clock.advance(20);
    queue.runDue();
    EXPECT_EQ(cancelOwn, 0);
    EXPECT_EQ(fired.names(), (std::vector<std::string>{"self", "follow"}));
    clock.advance(10);
    queue.runDue();
    EXPECT_EQ(fired.names(), (std::vector<std::string>{"self", "follow", "later"}));
}

// A timer item of schedule(): reports its own label when it runs.
class LabelItem : public WorkItemBase {
public:
    LabelItem(std::vector<int>* ran, int label, std::uint32_t id) : m_ran(ran), m_label(label), m_id(id) {}
    void execute() override { m_ran->push_back(m_label); }
    std::uint32_t getId() const override { return m_id; }

private:
    std::vector<int>* m_ran;
    int m_label;
    std::uint32_t m_id;
};

// Thousands of timers added, cancelled and fired in random order, some items sharing an
// identifier, against a plain list of what should be queued: nothing is lost, nothing runs twice,
// and the order is due time, then order of adding.
TEST_F(TimerQueueTest, ManyTimersAddedCancelledAndFiredMatchAPlainModel) {
    struct Queued {
        std::uint64_t due;
        int label;
        std::uint32_t id;
    };
    std::vector<Queued> model;
    std::vector<int> ran;
    std::vector<int> expected;
    std::uint32_t seed = 7;
    // A fixed-seed linear congruential generator, so every run draws the same sequence; the shift
    // drops the low bits, which repeat with a short period.
    auto random = [&seed](std::uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    std::uint64_t now = clock.tickMs();
    int label = 0;
    for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 40; ++i) {
            const std::uint32_t delay = random(300);
            // One item in eight reuses the identifier of a queued timer.
            std::uint32_t id = static_cast<std::uint32_t>(nextTimerId());
            // The item reports this id through getId and schedule returns it, so a reused id puts
            // two timers under one identifier.
            if (!model.empty() && random(8) == 0)
                id = model[random(static_cast<std::uint32_t>(model.size()))].id;
            auto* item = new LabelItem(&ran, label, id);
            EXPECT_EQ(queue.schedule(item, delay), id);
            // The queue holds its own reference from here; the final count check shows it lets go
            // of every item it ran or cancelled.
            item->release();
            model.push_back({now + delay, label++, id});
        }
        for (int i = 0; i < 15 && !model.empty(); ++i) {
            // Cancels the earliest queued timer of a random identifier (the queue's rule).
            const std::uint32_t id = model[random(static_cast<std::uint32_t>(model.size()))].id;
            // Strict less-than keeps the first match among equal due times, and the model keeps
            // adding order within one due time, so a tie cancels the timer added first.
            auto victim = model.end();
            for (auto it = model.begin(); it != model.end(); ++it)
                if (it->id == id && (victim == model.end() || it->due < victim->due))
                    victim = it;
            model.erase(victim);
            ASSERT_EQ(queue.cancel(id), 1);
        }
        // Moves 0 to 39 ms, far less than delays of up to 299 ms, so many timers stay queued
        // across rounds.
        clock.advance(random(40));
        now = clock.tickMs();
        // A stable sort keeps adding order among equal due times, which is the order runDue must
        // follow.
        std::stable_sort(model.begin(), model.end(),
                         [](const Queued& a, const Queued& b) { return a.due < b.due; });
        while (!model.empty() && model.front().due <= now) {
            expected.push_back(model.front().label);
            model.erase(model.begin());
        }
        queue.runDue();
        ASSERT_EQ(ran, expected) << "round " << round;
        ASSERT_EQ(queue.getTimerCount(), model.size());
    }
    // Every remaining timer was due at most 299 ms after the last round, so a 1000 ms jump runs
    // them all.
    clock.advance(1000);
    queue.runDue();
    EXPECT_EQ(ran.size(), expected.size() + model.size());
    EXPECT_EQ(queue.getTimerCount(), 0u);
    EXPECT_EQ(WorkItemBase::instanceCounter(), itemsBefore);
}

TEST_F(TimerQueueTest, IdentifiersAreNeverZeroAcrossTheWrap) {
    Timer t(&fired, "t");
    // The next two ids are -1 and then 1; as unsigned, -1 reads 0xFFFFFFFF, and both stay
    // cancellable.
    ids_for_tests::setTimerCounter(-2);
    const std::uint32_t a = add(t, 10);
    const std::uint32_t b = add(t, 10);
    EXPECT_EQ(a, 0xFFFFFFFFu);
    EXPECT_EQ(b, 1u);
    EXPECT_EQ(queue.cancel(a), 1);
    EXPECT_EQ(queue.cancel(b), 1);
}

TEST_F(TimerQueueTest, ThreadRunsTimersAddedBeforeStartAndNoneAfterStop) {
    Timer early(&fired, "early"), late(&fired, "late"), dropped(&fired, "dropped");
    platform::Event earlyDone, lateDone;
    early.done = &earlyDone;
    late.done = &lateDone;
    // Added before start: the thread must pick up a timer queued while it was not running.
    add(early, 50);
    queue.start();
    clock.advance(50);
    ASSERT_TRUE(earlyDone.wait(kHandOffMs));
    // Delay 0 with the clock standing still: the thread has to notice a timer added while it
    // waits.
    add(late, 0);
    ASSERT_TRUE(lateDone.wait(kHandOffMs));

    add(dropped, 100);
    queue.stop();
    // Stopping released what was still queued, so nothing it held is left alive.
    EXPECT_EQ(queue.getTimerCount(), 0u);
    EXPECT_EQ(WorkItemBase::instanceCounter(), itemsBefore);
    // Timers that arrive while the queue is down are not kept either (shutdown adds some).
    EXPECT_NE(add(dropped, 0), 0u);
    // The add above still returned a non-zero id, yet the queue keeps nothing and holds no item.
    EXPECT_EQ(queue.getTimerCount(), 0u);
    EXPECT_EQ(WorkItemBase::instanceCounter(), itemsBefore);
    clock.advance(1000);
    queue.runDue();
    EXPECT_EQ(fired.names(), (std::vector<std::string>{"early", "late"}));

    // A new start takes timers again.
    lateDone.reset();
    // lateDone was reset after the first run, so the wait below needs this new firing.
    queue.start();
    add(late, 10);
    clock.advance(10);
    ASSERT_TRUE(lateDone.wait(kHandOffMs));
    queue.stop();
    EXPECT_EQ(fired.names(), (std::vector<std::string>{"early", "late", "late"}));
}

TEST(CallThreadPoolTest, IsAProcessWidePoolOfFiveSlotsThatRunsNothing) {
    EXPECT_EQ(CallThreadPool::getInstance(), nullptr);
    CallThreadPool* pool = CallThreadPool::createInstance();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(CallThreadPool::createInstance(), pool);
    EXPECT_EQ(CallThreadPool::getInstance(), pool);
    EXPECT_EQ(pool->getMaxThreads(), 5u);
    EXPECT_FALSE(pool->isRunning());
    // A later createInstance, even with no pool, returns this same queue.
    TimerQueue* queue = TimerQueue::createInstance(pool);
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(TimerQueue::getInstance(), queue);
    EXPECT_EQ(TimerQueue::createInstance(nullptr), queue);
    CallThreadPool::deleteInstance();
    EXPECT_EQ(CallThreadPool::getInstance(), nullptr);
}

} // namespace
