#include "srv/link/CComUnitPair.h"

#include "kit/SOCmnTrace.h"
#include "srv/core/CServerApp.h"
#include "srv/core/TraceSettings.h"

CComUnitPair::CComUnitPair(const SOCmnString& name) : m_name(name) {}

CComUnitPair::~CComUnitPair() {
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupMsc, "CComUnitPair",
             "CComUnitPair::~CComUnitPair: m_name='%s'", m_name.c_str());
    // The units may outlive the pair (the connection map holds them too): drop their back links.
    if (m_backupUnit)
        m_backupUnit->setPair(nullptr);
    if (m_mainUnit)
        m_mainUnit->setPair(nullptr);
    m_backupUnit.reset();
    m_mainUnit.reset();
}

namespace {
int keepUnit(SOCmnPointer<CComUnit>& slot, const SOCmnString& name, CComUnitPair* pair) {
    SOCmnPointer<CComUnit> unit;
    if (CServerApp* app = CServerApp::getInstance())
        unit = app->findComUnit(name);
    if (slot && slot.get() != unit.get() && slot->getPair() == pair)
        slot->setPair(nullptr);
    slot = unit;
    if (unit)
        unit->setPair(pair);
    return unit ? 1 : 0;
}
} // namespace

int CComUnitPair::setMainUnit(const SOCmnString& name) {
    return keepUnit(m_mainUnit, name, this);
}

int CComUnitPair::setBackupUnit(const SOCmnString& name) {
    return keepUnit(m_backupUnit, name, this);
}

CComUnit* CComUnitPair::getActiveUnit() {
    MutexGuard guard(m_mutex);
    return m_activeIndex == kMainIndex ? m_mainUnit.get() : m_backupUnit.get();
}

int CComUnitPair::getActiveIndex() {
    MutexGuard guard(m_mutex);
    return m_activeIndex;
}
