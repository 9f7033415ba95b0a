#pragma once
// The process's call thread pool: a kit thread pool with five worker slots that the process
// creates at start-up and hands to the timer queue. Nothing starts it or gives it a job, so it owns
// no thread; deleting it stops nothing that runs.
//
// Thread contract: createInstance, getInstance and deleteInstance are called by the process entry
// on the main thread (getInstance also by TimerQueue::createInstance there).
#include <cstdint>

#include "kit/SOCmnThreadPool.h"

class CallThreadPool : public SOCmnThreadPool {
public:
    static constexpr std::uint32_t kWorkerSlots = 5;

    // Creates the pool when none exists ("Out of memory" kit exception on allocation failure).
    static CallThreadPool* createInstance();
    // The pool, or null before creation and after deletion.
    static CallThreadPool* getInstance();
    static void deleteInstance();

    ~CallThreadPool() override = default;

private:
    CallThreadPool() : SOCmnThreadPool(kWorkerSlots) {}
};
