#include "srv/link/CComUnit.h"

#include "kit/SOCmnTrace.h"
#include "srv/core/Identifiers.h"
#include "srv/core/TraceSettings.h"
#include "srv/core/WorkItem.h"
#include "srv/link/CComUnitPair.h"

CComUnit::CComUnit(const SOCmnString& name) : ActiveObject(kMaxQueueLength, kWaitTimeoutMs), m_name(name) {}

CComUnit::~CComUnit() {
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupMsc, "CCommunicationUnit",
             "CCommunicationUnit::~CCommunicationUnit: m_name='%s'", m_name.c_str());
    // The thread must be gone before the members it uses; the base destructor would stop it only
    // after they were destroyed.
    stop();
}

std::uint32_t CComUnit::getConnectionState() {
    MutexGuard guard(m_stateMutex);
    return m_connectionState;
}

int CComUnit::isConnectedOrRunning() {
    std::uint32_t state = getConnectionState();
    return state == kConnected || state == kRunning ? 1 : 0;
}

void CComUnit::setConnectionState(std::uint32_t state) {
    {
        MutexGuard guard(m_stateMutex);
        if (state == m_connectionState)
            return;
        m_connectionState = state;
    }
    setUnitTagsChanged();
    setResourceTagsChanged();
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

CNode* CComUnit::getNode() const {
    return m_pair ? m_pair->getNode() : nullptr;
}

CComUnit* CComUnit::getPartnerUnit() const {
    if (!m_pair)
        return nullptr;
    return m_backup ? m_pair->getMainUnit() : m_pair->getBackupUnit();
}

void CComUnit::setTimeAsync() {
    const auto id = static_cast<std::uint32_t>(nextWorkItemId());
    auto* call = new SyncWorkItem0<ComUnitResult>(this, &CComUnit::_setTime, id);
    auto* item = new AsyncWorkItem<ComUnitResult>(call);
    // Nobody waits for the time synchronisation: the future is dropped at once.
    postWorkItem(*this, item, 0);
}

ComUnitResult CComUnit::_setTime() {
    // Without an Open Interface connection no call can be made: "not carried out".
    return ComUnitResult(ComUnitResult::kNotCarriedOut);
}
