#include "runtime/TimerQueue.h"

#include <algorithm>
#include <new>

#include "kit/SOCmnPointer.h"
#include "runtime/CallThreadPool.h"

namespace {

TimerQueue* g_instance = nullptr;

// The thread looks for due timers at least this often (it also wakes for the earliest due time).
constexpr std::uint32_t kCheckIntervalMs = 100;
// With a clock that a test moves by hand, the thread looks again after this much real time.
constexpr std::uint32_t kManualClockCheckMs = 2;

} // namespace

TimerQueue* TimerQueue::createInstance(CallThreadPool* pool) {
    if (!g_instance)
        g_instance = new (std::nothrow) TimerQueue(pool);
    return g_instance;
}

TimerQueue* TimerQueue::getInstance() {
    if (!g_instance)
        createInstance(CallThreadPool::getInstance());
    return g_instance;
}

TimerQueue::TimerQueue(CallThreadPool* pool, platform::Clock& clock) : m_pool(pool), m_clock(clock) {}

TimerQueue::~TimerQueue() {
    stop();
}

void TimerQueue::start() {
    {
        MutexGuard guard(m_mutex);
        m_stopped = false;
    }
    m_thread.start([this] { threadProc(); });
}

void TimerQueue::stop() {
    m_thread.stop();
    // Nothing runs any more: what is still queued is dropped, so no item (and nothing it holds)
    // outlives the queue's thread.
    std::vector<Record> dropped;
    {
        MutexGuard guard(m_mutex);
        m_stopped = true;
        dropped.swap(m_records);
        m_heap.clear();
        m_index.clear();
        m_indexUsed = 0;
        m_freeRecord = kNone;
        m_cancelledSlots = 0;
        m_liveCount = 0;
    }
    for (Record& record : dropped) {
        if (record.live && record.item)
            record.item->release();
    }
}

std::uint32_t TimerQueue::schedule(WorkItemBase* item, std::uint32_t delayMs) {
    const std::uint32_t id = item->getId();
    item->addRef();
    bool queued = false;
    try {
        queued = push(id, item, Call(), delayMs);
    } catch (...) {
        item->release();
        throw;
    }
    if (!queued)
        item->release();
    return id;
}

int TimerQueue::cancel(std::uint32_t id) {
    Due removed;
    {
        MutexGuard guard(m_mutex);
        removed = remove(id);
    }
    if (!removed.found)
        return 0;
    // Released without the lock: the item's destructor may release a target that adds timers.
    if (removed.item)
        removed.item->release();
    return 1;
}

TimerQueue::Due TimerQueue::remove(std::uint32_t id) {
    const std::size_t bucket = findBucket(id);
    if (bucket == kNoBucket)
        return {};
    // Identifiers are unique in practice; should two queued timers share one, the one due first
    // goes.
    std::uint32_t chosen = m_index[bucket].record;
    for (std::uint32_t r = m_records[chosen].nextSameId; r != kNone; r = m_records[r].nextSameId) {
        const Record& more = m_records[r];
        const Record& best = m_records[chosen];
        if (more.dueTime < best.dueTime || (more.dueTime == best.dueTime && more.sequence < best.sequence))
            chosen = r;
    }
    Due removed = takeRecord(chosen);
    ++m_cancelledSlots;
    dropCancelledLocked();
    return removed;
}

void TimerQueue::runDue() {
    for (;;) {
        Due due = popDue(m_clock.tickMs());
        if (!due.found)
            return;
        if (due.item) {
            // Released even when the item throws: the exception goes on to the caller.
            SOCmnPointer<WorkItemBase> held(due.item);
            due.item->execute();
        } else if (due.call.isSet()) {
            due.call();
        }
    }
}

std::size_t TimerQueue::getTimerCount() {
    MutexGuard guard(m_mutex);
    return m_liveCount;
}

void TimerQueue::threadProc() {
    const bool realTime = &m_clock == &platform::systemClock();
    for (;;) {
        runDue();
        std::uint32_t waitMs = realTime ? kCheckIntervalMs : kManualClockCheckMs;
        {
            MutexGuard guard(m_mutex);
            if (!m_heap.empty()) {
                const std::uint64_t now = m_clock.tickMs();
                const std::uint64_t due = m_heap.front().dueTime;
                waitMs =
                    static_cast<std::uint32_t>(std::min<std::uint64_t>(waitMs, due > now ? due - now : 0));
            }
        }
        if (m_thread.waitForEvents(waitMs) == static_cast<int>(SOCmnThread::kStopEventIndex))
            return;
    }
}

bool TimerQueue::push(std::uint32_t id, WorkItemBase* item, const Call& call, std::uint32_t delayMs) {
    const std::uint64_t dueTime = m_clock.tickMs() + delayMs;
    MutexGuard guard(m_mutex);
    // After stop nothing would ever run it (shutdown stops the timer thread before the objects
    // that still add timers while they go down), so it is not kept at all.
    if (m_stopped)
        return false;
    // Room first, so that nothing can fail once the timer is indexed.
    if (m_heap.size() == m_heap.capacity())
        m_heap.reserve(std::max<std::size_t>(16, 2 * m_heap.capacity()));
    if (m_freeRecord == kNone && m_records.size() == m_records.capacity())
        m_records.reserve(std::max<std::size_t>(16, 2 * m_records.capacity()));
    reserveIndex();

    std::uint32_t r = m_freeRecord;
    if (r != kNone) {
        m_freeRecord = m_records[r].nextFree;
    } else {
        r = static_cast<std::uint32_t>(m_records.size());
        m_records.emplace_back();
    }
    Record& record = m_records[r];
    record.dueTime = dueTime;
    record.sequence = m_nextSequence++;
    record.item = item;
    record.call = call;
    record.id = id;
    record.nextFree = kNone;
    record.live = true;
    // A second timer of an identifier goes behind the first in its chain.
    const std::size_t bucket = findBucket(id);
    if (bucket == kNoBucket) {
        record.nextSameId = kNone;
        std::size_t b = bucketOf(id);
        while (m_index[b].record != kNone)
            b = (b + 1) & (m_index.size() - 1);
        m_index[b] = {id, r};
        ++m_indexUsed;
    } else {
        std::uint32_t last = m_index[bucket].record;
        while (m_records[last].nextSameId != kNone)
            last = m_records[last].nextSameId;
        record.nextSameId = kNone;
        m_records[last].nextSameId = r;
    }
    ++m_liveCount;
    m_heap.push_back({record.dueTime, record.sequence, r});
    std::push_heap(m_heap.begin(), m_heap.end(), Later{});
    return true;
}

TimerQueue::Due TimerQueue::takeRecord(std::uint32_t r) {
    Record& record = m_records[r];
    // Out of its identifier's chain (and the index when it was the last one of it).
    const std::size_t bucket = findBucket(record.id);
    if (m_index[bucket].record == r) {
        if (record.nextSameId == kNone)
            eraseBucket(bucket);
        else
            m_index[bucket].record = record.nextSameId;
    } else {
        std::uint32_t before = m_index[bucket].record;
        while (m_records[before].nextSameId != r)
            before = m_records[before].nextSameId;
        m_records[before].nextSameId = record.nextSameId;
    }
    Due taken;
    taken.item = record.item;
    taken.call = record.call;
    taken.found = true;
    record.item = nullptr;
    record.call = Call();
    record.live = false;
    record.nextSameId = kNone;
    record.nextFree = m_freeRecord;
    m_freeRecord = r;
    --m_liveCount;
    return taken;
}

TimerQueue::Due TimerQueue::popDue(std::uint64_t now) {
    MutexGuard guard(m_mutex);
    while (!m_heap.empty()) {
        const Slot top = m_heap.front();
        const Record& record = m_records[top.record];
        const bool live = record.live && record.sequence == top.sequence;
        if (live && top.dueTime > now)
            return {};
        std::pop_heap(m_heap.begin(), m_heap.end(), Later{});
        m_heap.pop_back();
        if (!live) {
            --m_cancelledSlots; // a cancelled timer's leftover
            continue;
        }
        return takeRecord(top.record);
    }
    return {};
}

void TimerQueue::dropCancelledLocked() {
    // Leftovers cost memory and heap depth only; clear them out once they outnumber the live
    // timers, which keeps that cost linear in the live timers and the rebuild amortised.
    constexpr std::size_t kMinLeftovers = 64;
    if (m_cancelledSlots < kMinLeftovers || m_cancelledSlots <= m_liveCount)
        return;
    std::erase_if(m_heap, [this](const Slot& slot) {
        const Record& record = m_records[slot.record];
        return !record.live || record.sequence != slot.sequence;
    });
    std::make_heap(m_heap.begin(), m_heap.end(), Later{});
    m_cancelledSlots = 0;
}

// ---- identifier index --------------------------------------------------------------------------

std::size_t TimerQueue::bucketOf(std::uint32_t id) const {
    // Fibonacci hashing spreads the near-consecutive timer identifiers over the table.
    return static_cast<std::size_t>((static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> 32) &
           (m_index.size() - 1);
}

std::size_t TimerQueue::findBucket(std::uint32_t id) const {
    if (m_index.empty())
        return kNoBucket;
    for (std::size_t b = bucketOf(id);; b = (b + 1) & (m_index.size() - 1)) {
        const Bucket& bucket = m_index[b];
        if (bucket.record == kNone)
            return kNoBucket;
        if (bucket.id == id)
            return b;
    }
}

void TimerQueue::eraseBucket(std::size_t hole) {
    // Backward-shift deletion: later buckets of the probe run move up into the hole, so lookups
    // never need tombstones.
    const std::size_t mask = m_index.size() - 1;
    for (std::size_t next = (hole + 1) & mask; m_index[next].record != kNone; next = (next + 1) & mask) {
        const std::size_t home = bucketOf(m_index[next].id);
        // The entry at next may fill the hole when its home does not lie in (hole, next].
        const bool homeBetween = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
        if (!homeBetween) {
            m_index[hole] = m_index[next];
            hole = next;
        }
    }
    m_index[hole] = Bucket{};
    --m_indexUsed;
}

void TimerQueue::reserveIndex() {
    // At most half full, so probe runs stay short.
    if (2 * (m_indexUsed + 1) > m_index.size())
        rehash(std::max<std::size_t>(32, 2 * m_index.size()));
}

void TimerQueue::rehash(std::size_t buckets) {
    std::vector<Bucket> old(buckets);
    old.swap(m_index);
    for (const Bucket& bucket : old) {
        if (bucket.record == kNone)
            continue;
        std::size_t b = bucketOf(bucket.id);
        while (m_index[b].record != kNone)
            b = (b + 1) & (m_index.size() - 1);
        m_index[b] = bucket;
    }
}
