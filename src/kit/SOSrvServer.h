#pragma once
// A server object: what the kit creates for each client connection of the DA or the AE server
// (and once for the DA entry's own public groups). It lives in its entry's object root.
//
// A server object bound to a client is served by the client's delivery thread (SOSrvDelivery,
// shared by the server objects of one client session): data changes, AE events and the shutdown
// request reach the client's callbacks on that thread, in order for each object, never with a
// kit lock held, so a slow client holds up no one but itself. Client calls run on the client's
// threads; a start-up hook that blocks one client blocks only that client.
//
// Thread contract: every operation may be called from any thread. A client may release its
// server object from one of its own callbacks: the delivery thread cannot wait for itself, so the
// object is then only taken out of its delivery and runs no further job.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "kit/KitClientTypes.h"
#include "kit/SOCmnElement.h"
#include "kit/SOSrvDelivery.h"

class SOSrvEntry;

class SOSrvServer : public SOCmnElement {
public:
    // OPC wildcard matching: '*', '?', '#', "[...]" and "[!...]"; caseSensitive false compares
    // letters in either case.
    static bool matchPattern(std::string_view text, std::string_view pattern, bool caseSensitive);

    std::uint8_t getServerInstance() const { return m_serverInstance; }
    // True while the object is bound to a client's connection.
    bool hasClient() const { return m_client.load(std::memory_order_acquire); }
    // True after the client released it or the kit stopped.
    bool isDisconnected() const { return m_disconnected.load(std::memory_order_acquire); }

    // Kit: binds the object to a client and attaches it to the client's delivery (a delivery of
    // its own when none is given); false when it cannot.
    bool connectClient(std::shared_ptr<SOSrvDelivery> delivery = nullptr);
    // Kit: ends the binding: no callback runs after this returns (unless called from the
    // delivery thread itself), pending work is dropped.
    virtual void disconnectClient();

    void setShutdownCallback(KitShutdownCallback cb);
    // Queues the shutdown request for the client's callback; false without a client.
    bool sendShutdownRequest(const SOCmnString& reason);

    platform::FileTime getLastUpdateTime() const;

    // The server's hook for the details of status answers (null: none). It is called on the
    // thread of the client's call, so it must be safe there; it is set and cleared by the
    // process entry while no client call can be running into what it reads.
    using StatusDetailsHook = std::vector<KitStatusDetail> (*)();
    static void setStatusDetailsHook(StatusDetailsHook hook);

protected:
    SOSrvServer(std::uint32_t objectType, std::uint8_t serverInstance);
    ~SOSrvServer() override;

    // A client call's start-up waits: the call's result after one hook (S_OK: the call goes
    // on). A hook result other than S_OK ends the call with its own failure code, or E_FAIL for
    // a success code; a client released or a kit stopped while the hook waited gets
    // RPC_E_DISCONNECTED, as it does before the first hook (beginClientCall).
    HRESULT beginClientCall() const;
    HRESULT afterStartupHook(HRESULT hookResult) const;
    // The status answer of a server object of entry; itemCount is the client's groups (DA) or
    // subscriptions (AE).
    HRESULT getStatusOf(const SOSrvEntry* entry, std::uint32_t itemCount, KitServerStatus& status) const;

    // Runs job on the delivery thread; false when the object has no running thread.
    bool postJob(std::function<void()> job);
    // Wakes the delivery thread so that it runs onDeliveryCycle() now.
    void wakeDelivery();
    // Called on the delivery thread after every wake of this object and when the time it asked
    // for has passed; returns the time in milliseconds until it wants to run again
    // (platform::kInfinite: only when woken).
    virtual std::uint32_t onDeliveryCycle(std::uint64_t nowTick);
    void noteUpdateSent();
    bool isDeliveryThread() const;

private:
    friend class SOSrvDelivery;
    // One turn on the delivery thread: the queued jobs in order, then the delivery cycle, then the
    // budget's look whether a storm has settled (KitBudget::settle).
    std::uint32_t serveDelivery(std::uint64_t nowTick);
    std::shared_ptr<SOSrvDelivery> delivery() const;

    const std::uint8_t m_serverInstance;
    std::atomic<bool> m_client{false};
    std::atomic<bool> m_disconnected{false};

    std::atomic<bool> m_deliveryWoken{false};  // taken by the delivery thread
    mutable std::mutex m_jobLock;              // jobs, delivery, shutdown callback, last update time
    std::shared_ptr<SOSrvDelivery> m_delivery; // set once by connectClient
    std::deque<std::function<void()>> m_jobs;
    KitShutdownCallback m_shutdownCallback;
    platform::FileTime m_lastUpdate;
};
