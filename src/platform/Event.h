#pragma once
// Stand-in for a Win32 event object and WaitForMultipleObjects.
//
// Thread contract: every operation may be called from any thread. An automatic-reset event
// releases exactly one waiter per set() and is reset by the wait that consumes it; a manual-reset
// event stays set until reset(). waitAny() consumes only the event it reports. isSet() reads the
// state without taking the event's lock (a waiting loop may look at it between work items), and a
// wait allocates nothing.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace platform {

constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
constexpr int kWaitTimeout = -1;

class WaitGroup;

class Event {
public:
    enum class Reset { Manual, Automatic };
    explicit Event(Reset mode = Reset::Automatic, bool initiallySet = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();
    bool isSet() const;
    bool isManualReset() const { return m_manual; }
    // Waits up to timeoutMs (kInfinite: no limit). True when the event was signalled.
    bool wait(std::uint32_t timeoutMs = kInfinite);

private:
    friend int waitAny(std::span<Event* const> events, std::uint32_t timeoutMs);
    bool tryConsumeLocked();
    void attach(WaitGroup* w);
    void detach(WaitGroup* w);

    const bool m_manual;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    // Written only under m_mutex; read without it by isSet().
    std::atomic<bool> m_set;
    // The waitAny() calls that wait for this event; each one detaches before it returns.
    std::vector<WaitGroup*> m_waiters;
};

// Waits until one of the events is signalled and returns the lowest signalled index, consuming
// that event when it resets automatically. Returns kWaitTimeout when the time runs out.
int waitAny(std::span<Event* const> events, std::uint32_t timeoutMs);

} // namespace platform
