#include "srv/link/CallManager.h"

#include "kit/SOCmnException.h"
#include "kit/SOCmnTrace.h"
#include "srv/core/TraceSettings.h"

namespace {
constexpr const char* kTraceId = "CallManager";
}

CallManager::CallManager() : SOCmnObject(kObjectType) {}

CallManager::~CallManager() {
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupMsc, kTraceId, "CallManager::~CallManager");
    m_items.removeAll();
}

void CallManager::notifyEndFaultyToInactive() {
    m_endFaultyMode.store(1);
    kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupMsc, kTraceId, "notifyEndFaultyToInactive: state: TRUE");
}

int CallManager::addItem(const SOCmnString& name) {
    kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupMsc, kTraceId, "addItem: Added call item: %s", name.c_str());
    SOCmnPointer<CallItem> item(kitNew<CallItem>(name));
    item->setCallManager(this);
    m_items.add(name, item);
    return 1;
}

void CallManager::cancelAllTimers() {
    for (const SOCmnPointer<CallItem>& item : m_items.snapshot())
        item->cancelTimers();
}

int CallManager::removeAllItems() {
    kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupMsc, kTraceId, "removeAllItems");
    m_items.removeAll();
    return 1;
}

CallItem* CallManager::getCallItem(const SOCmnString& name) {
    if (name.isEmpty()) {
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupMsc, kTraceId, "getCallItem: name is empty");
        return nullptr;
    }
    return m_items.find(name).get();
}
