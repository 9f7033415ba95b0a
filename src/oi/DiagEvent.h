#pragma once
// Diagnostic events as plain data, and the event objects made from them. The controller model
// raises its events through these objects, and a binding that carries events over a wire rebuilds
// them on the receiving side, so both ends hand the sink the same kind of object.
//
// A property whose optional field is empty raises oi::ComError with
// OIERROR_FUNCTION_NOT_SUPPORTED_BY_DIAGEVENT_TYPE (an event without originator included), as the
// Open Interface does for a property the event's type does not carry. An originator without
// control input name raises OIERROR_FUNCTION_NOT_SUPPORTED_BY_EVENT_ORIGINATOR_TYPE for it.
//
// Thread contract: values and immutable objects; any thread.
#include "oi/ICalvoraDiagEvent.h"
#include "oi/OiTypes.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace oi {

struct EventOriginatorData {
    std::int32_t type = OIEOT_UNIT; // TOIEventOriginatorType
    std::string unitName;
    std::uint32_t serialNumber = 0;
    std::int32_t unitType = OIUT_NONE; // TOIUnitType
    std::optional<std::string> controlInputName;

    friend bool operator==(const EventOriginatorData&, const EventOriginatorData&) = default;
};

struct DiagEventData {
    std::uint32_t type = 0;                    // TOIDiagEventType
    std::int32_t group = OIEG_FAULTEVENTGROUP; // TOIEventGroup
    std::int32_t id = 0;
    Date timestamp = 0.0;
    std::int32_t state = OIDES_NEW; // TOIDiagEventState
    std::optional<std::string> spareSwitchUnitName;
    std::optional<std::string> audioInputName;
    std::optional<std::string> outputNames;
    std::optional<std::int32_t> callPriority;
    std::optional<std::string> faultText;
    std::optional<EventOriginatorData> originator;
    // False: the object offers no ICalvoraDiagEvent (a peer that sends something else).
    bool offersEventInterface = true;

    friend bool operator==(const DiagEventData&, const DiagEventData&) = default;
};

// The object handed to raw_diagEvent; ask it for ICalvoraDiagEvent.
std::shared_ptr<IOiDispatch> makeDiagEventObject(DiagEventData data);
// The data of an object made by makeDiagEventObject, nullptr for any other object.
const DiagEventData* diagEventDataOf(const IOiDispatch* object);

// JSON form (field names as in the structs; "type" may also be a type name such as "UNITMISSING").
// from_json raises nlohmann::json::exception on a missing or mistyped field.
void to_json(nlohmann::json& j, const EventOriginatorData& d);
void from_json(const nlohmann::json& j, EventOriginatorData& d);
void to_json(nlohmann::json& j, const DiagEventData& d);
void from_json(const nlohmann::json& j, DiagEventData& d);

} // namespace oi
