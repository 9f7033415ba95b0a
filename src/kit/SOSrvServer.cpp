#include "kit/SOSrvServer.h"

#include "kit/SOAsSEntry.h"
#include "kit/SOCmnPattern.h"
#include "platform/Clock.h"

SOSrvServer::SOSrvServer(std::uint32_t objectType, std::uint8_t serverInstance)
    : SOCmnElement(objectType | kKitObjTypeServer), m_serverInstance(serverInstance) {
    m_workEvent = m_delivery.createEvent(platform::Event::Reset::Automatic, false);
}

SOSrvServer::~SOSrvServer() = default;

bool SOSrvServer::matchPattern(std::string_view text, std::string_view pattern, bool caseSensitive) {
    return kitMatchPattern(text, pattern, caseSensitive);
}

bool SOSrvServer::connectClient() {
    if (m_client.exchange(true, std::memory_order_acq_rel))
        return false;
    // The thread holds a reference of its own, so the object outlives every callback; the
    // disconnect ends the thread and with it that reference.
    SOCmnPointer<SOSrvServer> self = SOCmnPointer<SOSrvServer>::addRefed(this);
    if (!m_delivery.start([self]() { self->deliveryMain(); })) {
        m_client.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

void SOSrvServer::disconnectClient() {
    m_disconnected.store(true, std::memory_order_release);
    m_client.store(false, std::memory_order_release);
    m_delivery.stop();
    std::deque<std::function<void()>> dropped;
    KitShutdownCallback cb;
    {
        std::lock_guard<std::mutex> g(m_jobLock);
        dropped.swap(m_jobs);
        cb.swap(m_shutdownCallback);
    }
}

void SOSrvServer::setShutdownCallback(KitShutdownCallback cb) {
    std::lock_guard<std::mutex> g(m_jobLock);
    m_shutdownCallback = std::move(cb);
}

bool SOSrvServer::sendShutdownRequest(const SOCmnString& reason) {
    if (!hasClient())
        return false;
    const std::string text = reason.str();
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
    if (hookResult != S_OK)
        return FAILED(hookResult) ? hookResult : E_FAIL;
    // A client released or a kit stopped while the hook waited gets no answer.
    return beginClientCall();
}

HRESULT SOSrvServer::getStatusOf(const SOSrvEntry* entry, std::uint32_t itemCount,
                                 KitServerStatus& status) const {
    if (isDisconnected())
        return RPC_E_DISCONNECTED;
    if (!entry)
        return E_FAIL;
    status = KitServerStatus();
    status.vendor = entry->getVendorInfo().str();
    entry->getVersionInfo(status.majorVersion, status.minorVersion, status.buildNumber);
    SOCmnPointer<SOAsSEntry> as = SOAsSEntry::getInstance();
    status.serverState = as && as->isRunning() ? OPC_STATUS_RUNNING : OPC_STATUS_FAILED;
    status.startTime = entry->getStartTime();
    status.currentTime = platform::fileTimeNow();
    status.lastUpdateTime = getLastUpdateTime();
    status.groupCount = itemCount;
    return S_OK;
}

platform::FileTime SOSrvServer::getLastUpdateTime() const {
    std::lock_guard<std::mutex> g(m_jobLock);
    return m_lastUpdate;
}

void SOSrvServer::noteUpdateSent() {
    const platform::FileTime now = platform::fileTimeNow();
    std::lock_guard<std::mutex> g(m_jobLock);
    m_lastUpdate = now;
}

bool SOSrvServer::postJob(std::function<void()> job) {
    if (isDisconnected() || !m_delivery.isRunning())
        return false;
    {
        std::lock_guard<std::mutex> g(m_jobLock);
        m_jobs.push_back(std::move(job));
    }
    wakeDelivery();
    return true;
}

void SOSrvServer::wakeDelivery() {
    if (platform::Event* e = m_delivery.getEvent(static_cast<std::uint32_t>(m_workEvent)))
        e->set();
}

std::uint32_t SOSrvServer::onDeliveryCycle(std::uint64_t /*nowTick*/) {
    return platform::kInfinite;
}

void SOSrvServer::deliveryMain() {
    std::uint32_t timeout = platform::kInfinite;
    for (;;) {
        const int index = m_delivery.waitForEvents(timeout);
        if (index == static_cast<int>(SOCmnThread::kStopEventIndex))
            break;
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard<std::mutex> g(m_jobLock);
                if (m_jobs.empty())
                    break;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            if (isDisconnected())
                break;
            job();
        }
        if (isDisconnected())
            break;
        timeout = onDeliveryCycle(platform::clock().tickMs());
    }
}
