#include "srv/core/TimerQueue.h"

#include <algorithm>
#include <new>

#include "srv/core/CallThreadPool.h"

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
    Entries dropped;
    {
        MutexGuard guard(m_mutex);
        m_stopped = true;
        dropped.swap(m_entries);
        m_heap.clear();
        m_cancelledSlots = 0;
        m_liveCount = 0;
    }
    for (auto& [id, entries] : dropped) {
        entries.first.item->release();
        for (TimerEntry& more : entries.more)
            more.item->release();
    }
}

std::uint32_t TimerQueue::schedule(WorkItemBase* item, std::uint32_t delayMs) {
    TimerEntry entry;
    entry.item = item;
    entry.id = item->getId();
    entry.dueTime = m_clock.tickMs() + delayMs;
    item->addRef();
    bool queued = false;
    try {
        queued = push(entry);
    } catch (...) {
        item->release();
        throw;
    }
    if (!queued)
        item->release();
    return entry.id;
}

int TimerQueue::cancel(std::uint32_t id) {
    WorkItemBase* item = nullptr;
    {
        MutexGuard guard(m_mutex);
        item = remove(id);
    }
    if (!item)
        return 0;
    // Released without the lock: the item's destructor may release a target that adds timers.
    item->release();
    return 1;
}

WorkItemBase* TimerQueue::remove(std::uint32_t id) {
    auto node = m_entries.find(id);
    if (node == m_entries.end())
        return nullptr;
    // Identifiers are unique in practice; should two queued timers share one, the one due first
    // goes.
    Found found{node, &node->second.first};
    for (TimerEntry& more : node->second.more) {
        if (more.dueTime < found.entry->dueTime ||
            (more.dueTime == found.entry->dueTime && more.sequence < found.entry->sequence))
            found.entry = &more;
    }
    WorkItemBase* item = takeEntry(found);
    ++m_cancelledSlots;
    dropCancelledLocked();
    return item;
}

void TimerQueue::runDue() {
    while (WorkItemBase* item = popDue(m_clock.tickMs())) {
        item->execute();
        item->release();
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

bool TimerQueue::push(const TimerEntry& entry) {
    MutexGuard guard(m_mutex);
    // After stop nothing would ever run it (shutdown stops the timer thread before the objects
    // that still add timers while they go down), so it is not kept at all.
    if (m_stopped)
        return false;
    // Room first, so that nothing can fail once the entry is indexed.
    if (m_heap.size() == m_heap.capacity())
        m_heap.reserve(std::max<std::size_t>(16, 2 * m_heap.capacity()));
    TimerEntry indexed = entry;
    indexed.sequence = m_nextSequence;
    auto [node, added] = m_entries.try_emplace(entry.id, IdEntries{indexed, {}});
    if (!added)
        node->second.more.push_back(indexed);
    ++m_nextSequence;
    ++m_liveCount;
    m_heap.push_back({indexed.dueTime, indexed.sequence, indexed.id});
    std::push_heap(m_heap.begin(), m_heap.end(), Later{});
    return true;
}

TimerQueue::Found TimerQueue::findEntry(const Slot& slot) {
    auto node = m_entries.find(slot.id);
    if (node == m_entries.end())
        return {};
    if (node->second.first.sequence == slot.sequence)
        return {node, &node->second.first};
    for (TimerEntry& more : node->second.more) {
        if (more.sequence == slot.sequence)
            return {node, &more};
    }
    return {};
}

WorkItemBase* TimerQueue::takeEntry(const Found& found) {
    WorkItemBase* item = found.entry->item;
    IdEntries& entries = found.node->second;
    if (entries.more.empty()) {
        m_entries.erase(found.node);
    } else {
        *found.entry = entries.more.back();
        entries.more.pop_back();
    }
    --m_liveCount;
    return item;
}

WorkItemBase* TimerQueue::popDue(std::uint64_t now) {
    MutexGuard guard(m_mutex);
    while (!m_heap.empty()) {
        const Slot top = m_heap.front();
        const Found found = findEntry(top);
        if (found.entry && top.dueTime > now)
            return nullptr;
        std::pop_heap(m_heap.begin(), m_heap.end(), Later{});
        m_heap.pop_back();
        if (!found.entry) {
            --m_cancelledSlots; // a cancelled timer's leftover
            continue;
        }
        return takeEntry(found);
    }
    return nullptr;
}

void TimerQueue::dropCancelledLocked() {
    // Leftovers cost memory and heap depth only; clear them out once they outnumber the live
    // timers, which keeps that cost linear in the live timers and the rebuild amortised.
    constexpr std::size_t kMinLeftovers = 64;
    if (m_cancelledSlots < kMinLeftovers || m_cancelledSlots <= m_liveCount)
        return;
    std::erase_if(m_heap, [this](const Slot& slot) { return findEntry(slot).entry == nullptr; });
    std::make_heap(m_heap.begin(), m_heap.end(), Later{});
    m_cancelledSlots = 0;
}
