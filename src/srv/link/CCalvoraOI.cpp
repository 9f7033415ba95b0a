/*
 * Receives the Open Interface callbacks for one communication unit and turns them into saved
 * resource states, tag updates on the unit's device node and call-state updates. Each callback
 * first takes a counted copy of the unit under m_unitLock and answers S_OK at once when there is
 * none. Otherwise it traces its entry at debug level and runs its body through guarded. There, an
 * exception is traced, marks the unit with setSinkException and becomes S_FALSE. Tag changes reach
 * the node through its post methods, and call states go to the application's CallManager.
 */
#include "srv/link/CCalvoraOI.h"

#include <exception>
#include <utility>

#include "kit/SOCmnTrace.h"
#include "platform/FileTime.h"
#include "srv/app/CServerApp.h"
#include "srv/app/TraceSettings.h"
#include "srv/link/CallManager.h"
#include "srv/link/OiVocabulary.h"
#include "srv/link/UnitManager.h"
#include "srv/opc/CNode.h"
#include "srv/opc/CTag.h"

namespace {

// Trace identifier of every callback line here; the unit change and the destructor use identifiers
// of their own.
constexpr const char* kCbId = "CLV_CB";

// "<callback>: time entered: <now>" and its exit twin, written only when the
// debug level of the receive group is on (the time text costs a conversion).
void traceTime(const char* callback, const char* what) {
    SOCmnTrace* trace = SOCmnTrace::getInstance();
    // This check comes first so that the current time is read and formatted only when the line
    // will be written; with no trace object nothing is written.
    if (!trace || !trace->isEnabled(SOCmnTrace::kLevelDebug, kTraceGroupRcv))
        return;
    kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupRcv, kCbId, "%s: %s: %s", callback, what,
             platform::formatIso8601Local(platform::fileTimeNow()).c_str());
}
void traceEntered(const char* callback) {
    traceTime(callback, "time entered");
}
void traceExited(const char* callback) {
    traceTime(callback, "time exited");
}

// Runs a callback's body; whatever it throws is traced, marks the unit, and the
// callback answers S_FALSE. Nothing may leave a callback into the Open
// Interface.
template <class F>
HRESULT guarded(const char* callback, CComUnit& unit, F&& body) {
    try {
        // When the body returns normally, its result is passed through unchanged; only a throw
        // reaches the code after the catch blocks.
        return body();
    } catch (const std::exception& e) {
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupRcv, kCbId,
                 "%s: Exception in callback for ComUnit: %s Exception: %s", callback, unit.getName().c_str(),
                 e.what());
    } catch (...) {
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupRcv, kCbId, "%s: Exception in callback for ComUnit: %s!",
                 callback, unit.getName().c_str());
    }
    // This is reached only after one of the catches, so the unit is marked once for each failed
    // callback.
    unit.setSinkException();
    return S_FALSE;
}

UnitManager* unitManager() {
    CServerApp* app = CServerApp::getInstance();
    // This is null while no application controller exists, and the callers then skip the partner
    // work that needs the unit manager.
    return app ? app->getUnitManager() : nullptr;
}

// The fault and the evacuation alarm: the state goes as it came to the unit's device node.
HRESULT forwardAlarmState(const char* callback, const SOCmnPointer<CComUnit>& unit,
                          void (CNode::*post)(unsigned long), oi::TOIAlarmState state) {
    // Without a unit, the callback is acknowledged with S_OK and nothing is traced.
    if (!unit)
        return S_OK;
    traceEntered(callback);
    return guarded(callback, *unit, [&]() -> HRESULT {
        CNode* node = unit->getNode();
        // The exit line is written before the node check, so a unit without a node still traces
        // its exit and then answers S_FALSE.
        traceExited(callback);
        if (!node)
            return S_FALSE;
        (node->*post)(static_cast<unsigned long>(state));
        return S_OK;
    });
}

} // namespace

CCalvoraOI::~CCalvoraOI() {
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupMsc, "CCalvoraOI", "CCalvoraOI::~CCalvoraOI");
}

void CCalvoraOI::setCommunicationUnit(CComUnit* unit) {
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupRcv, "CLV_COM", "setCommunicationUnit: to %s",
             unit ? unit->getName().c_str() : "");
    SOCmnPointer<CComUnit> previous;
    {
        std::lock_guard<std::mutex> guard(m_unitLock);
        // The unit gets a reference of its own, and null clears the unit. previous is declared
        // outside the block, so the old unit is released only after the lock has been dropped and
        // never under m_unitLock.
        previous = std::exchange(m_unit, SOCmnPointer<CComUnit>::addRefed(unit));
    }
    // The previous unit is released here, outside the lock.
}

SOCmnPointer<CComUnit> CCalvoraOI::getCommunicationUnit() const {
    std::lock_guard<std::mutex> guard(m_unitLock);
    // A counted copy is taken under the lock, so a callback keeps its unit alive even when
    // setCommunicationUnit replaces the unit meanwhile.
    return m_unit;
}

HRESULT CCalvoraOI::raw_resourceState(const std::string& resources, oi::TOIResourceState state,
                                      std::int32_t priority, std::uint32_t callId) {
    static constexpr const char* kName = "raw_resourceState";
    SOCmnPointer<CComUnit> unit = getCommunicationUnit();
    if (!unit)
        return S_OK;
    traceEntered(kName);
    return guarded(kName, *unit, [&]() -> HRESULT {
        // The resource list is converted once, then used for the trace, the saved states and both
        // tag updates.
        const SOCmnString names(resources);
        kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupRcv, kCbId,
                 "raw_resourceState: on %s CallID='%d' state='%s' prio='%d' "
                 "resource='%s'",
                 unit->getName().c_str(), static_cast<int>(callId), resourceStateText(state),
                 static_cast<int>(priority), names.c_str());
        CNode* node = unit->getNode();
        traceExited(kName);
        if (!node)
            return S_FALSE;

        // States are saved on the unit before any tag update is posted.
        unit->saveResourceStates(names, state, priority, callId);

        // Only a backup unit that has a partner passes its report on; a main unit or a backup
        // without a partner goes straight to its own update.
        CComUnit* partner = unit->isBackup() ? unit->getPartnerUnit() : nullptr;
        UnitManager* manager = unitManager();
        if (partner && manager) {
            // A backup controller's report of the reset output also stands for its
            // main controller, which cannot see that output itself.
            if (SOCmnPointer<Device> device = manager->get(unit->getName())) {
                const SOCmnString resetName = device->getResetControlOutputState();
                // The partner gets only the reset output: resetName when the reported list
                // contains it, otherwise the empty text. For example, with reset output RST, a
                // report naming RST among other resources hands RST alone to the partner. A report
                // without RST hands on an empty name with the same state, priority and call
                // identifier.
                const SOCmnString resetOutput =
                    CTag::listContainsName(names, resetName) ? resetName : SOCmnString();
                partner->saveResourceStates(resetOutput, state, priority, callId);
                node->postUpdateResourceTag(partner->getName(), resetOutput,
                                            static_cast<unsigned long>(state), priority,
                                            static_cast<long>(callId), 1);
                partner->setResourceTagsChanged();
            }
        }

        // The reporting unit's own update, with the full list, comes after the partner's.
        node->postUpdateResourceTag(unit->getName(), names, static_cast<unsigned long>(state), priority,
                                    static_cast<long>(callId), 1);
        unit->setResourceTagsChanged();
        return S_OK;
    });
}

HRESULT CCalvoraOI::raw_faultAlarmState(oi::TOIAlarmState state) {
    return forwardAlarmState("raw_faultAlarmState", getCommunicationUnit(), &CNode::postUpdateFaultAlarmTag,
                             state);
}

HRESULT CCalvoraOI::raw_evacAlarmState(oi::TOIAlarmState state) {
    return forwardAlarmState("raw_evacAlarmState", getCommunicationUnit(), &CNode::postUpdateEvacAlarmTag,
                             state);
}

HRESULT CCalvoraOI::raw_callState(std::uint32_t callId, oi::TOICallState state) {
    static constexpr const char* kName = "raw_callState";
    SOCmnPointer<CComUnit> unit = getCommunicationUnit();
    if (!unit)
        return S_OK;
    traceEntered(kName);
    return guarded(kName, *unit, [&]() -> HRESULT {
        const char* name = unit->getName().c_str();
        const int id = static_cast<int>(callId);
        const int st = static_cast<int>(state);
        // 1 and 4 are no call states of the Open Interface: nothing to hand on.
        if (state == 1 || state == 4) {
            kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupRcv, kCbId,
                     "raw_callState: on %s callID='%d' state='(%d-%s)'", name, id, st, callStateText(state));
            return S_FALSE;
        }
        kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupRcv, kCbId,
                 "raw_callState: on %s callID='%d' state='(%d-%s)'", name, id, st, callStateText(state));
        // The call identifier is mapped to the unit's call item; an empty result means the unit
        // knows no call with that identifier, and the state is dropped.
        const SOCmnString item = unit->findCallItem(callId);
        if (item.isEmpty()) {
            kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupRcv, kCbId,
                     "raw_callState: on %s callID='%d' state='(%d-%s)' - id not found", name, id, st,
                     callStateText(state));
            // These exit lines name the outcome, unlike the plain exit line of the other
            // callbacks.
            traceTime(kName, "time exited on S_FALSE");
            return S_FALSE;
        }
        kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupRcv, kCbId,
                 "raw_callState: on %s callItem='%s' callID='%d' state='(%d-%s)'", name, item.c_str(), id, st,
                 callStateText(state));
        CServerApp* app = CServerApp::getInstance();
        CallManager* calls = app ? app->getCallManager() : nullptr;
        // The answer is S_OK only when a CallManager exists and its update returns 1; every other
        // case, a missing controller included, answers S_FALSE.
        if (calls && calls->update(item, unit->getName(), static_cast<std::int32_t>(callId), state) == 1) {
            traceTime(kName, "time exited on S_OK");
            return S_OK;
        }
        traceTime(kName, "time exited on S_FALSE");
        return S_FALSE;
    });
}

HRESULT CCalvoraOI::raw_connectionBroken() {
    static constexpr const char* kName = "raw_connectionBroken";
    SOCmnPointer<CComUnit> unit = getCommunicationUnit();
    if (!unit)
        return S_OK;
    traceEntered(kName);
    return guarded(kName, *unit, [&]() -> HRESULT {
        // The counter belongs to this object and counts every report it receives, the first being
        // 1; it rises even for reports whose line is left out.
        const std::uint32_t count = ++m_connectionBrokenCount;
        // Left out when the unit's connection check has traced this loss already.
        if (unit->isBreakReportToBeTraced())
            kitTrace(SOCmnTrace::kLevelError, kTraceGroupRcv, kCbId,
                     "raw_connectionBroken: comUnit='%s' count='%ld'", unit->getName().c_str(),
                     static_cast<long>(count));
        // If onConnectionBroken throws, guarded answers S_FALSE and no exit line is written.
        unit->onConnectionBroken();
        traceExited(kName);
        return S_OK;
    });
}

HRESULT CCalvoraOI::raw_bgmRouting(const std::string& channel, oi::VariantBool added,
                                   const std::string& routing) {
    static constexpr const char* kName = "raw_bgmRouting";
    SOCmnPointer<CComUnit> unit = getCommunicationUnit();
    if (!unit)
        return S_OK;
    traceEntered(kName);
    return guarded(kName, *unit, [&]() -> HRESULT {
        kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupRcv, kCbId, "raw_bgmRouting: on %s - '%s' %s %s",
                 unit->getName().c_str(), routing.c_str(), added ? "added to" : "removed from",
                 channel.c_str());
        CNode* node = unit->getNode();
        // Without a node, the answer is S_FALSE and no exit line is written.
        if (!node)
            return S_FALSE;
        SOCmnPointer<SOCmnElement> leaf = node->findLeaf(channel);
        // The channel name is searched among the node's leaves; a missing leaf, or one that is not
        // a CTag, gives null here and changes nothing.
        auto* tag = dynamic_cast<CTag*>(leaf.get());
        // Only -1 adds; any other value removes. A name that is no BGM channel of
        // this node, or a channel without routing property, has nothing to change.
        if (!tag || !tag->applyBgmRouting(SOCmnString(routing), added == oi::kVariantTrue))
            return S_OK;
        // The exit line is written only when the routing was applied; both paths answer S_OK.
        traceExited(kName);
        return S_OK;
    });
}
