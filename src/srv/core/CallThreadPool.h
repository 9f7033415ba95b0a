#pragma once
// Pool of call worker slots handed to the timer queue (first-form stub).
//
// Thread contract: created and deleted by the process entry on the main thread.

class CallThreadPool {
public:
    static CallThreadPool* createInstance();
    static CallThreadPool* getInstance();
    static void deleteInstance();

private:
    CallThreadPool() = default;
};
