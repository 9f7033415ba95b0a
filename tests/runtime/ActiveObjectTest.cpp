#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/SOCmnTrace.h"
#include "platform/Clock.h"
#include "platform/Event.h"
#include "runtime/ActiveObject.h"

namespace {

constexpr std::uint32_t kHandOffMs = 10000; // generous: only a broken hand-off ever waits this long

// What the object's thread did, in order; written on that thread, read by the test after a
// hand-off through an Event.
class Log {
public:
    void add(const std::string& s) {
        std::lock_guard lock(m_mutex);
        m_entries += s;
    }
    std::string str() const {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_entries;
};

// An item that logs its tag when it runs and counts how often it was cancelled; it may set an
// event and run an action when it runs.
class TagItem : public WorkItemBase {
public:
    TagItem(Log* log, std::string tag) : m_log(log), m_tag(std::move(tag)) {}

    void execute() override {
        if (m_log)
            m_log->add(m_tag);
        if (m_action)
            m_action();
        if (m_done)
            m_done->set();
    }
    std::uint32_t getId() const override { return 0; }
    void cancel() override { ++m_cancelled; }

    int cancelled() const { return m_cancelled.load(); }
    void onRun(std::function<void()> action) { m_action = std::move(action); }
    void signals(platform::Event* done) { m_done = done; }

private:
    ~TagItem() override = default;

    Log* m_log;
    std::string m_tag;
    std::function<void()> m_action;
    platform::Event* m_done = nullptr;
    std::atomic<int> m_cancelled{0};
};

// Posts a fresh item and drops the test's reference at once: the queue keeps its own.
int post(ActiveObject& ao, Log* log, const std::string& tag, int low, platform::Event* done = nullptr,
         std::function<void()> action = {}) {
    auto* item = new TagItem(log, tag);
    item->signals(done);
    item->onRun(std::move(action));
    const int r = ao.addWorkItem(item, low);
    item->release();
    return r;
}

// Records what its hooks saw. Its first extra event is a barrier: signalled from the test, the
// object's thread acknowledges it, which shows the thread has come round its loop.
class TestActive : public ActiveObject {
public:
    TestActive(std::uint32_t maxQueue, std::uint32_t waitMs, std::uint32_t altMs)
        : ActiveObject(maxQueue, waitMs, altMs), barrierIndex(getThread().createEvent()) {}

    const int barrierIndex;
    Log log;
    std::atomic<int> timeouts{0};
    std::atomic<int> starts{0};
    std::atomic<int> ends{0};
    platform::Event timedOut{platform::Event::Reset::Automatic};
    platform::Event threadEnded{platform::Event::Reset::Automatic};
    platform::Event barrierSeen{platform::Event::Reset::Automatic};
    std::atomic<int> eventsSeen{0}; // extra events other than the barrier
    platform::Event eventSeen{platform::Event::Reset::Automatic};
    std::vector<std::uint64_t> timeoutTicks; // object's thread only until handed off
    std::vector<int> timeoutResults;         // scripted results of onTimeout, in turn
    std::atomic<int> refuseFrom{-1};         // acceptWorkItem refuses items from this count on
    platform::Event* destroyed = nullptr;

    using ActiveObject::getThread;

protected:
    ~TestActive() override {
        stop();
        if (destroyed)
            destroyed->set();
    }
    int onTimeout() override {
        const int n = timeouts.load();
        timeoutTicks.push_back(getClock().tickMs());
        const int r = n < static_cast<int>(timeoutResults.size()) ? timeoutResults[n] : 0;
        log.add("T");
        ++timeouts;
        timedOut.set();
        return r;
    }
    void onEvent(std::uint32_t index) override {
        if (static_cast<int>(index) == barrierIndex) {
            barrierSeen.set();
            return;
        }
        log.add("E" + std::to_string(index));
        ++eventsSeen;
        eventSeen.set();
    }
    void onThreadStart() override { ++starts; }
    void onThreadEnd() override {
        ++ends;
        threadEnded.set();
    }
    int acceptWorkItem(WorkItemBase*) override {
        const int limit = refuseFrom.load();
        return limit < 0 || m_accepted++ < limit ? 1 : 0;
    }

private:
    int m_accepted = 0;
};

// The thread holds a reference of its own while it runs, so a test's object is stopped before the
// test lets go of it (as the server stops its objects before releasing them).
struct Released {
    void operator()(TestActive* p) const {
        p->stop();
        p->release();
    }
};
using ActivePtr = std::unique_ptr<TestActive, Released>;

ActivePtr makeActive(std::uint32_t maxQueue = 50000, std::uint32_t waitMs = 500, std::uint32_t altMs = 100) {
    return ActivePtr(new TestActive(maxQueue, waitMs, altMs));
}

// Makes sure the object's thread has finished its turn for everything the test did so far (the
// second acknowledgement comes only after the thread's turn for the first one). The test's clock
// stands still meanwhile, so the wait that follows starts at the current tick. Works while the
// object is paused, and leaves the queues alone.
void barrier(TestActive& ao) {
    for (int i = 0; i < 2; ++i) {
        ao.getThread().getEvent(static_cast<std::uint32_t>(ao.barrierIndex))->set();
        ASSERT_TRUE(ao.barrierSeen.wait(kHandOffMs));
    }
}

class ActiveObjectTest : public ::testing::Test {
protected:
    platform::FakeClock clock{1000};
    platform::ScopedClock scoped{clock};
};

TEST_F(ActiveObjectTest, TakesThreeHighForEveryLowThenDrainsLow) {
    struct Case {
        int high;
        int low;
        const char* order;
    };
    const Case cases[] = {
        {10, 10, "HHHLHHHLHHHLHLLLLLLL"},
        {0, 3, "LLL"},
        {2, 0, "HH"},
        {3, 1, "HHHL"},
    };
    for (const Case& c : cases) {
        auto ao = makeActive();
        platform::Event done;
        const int total = c.high + c.low;
        int posted = 0;
        auto postOne = [&](const char* tag, int low) {
            ++posted;
            ASSERT_EQ(post(*ao, &ao->log, tag, low, posted == total ? &done : nullptr), 1);
        };
        // Both queues are filled before the thread starts, so the order is the selection's alone;
        // the last item posted signals, and it runs last in every case of the table.
        for (int i = 0; i < c.high; ++i)
            postOne("H", 0);
        for (int i = 0; i < c.low; ++i)
            postOne("L", 1);
        ao->start();
        ASSERT_TRUE(done.wait(kHandOffMs));
        EXPECT_EQ(ao->log.str(), c.order) << c.high << " high, " << c.low << " low";
        ao->stop();
    }
}

TEST_F(ActiveObjectTest, HighItemPostedWhileOnlyLowItemsWaitRunsNext) {
    auto ao = makeActive();
    platform::Event done;
    ActiveObject* raw = ao.get();
    Log* log = &ao->log;
    ASSERT_EQ(post(*ao, log, "L1", 1, nullptr, [raw, log] { post(*raw, log, "H", 0); }), 1);
    ASSERT_EQ(post(*ao, log, "L2", 1), 1);
    ASSERT_EQ(post(*ao, log, "L3", 1, &done), 1);
    ao->start();
    ASSERT_TRUE(done.wait(kHandOffMs));
    EXPECT_EQ(ao->log.str(), "L1HL2L3");
}

class TraceCapture : public SOCmnTraceHandler {
public:
    void onTrace(std::uint32_t level, std::uint32_t group, std::string_view line) override {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::to_string(level) + "|" + std::to_string(group) + "|" + std::string(line));
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

TEST_F(ActiveObjectTest, FullQueueRefusesWithWarningAndLeavesTheCallersReference) {
    SOCmnTrace* trace = SOCmnTrace::createInstance();
    auto* capture = new TraceCapture;
    trace->setTraceHandler(capture);
    const std::uint32_t oldWarn = trace->getLevelMask(SOCmnTrace::kLevelWarning);
    trace->setLevelMask(SOCmnTrace::kLevelWarning, 0x80000000);

    auto ao = makeActive(50000, 500, 100);
    for (int i = 0; i < 50000; ++i)
        ASSERT_EQ(post(*ao, nullptr, "", 0), 1);
    EXPECT_TRUE(capture->lines().empty());

    auto* extra = new TagItem(nullptr, "");
    EXPECT_EQ(ao->addWorkItem(extra, 0), 0);
    EXPECT_EQ(extra->getRefCount(), 1);
    // The other queue has room of its own.
    EXPECT_EQ(ao->addWorkItem(extra, 1), 1);
    EXPECT_EQ(extra->getRefCount(), 2);

    const auto lines = capture->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("1|2147483648|W ", 0), 0u) << lines[0];
    // The id column holds exactly "addWorkItemImp" (padded to 35), then the text.
    std::string tail = " addWorkItemImp";
    tail.resize(1 + 35, ' ');
    tail += " Overflow of Queue! Active object.\r\n";
    ASSERT_GE(lines[0].size(), tail.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];

    ao->clear();
    EXPECT_EQ(extra->cancelled(), 1);
    EXPECT_EQ(extra->getRefCount(), 1);
    extra->release();

    trace->setLevelMask(SOCmnTrace::kLevelWarning, oldWarn);
    trace->setTraceHandler(nullptr);
    capture->release();
}

TEST_F(ActiveObjectTest, RefusalByTheSubclassIsSilentAndKeepsTheReference) {
    auto ao = makeActive();
    ao->refuseFrom = 1;
    auto* item = new TagItem(nullptr, "");
    EXPECT_EQ(ao->addWorkItem(item, 0), 1);
    EXPECT_EQ(ao->addWorkItem(item, 1), 0);
    EXPECT_EQ(item->getRefCount(), 2);
    EXPECT_EQ(ao->getQueueLength(0) + ao->getQueueLength(1), 1u);
    ao->clear();
    EXPECT_EQ(item->getRefCount(), 1);
    item->release();
}

TEST_F(ActiveObjectTest, PausedObjectRunsNothingButStillTimesOut) {
    auto ao = makeActive(100, 500, 500);
    ao->start();
    ao->suspend();
    EXPECT_EQ(ao->isPaused(), 1);
    platform::Event done;
    ASSERT_EQ(post(*ao, &ao->log, "1", 0), 1);
    ASSERT_EQ(post(*ao, &ao->log, "2", 1, &done), 1); // runs last: the high queue goes first
    ASSERT_EQ(post(*ao, &ao->log, "3", 0), 1);
    barrier(*ao);
    for (int i = 0; i < 2; ++i) {
        clock.advance(500);
        ASSERT_TRUE(ao->timedOut.wait(kHandOffMs));
        barrier(*ao);
    }
    EXPECT_EQ(ao->log.str(), "TT");
    EXPECT_EQ(ao->getQueueLength(0), 2u);
    EXPECT_EQ(ao->getQueueLength(1), 1u);

    ao->resume();
    EXPECT_EQ(ao->isPaused(), 0);
    ASSERT_TRUE(done.wait(kHandOffMs));
    EXPECT_EQ(ao->log.str(), "TT132");
}

TEST_F(ActiveObjectTest, NonZeroFromOnTimeoutSelectsTheAlternateTimeoutForTheNextWaitOnly) {
    auto ao = makeActive(100, 500, 100);
    ao->timeoutResults = {1, 0, 0};
    ao->start();
    barrier(*ao);
    const std::uint64_t t0 = clock.tickMs();

    clock.advance(500);
    ASSERT_TRUE(ao->timedOut.wait(kHandOffMs));
    barrier(*ao);
    clock.advance(100); // the alternate wait
    ASSERT_TRUE(ao->timedOut.wait(kHandOffMs));
    barrier(*ao);

    // Back on the normal wait: 100 ms more is no timeout any longer.
    clock.advance(100);
    barrier(*ao);
    EXPECT_EQ(ao->timeouts.load(), 2);

    // The barrier restarted the wait at t0 + 700; a whole normal period later it runs out.
    clock.advance(500);
    ASSERT_TRUE(ao->timedOut.wait(kHandOffMs));
    ao->stop();
    EXPECT_EQ(ao->timeoutTicks, (std::vector<std::uint64_t>{t0 + 500, t0 + 600, t0 + 1200}));
}

TEST_F(ActiveObjectTest, OnTimeoutStillRunsWhileItemsKeepArriving) {
    auto ao = makeActive(100, 500, 500);
    ao->start();
    barrier(*ao);
    const std::uint64_t t0 = clock.tickMs();
    // Every item moves the clock by 100 ms and the next one arrives before any wait can run out:
    // without the catch-up the periodic work would never get its turn.
    for (int i = 0; i < 12; ++i) {
        platform::Event done;
        ASSERT_EQ(post(*ao, nullptr, "", 0, &done, [this] { clock.advance(100); }), 1);
        ASSERT_TRUE(done.wait(kHandOffMs));
    }
    barrier(*ao);
    ao->stop();
    EXPECT_EQ(ao->timeoutTicks, (std::vector<std::uint64_t>{t0 + 500, t0 + 1000}));
}

TEST_F(ActiveObjectTest, ExtraEventsWaitForQueuedItemsAndGoLowestIndexFirst) {
    auto ao = makeActive();
    const int e1 = ao->getThread().createEvent();
    const int e2 = ao->getThread().createEvent();
    ASSERT_EQ(ao->barrierIndex, static_cast<int>(ao->getWorkEventIndex()) + 1);
    ASSERT_EQ(e1, ao->barrierIndex + 1);
    ASSERT_EQ(e2, e1 + 1);
    ASSERT_EQ(post(*ao, &ao->log, "1", 0), 1);
    ASSERT_EQ(post(*ao, &ao->log, "2", 1), 1);
    ao->getThread().getEvent(e2)->set();
    ao->getThread().getEvent(e1)->set();
    ao->start();
    while (ao->eventsSeen.load() < 2)
        ASSERT_TRUE(ao->eventSeen.wait(kHandOffMs));
    EXPECT_EQ(ao->log.str(), "12E" + std::to_string(e1) + "E" + std::to_string(e2));
}

TEST_F(ActiveObjectTest, StopCancelsEveryQueuedItemOnceAndASecondStopDoesNothing) {
    auto ao = makeActive();
    std::vector<TagItem*> items;
    for (int i = 0; i < 6; ++i) {
        items.push_back(new TagItem(&ao->log, "x"));
        ASSERT_EQ(ao->addWorkItem(items.back(), i % 2), 1);
    }
    ao->stop(); // never started: the queued items go all the same
    ao->stop();
    for (TagItem* item : items) {
        EXPECT_EQ(item->cancelled(), 1);
        EXPECT_EQ(item->getRefCount(), 1);
        item->release();
    }
    EXPECT_EQ(ao->log.str(), "");
    EXPECT_EQ(ao->starts.load(), 0);
}

TEST_F(ActiveObjectTest, StopOnItsOwnThreadEndsAfterTheRunningItemWithoutJoiningItself) {
    auto ao = makeActive();
    ActiveObject* raw = ao.get();
    auto* later = new TagItem(&ao->log, "later");
    ASSERT_EQ(post(*ao, &ao->log, "first", 0, nullptr, [raw] { raw->stop(); }), 1);
    ASSERT_EQ(ao->addWorkItem(later, 0), 1);
    ao->start();
    // The thread ends by itself; the stop from here joins what is left of it.
    ASSERT_TRUE(ao->threadEnded.wait(kHandOffMs));
    ao->stop();
    EXPECT_EQ(ao->log.str(), "first");
    EXPECT_EQ(later->cancelled(), 1);
    EXPECT_EQ(ao->starts.load(), 1);
    EXPECT_EQ(ao->ends.load(), 1);
    later->release();

    // It starts again after that.
    platform::Event done;
    ao->start();
    ASSERT_EQ(post(*ao, &ao->log, "+again", 0, &done), 1);
    ASSERT_TRUE(done.wait(kHandOffMs));
    EXPECT_EQ(ao->log.str(), "first+again");
}

TEST_F(ActiveObjectTest, LastReleaseOnItsOwnThreadDestroysItThere) {
    platform::Event destroyed;
    platform::Event gate;
    TestActive* raw = makeActive().release();
    raw->destroyed = &destroyed;
    raw->start();
    ASSERT_EQ(post(*raw, nullptr, "", 0, nullptr,
                   [raw, &gate] {
                       gate.wait(kHandOffMs);
                       raw->stop();
                   }),
              1);
    raw->release(); // the thread's own reference is the last one now
    gate.set();
    EXPECT_TRUE(destroyed.wait(kHandOffMs));
}

TEST_F(ActiveObjectTest, StartAndStopFromTwoThreadsAtOnce) {
    auto ao = makeActive();
    std::atomic<int> ran{0};
    auto churn = [&] {
        for (int i = 0; i < 200; ++i) {
            ao->start();
            post(*ao, nullptr, "", i % 2, nullptr, [&ran] { ++ran; });
            ao->stop();
        }
    };
    std::thread a(churn);
    std::thread b(churn);
    a.join();
    b.join();
    ao->stop();
    EXPECT_FALSE(ao->isRunning());
    EXPECT_EQ(ao->starts.load(), ao->ends.load());
    EXPECT_GT(ao->starts.load(), 0);
    EXPECT_EQ(ao->getQueueLength(0) + ao->getQueueLength(1), 0u);
}

// Posters race a thread that keeps clearing the queues while the object's thread takes items:
// every item must end up either run or cancelled, without a further post to wake the thread.
TEST_F(ActiveObjectTest, NoWakeUpIsLostUnderConcurrentPostAndClear) {
    struct Tracker {
        std::mutex mutex;
        std::condition_variable cv;
        int settled = 0;
        void add() {
            std::lock_guard lock(mutex);
            ++settled;
            cv.notify_all();
        }
    } tracker;
    class CountedItem : public WorkItemBase {
    public:
        explicit CountedItem(Tracker* t) : m_t(t) {}
        void execute() override { m_t->add(); }
        void cancel() override { m_t->add(); }
        std::uint32_t getId() const override { return 0; }

    private:
        Tracker* m_t;
    };

    auto ao = makeActive(1000000, 500, 500);
    ao->start();
    constexpr int kPosters = 4;
    constexpr int kPerPoster = 20000;
    std::atomic<bool> posting{true};
    std::thread clearer([&] {
        while (posting.load())
            ao->clear();
    });
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kPerPoster; ++i) {
                auto* item = new CountedItem(&tracker);
                EXPECT_EQ(ao->addWorkItem(item, (i + p) % 2), 1);
                item->release();
            }
        });
    }
    for (auto& t : posters)
        t.join();
    posting = false;
    clearer.join();

    std::unique_lock lock(tracker.mutex);
    const bool allSettled = tracker.cv.wait_for(lock, std::chrono::milliseconds(kHandOffMs),
                                                [&] { return tracker.settled == kPosters * kPerPoster; });
    EXPECT_TRUE(allSettled) << tracker.settled << " of " << kPosters * kPerPoster;
    lock.unlock();
    ao->stop();
}

} // namespace
