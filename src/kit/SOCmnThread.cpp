#include "kit/SOCmnThread.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace {

thread_local const SOCmnThread* t_currentThread = nullptr;

// Kit threads whose procedure has not yet returned. The exit handler gives them a moment to
// finish, so that a thread that is handing itself over as the process exits is still joined.
std::mutex g_runningLock;
std::condition_variable g_runningDone;
int g_running = 0;

void threadBegins() {
    std::lock_guard lock(g_runningLock);
    ++g_running;
}

void threadEnds() {
    std::lock_guard lock(g_runningLock);
    if (--g_running == 0)
        g_runningDone.notify_all();
}

// Threads whose owner was destroyed on the thread itself. They are joined once they have ended:
// at the next start of any kit thread, at the next hand-over, and when the process exits (an
// exit handler joins what is left). The reaper itself is never destroyed: a thread may still be
// handing itself over while the process exits, and must not find it gone.
class Reaper {
public:
    template <class S>
    void add(std::thread t, std::shared_ptr<S> state) {
        std::lock_guard lock(m_lock);
        reapLocked();
        m_threads.push_back({std::move(t), [state] { return state->ended.load(std::memory_order_acquire); }});
    }
    void reap() {
        std::lock_guard lock(m_lock);
        reapLocked();
    }
    // Joins every handed-over thread that has ended.
    void joinAll() {
        std::lock_guard lock(m_lock);
        reapLocked();
    }

private:
    struct Entry {
        std::thread thread;
        std::function<bool()> ended;
    };
    void reapLocked() {
        for (auto it = m_threads.begin(); it != m_threads.end();) {
            if (it->ended()) {
                it->thread.join(); // returns at once: the thread has finished its last step
                it = m_threads.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::mutex m_lock;
    std::vector<Entry> m_threads;
};

Reaper& reaper() {
    static Reaper* const r = [] {
        auto* created = new Reaper; // never destroyed, see above
        std::atexit([] {
            {
                std::unique_lock lock(g_runningLock);
                g_runningDone.wait_for(lock, std::chrono::seconds(2), [] { return g_running == 0; });
            }
            reaper().joinAll();
        });
        return created;
    }();
    return *r;
}

} // namespace

SOCmnThread::SOCmnThread() : m_state(std::make_shared<State>()) {
    createEvent(platform::Event::Reset::Manual, false); // index 0: the stop event
}

SOCmnThread::~SOCmnThread() {
    if (isOwnThread()) {
        getStopEvent().set();
        if (m_thread.joinable())
            reaper().add(std::move(m_thread), m_state);
        return;
    }
    stop();
}

bool SOCmnThread::isOwnThread() const {
    return t_currentThread == this;
}

bool SOCmnThread::start(std::function<void()> procedure) {
    reaper().reap();
    std::unique_lock lock(m_startStopLock);
    if (m_state->running.load(std::memory_order_acquire))
        return false;
    if (m_thread.joinable())
        m_thread.join(); // a thread that was asked to stop on itself and has ended since
    getStopEvent().reset();
    m_state->ended.store(false, std::memory_order_relaxed);
    m_state->running.store(true, std::memory_order_release);
    // The new thread may end (and even destroy its owner) at once. It waits at the launch gate
    // until m_thread holds it and this call touches the object no more.
    std::shared_ptr<State> state = m_state;
    std::unique_lock launch(state->launch);
    try {
        m_thread = std::thread([this, state = m_state, proc = std::move(procedure)]() mutable {
            { std::lock_guard gate(state->launch); }
            threadBegins();
            t_currentThread = this;
            if (proc)
                proc();
            proc = nullptr; // its captures go before the thread reports its end
            t_currentThread = nullptr;
            state->running.store(false, std::memory_order_release);
            state->ended.store(true, std::memory_order_release);
            threadEnds();
        });
    } catch (const std::system_error&) {
        m_state->running.store(false, std::memory_order_release);
        m_state->ended.store(true, std::memory_order_release);
        return false;
    }
    lock.unlock();
    launch.unlock();
    return true;
}

bool SOCmnThread::stop() {
    if (isOwnThread()) {
        getStopEvent().set();
        return true;
    }
    std::lock_guard lock(m_startStopLock);
    if (!m_thread.joinable())
        return false;
    getStopEvent().set();
    m_thread.join();
    return true;
}

int SOCmnThread::createEvent(platform::Event::Reset mode, bool initiallySet) {
    std::lock_guard lock(m_eventLock);
    const std::uint32_t n = m_eventCount.load(std::memory_order_relaxed);
    if (n >= kMaxEvents)
        return -1;
    m_events[n] = std::make_unique<platform::Event>(mode, initiallySet);
    m_eventPtrs[n] = m_events[n].get();
    m_eventCount.store(n + 1, std::memory_order_release);
    return static_cast<int>(n);
}

platform::Event* SOCmnThread::getEvent(std::uint32_t index) const {
    return index < m_eventCount.load(std::memory_order_acquire) ? m_eventPtrs[index] : nullptr;
}

int SOCmnThread::waitForEvents(std::uint32_t timeoutMs) {
    const std::uint32_t n = m_eventCount.load(std::memory_order_acquire);
    return platform::waitAny(std::span<platform::Event* const>(m_eventPtrs.data(), n), timeoutMs);
}
