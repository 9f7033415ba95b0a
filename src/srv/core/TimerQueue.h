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
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "kit/SOCmnThread.h"
#include "platform/Clock.h"
#include "srv/core/Identifiers.h"
#include "srv/core/Mutex.h"
#include "srv/core/WorkItemSync.h"

class CallThreadPool;

// One scheduled timer.
struct TimerEntry {
    std::uint64_t dueTime = 0;    // clock tick at which the item is due
    WorkItemBase* item = nullptr; // holds one reference
    std::uint32_t id = 0;         // the item's getId at scheduling
    std::uint64_t sequence = 0;   // order of scheduling: equal due times run in this order
};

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
    template <class T, class M>
    std::uint32_t addTimer(T* target, M fn, std::uint32_t delayMs) {
        const auto id = static_cast<std::uint32_t>(nextTimerId());
        auto* item = new SyncWorkItemNoRes0(target, fn, id);
        schedule(item, delayMs);
        item->release();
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
    // A heap element: the ordering key and what identifies its entry. A cancelled timer leaves its
    // element behind (no entry matches it any more); it is dropped when it reaches the top, or
    // when such leftovers outnumber the live timers.
    struct Slot {
        std::uint64_t dueTime;
        std::uint64_t sequence;
        std::uint32_t id;
    };
    struct Later {
        bool operator()(const Slot& a, const Slot& b) const {
            return a.dueTime > b.dueTime || (a.dueTime == b.dueTime && a.sequence > b.sequence);
        }
    };
    // The live timers of one identifier: nearly always exactly one; schedule() accepts items that
    // share an identifier, and those wait in `more`.
    struct IdEntries {
        TimerEntry first;
        std::vector<TimerEntry> more;
    };
    using Entries = std::unordered_map<std::uint32_t, IdEntries>;
    struct Found {
        Entries::iterator node;
        TimerEntry* entry = nullptr;
    };

    void threadProc();
    // False (nothing kept) after stop.
    bool push(const TimerEntry& entry);
    // Takes the earliest live entry's item out when it is due at now (null otherwise); the caller
    // gets the entry's reference on the item.
    WorkItemBase* popDue(std::uint64_t now);
    // The live entry a heap element stands for (entry null when there is none).
    Found findEntry(const Slot& slot);
    // Takes a found entry out of the index and returns its item.
    WorkItemBase* takeEntry(const Found& found);
    // Under m_mutex: takes the queued timer with that identifier out (its heap element is left
    // behind as a cancelled leftover) and returns its item for the caller to release, or null.
    WorkItemBase* remove(std::uint32_t id);
    // Drops cancelled leftovers from the top, and rebuilds the heap when they are the majority.
    void dropCancelledLocked();

    SOCmnThread m_thread;
    CallThreadPool* const m_pool; // kept, never used
    platform::Clock& m_clock;

    Mutex m_mutex;
    std::vector<Slot> m_heap;         // m_mutex; binary heap, earliest at [0]
    Entries m_entries;                // m_mutex; the live timers by identifier
    std::size_t m_liveCount = 0;      // m_mutex; timers in m_entries
    std::size_t m_cancelledSlots = 0; // m_mutex; leftovers of cancelled timers in m_heap
    std::uint64_t m_nextSequence = 0; // m_mutex
    bool m_stopped = false;           // m_mutex; from stop() until the next start()
};
