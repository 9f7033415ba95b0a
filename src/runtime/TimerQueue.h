#pragma once
// One-shot timers: a bound member function runs on the timer queue's own thread once its delay
// has passed on the clock. The process's only source of delayed work (call supervision, a unit's
// running timer, a unit pair's reconnect timers).
//
// Every timer has an identifier that is never 0 (holders keep 0 for "no timer"). Due timers run
// earliest first, one after another, between 0 and about 100 ms after their due time; timers with
// the same due time run in the order they were added. A timer whose item has been taken out to run
// can no longer be cancelled. stop() ends the thread and releases every entry still queued without
// running it; a timer added after stop (and before a new start) is not kept, since nothing would
// run it, so nothing a timer holds outlives the timer thread. Timers added before the first start
// wait for it.
//
// Thread contract: any thread adds and cancels timers; m_mutex guards the heap and the id index
// and is never held while an item runs or is released, so an item may add or cancel timers itself.
// A timer item that touches its target must take the target's own lock. start and stop come from
// the process entry (any thread, not the timer thread). The clock is fixed at construction.
//
// Storage: timers live in a pool of records that is reused, found by identifier through an
// open-addressing index and ordered by a binary heap of (due time, sequence, record) elements, so
// a timer costs no allocation of its own once the pool has grown to the number of queued timers.
// addTimer keeps the bound call in the record itself; schedule keeps a reference on the item.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/SOCmnThread.h"
#include "platform/Clock.h"
#include "runtime/Identifiers.h"
#include "runtime/Mutex.h"
#include "runtime/WorkItemCall.h"
#include "runtime/WorkItemSync.h"

class CallThreadPool;

class TimerQueue {
public:
    // The process-wide queue: createInstance makes it when it does not exist (null when that
    // allocation fails); getInstance makes it on first use as well. It is never deleted.
    static TimerQueue* createInstance(CallThreadPool* pool);
    static TimerQueue* getInstance();

    // A queue of its own (tests, benchmarks): time from clock.
    explicit TimerQueue(CallThreadPool* pool, platform::Clock& clock = platform::clock());
    ~TimerQueue();
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    void start();
    // Ends the thread (waiting for the item that runs), then releases the queued entries unrun;
    // until the next start, added timers are dropped at once.
    void stop();

    // Runs target->fn() once delayMs have passed; result the timer identifier (never 0).
    // A null target or function makes a timer that runs nothing when it fires.
    template <class T, class M>
    std::uint32_t addTimer(T* target, M fn, std::uint32_t delayMs) {
        const auto id = static_cast<std::uint32_t>(nextTimerId());
        push(id, nullptr, MemberCall<void>(target, fn), delayMs);
        return id;
    }
    // Queues the item (taking a reference of its own) to run after delayMs; result its getId.
    // After stop the item is not queued (the identifier is returned all the same).
    std::uint32_t schedule(WorkItemBase* item, std::uint32_t delayMs);
    // 1 when a queued timer with that identifier was removed (its item never runs), else 0;
    // 0 also for a timer whose item is running.
    int cancel(std::uint32_t id);

    // Runs every entry due now, earliest first; the timer thread's step, callable directly by a
    // test or benchmark that drives the queue without its thread.
    void runDue();

    std::size_t getTimerCount();
    CallThreadPool* getThreadPool() const { return m_pool; }

private:
    using Call = MemberCall<void>;
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    // A heap element: the ordering key and the record it stands for. A cancelled timer leaves its
    // element behind (its record no longer carries that sequence); it is dropped when it reaches
    // the top, or when such leftovers outnumber the live timers.
    struct Slot {
        std::uint64_t dueTime;
        std::uint64_t sequence;
        std::uint32_t record;
    };
    struct Later {
        bool operator()(const Slot& a, const Slot& b) const {
            return a.dueTime > b.dueTime || (a.dueTime == b.dueTime && a.sequence > b.sequence);
        }
    };
    // One queued timer, or a free record (live false) on the free list.
    struct Record {
        std::uint64_t dueTime = 0;    // clock tick at which it is due
        std::uint64_t sequence = 0;   // order of scheduling: equal due times run in this order
        WorkItemBase* item = nullptr; // schedule(): holds one reference; addTimer(): null
        Call call;                    // addTimer(): the bound call
        std::uint32_t id = 0;
        std::uint32_t nextSameId = kNone; // the next live record of the same identifier
        std::uint32_t nextFree = kNone;
        bool live = false;
    };
    // What a due timer runs: its item (with the queue's reference) or its bound call.
    struct Due {
        WorkItemBase* item = nullptr;
        Call call;
        bool found = false;
    };
    // A bucket of the identifier index: the first live record of the identifier.
    struct Bucket {
        std::uint32_t id = 0;
        std::uint32_t record = kNone; // kNone: empty bucket
    };

    void threadProc();
    // Queues a timer (item null: the bound call); after stop nothing is kept and false comes
    // back, and the caller keeps its reference on the item.
    bool push(std::uint32_t id, WorkItemBase* item, const Call& call, std::uint32_t delayMs);
    // Takes the earliest live timer out when it is due at now.
    Due popDue(std::uint64_t now);
    // Under m_mutex: takes the queued timer with that identifier out (the earliest of several)
    // and returns its item for the caller to release (null for a bound call); found false when
    // there is none.
    Due remove(std::uint32_t id);
    // Takes a live record out of the identifier index and the pool.
    Due takeRecord(std::uint32_t record);
    void dropCancelledLocked();

    // The identifier index (open addressing, linear probing, a power-of-two size).
    std::size_t bucketOf(std::uint32_t id) const;
    // The bucket holding id, or kNoBucket.
    static constexpr std::size_t kNoBucket = static_cast<std::size_t>(-1);
    std::size_t findBucket(std::uint32_t id) const;
    void eraseBucket(std::size_t bucket);
    // Makes room for one more identifier; may throw before anything changed.
    void reserveIndex();
    void rehash(std::size_t buckets);

    SOCmnThread m_thread;
    CallThreadPool* const m_pool; // kept, never used
    platform::Clock& m_clock;

    Mutex m_mutex;
    std::vector<Slot> m_heap;           // m_mutex; binary heap, earliest at [0]
    std::vector<Record> m_records;      // m_mutex; the pool
    std::uint32_t m_freeRecord = kNone; // m_mutex; head of the free list
    std::vector<Bucket> m_index;        // m_mutex
    std::size_t m_indexUsed = 0;        // m_mutex; buckets in use
    std::size_t m_liveCount = 0;        // m_mutex; queued timers
    std::size_t m_cancelledSlots = 0;   // m_mutex; leftovers of cancelled timers in m_heap
    std::uint64_t m_nextSequence = 0;   // m_mutex
    bool m_stopped = false;             // m_mutex; from stop() until the next start()
};
