/*
 * Holds the process-wide combined entry behind g_entryLock and drives its life: createKitGlobals
 * makes it once, getInstance hands out references, and destroyKitGlobals detaches it before
 * stopping and terminating it outside that lock. The entry's own m_lock guards the handler, the
 * security and check values and the running flag. start checks initialization and running, stamps
 * both entries with one start time and makes sure a PublicGroups server leaf exists; stop
 * disconnects every client of both entries. Client accounting counts server objects bound to
 * clients and calls the handler when the count falls to zero while the kit runs.
 */
#include "kit/SOAsSEntry.h"

#include "kit/SOAeSServer.h"
#include "kit/SOCmnTrace.h"
#include "kit/SODaSServer.h"

namespace {
std::mutex g_entryLock;
SOCmnPointer<SOAsSEntry> g_entry;
} // namespace

SOAsSEntry::SOAsSEntry() : m_da(new SODaSEntry()), m_ae(new SOAeSEntry()) {}

SOCmnPointer<SOAsSEntry> SOAsSEntry::getInstance() {
    std::lock_guard<std::mutex> g(g_entryLock);
    return g_entry;
}

void createKitGlobals() {
    std::lock_guard<std::mutex> g(g_entryLock);
    if (!g_entry)
        g_entry = SOCmnPointer<SOAsSEntry>(new SOAsSEntry());
}

void destroyKitGlobals() {
    // Taken out under the lock, so getInstance answers null from here on; stop and terminate then
    // run without g_entryLock held, so code they reach may call getInstance without blocking on
    // it.
    SOCmnPointer<SOAsSEntry> e;
    {
        std::lock_guard<std::mutex> g(g_entryLock);
        e = std::move(g_entry);
    }
    if (e) {
        e->stop();
        e->terminate();
    }
}

bool SOAsSEntry::initialize(std::uint32_t appType, const SOCmnString& daClassId, const SOCmnString& aeClassId,
                            void* moduleInstance, std::uint32_t /*coInit*/) {
    // coInit is not used; initialize always succeeds.
    m_appType.store(appType);
    m_moduleInstance.store(moduleInstance);
    m_da->setClassId(daClassId);
    m_ae->setClassId(aeClassId);
    // Set last, after the values above, so start() finds them in place once it sees the flag.
    m_initialized.store(true, std::memory_order_release);
    return true;
}

void SOAsSEntry::setSecurityLevels(std::uint32_t authnLevel, std::uint32_t impLevel,
                                   std::uint32_t cbAuthnLevel, std::uint32_t cbImpLevel) {
    std::lock_guard<std::mutex> g(m_lock);
    m_security[0] = authnLevel;
    m_security[1] = impLevel;
    m_security[2] = cbAuthnLevel;
    m_security[3] = cbImpLevel;
}

void SOAsSEntry::getSecurityLevels(std::uint32_t& authnLevel, std::uint32_t& impLevel,
                                   std::uint32_t& cbAuthnLevel, std::uint32_t& cbImpLevel) const {
    std::lock_guard<std::mutex> g(m_lock);
    authnLevel = m_security[0];
    impLevel = m_security[1];
    cbAuthnLevel = m_security[2];
    cbImpLevel = m_security[3];
}

void SOAsSEntry::setCheckParameter(std::uint32_t checkIntervalMs, std::uint32_t flag,
                                   std::uint32_t timeoutMs) {
    std::lock_guard<std::mutex> g(m_lock);
    m_check[0] = checkIntervalMs;
    m_check[1] = flag;
    m_check[2] = timeoutMs;
}

void SOAsSEntry::getCheckParameter(std::uint32_t& checkIntervalMs, std::uint32_t& flag,
                                   std::uint32_t& timeoutMs) const {
    std::lock_guard<std::mutex> g(m_lock);
    checkIntervalMs = m_check[0];
    flag = m_check[1];
    timeoutMs = m_check[2];
}

void SOAsSEntry::setEventHandler(SOSrvEventHandler* handler) {
    // The new handler gets its own reference; the old one is moved into `old` under the lock and
    // released when `old` leaves scope, after the lock is dropped, so its destruction runs without
    // m_lock held.
    SOCmnPointer<SOSrvEventHandler> h = SOCmnPointer<SOSrvEventHandler>::addRefed(handler);
    SOCmnPointer<SOSrvEventHandler> old;
    {
        std::lock_guard<std::mutex> g(m_lock);
        old = std::move(m_handler);
        m_handler = std::move(h);
    }
}

SOCmnPointer<SOSrvEventHandler> SOAsSEntry::getEventHandler() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_handler;
}

bool SOAsSEntry::start() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Refuses before initialize() and a second start; the lock is not held while the objects
        // below are made.
        if (!m_initialized.load() || m_running.load())
            return false;
    }
    // One time for both entries.
    const platform::FileTime now = platform::fileTimeNow();
    m_da->setStartTime(now);
    m_ae->setStartTime(now);
    // The DA entry's own server object for the public groups; it never has a client.
    SOCmnPointer<SOSrvObjectRoot> root = m_da->getObjectRoot();
    // Made once: a start after stop() finds the leaf from before, unless terminate() removed the
    // object root's leaves.
    if (!root->findLeaf("PublicGroups")) {
        SOCmnPointer<SODaSCreator> creator = m_da->getCreator();
        SOCmnPointer<SODaSServer> pg(creator->createServer(true, 0));
        // A failed creation leaves the kit stopped.
        if (!pg)
            return false;
        pg->setName("PublicGroups");
        root->addLeaf(pg.get());
    }
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Running is set only after the public groups leaf is in place, so acceptsClients() stays
        // false until then.
        m_running.store(true, std::memory_order_release);
    }
    kitTrace(SOCmnTrace::kLevelInfo, SOCmnTrace::kGroupKitServer, "SOAsSEntry", "kit started");
    return true;
}

void SOAsSEntry::stop() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        // A second stop returns here without disconnecting anyone again.
        if (!m_running.load())
            return;
        m_running.store(false, std::memory_order_release);
    }
    // Every client loses its server objects' connection: waiting requests end, no callback runs
    // after this point.
    for (SOSrvEntry* e : {static_cast<SOSrvEntry*>(m_da.get()), static_cast<SOSrvEntry*>(m_ae.get())})
        for (const SOCmnPointer<SOSrvServer>& s : e->getServers())
            s->disconnectClient();
    kitTrace(SOCmnTrace::kLevelInfo, SOCmnTrace::kGroupKitServer, "SOAsSEntry", "kit stopped");
}

void SOAsSEntry::terminate() {
    // stop() returns at once when already stopped, so destroyKitGlobals calling stop and then
    // terminate disconnects the clients once.
    stop();
    m_da->getObjectRoot()->removeAllLeaves();
    m_ae->getObjectRoot()->removeAllLeaves();
    for (SOCmnElement* root : {static_cast<SOCmnElement*>(m_da->getNameSpaceRoot().get()),
                               static_cast<SOCmnElement*>(m_ae->getEventSpaceRoot().get()),
                               static_cast<SOCmnElement*>(m_ae->getAreaSpaceRoot().get())}) {
        root->removeAllAdditionalElements();
        root->removeAllLeaves();
        root->removeAllBranches();
    }
    m_da->setCreator(nullptr);
    m_ae->setCreator(nullptr);
    setEventHandler(nullptr);
    // From here start() fails until initialize() runs again.
    m_initialized.store(false, std::memory_order_release);
}

HRESULT SOAsSEntry::registerServer(std::string* why) {
    // The AE entry is always tried, but gets `why` only when the DA step succeeded, so `why` holds
    // the reason of the first failure; the DA result is returned when it failed, else the AE
    // result.
    HRESULT hr = m_da->registerServer(why);
    HRESULT hr2 = m_ae->registerServer(FAILED(hr) ? nullptr : why);
    return FAILED(hr) ? hr : hr2;
}

HRESULT SOAsSEntry::unregisterServer(std::string* why) {
    // Same order and result rule as registerServer.
    HRESULT hr = m_da->unregisterServer(why);
    HRESULT hr2 = m_ae->unregisterServer(FAILED(hr) ? nullptr : why);
    return FAILED(hr) ? hr : hr2;
}

HRESULT SOAsSEntry::registerCategories(std::string* why) {
    HRESULT hr = m_da->registerCategories(why);
    HRESULT hr2 = m_ae->registerCategories(FAILED(hr) ? nullptr : why);
    return FAILED(hr) ? hr : hr2;
}

HRESULT SOAsSEntry::unregisterCategories(std::string* why) {
    HRESULT hr = m_da->unregisterCategories(why);
    HRESULT hr2 = m_ae->unregisterCategories(FAILED(hr) ? nullptr : why);
    return FAILED(hr) ? hr : hr2;
}

void SOAsSEntry::revokeClassObjects() {
    // From here acceptsClients() is false even while the kit runs.
    m_revoked.store(true, std::memory_order_release);
    kitTrace(SOCmnTrace::kLevelInfo, SOCmnTrace::kGroupKitServer, "SOAsSEntry", "class objects revoked");
}

bool SOAsSEntry::acceptsClients() const {
    return m_running.load() && !m_revoked.load();
}

bool SOAsSEntry::clientConnected() {
    std::lock_guard<std::mutex> g(m_lock);
    // Checked and counted under m_lock, the lock stop() takes to clear m_running, so a client is
    // either counted before the stop and then disconnected by it, or refused.
    if (!acceptsClients())
        return false;
    ++m_clients;
    return true;
}

void SOAsSEntry::clientReleased() {
    bool last = false;
    SOCmnPointer<SOSrvEventHandler> handler;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // A release with no count left is ignored, so the counter does not wrap below zero.
        if (m_clients.load() == 0)
            return;
        // Only the release that brings the count to zero while running calls the handler; the
        // handler is copied under the lock and called after it is dropped, on the releasing
        // thread.
        last = --m_clients == 0 && m_running.load();
        handler = m_handler;
    }
    if (last && handler)
        handler->onLastClientGone();
}
