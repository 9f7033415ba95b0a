// The communication unit's state: its construction and end, the connection state and what a change
// of it brings about, the tag flags, the records of the calls it started, its pair and node, and the
// resource states the controller reported.
#include "srv/link/CComUnit.h"

#include "kit/SOCmnException.h"
#include "kit/SOCmnTrace.h"
#include "srv/app/TraceSettings.h"
#include "srv/link/CComUnitInternal.h"
#include "srv/link/CComUnitPair.h"
#include "srv/link/UnitManager.h"

using comunit::kTraceId;

CComUnit::CComUnit(const SOCmnString& name) : ActiveObject(kMaxQueueLength, kWaitTimeoutMs), m_name(name) {
    // Automatic reset, in this order: running, connection broken, reconnect request.
    m_runningEventIndex =
        static_cast<std::uint32_t>(getThread().createEvent(platform::Event::Reset::Automatic));
    m_brokenEventIndex =
        static_cast<std::uint32_t>(getThread().createEvent(platform::Event::Reset::Automatic));
    m_reconnectEventIndex =
        static_cast<std::uint32_t>(getThread().createEvent(platform::Event::Reset::Automatic));
}

CComUnit::~CComUnit() {
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupMsc, kTraceId,
             "CCommunicationUnit::~CCommunicationUnit: m_name='%s'", m_name.c_str());
    // The thread must be gone before the members it uses; the base destructor would stop it only
    // after they were destroyed.
    stop();
}

// ---- state ------------------------------------------------------------------------------------

std::uint32_t CComUnit::getConnectionState() {
    MutexGuard guard(m_stateMutex);
    return m_connectionState;
}

int CComUnit::isConnectedOrRunning() {
    std::uint32_t state = getConnectionState();
    return state == kConnected || state == kRunning ? 1 : 0;
}

void CComUnit::setConnectionState(std::uint32_t state) {
    std::uint32_t old = 0;
    {
        MutexGuard guard(m_stateMutex);
        if (state == m_connectionState)
            return;
        old = m_connectionState;
        m_connectionState = state;
        if (state == kDisconnected) {
            m_subCallList.removeAll();
            m_lastExistingFaultEvent = 0;
            m_lastExistingGeneralEvent = 0;
        }
    }
    if (state == kDisconnected)
        cancelRunningTimer();
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupCfg, kTraceId, "setConnectionState: %s: %u -> %u",
             m_name.c_str(), static_cast<unsigned>(old), static_cast<unsigned>(state));

    LinkEnvironment& env = LinkEnvironment::get();
    CNode* node = getNode();
    if (state == kDisconnected) {
        if (node)
            env.onComUnitDisconnected(node, m_name);
        // Without a connection nothing may run: what is posted from now on waits for the next
        // complete log-on (or is cleared by a failed one).
        suspend();
        clear();
        removeSubCallsForFaultySYC();
        if (UnitManager* manager = env.getUnitManager())
            manager->removeAllUnitStates(m_name);
    } else if (state == kConnected) {
        if (node)
            env.onComUnitConnected(node, m_name);
    }
    setUnitTagsChanged();
    setResourceTagsChanged();
    if (node)
        env.postUpdateNCTag(node);
    if (m_pair)
        env.onUnitStateChanged(m_pair, m_backup ? 0 : 1);
}

void CComUnit::setUnitTagsChanged() {
    MutexGuard guard(m_stateMutex);
    m_unitTagsChanged = 1;
}

void CComUnit::setResourceTagsChanged() {
    MutexGuard guard(m_stateMutex);
    m_resourceTagsChanged = 1;
}

int CComUnit::testAndClearUnitTagsChanged() {
    MutexGuard guard(m_stateMutex);
    int was = m_unitTagsChanged;
    m_unitTagsChanged = 0;
    return was;
}

int CComUnit::testAndClearResourceTagsChanged() {
    MutexGuard guard(m_stateMutex);
    int was = m_resourceTagsChanged;
    m_resourceTagsChanged = 0;
    return was;
}

// ---- started calls ----------------------------------------------------------------------------

SOCmnString CComUnit::findCallItem(std::uint32_t callId) {
    MutexGuard guard(m_stateMutex);
    SOCmnPointer<SubCallInfo> info = m_subCallList.find(callId);
    return info ? info->m_callItemName : SOCmnString();
}

void CComUnit::addSubCallInfo(std::uint32_t callId, const SOCmnString& callItemName) {
    MutexGuard guard(m_stateMutex);
    if (SOCmnPointer<SubCallInfo> info = m_subCallList.find(callId)) {
        info->m_callItemName = callItemName;
        return;
    }
    m_subCallList.add(callId, SOCmnPointer<SubCallInfo>(kitNew<SubCallInfo>(callId, callItemName)));
}

int CComUnit::removeSubCallInfo(std::uint32_t callId) {
    MutexGuard guard(m_stateMutex);
    return m_subCallList.remove(callId) ? 1 : 0;
}

std::size_t CComUnit::getSubCallCount() {
    MutexGuard guard(m_stateMutex);
    return m_subCallList.size();
}

void CComUnit::removeSubCallsForFaultySYC() {
    LinkEnvironment::get().removeSubCallsForFaultySYC(m_name);
}

// ---- pair and node ----------------------------------------------------------------------------

CNode* CComUnit::getNode() const {
    return m_pair ? m_pair->getNode() : nullptr;
}

CComUnit* CComUnit::getPartnerUnit() const {
    if (!m_pair)
        return nullptr;
    return m_backup ? m_pair->getMainUnit() : m_pair->getBackupUnit();
}

// ---- resource states --------------------------------------------------------------------------

int CComUnit::saveResourceStates(const SOCmnString& resources, std::uint32_t state, std::int32_t priority,
                                 std::uint32_t callId) {
    return m_resourceStates.saveResourceStates(m_name, resources, state, priority, callId);
}

bool CComUnit::findResourceState(const SOCmnString& name, ResourceStateValue& value) const {
    return m_resourceStates.find(name, value);
}
