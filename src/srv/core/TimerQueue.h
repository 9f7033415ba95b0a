#pragma once
// One-shot timers on their own thread (first-form stub).
//
// Thread contract: created by the process entry; start/stop from the main thread.
class CallThreadPool;

class TimerQueue {
public:
    static TimerQueue* createInstance(CallThreadPool* pool);
    // Creates the queue when it does not exist yet.
    static TimerQueue* getInstance();

    void start();
    void stop();

private:
    explicit TimerQueue(CallThreadPool* pool) : m_pool(pool) {}
    CallThreadPool* m_pool;
};
