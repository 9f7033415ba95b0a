#include "platform/Event.h"

#include <algorithm>
#include <chrono>

namespace platform {

// One waitAny() call. Events that are set while it waits flag it and wake it; the waiter then
// looks at the events again under their own locks. Lock order: event, then group.
class WaitGroup {
public:
    std::mutex mutex;
    std::condition_variable cv;
    bool notified = false;
};

Event::Event(Reset mode, bool initiallySet) : m_manual(mode == Reset::Manual), m_set(initiallySet) {}

Event::~Event() = default;

void Event::set() {
    std::lock_guard lock(m_mutex);
    m_set.store(true, std::memory_order_release);
    if (m_manual)
        m_cv.notify_all();
    else
        m_cv.notify_one();
    for (auto& w : m_waiters) {
        std::lock_guard g(w->mutex);
        w->notified = true;
        w->cv.notify_one();
    }
}

void Event::reset() {
    std::lock_guard lock(m_mutex);
    m_set.store(false, std::memory_order_release);
}

bool Event::isSet() const {
    return m_set.load(std::memory_order_acquire);
}

bool Event::tryConsumeLocked() {
    if (!m_set.load(std::memory_order_relaxed))
        return false;
    if (!m_manual)
        m_set.store(false, std::memory_order_release);
    return true;
}

bool Event::wait(std::uint32_t timeoutMs) {
    std::unique_lock lock(m_mutex);
    if (timeoutMs == kInfinite) {
        m_cv.wait(lock, [this] { return m_set.load(std::memory_order_relaxed); });
    } else if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [this] { return m_set.load(std::memory_order_relaxed); })) {
        return false;
    }
    tryConsumeLocked();
    return true;
}

void Event::attach(WaitGroup* w) {
    std::lock_guard lock(m_mutex);
    m_waiters.push_back(w);
}

void Event::detach(WaitGroup* w) {
    std::lock_guard lock(m_mutex);
    m_waiters.erase(std::remove(m_waiters.begin(), m_waiters.end(), w), m_waiters.end());
}

int waitAny(std::span<Event* const> events, std::uint32_t timeoutMs) {
    auto scan = [&]() -> int {
        for (std::size_t i = 0; i < events.size(); ++i) {
            std::lock_guard lock(events[i]->m_mutex);
            if (events[i]->tryConsumeLocked())
                return static_cast<int>(i);
        }
        return kWaitTimeout;
    };
    int hit = scan();
    if (hit != kWaitTimeout || timeoutMs == 0 || events.empty())
        return hit;

    // The group lives on this stack frame: every event lets go of it (under its own lock) before
    // this call returns, so a set() never reaches a group that is gone.
    WaitGroup waitGroup;
    WaitGroup* const group = &waitGroup;
    for (Event* e : events)
        e->attach(group);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        hit = scan();
        if (hit != kWaitTimeout)
            break;
        std::unique_lock lock(group->mutex);
        if (!group->notified) {
            if (timeoutMs == kInfinite) {
                group->cv.wait(lock, [&] { return group->notified; });
            } else if (!group->cv.wait_until(lock, deadline, [&] { return group->notified; })) {
                lock.unlock();
                hit = scan();
                break;
            }
        }
        group->notified = false;
    }
    for (Event* e : events)
        e->detach(group);
    return hit;
}

} // namespace platform
