#include "srv/link/CallLink.h"

#include "kit/SOCmnTrace.h"
#include "srv/core/CServerApp.h"
#include "srv/core/Identifiers.h"
#include "srv/core/TraceSettings.h"
#include "srv/core/WorkItemPost.h"
#include "srv/core/WorkItemSync.h"
#include "srv/link/CComUnit.h"
#include "srv/link/CComUnitPair.h"
#include "srv/link/CallItem.h"

#define LINK_TRACE(level, ...) kitTrace(SOCmnTrace::level, kTraceGroupMsc, "CallItem", __VA_ARGS__)

ServerCallLink& ServerCallLink::instance() {
    static ServerCallLink link;
    return link;
}

std::vector<SOCmnString> ServerCallLink::getDeviceNames() {
    std::vector<SOCmnString> names;
    CServerApp* app = CServerApp::getInstance();
    if (CServerApp::UnitPairMap* pairs = app ? app->getUnitPairs() : nullptr)
        for (const SOCmnPointer<CComUnitPair>& pair : pairs->snapshot())
            if (pair)
                names.push_back(pair->getName());
    return names;
}

std::vector<SOCmnString> ServerCallLink::getUnitNames() {
    std::vector<SOCmnString> names;
    CServerApp* app = CServerApp::getInstance();
    if (CServerApp::ComUnitMap* units = app ? app->getComUnits() : nullptr)
        for (const SOCmnPointer<CComUnit>& unit : units->snapshot())
            if (unit)
                names.push_back(unit->getName());
    return names;
}

bool ServerCallLink::hasUnit(const SOCmnString& unit) {
    CServerApp* app = CServerApp::getInstance();
    return app && app->findComUnit(unit);
}

// The unit pair's routing filter and its start forwarder come with the device model; until then a
// device keeps the whole routing and refuses the start, as a pair whose active unit is not running.
SOCmnString ServerCallLink::filterRouting(const SOCmnString& device, const SOCmnString& routing) {
    LINK_TRACE(kLevelWarning, "filterRouting: device='%s' - routing filter not available yet",
               device.c_str());
    return routing;
}

SOCmnPointer<StartCallFuture> ServerCallLink::startCall(const SOCmnString& device, CTag*,
                                                        const SOCmnPointer<CCommandObject>&, CallItem*) {
    LINK_TRACE(kLevelWarning, "startCall: device='%s' - call start on a unit not available yet",
               device.c_str());
    return SOCmnPointer<StartCallFuture>();
}

// The unit's call operations come with the unit's operation set; until then nothing is posted.
SOCmnPointer<CallOpFuture> ServerCallLink::stopCall(const SOCmnString& unit, std::int32_t callId,
                                                    const SOCmnString&, CallItem*) {
    LINK_TRACE(kLevelWarning, "stopCall: ComUnit='%s' callID='%d' - unit call operations not available yet",
               unit.c_str(), static_cast<int>(callId));
    return SOCmnPointer<CallOpFuture>();
}

SOCmnPointer<CallOpFuture> ServerCallLink::abortCall(const SOCmnString& unit, std::int32_t callId,
                                                     const SOCmnString&, CallItem*) {
    LINK_TRACE(kLevelWarning, "abortCall: ComUnit='%s' callID='%d' - unit call operations not available yet",
               unit.c_str(), static_cast<int>(callId));
    return SOCmnPointer<CallOpFuture>();
}

void ServerCallLink::addToCall(const SOCmnString& unit, CTag*, const SOCmnString&, std::int32_t callId) {
    LINK_TRACE(kLevelWarning, "addToCall: ComUnit='%s' callID='%d' - unit call operations not available yet",
               unit.c_str(), static_cast<int>(callId));
}

void ServerCallLink::removeFromCall(const SOCmnString& unit, CTag*, const SOCmnString&, std::int32_t callId) {
    LINK_TRACE(kLevelWarning,
               "removeFromCall: ComUnit='%s' callID='%d' - unit call operations not available yet",
               unit.c_str(), static_cast<int>(callId));
}

bool ServerCallLink::removeSubCallInfo(const SOCmnString& unit, std::int32_t callId) {
    if (!hasUnit(unit))
        return false;
    LINK_TRACE(kLevelWarning,
               "removeSubCallInfo: ComUnit='%s' callID='%d' - unit call records not available yet",
               unit.c_str(), static_cast<int>(callId));
    return true;
}

void ServerCallLink::postCurrentValue(CallItem* item, const SOCmnString& name, std::int32_t state) {
    CServerApp* app = CServerApp::getInstance();
    if (!app)
        return;
    const auto id = static_cast<std::uint32_t>(nextWorkItemId());
    auto* call = new SyncWorkItem2<int, SOCmnString, std::uint32_t>(item, &CallItem::_setCurrentValue, name,
                                                                    static_cast<std::uint32_t>(state), id);
    auto* async = new AsyncWorkItem<int>(call);
    postWorkItem(*app, async, 0);
}
