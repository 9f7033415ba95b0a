#pragma once
// Base of every object of the server that owns a thread (the application object, each
// communication unit). Other threads hand it work only by posting reference-counted work items to
// one of its two bounded queues; its thread runs them one at a time, three high-priority items for
// every low-priority one while both queues hold items, and between items reacts to its wait
// timeout and to the extra events a subclass adds to the thread's event array.
//
// Thread contract:
// - Any thread may post (addWorkItem), suspend, resume, query, start, stop and clear. start and
//   stop may race each other; stop called on the object's own thread only asks the thread to end
//   (it cannot wait for itself), and the thread is joined by the next start, stop or destruction.
// - Only the object's own thread runs items and the hooks (onThreadStart, onTimeout, onEvent,
//   onThreadEnd), so state that only hooks and items touch needs no lock. acceptWorkItem runs on
//   the posting thread under the queue lock.
// - m_mutex guards both queues, the selection counter and the paused flag; it is held only for
//   queue operations and acceptWorkItem. Items run and are cancelled without it. The work event is
//   reset only under m_mutex, and only when nothing can be taken, so a post never loses its wake-up.
// - onTimeout runs when a whole wait period passes with nothing signalled, and also after an item
//   or event once a whole period has passed since it last ran, so a steady stream of work cannot
//   starve it. The stop event is seen between any two items; the wait reports the lowest
//   signalled index (stop, work, then extra events in creation order), so extra events wait
//   while items are queued. Running an item costs one queue lock, and an idle wait allocates
//   nothing.
// - While its thread runs, the object holds a reference on itself: stop it before letting go.
// - Time comes from the process clock as it is at construction (setClock replaces it while the
//   thread is not running); a test hands a FakeClock and moves it instead of sleeping.
#include <cstdint>
#include <deque>

#include "kit/SOCmnObject.h"
#include "kit/SOCmnThread.h"
#include "platform/Clock.h"
#include "runtime/Mutex.h"
#include "runtime/WorkItemBase.h"

class ActiveObject : public SOCmnObject {
public:
    // The thread of the object; index 0 of its event array is the stop event, the work event
    // follows, and a subclass may append further events after construction.
    class Thread : public SOCmnThread {};

    static constexpr std::uint32_t kObjectType = 0x8000000;

    ActiveObject(std::uint32_t maxQueueLength, std::uint32_t waitTimeoutMs);
    ActiveObject(std::uint32_t maxQueueLength, std::uint32_t waitTimeoutMs, std::uint32_t alternateTimeoutMs);

    // Starts the thread unless it runs already.
    void start();
    // Ends the thread (waiting for it, except on the thread itself), then clear().
    void stop();
    // Empties both queues; every removed item is cancelled and released on this thread.
    void clear();

    // Queues the item on the high (low == 0) or low queue. 1 when queued (the queue holds its own
    // reference), 0 when the queue is full or acceptWorkItem refused it (the caller's reference
    // is untouched either way).
    int addWorkItem(WorkItemBase* item, int low);

    // A paused object keeps accepting items but runs none; timeouts and extra events still arrive.
    void suspend();
    void resume();
    int isPaused();

    bool isRunning() const { return m_thread.isRunning(); }
    std::uint32_t getMaxQueueLength() const { return m_maxQueueLength; }
    std::uint32_t getWorkEventIndex() const { return m_workEventIndex; }
    // Items waiting in the high and the low queue.
    std::uint32_t getQueueLength(int low);

    // Replaces the clock; only while the thread is not running.
    void setClock(platform::Clock& clock) { m_clock = &clock; }
    platform::Clock& getClock() const { return *m_clock; }

protected:
    ~ActiveObject() override;

    // Hooks, all on the object's own thread except acceptWorkItem.
    // A wait ended without an event (or a whole timeout period passed while work kept arriving);
    // non-zero selects the alternate timeout for the next wait.
    virtual int onTimeout() { return 0; }
    // An extra event (index above the work event) was signalled.
    virtual void onEvent(std::uint32_t index) { (void)index; }
    virtual void onThreadStart() {}
    virtual void onThreadEnd() {}
    // Runs one item taken from a queue. Default: execute it; an exception goes on to the thread.
    virtual void runWorkItem(WorkItemBase* item) { item->execute(); }
    // Called on the posting thread under the queue lock; 0 refuses the item silently.
    virtual int acceptWorkItem(WorkItemBase* item) {
        (void)item;
        return 1;
    }

    // The next item to run with the queue's reference, or null (paused or nothing queued).
    WorkItemBase* getNextWorkItem();
    // 1 when either queue holds an item; call under m_mutex.
    int hasWork() const { return (!m_high.empty() || !m_low.empty()) ? 1 : 0; }

    Thread& getThread() { return m_thread; }

private:
    using Queue = std::deque<WorkItemBase*>;

    static std::uint32_t threadProc(void* param);
    void run();
    // Runs queued items until the queue is empty or the stop event is set.
    void runQueuedItems();
    void runTimeoutWhenOverdue();
    std::uint32_t currentPeriod() const { return m_useAlternateTimeout ? m_alternateTimeout : m_waitTimeout; }
    int addWorkItemImp(WorkItemBase* item, Queue& queue);
    Queue& selectQueue();
    // Waits for the thread's events until periodMs have passed on the clock.
    int waitForEvents(std::uint32_t periodMs);
    void runTimeout();

    Thread m_thread;
    std::uint32_t m_workEventIndex = 0;
    const std::uint32_t m_maxQueueLength;
    const std::uint32_t m_waitTimeout;
    const std::uint32_t m_alternateTimeout;
    // Own thread only.
    std::int32_t m_useAlternateTimeout = 0;
    std::uint64_t m_lastTimeoutTick = 0;

    Mutex m_mutex;
    std::int32_t m_paused = 0;     // m_mutex
    Queue m_high;                  // m_mutex
    Queue m_low;                   // m_mutex
    std::uint32_t m_selection = 0; // m_mutex
    platform::Event* m_workEvent = nullptr;
    platform::Clock* m_clock;
};
