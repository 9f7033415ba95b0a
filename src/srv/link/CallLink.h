#pragma once
// What the call items need of the rest of the server, in one narrow interface: the devices' unit
// pairs (a routing's share, the start on the active unit), the communication units by name (stop,
// abort, routing changes, the unit's record of a started call) and the application thread (the
// publication of an item's state). ServerCallLink is the server's own, over the application's
// maps of pairs and units; tests hand the call manager a link of their own, whose units answer
// when the test says so.
//
// Thread contract: the call items call the link from every thread that runs their jobs, their
// completions and their timers, holding the item lock; an implementation never calls back into
// a call item from inside these operations (a posted operation completes later, on another
// thread or from the test), and takes no lock that is held while a call item's lock is taken.
#include <cstdint>
#include <vector>

#include "kit/SOCmnPointer.h"
#include "kit/SOCmnString.h"
#include "runtime/Future.h"
#include "srv/app/ComUnitResult.h"

class CallItem;
class CCommandObject;
class CTag;

using StartCallFuture = Future<ComUnitRes<unsigned long>>;
using CallOpFuture = Future<ComUnitResult>;

class CallLink {
public:
    virtual ~CallLink() = default;

    // The devices (unit pairs) in the order of the application's map.
    virtual std::vector<SOCmnString> getDeviceNames() = 0;
    // The device's share of a routing: its output aliases resolved, only its own zones and zone
    // groups kept.
    virtual SOCmnString filterRouting(const SOCmnString& device, const SOCmnString& routing) = 0;
    // Posts the start of the command (already cut to the device's share) on the device's active
    // unit, with CallItem::onStartCallFinished as completion and the unit's name as context.
    // Null when the active unit is not running (a refused start).
    virtual SOCmnPointer<StartCallFuture> startCall(const SOCmnString& device, CTag* tag,
                                                    const SOCmnPointer<CCommandObject>& command,
                                                    CallItem* item) = 0;

    // The communication units in the order of the application's connection map.
    virtual std::vector<SOCmnString> getUnitNames() = 0;
    virtual bool hasUnit(const SOCmnString& unit) = 0;
    // Post a stop or an abort of the call on the unit (CallItem::onStopCallFinished or
    // onAbortCallFinished as completion, the sub-call key as context). Null when the unit does not
    // exist or its queue refused the item.
    virtual SOCmnPointer<CallOpFuture> stopCall(const SOCmnString& unit, std::int32_t callId,
                                                const SOCmnString& key, CallItem* item) = 0;
    virtual SOCmnPointer<CallOpFuture> abortCall(const SOCmnString& unit, std::int32_t callId,
                                                 const SOCmnString& key, CallItem* item) = 0;
    // Post a change of the call's routing on the unit; nothing waits for it.
    virtual void addToCall(const SOCmnString& unit, CTag* tag, const SOCmnString& routing,
                           std::int32_t callId) = 0;
    virtual void removeFromCall(const SOCmnString& unit, CTag* tag, const SOCmnString& routing,
                                std::int32_t callId) = 0;
    // Drops the unit's record of a started call, so that later state reports of that id find no
    // call item. False when the unit does not exist.
    virtual bool removeSubCallInfo(const SOCmnString& unit, std::int32_t callId) = 0;

    // Hands an item's new state to the application thread, which publishes it
    // (CallItem::_setCurrentValue); nothing waits for it.
    virtual void postCurrentValue(CallItem* item, const SOCmnString& name, std::int32_t state) = 0;
};

// The server's link: the application's maps of unit pairs and communication units, and the
// application thread.
class ServerCallLink final : public CallLink {
public:
    static ServerCallLink& instance();

    std::vector<SOCmnString> getDeviceNames() override;
    SOCmnString filterRouting(const SOCmnString& device, const SOCmnString& routing) override;
    SOCmnPointer<StartCallFuture> startCall(const SOCmnString& device, CTag* tag,
                                            const SOCmnPointer<CCommandObject>& command,
                                            CallItem* item) override;
    std::vector<SOCmnString> getUnitNames() override;
    bool hasUnit(const SOCmnString& unit) override;
    SOCmnPointer<CallOpFuture> stopCall(const SOCmnString& unit, std::int32_t callId, const SOCmnString& key,
                                        CallItem* item) override;
    SOCmnPointer<CallOpFuture> abortCall(const SOCmnString& unit, std::int32_t callId, const SOCmnString& key,
                                         CallItem* item) override;
    void addToCall(const SOCmnString& unit, CTag* tag, const SOCmnString& routing,
                   std::int32_t callId) override;
    void removeFromCall(const SOCmnString& unit, CTag* tag, const SOCmnString& routing,
                        std::int32_t callId) override;
    bool removeSubCallInfo(const SOCmnString& unit, std::int32_t callId) override;
    void postCurrentValue(CallItem* item, const SOCmnString& name, std::int32_t state) override;
};
