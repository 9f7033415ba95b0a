/*
 * Routes client call commands, controller registrations, lost-connection reports and call-state
 * reports to the call item they name, so the item does the work and the manager only looks it up.
 * Each entry point resolves the name through findItem, which hands back a counted reference that
 * keeps the item alive while it is used, then forwards to one CallItem method. It returns 1 when
 * the item existed and 0 when it did not. The manager itself keeps only the item list, the End
 * Faulty flag and the link and timer queue it gives each new item. Items must be added with
 * addItem before any command or report can name them.
 */
#include "srv/link/CallManager.h"
#include "srv/link/CallId.h"

#include <exception>

#include "kit/SOCmnException.h"
#include "kit/SOCmnTrace.h"
#include "runtime/TimerQueue.h"
#include "srv/app/TraceSettings.h"
#include "srv/opc/CCommandObject.h"
#include "srv/opc/CTag.h"

// Tags each trace with the manager's trace group and the id "CallManager"; level is a bare
// SOCmnTrace level name such as kLevelInfo.
#define MGR_TRACE(level, ...) kitTrace(SOCmnTrace::level, kTraceGroupMsc, "CallManager", __VA_ARGS__)

namespace {
// A null tag gives an empty name instead of a dereference, and the command then runs the normal
// lookup with that empty name.
SOCmnString tagName(CTag* tag) {
    return tag ? tag->getName() : SOCmnString();
}
} // namespace

// A null link or timer queue falls back to the server-wide instance; both pointers are const
// afterwards and are passed to every item that addItem creates.
CallManager::CallManager(CallLink* link, TimerQueue* timers)
    : SOCmnObject(kObjectType), m_link(link ? link : &ServerCallLink::instance()),
      m_timers(timers ? timers : TimerQueue::getInstance()) {}

CallManager::~CallManager() {
    MGR_TRACE(kLevelInfo, "CallManager::~CallManager");
    // Releases the list's references to every item before the manager goes away.
    m_items.removeAll();
}

void CallManager::notifyEndFaultyToInactive() {
    // Atomic store, because the flag is read through isEndFaultyMode without a lock; no code here
    // ever stores 0 again.
    m_endFaultyMode.store(1);
    MGR_TRACE(kLevelDebug, "notifyEndFaultyToInactive: state: TRUE");
}

int CallManager::addItem(const SOCmnString& name) {
    MGR_TRACE(kLevelDebug, "addItem: Added call item: %s", name.c_str());
    // Each item gets the manager's link and timer queue, and its back pointer to the manager is
    // set before it is put in the list and becomes findable by name.
    SOCmnPointer<CallItem> item(kitNew<CallItem>(name, m_link, m_timers));
    item->setCallManager(this);
    // The result of add is not looked at, so the method returns 1 whatever the list does with the
    // name.
    m_items.add(name, item);
    return 1;
}

void CallManager::cancelAllTimers() {
    // Walks a snapshot, so the list's lock is not held while each item cancels its own timers.
    for (const SOCmnPointer<CallItem>& item : m_items.snapshot())
        item->cancelTimers();
}

int CallManager::removeAllItems() {
    MGR_TRACE(kLevelDebug, "removeAllItems");
    m_items.removeAll();
    return 1;
}

CallItem* CallManager::getCallItem(const SOCmnString& name) {
    // An empty name is refused before the lookup, with an error trace; findItem has no such guard.
    if (name.isEmpty()) {
        MGR_TRACE(kLevelError, "getCallItem: name is empty");
        return nullptr;
    }
    // The temporary reference from find is dropped at the end of this statement, so the raw
    // pointer stays valid only while the list still holds the item.
    return m_items.find(name).get();
}

// Returns a counted reference, so each command below keeps its item alive for the whole forwarded
// call, even if removeAllItems runs meanwhile.
SOCmnPointer<CallItem> CallManager::findItem(const SOCmnString& name) {
    return m_items.find(name);
}

// ---- commands ---------------------------------------------------------------------------------

int CallManager::startCall(CTag* tag, const SOCmnPointer<CCommandObject>& command) {
    // Every command follows the same steps: name from the tag, lookup, forward to the item, then 1
    // when the item was found.
    const SOCmnString name = tagName(tag);
    MGR_TRACE(kLevelInfo, "startCall: callItem='%s' ", name.c_str());
    SOCmnPointer<CallItem> item = findItem(name);
    if (!item)
        return 0;
    item->startCall(tag, command);
    return 1;
}

int CallManager::stopCall(CTag* tag) {
    const SOCmnString name = tagName(tag);
    MGR_TRACE(kLevelInfo, "stopCall: callItem='%s'", name.c_str());
    SOCmnPointer<CallItem> item = findItem(name);
    if (!item)
        return 0;
    MGR_TRACE(kLevelDebug, "stopSubCalls: %s !", item->getName().c_str());
    item->stopCall();
    return 1;
}

int CallManager::abortCall(CTag* tag) {
    const SOCmnString name = tagName(tag);
    MGR_TRACE(kLevelInfo, "abortCall: callItem='%s'", name.c_str());
    SOCmnPointer<CallItem> item = findItem(name);
    if (!item)
        return 0;
    item->abortCall();
    return 1;
}

int CallManager::addToCall(CTag* tag, const SOCmnString& routing) {
    const SOCmnString name = tagName(tag);
    MGR_TRACE(kLevelInfo, "addToCall: callItem='%s' ", name.c_str());
    SOCmnPointer<CallItem> item = findItem(name);
    if (!item)
        return 0;
    item->addToCall(tag, routing);
    return 1;
}

int CallManager::removeFromCall(CTag* tag, const SOCmnString& routing) {
    const SOCmnString name = tagName(tag);
    MGR_TRACE(kLevelInfo, "removeFromCall: callItem='%s' ", name.c_str());
    SOCmnPointer<CallItem> item = findItem(name);
    if (!item)
        return 0;
    item->removeFromCall(tag, routing);
    return 1;
}

int CallManager::resetCall(CTag* tag, int forceReset) {
    const SOCmnString name = tagName(tag);
    MGR_TRACE(kLevelInfo, "resetCall: callItem='%s' ", name.c_str());
    SOCmnPointer<CallItem> item = findItem(name);
    if (!item)
        return 0;
    // Without forceReset the reset acts only when the item's aggregated state is End Faulty. For
    // example, forceReset 0 with the item in eEnd (7) skips the removal and still returns 1.
    if (forceReset || item->getState() == eEndFaulty) {
        // Looks the item up a second time by the tag's name; the outcome of that lookup decides
        // between the info and the warning trace.
        if (removeAllSubCallsFromItem(tag, forceReset))
            kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupSnd, "CLV_SND",
                     "reset call: removed all subcalls on: %s - forceReset", name.c_str());
        else
            kitTrace(SOCmnTrace::kLevelWarning, kTraceGroupSnd, "CLV_SND",
                     "reset call: could not remove all subcalls on: %s - forceReset", name.c_str());
    }
    // 1 because the item exists, whether or not any sub-calls were removed.
    return 1;
}

int CallManager::removeAllSubCallsFromItem(CTag* tag, int force) {
    const SOCmnString name = tagName(tag);
    MGR_TRACE(kLevelInfo, "removeAllSubCallsFromItem: callItem='%s'", name.c_str());
    SOCmnPointer<CallItem> item = findItem(name);
    if (!item)
        return 0;
    // The force flag is handed to the item unchanged.
    item->removeAllSubCalls(force);
    MGR_TRACE(kLevelInfo, "removeAllSubCallsFromItem: Succesfull for call item: %s", name.c_str());
    return 1;
}

// ---- from the network controllers -------------------------------------------------------------

int CallManager::addSubCallToItem(const SOCmnString& callItemName, const SOCmnString& comUnitName,
                                  std::int32_t callId) {
    MGR_TRACE(kLevelInfo, "addSubCallToItem: callItem='%s' subCall='%d'", callItemName.c_str(),
              static_cast<int>(callId));
    SOCmnPointer<CallItem> item = findItem(callItemName);
    if (!item)
        return 0;
    // Registers the controller's call id under the item, so that later state reports through
    // update can find it by key.
    item->addSubCall(comUnitName, callId);
    return 1;
}

void CallManager::removeSubCallsForFaultySYC(const SOCmnString& comUnitName) {
    // Every item is asked, because one controller may carry sub-calls of several items.
    for (const SOCmnPointer<CallItem>& item : m_items.snapshot())
        item->removeSubCallForFaultySYC(comUnitName);
}

// ---- from the event sink ----------------------------------------------------------------------

std::int32_t CallManager::translateTOIToCallstate(std::int32_t toiState) {
    // Starts as eUndefined, so any value not listed below, including toi::kNone (8), comes back
    // undefined and update rejects it.
    std::int32_t s = eUndefined;
    switch (toiState) {
    case toi::kStart:
        s = eStart;
        break;
    case toi::kMessages:
        s = eMessages;
        break;
    case toi::kLiveSpeech:
        s = eLiveSpeech;
        break;
    case toi::kEnd:
        s = eEnd;
        break;
    // The kAbort case maps to eEndFaulty, but update rewrites kAbort to kEnd before it calls here,
    // so update itself never reaches this case.
    case toi::kAbort:
        s = eEndFaulty;
        break;
    case toi::kInactive:
        s = eInactive;
        break;
    default:
        break;
    }
    MGR_TRACE(kLevelDebug, "translateTOIToCallstate: TOICallstate: %d - Callstate: %d !",
              static_cast<int>(toiState), static_cast<int>(s));
    return s;
}

int CallManager::update(const SOCmnString& callItemName, const SOCmnString& comUnitName, std::int32_t callId,
                        std::int32_t toiState) {
    // Kept as int so the catch blocks can trace the value as it was received, before the kAbort
    // rewrite.
    const int received = static_cast<int>(toiState);
    try {
        MGR_TRACE(kLevelInfo, "update: comUnit='%s' callItem='%s' callID='%d' state='%d'",
                  comUnitName.c_str(), callItemName.c_str(), static_cast<int>(callId), received);
        SOCmnPointer<CallItem> item = findItem(callItemName);
        if (!item) {
            MGR_TRACE(kLevelError, "update: Could not find - call: %s subCall id: [%d] state: [%d]",
                      callItemName.c_str(), static_cast<int>(callId), received);
            return 0;
        }
        std::int32_t t = toiState;
        // An abort travels on as a flag plus the plain End state: toi::kAbort (6) becomes
        // toi::kEnd (5), which translates to eEnd (7), with aborted true for the item.
        const bool aborted = t == toi::kAbort;
        if (aborted) {
            // The item is marked faulty only once the sub-call is found, together with its state.
            t = toi::kEnd;
            MGR_TRACE(kLevelInfo,
                      "update: comUnit='%s' callItem='%s' callID='%d' call aborted - state changed to '%d'",
                      comUnitName.c_str(), callItemName.c_str(), static_cast<int>(callId),
                      static_cast<int>(t));
        }
        const std::int32_t s = translateTOIToCallstate(t);
        // A report is dropped when its state does not translate or when isNoCallId flags the call
        // id.
        if (s == eUndefined || isNoCallId(callId)) {
            MGR_TRACE(kLevelWarning,
                      "update: Subcallstate or callID undefined for call: %s subCall id: [%d] state: [%d]",
                      callItemName.c_str(), static_cast<int>(callId), static_cast<int>(t));
            return 0;
        }
        // Built the same way SubCallItem builds its own key, so a report matches only the sub-call
        // registered for this controller and call id.
        const SOCmnString key = SubCallItem::makeKey(comUnitName, callId);
        // The item looks the sub-call up by key and applies the state together with the abort
        // flag; the lambda only writes the good-key trace when the item invokes it.
        const int found = item->applySubCallState(key, s, aborted, [&] {
            MGR_TRACE(kLevelDebug, "update: Good key: %s on %s - call: %s subCall id: [%d] state: [%d]",
                      key.c_str(), comUnitName.c_str(), callItemName.c_str(), static_cast<int>(callId),
                      static_cast<int>(t));
        });
        // 0 when the item holds no sub-call under this key, for example a report for a call that
        // was never registered through addSubCallToItem.
        if (!found) {
            MGR_TRACE(kLevelError, "update: Invalid key: %s on %s - call: %s subCall id: [%d] state: [%d]",
                      key.c_str(), comUnitName.c_str(), callItemName.c_str(), static_cast<int>(callId),
                      static_cast<int>(t));
            return 0;
        }
        return 1;
    } catch (const std::exception& e) {
        // Any exception from the lookup or from the item is traced and turned into 0, so none
        // reaches the reporting thread.
        MGR_TRACE(kLevelError,
                  "update: exception std::exception: SYC='%s' subCallID='%d' state='%d': e.what='%s'",
                  comUnitName.c_str(), static_cast<int>(callId), received, e.what());
    } catch (...) {
        MGR_TRACE(kLevelError, "update: exception ...: SYC='%s' subCallID='%d' state='%d'",
                  comUnitName.c_str(), static_cast<int>(callId), received);
    }
    return 0;
}
