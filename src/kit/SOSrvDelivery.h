#pragma once
// The delivery thread of one client: data changes, AE events, asynchronous completions and the
// shutdown request of every server object the client holds reach the client's callbacks on it.
// A client session creates one and hands it to each server object it opens, so a client costs
// one delivery thread however many server objects it opens; a kit client made without one gets
// a delivery of its own.
//
// The thread serves its server objects one after another: for each object that was woken, or
// whose own time has come, it runs the object's queued jobs in order and then the object's
// delivery cycle, which says when the object wants to run again. What one object sends keeps its
// order; a slow callback holds up the other objects of the same client, never another client.
//
// The thread starts when the first object attaches and is stopped when the last one detaches, so
// a client without server objects costs no thread. It is always joined: by the detach of the
// last object (on any other thread), by the next attach, or by the destructor (the kit's reaper
// when that runs on the thread itself).
//
// Thread contract: attach, detach and wake from any thread; attach not from the delivery thread.
// detach() returns only when the thread no longer serves that object (unless called on the
// delivery thread itself, from a callback; the object is then served no more after it returns).
// Lock order: m_lifeLock, then m_lock; m_lock is held only around the object list, never while
// an object is served.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "kit/SOCmnPointer.h"
#include "kit/SOCmnThread.h"

class SOSrvServer;

class SOSrvDelivery : public std::enable_shared_from_this<SOSrvDelivery> {
public:
    static std::shared_ptr<SOSrvDelivery> create();
    ~SOSrvDelivery();
    SOSrvDelivery(const SOSrvDelivery&) = delete;
    SOSrvDelivery& operator=(const SOSrvDelivery&) = delete;

    // Serves server from now on (with a reference of its own) and starts the thread when it does
    // not run. False when the thread cannot be started, or when called on the delivery thread.
    bool attach(SOSrvServer* server);
    // Serves server no more; the last object's detach stops the thread.
    void detach(SOSrvServer* server);
    // The thread looks at its objects now (the woken object's own flag says which).
    void wake();

    bool isOwnThread() const { return m_thread.isOwnThread(); }
    bool isRunning() const { return m_thread.isRunning(); }
    std::size_t attachedCount() const;

private:
    SOSrvDelivery();
    void deliveryMain();

    struct Slot {
        SOCmnPointer<SOSrvServer> server;
        // When the object wants to run again without being woken; max(): only when woken.
        std::chrono::steady_clock::time_point due;
    };

    std::mutex m_lifeLock; // serialises starting and stopping the thread
    mutable std::mutex m_lock;
    std::condition_variable m_idle; // the thread has finished serving an object
    std::vector<Slot> m_slots;
    const SOSrvServer* m_current = nullptr; // the object being served
    bool m_threadWanted = false;            // started, and not told to stop
    int m_workEvent = -1;
    SOCmnThread m_thread; // last: stopped before the members its procedure uses go
};
