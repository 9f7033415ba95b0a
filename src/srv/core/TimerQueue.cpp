#include "srv/core/TimerQueue.h"

namespace {
TimerQueue* g_instance = nullptr;
}

TimerQueue* TimerQueue::createInstance(CallThreadPool* pool) {
    if (!g_instance)
        g_instance = new TimerQueue(pool);
    return g_instance;
}
TimerQueue* TimerQueue::getInstance() { return g_instance ? g_instance : createInstance(nullptr); }
void TimerQueue::start() {}
void TimerQueue::stop() {}
