#include "srv/link/CallItem.h"

#include "kit/SOCmnTrace.h"
#include "srv/core/CServerApp.h"
#include "srv/core/TimerQueue.h"
#include "srv/core/TraceSettings.h"

namespace {
std::uint32_t configuredEndFaultyPeriodMs() {
    CServerApp* app = CServerApp::getInstance();
    std::int32_t seconds = app ? app->m_callEndFaultyToInactivePeriod : -1;
    // Unsigned 32-bit arithmetic, as the period has always been computed.
    return static_cast<std::uint32_t>(seconds) * 1000u;
}
} // namespace

CallItem::CallItem(const SOCmnString& name)
    : SOCmnObject(kObjectType), m_name(name), m_endFaultyPeriodMs(configuredEndFaultyPeriodMs()) {}

CallItem::~CallItem() {
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupMsc, "CallItem", "CallItem::~CallItem: m_name='%s'",
             m_name.c_str());
    MutexGuard guard(m_lock);
    m_owner = nullptr;
}

int CallItem::setCallManager(CallManager* manager) {
    if (!manager)
        return 0;
    MutexGuard guard(m_lock);
    m_owner = manager;
    return 1;
}

CallManager* CallItem::getCallManager() {
    MutexGuard guard(m_lock);
    return m_owner;
}

SOCmnString CallItem::getName() {
    MutexGuard guard(m_lock);
    return m_name;
}

void CallItem::cancelTimers() {
    cancelJobSupervisionTimer();
    cancelEndFaultyTimer();
}

namespace {
void cancelTimer(std::uint32_t& id) {
    if (id == 0)
        return;
    TimerQueue::getInstance()->cancel(id);
    id = 0;
}
} // namespace

void CallItem::cancelJobSupervisionTimer() {
    MutexGuard guard(m_lock);
    cancelTimer(m_jobSupervisionTimer);
}

void CallItem::cancelEndFaultyTimer() {
    MutexGuard guard(m_lock);
    cancelTimer(m_endFaultyTimer);
}
