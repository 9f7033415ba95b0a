/*
 * Implements the call-state display names, the state store shared by all calls, and the sub-call
 * item. A sub-call's state is stored atomically through Calls::setState and then passed to its
 * parent call item, which aggregates it using the sub-call's key. Keys combine the controller name
 * and the call id. setParent must have linked the item before a state change can reach it.
 */
#include "srv/link/Calls.h"

#include <exception>

#include "kit/SOCmnTrace.h"
#include "srv/app/TraceSettings.h"
#include "srv/link/CallItem.h"

const char* callStateName(std::int32_t state) {
    // Indexed by state value, so the order must follow CallState from eInactive (0) to eEndFaulty
    // (8).
    static const char* const kNames[] = {"Inactive",        "Start",       "Start Faulty",       "Messages",
                                         "Messages Faulty", "Live Speech", "Live Speech Faulty", "End",
                                         "End Faulty"};
    // For example, 2 gives "Start Faulty"; eUndefined (9), negative values or larger values give
    // an empty string instead of a read past the table.
    return (state >= eInactive && state <= eEndFaulty) ? kNames[state] : "";
}

void Calls::setState(std::int32_t state) {
    SOCmnTrace* trace = SOCmnTrace::getInstance();
    // The trace level is checked first, so the virtual getTraceName and its string are only built
    // when debug tracing is on.
    if (trace && trace->isEnabled(SOCmnTrace::kLevelDebug, kTraceGroupMsc))
        kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupMsc, "Calls", "setState: call: %s state: %d",
                 getTraceName().c_str(), static_cast<int>(state));
    // The release store pairs with the acquire load in getState.
    m_state.store(state, std::memory_order_release);
}

SubCallItem::SubCallItem(std::int32_t callId, const SOCmnString& comUnitName)
    : Calls(kObjectType), m_comUnitName(comUnitName), m_key(makeKey(comUnitName, callId)), m_callId(callId) {}

SubCallItem::~SubCallItem() {
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupMsc, "SubCallItem", "SubCallItem::~SubCallItem: m_key='%s'",
             m_key.c_str());
}

SOCmnString SubCallItem::makeKey(const SOCmnString& comUnitName, std::int32_t callId) {
    // Controller "B" with call id 42 gives "B$$$42"; the same function builds the lookup key in
    // CallManager::update, so both sides always agree.
    return SOCmnString::sprintf("%s$$$%d", comUnitName.c_str(), static_cast<int>(callId));
}

int SubCallItem::setParent(CallItem* item) {
    if (!item)
        return 0;
    // Only a plain pointer is kept, with no added reference.
    m_parent = item;
    return 1;
}

void SubCallItem::setState(std::int32_t state) {
    try {
        kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupMsc, "SubCallItem", "setState: callID='%d' state='%d'",
                 static_cast<int>(m_callId), static_cast<int>(state));
        Calls::setState(state);
        // The parent is told after the store, so its aggregation reads the new value; without a
        // parent only this sub-call's state changes.
        if (m_parent)
            m_parent->updateState(m_key);
    } catch (const std::exception& e) {
        // Exceptions from the trace, the store or the parent's aggregation end here, so the thread
        // that reported the state does not see them.
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupMsc, "SubCallItem",
                 "setState: exception std::exception: subCallID='%d' state='%d' m_key='%s': e.what='%s'",
                 static_cast<int>(m_callId), static_cast<int>(state), m_key.c_str(), e.what());
    } catch (...) {
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupMsc, "SubCallItem",
                 "setState: exception ...: subCallID='%d' state='%d' m_key='%s'", static_cast<int>(m_callId),
                 static_cast<int>(state), m_key.c_str());
    }
}
