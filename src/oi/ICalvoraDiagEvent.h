#pragma once
// The objects a controller hands to the event sink with a diagnostic event, and the common base
// through which they are passed.
//
// IOiDispatch stands in for the dispatch object of the component: the sink asks it for the
// interface it needs with std::dynamic_pointer_cast (the QueryInterface of this world); a null
// result is the "no such interface" answer. Every property read raises oi::ComError when the Open
// Interface fails it (a property that the event's type or originator does not carry).
//
// Thread contract: the objects are immutable; any thread may read them, also after the callback
// returned (the shared_ptr keeps them alive).
#include "oi/OiTypes.h"

#include <cstdint>
#include <memory>
#include <string>

namespace oi {

class IOiDispatch {
public:
    virtual ~IOiDispatch() = default;
};

// Who raised a diagnostic event: the controller itself, one of its units or a control input.
class ICalvoraEventOriginator : public IOiDispatch {
public:
    virtual std::int32_t getOriginatorType() = 0; // TOIEventOriginatorType
    virtual std::string getUnitName() = 0;
    virtual std::uint32_t getSerialNumber() = 0;
    virtual std::int32_t getUnitType() = 0; // TOIUnitType
    // The unit's name followed by the input's own name.
    virtual std::string getControlInputName() = 0;
};

class ICalvoraDiagEvent : public IOiDispatch {
public:
    virtual std::uint32_t getEventType() = 0; // TOIDiagEventType
    virtual std::int32_t getEventGroup() = 0; // TOIEventGroup
    virtual std::int32_t getEventId() = 0;
    virtual Date getTimestamp() = 0;     // local time
    virtual std::int32_t getState() = 0; // TOIDiagEventState
    virtual std::string getSpareSwitchUnitName() = 0;
    virtual std::string getAudioInputName() = 0;
    virtual std::string getOutputNames() = 0;
    virtual std::int32_t getCallPriority() = 0;
    virtual std::string getFaultText() = 0;
    // The originator object; ask it for ICalvoraEventOriginator. Raises when the event has none.
    virtual std::shared_ptr<IOiDispatch> getEventOriginator() = 0;
};

} // namespace oi
