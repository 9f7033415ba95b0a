#pragma once
// The event interfaces that a client of the Open Interface implements and registers with
// registerClientInterface. The chain grew with the component's versions; the newest,
// ICalvoraOpenInterfaceEvents_V0300, is the one a sink implements. Methods are declared in slot
// order.
//
// Thread contract (what an Open Interface implementation guarantees the sink): callbacks arrive on
// a thread of the implementation, never inside the client's own call that caused them, one at a
// time per connection and in the order the controller raised them; none starts after
// deregisterClientInterface or the destruction of the instance returned.
#include "oi/ICalvoraDiagEvent.h"
#include "oi/OiTypes.h"
#include "platform/HResult.h"

#include <cstdint>
#include <memory>
#include <string>

namespace oi {

class ICalvoraOpenInterfaceEvents : public IOiDispatch {
public:
    // resources: comma-separated names (zones, zone groups, control outputs).
    virtual HRESULT raw_resourceState(const std::string& resources, TOIResourceState state,
                                      std::int32_t priority, std::uint32_t callId) = 0;
    virtual HRESULT raw_faultAlarmState(TOIAlarmState state) = 0;
    virtual HRESULT raw_evacAlarmState(TOIAlarmState state) = 0;
    virtual HRESULT raw_callState(std::uint32_t callId, TOICallState state) = 0;
    virtual HRESULT raw_connectionBroken() = 0;
};

class ICalvoraOpenInterfaceEvents_V0210 : public ICalvoraOpenInterfaceEvents {
public:
    // routing: comma-separated zones added to (added = -1) or removed from (added = 0) the channel.
    virtual HRESULT raw_bgmRouting(const std::string& channel, VariantBool added,
                                   const std::string& routing) = 0;
};

class ICalvoraOpenInterfaceEvents_V0220 : public ICalvoraOpenInterfaceEvents_V0210 {
public:
    // source: not used by clients (0 from every implementation here). eventObject: ask it for
    // ICalvoraDiagEvent.
    virtual HRESULT raw_diagEvent(std::int32_t source, TOIDiagEventAction action,
                                  const std::shared_ptr<IOiDispatch>& eventObject) = 0;
};

class ICalvoraOpenInterfaceEvents_V0230 : public ICalvoraOpenInterfaceEvents_V0220 {
public:
    // Added by this version without arguments; no controller here calls it.
    virtual HRESULT raw_reservedV0230() = 0;
};

class ICalvoraOpenInterfaceEvents_V0300 : public ICalvoraOpenInterfaceEvents_V0230 {
public:
    // Added by this version without arguments; no controller here calls it.
    virtual HRESULT raw_reservedV0300() = 0;
};

} // namespace oi
