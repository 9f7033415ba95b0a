#include "runtime/ActiveObject.h"

#include <algorithm>

#include "kit/SOCmnTrace.h"

namespace {

constexpr std::uint32_t kGroupMsc = 0x80000000;

// With a clock that a test moves by hand, real waits are cut into short slices so the thread
// notices a moved clock at once; with the real clock a wait lasts the whole remaining time.
constexpr std::uint32_t kManualClockSliceMs = 2;

std::uint64_t elapsedSince(std::uint64_t now, std::uint64_t then) {
    return now > then ? now - then : 0;
}

} // namespace

ActiveObject::ActiveObject(std::uint32_t maxQueueLength, std::uint32_t waitTimeoutMs)
    : ActiveObject(maxQueueLength, waitTimeoutMs, waitTimeoutMs) {}

ActiveObject::ActiveObject(std::uint32_t maxQueueLength, std::uint32_t waitTimeoutMs,
                           std::uint32_t alternateTimeoutMs)
    : SOCmnObject(kObjectType), m_maxQueueLength(maxQueueLength), m_waitTimeout(waitTimeoutMs),
      m_alternateTimeout(alternateTimeoutMs), m_clock(&platform::clock()) {
    const int index = m_thread.createEvent(platform::Event::Reset::Manual, false);
    m_workEventIndex = static_cast<std::uint32_t>(index);
    m_workEvent = m_thread.getEvent(m_workEventIndex);
}

ActiveObject::~ActiveObject() {
    stop();
}

void ActiveObject::start() {
    // The thread itself runs by definition; asking it to start again must not wait for the
    // start/stop lock that a concurrent stop holds while it joins this very thread.
    if (m_thread.isOwnThread())
        return;
    // The thread's own reference is taken here rather than on the new thread, so the object
    // cannot go away between the start and the thread's first step.
    addRef();
    if (!m_thread.start([this] { threadProc(this); }))
        release();
}

void ActiveObject::stop() {
    m_thread.stop();
    clear();
}

void ActiveObject::clear() {
    Queue removed;
    {
        MutexGuard guard(m_mutex);
        removed = std::move(m_high);
        removed.insert(removed.end(), m_low.begin(), m_low.end());
        m_high.clear();
        m_low.clear();
        // Both queues are empty right now, under the lock: a post that follows sets the event
        // again, so resetting here cannot swallow its wake-up.
        m_workEvent->reset();
    }
    for (WorkItemBase* item : removed) {
        item->cancel();
        item->release();
    }
}

int ActiveObject::addWorkItem(WorkItemBase* item, int low) {
    if (!item)
        return 0;
    return addWorkItemImp(item, low ? m_low : m_high);
}

int ActiveObject::addWorkItemImp(WorkItemBase* item, Queue& queue) {
    item->addRef();
    int result = 0;
    bool overflow = false;
    {
        MutexGuard guard(m_mutex);
        if (queue.size() >= m_maxQueueLength) {
            overflow = true;
        } else if (acceptWorkItem(item)) {
            // While the object is not paused and holds work, the work event is set already (it is
            // reset only under this lock when nothing can be taken), so only the first item wakes
            // the thread; a paused object is woken by resume.
            const bool wake = !m_paused && !hasWork();
            queue.push_back(item);
            if (wake)
                m_workEvent->set();
            result = 1;
        }
    }
    if (overflow)
        kitTrace(SOCmnTrace::kLevelWarning, kGroupMsc, "addWorkItemImp", "Overflow of Queue! Active object.");
    if (!result)
        item->release();
    return result;
}

ActiveObject::Queue& ActiveObject::selectQueue() {
    if (m_high.empty())
        m_selection = 4;
    else if (!m_low.empty())
        ++m_selection;
    if (m_selection < 4)
        return m_high;
    m_selection = 0;
    return m_low;
}

WorkItemBase* ActiveObject::getNextWorkItem() {
    MutexGuard guard(m_mutex);
    if (!m_paused && hasWork()) {
        Queue& queue = selectQueue();
        WorkItemBase* item = queue.front();
        queue.pop_front();
        // The work event stays set: the thread comes back for the next item, and sees the stop
        // event first if it was signalled meanwhile.
        return item;
    }
    // Nothing to take (or paused, in which case resume sets the event again under this lock).
    m_workEvent->reset();
    return nullptr;
}

void ActiveObject::suspend() {
    MutexGuard guard(m_mutex);
    m_paused = 1;
    m_workEvent->reset();
}

void ActiveObject::resume() {
    MutexGuard guard(m_mutex);
    m_paused = 0;
    m_workEvent->set();
}

int ActiveObject::isPaused() {
    MutexGuard guard(m_mutex);
    return m_paused;
}

std::uint32_t ActiveObject::getQueueLength(int low) {
    MutexGuard guard(m_mutex);
    return static_cast<std::uint32_t>(low ? m_low.size() : m_high.size());
}

std::uint32_t ActiveObject::threadProc(void* param) {
    auto* self = static_cast<ActiveObject*>(param);
    self->run();
    // The reference taken by start(); this may be the last one, and then the object is destroyed
    // here, on its own thread (the kit thread then leaves the join to its reaper).
    self->release();
    return 1;
}

void ActiveObject::run() {
    onThreadStart();
    m_lastTimeoutTick = m_clock->tickMs();
    const auto eventCount = [this] { return static_cast<int>(m_thread.getEventCount()); };
    for (;;) {
        const int index = waitForEvents(currentPeriod());
        if (index == static_cast<int>(SOCmnThread::kStopEventIndex))
            break;
        if (index < 0 || index >= eventCount()) {
            runTimeout();
            continue;
        }
        if (static_cast<std::uint32_t>(index) == m_workEventIndex)
            runQueuedItems();
        else
            onEvent(static_cast<std::uint32_t>(index));
        runTimeoutWhenOverdue();
    }
    onThreadEnd();
}

void ActiveObject::runQueuedItems() {
    // While items are queued the work event stays set, and it outranks every extra event: a wait
    // between two items would report it again unless the stop event is set. So the items run one
    // after another here, with one queue lock per item, and only the stop event and the timeout
    // are looked at between them. The wait comes back once the queue is empty.
    const platform::Event& stopEvent = m_thread.getStopEvent();
    while (WorkItemBase* item = getNextWorkItem()) {
        runWorkItem(item);
        item->release();
        if (stopEvent.isSet())
            return;
        runTimeoutWhenOverdue();
    }
}

void ActiveObject::runTimeoutWhenOverdue() {
    // A steady stream of items or events never lets a wait run out; the periodic work that hangs
    // on onTimeout must still get its turn once a whole period has gone by.
    // It runs after every item: the coarse tick costs a fraction of the precise one, and a
    // timeout of a stream comes at most a kernel tick late.
    const std::uint32_t period = currentPeriod();
    if (period != platform::kInfinite && elapsedSince(m_clock->coarseTickMs(), m_lastTimeoutTick) >= period)
        runTimeout();
}

void ActiveObject::runTimeout() {
    m_useAlternateTimeout = onTimeout();
    m_lastTimeoutTick = m_clock->tickMs();
}

int ActiveObject::waitForEvents(std::uint32_t periodMs) {
    if (periodMs == platform::kInfinite)
        return m_thread.waitForEvents(platform::kInfinite);
    const bool realTime = m_clock == &platform::systemClock();
    const std::uint64_t deadline = m_clock->tickMs() + periodMs;
    for (;;) {
        const std::uint64_t now = m_clock->tickMs();
        const auto remaining = static_cast<std::uint32_t>(now >= deadline ? 0 : deadline - now);
        const std::uint32_t slice = realTime ? remaining : std::min(remaining, kManualClockSliceMs);
        const int index = m_thread.waitForEvents(slice);
        if (index != platform::kWaitTimeout)
            return index;
        if (m_clock->tickMs() >= deadline)
            return platform::kWaitTimeout;
    }
}
