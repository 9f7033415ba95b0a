/*
 * A server object is bound to at most one client at a time. Work for that client is queued as jobs
 * under m_jobLock and run in order on the client's delivery thread by serveDelivery. connectClient
 * and disconnectClient switch the atomic flags and attach or detach the delivery. Nothing here
 * clears m_disconnected once it is set, so after a disconnect postJob refuses work and
 * serveDelivery stops running jobs. Status answers are put together from the owning entry's texts
 * and a process-wide details hook.
 */
#include "kit/SOSrvServer.h"

#include <algorithm>
#include <atomic>

#include "kit/KitBudget.h"
#include "kit/SOAsSEntry.h"
#include "kit/SOCmnPattern.h"
#include "platform/Clock.h"

// The server type bit is always ORed into the object type the subclass passes in.
SOSrvServer::SOSrvServer(std::uint32_t objectType, std::uint8_t serverInstance)
    : SOCmnElement(objectType | kKitObjTypeServer), m_serverInstance(serverInstance) {}

SOSrvServer::~SOSrvServer() = default;

bool SOSrvServer::matchPattern(std::string_view text, std::string_view pattern, bool caseSensitive) {
    return kitMatchPattern(text, pattern, caseSensitive);
}

bool SOSrvServer::connectClient(std::shared_ptr<SOSrvDelivery> delivery) {
    // The exchange lets only one caller bind the object: a second connectClient, even a concurrent
    // one, sees true and gets false.
    if (m_client.exchange(true, std::memory_order_acq_rel))
        return false;
    if (!delivery)
        delivery = SOSrvDelivery::create();
    {
        std::lock_guard<std::mutex> g(m_jobLock);
        // The delivery is stored before attach, so delivery() and postJob already find it once the
        // delivery can serve this object.
        m_delivery = delivery;
    }
    // The delivery holds a reference of its own while it serves this object, so the object
    // outlives every callback; the disconnect takes it out again.
    if (!delivery->attach(this)) {
        // Clearing the flag after a failed attach lets a later connectClient try again.
        m_client.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

void SOSrvServer::disconnectClient() {
    // m_disconnected is set first because serveDelivery checks it before every job; once the flag
    // is visible, no further job runs.
    m_disconnected.store(true, std::memory_order_release);
    m_client.store(false, std::memory_order_release);
    if (std::shared_ptr<SOSrvDelivery> d = delivery())
        d->detach(this);
    // The queued jobs and the callback are moved out under the lock and destroyed when this method
    // returns, after the lock is released. Whatever they captured is therefore destroyed without
    // m_jobLock held.
    std::deque<std::function<void()>> dropped;
    KitShutdownCallback cb;
    {
        std::lock_guard<std::mutex> g(m_jobLock);
        dropped.swap(m_jobs);
        cb.swap(m_shutdownCallback);
    }
}

std::shared_ptr<SOSrvDelivery> SOSrvServer::delivery() const {
    std::lock_guard<std::mutex> g(m_jobLock);
    return m_delivery;
}

bool SOSrvServer::isDeliveryThread() const {
    std::shared_ptr<SOSrvDelivery> d = delivery();
    // True only when called on the delivery's own thread; false when no delivery is set.
    return d && d->isOwnThread();
}

void SOSrvServer::setShutdownCallback(KitShutdownCallback cb) {
    std::lock_guard<std::mutex> g(m_jobLock);
    m_shutdownCallback = std::move(cb);
}

bool SOSrvServer::sendShutdownRequest(const SOCmnString& reason) {
    if (!hasClient())
        return false;
    const std::string text = reason.str();
    // The reason is copied into the job because the caller's string may be gone by the time the
    // job runs. The callback is fetched at run time, so the one set last is used, and it is called
    // outside the lock; after a disconnect it has been swapped out, so nothing runs.
    return postJob([this, text]() {
        KitShutdownCallback cb;
        {
            std::lock_guard<std::mutex> g(m_jobLock);
            cb = m_shutdownCallback;
        }
        if (cb)
            cb(text);
    });
}

HRESULT SOSrvServer::beginClientCall() const {
    return isDisconnected() ? RPC_E_DISCONNECTED : S_OK;
}

HRESULT SOSrvServer::afterStartupHook(HRESULT hookResult) const {
    // A success code other than S_OK (S_FALSE, for example) becomes E_FAIL, and failure codes pass
    // through unchanged; only S_OK goes on to the disconnect check.
    if (hookResult != S_OK)
        return FAILED(hookResult) ? hookResult : E_FAIL;
    // A client released or a kit stopped while the hook waited gets no answer.
    return beginClientCall();
}

namespace {
// A single atomic function pointer is shared by every server object in the process.
std::atomic<SOSrvServer::StatusDetailsHook> g_statusDetails{nullptr};
} // namespace

void SOSrvServer::setStatusDetailsHook(StatusDetailsHook hook) {
    g_statusDetails.store(hook, std::memory_order_release);
}

HRESULT SOSrvServer::getStatusOf(const SOSrvEntry* entry, std::uint32_t itemCount,
                                 KitServerStatus& status) const {
    if (isDisconnected())
        return RPC_E_DISCONNECTED;
    if (!entry)
        return E_FAIL;
    // The status is reset first, so no field of a previous answer survives into this one.
    status = KitServerStatus();
    status.vendor = entry->getVendorInfo().str();
    entry->getVersionInfo(status.majorVersion, status.minorVersion, status.buildNumber);
    SOCmnPointer<SOAsSEntry> as = SOAsSEntry::getInstance();
    // RUNNING is reported only when the SOAsSEntry instance exists and is running; otherwise
    // FAILED is reported.
    status.serverState = as && as->isRunning() ? OPC_STATUS_RUNNING : OPC_STATUS_FAILED;
    status.startTime = entry->getStartTime();
    status.currentTime = platform::fileTimeNow();
    status.lastUpdateTime = getLastUpdateTime();
    status.groupCount = itemCount;
    if (StatusDetailsHook hook = g_statusDetails.load(std::memory_order_acquire))
        status.details = hook();
    return S_OK;
}

platform::FileTime SOSrvServer::getLastUpdateTime() const {
    std::lock_guard<std::mutex> g(m_jobLock);
    return m_lastUpdate;
}

void SOSrvServer::noteUpdateSent() {
    // The clock is read before taking the lock, which keeps the locked section short.
    const platform::FileTime now = platform::fileTimeNow();
    std::lock_guard<std::mutex> g(m_jobLock);
    m_lastUpdate = now;
}

bool SOSrvServer::postJob(std::function<void()> job) {
    // Refuses work when the object has no client or has been disconnected; the delivery is checked
    // again under the lock.
    if (!hasClient() || isDisconnected())
        return false;
    std::shared_ptr<SOSrvDelivery> d;
    {
        std::lock_guard<std::mutex> g(m_jobLock);
        if (!m_delivery)
            return false;
        d = m_delivery;
        m_jobs.push_back(std::move(job));
    }
    // The flag is set before wake, so the delivery thread sees it when it runs.
    m_deliveryWoken.store(true, std::memory_order_release);
    d->wake();
    return true;
}

void SOSrvServer::wakeDelivery() {
    if (std::shared_ptr<SOSrvDelivery> d = delivery()) {
        m_deliveryWoken.store(true, std::memory_order_release);
        d->wake();
    }
}

std::uint32_t SOSrvServer::onDeliveryCycle(std::uint64_t /*nowTick*/) {
    // By default the object asks for no timed cycles: it runs again only when woken.
    return platform::kInfinite;
}

// Jobs are popped one at a time under the lock and run outside it. A job may therefore post
// further jobs, and the same loop picks them up.
std::uint32_t SOSrvServer::serveDelivery(std::uint64_t nowTick) {
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> g(m_jobLock);
            if (m_jobs.empty())
                break;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // A disconnect that happens between two jobs stops the rest: the popped job is dropped,
        // and the object asks for no further timed turn.
        if (isDisconnected())
            return platform::kInfinite;
        job();
    }
    if (isDisconnected())
        return platform::kInfinite;
    const std::uint32_t next = onDeliveryCycle(nowTick);
    // After a storm, its last memory goes back once the flow has settled (KitBudget).
    return std::min(next, KitBudget::instance().settle(nowTick));
}
