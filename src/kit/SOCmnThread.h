#pragma once
// A kit thread: one worker thread and the array of events it waits for. Index 0 of the array is
// the stop event (manual reset); further events get the next indexes in the order they are created.
//
// The thread is always joined, never detached: stop() signals the stop event and waits for the
// thread without time limit. Called on the thread itself, stop() only signals (a thread cannot
// join itself); the thread is then joined by the next start() or stop() from another thread or by
// the destructor. A destructor that runs on the thread itself (the last reference to the owner
// released there) hands the thread to the kit's reaper, which joins it once it has ended.
// A derived class whose procedure uses the derived members stops the thread in its own destructor
// (this base class can only stop it after those members are gone).
//
// Thread contract: start, stop, isRunning and the event accessors may be called from any thread,
// also at the same time; start and stop are serialised by an internal lock that is held while
// stop joins (the thread procedure must therefore not call start() or stop() on another thread
// that waits for it). Events may be created while the thread runs; up to kMaxEvents in all.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Event.h"

class SOCmnThread {
public:
    static constexpr std::uint32_t kStopEventIndex = 0;
    static constexpr std::uint32_t kMaxEvents = 64;

    SOCmnThread();
    virtual ~SOCmnThread();
    SOCmnThread(const SOCmnThread&) = delete;
    SOCmnThread& operator=(const SOCmnThread&) = delete;

    // Starts the thread with the procedure. False when it is running already or cannot be
    // created. The stop event is reset before the new thread starts.
    bool start(std::function<void()> procedure);
    // Signals the stop event and waits without time limit for the thread to end (from the thread
    // itself: only signals). True when a thread was running or ended by this call.
    bool stop();
    // True from start() until the procedure has returned.
    bool isRunning() const { return m_state->running.load(std::memory_order_acquire); }
    // True when called on this object's thread.
    bool isOwnThread() const;

    // Appends an event to the array; returns its index or -1 when the array is full.
    int createEvent(platform::Event::Reset mode = platform::Event::Reset::Automatic,
                    bool initiallySet = false);
    platform::Event* getEvent(std::uint32_t index) const;
    platform::Event& getStopEvent() const { return *m_events[kStopEventIndex]; }
    std::uint32_t getEventCount() const { return m_eventCount.load(std::memory_order_acquire); }

    // Waits for any event of the array: the lowest signalled index (automatic events are
    // consumed), or platform::kWaitTimeout.
    int waitForEvents(std::uint32_t timeoutMs);

private:
    // Shared with the running thread (and the reaper), so the thread's last steps never touch an
    // owner that was destroyed on that thread.
    struct State {
        std::atomic<bool> running{false};
        std::atomic<bool> ended{true}; // the thread's very last step
        std::mutex launch;             // held by start() until m_thread is stored
    };

    std::mutex m_startStopLock; // serialises start/stop; held while stop joins
    std::mutex m_eventLock;     // serialises event creation
    std::array<std::unique_ptr<platform::Event>, kMaxEvents> m_events;
    std::array<platform::Event*, kMaxEvents> m_eventPtrs{};
    std::atomic<std::uint32_t> m_eventCount{0};
    std::thread m_thread;
    std::shared_ptr<State> m_state;
};
