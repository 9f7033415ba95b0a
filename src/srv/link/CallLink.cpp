/*
 * Implements CallLink for the running server by looking everything up in the CServerApp singleton.
 * Device operations go to the unit pair found by name, and call operations go to the communication
 * unit found by name. Each one passes the matching CallItem completion as a member-function
 * pointer. A missing application, pair or unit yields an empty list, an empty string, a null
 * future, false or a silent no-op, never an error. State publication wraps
 * CallItem::_setCurrentValue in a synchronous work item inside an asynchronous one and posts it to
 * the application.
 */
#include "srv/link/CallLink.h"

#include "kit/SOCmnTrace.h"
#include "runtime/Identifiers.h"
#include "runtime/WorkItemPost.h"
#include "runtime/WorkItemSync.h"
#include "srv/app/CServerApp.h"
#include "srv/app/TraceSettings.h"
#include "srv/link/CComUnit.h"
#include "srv/link/CComUnitPair.h"
#include "srv/link/CallItem.h"
#include "srv/opc/CCommandObject.h"

// A function-local static: built on first use, with initialization made thread-safe by the
// language, and shared by every caller.
ServerCallLink& ServerCallLink::instance() {
    static ServerCallLink link;
    return link;
}

std::vector<SOCmnString> ServerCallLink::getDeviceNames() {
    std::vector<SOCmnString> names;
    CServerApp* app = CServerApp::getInstance();
    // Names are collected from a snapshot of the map, skipping null entries, so the map may change
    // while this runs.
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

SOCmnString ServerCallLink::filterRouting(const SOCmnString& device, const SOCmnString& routing) {
    CServerApp* app = CServerApp::getInstance();
    SOCmnPointer<CComUnitPair> pair = app ? app->findUnitPair(device) : SOCmnPointer<CComUnitPair>();
    // An unknown device gets an empty share, which _startCall treats as "not involved".
    return pair ? pair->filterRouting(routing) : SOCmnString();
}

SOCmnPointer<StartCallFuture> ServerCallLink::startCall(const SOCmnString& device, CTag* tag,
                                                        const SOCmnPointer<CCommandObject>& command,
                                                        CallItem* item) {
    CServerApp* app = CServerApp::getInstance();
    SOCmnPointer<CComUnitPair> pair = app ? app->findUnitPair(device) : SOCmnPointer<CComUnitPair>();
    // A null future here counts as a refused start for the caller.
    if (!pair)
        return SOCmnPointer<StartCallFuture>();
    return pair->startCall(tag, command, item, &CallItem::onStartCallFinished);
}

namespace {
SOCmnPointer<CComUnit> findUnit(const SOCmnString& name) {
    CServerApp* app = CServerApp::getInstance();
    return app ? app->findComUnit(name) : SOCmnPointer<CComUnit>();
}
} // namespace

SOCmnPointer<CallOpFuture> ServerCallLink::stopCall(const SOCmnString& unit, std::int32_t callId,
                                                    const SOCmnString& key, CallItem* item) {
    SOCmnPointer<CComUnit> u = findUnit(unit);
    if (!u)
        return SOCmnPointer<CallOpFuture>();
    // The id goes through uint32_t before widening, so it is never sign-extended. Example: -1
    // becomes 4294967295, even where unsigned long is 64 bits wide.
    return u->stopCallAsync(static_cast<unsigned long>(static_cast<std::uint32_t>(callId)), key, item,
                            &CallItem::onStopCallFinished);
}

SOCmnPointer<CallOpFuture> ServerCallLink::abortCall(const SOCmnString& unit, std::int32_t callId,
                                                     const SOCmnString& key, CallItem* item) {
    SOCmnPointer<CComUnit> u = findUnit(unit);
    if (!u)
        return SOCmnPointer<CallOpFuture>();
    return u->abortCallAsync(static_cast<unsigned long>(static_cast<std::uint32_t>(callId)), key, item,
                             &CallItem::onAbortCallFinished);
}

void ServerCallLink::addToCall(const SOCmnString& unit, CTag* tag, const SOCmnString& routing,
                               std::int32_t callId) {
    // An unknown unit drops the routing change silently.
    if (SOCmnPointer<CComUnit> u = findUnit(unit))
        u->addToCallAsync(tag, routing, static_cast<unsigned long>(static_cast<std::uint32_t>(callId)));
}

void ServerCallLink::removeFromCall(const SOCmnString& unit, CTag* tag, const SOCmnString& routing,
                                    std::int32_t callId) {
    if (SOCmnPointer<CComUnit> u = findUnit(unit))
        u->removeFromCallAsync(tag, routing, static_cast<unsigned long>(static_cast<std::uint32_t>(callId)));
}

bool ServerCallLink::removeSubCallInfo(const SOCmnString& unit, std::int32_t callId) {
    SOCmnPointer<CComUnit> u = findUnit(unit);
    if (!u)
        return false;
    // The same unsigned reinterpretation as for stop and abort, so the unit's record is found
    // under the id it was started with.
    u->removeSubCallInfo(static_cast<std::uint32_t>(callId));
    return true;
}

void ServerCallLink::postCurrentValue(CallItem* item, const SOCmnString& name, std::int32_t state) {
    CServerApp* app = CServerApp::getInstance();
    if (!app)
        return;
    // Each post gets a fresh work-item id.
    const auto id = static_cast<std::uint32_t>(nextWorkItemId());
    auto* call = new SyncWorkItem2<int, SOCmnString, std::uint32_t>(item, &CallItem::_setCurrentValue, name,
                                                                    static_cast<std::uint32_t>(state), id);
    // The synchronous call is wrapped in an asynchronous item, so the caller, which holds the item
    // lock, returns without waiting for the publication.
    auto* async = new AsyncWorkItem<int>(call);
    postWorkItem(*app, async, 0);
}
