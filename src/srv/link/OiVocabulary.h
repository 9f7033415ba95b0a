#pragma once
// The texts the server gives the Open Interface's values in traces and tags, the unit-type /
// datapoint-type mapping, the reduction of an Open Interface error name to its code and of a
// call's outcome to a ComUnitResult, and the conversion of the controllers' DATE time stamps.
//
// Every text function returns a constant text. The unit classes use these directly (the event
// sink's and the communication unit's members of the same names forward here).
//
// Thread contract: pure functions; any thread. The two unit-type mappings trace through the kit's
// trace when they meet an unknown value.
#include "platform/FileTime.h"
#include "platform/HResult.h"
#include "srv/app/ComUnitResult.h"

#include <cstdint>
#include <string_view>

// TOICallState: "START", "MESSAGES", "LIVESPEECH", "END", "ABORT", "INACTIVE", else "(unknown)".
const char* callStateText(std::int32_t state);
// TOIResourceState: "FREE", "IN USE", "BGM", "FAULTY", else "(Unkown state)".
const char* resourceStateText(std::int32_t state);
// TOIAlarmState: "active", "acknowledged", "inactive", else "(Unkown state)".
const char* alarmStateText(std::int32_t state);
// TOIEventGroup: "CALLEVENTGROUP", "GENERALEVENTGROUP", "FAULTEVENTGROUP", else
// "UNKNOWNDIAGEVENTGROUP".
const char* diagEventGroupText(std::int32_t group);
// TOIDiagEventAction: "NEW" .. "EXISTING_LAST", else "UNDEFINED".
const char* diagEventActionText(std::int32_t action);
// TOIDiagEventState: "NEW", "ACKNOWLEDGED", "RESOLVED", "RESET", else "UNKNOWN".
const char* diagEventStateText(std::int32_t state);
// TOIDiagEventType names, with the server's own markers 1 "UNITNOTCONNECT" and 4 "INUSE"; else
// "UNKNOWNDIAGEVENTTYPE".
const char* diagEventTypeText(std::uint32_t type);
// Event originator types 0x477003..0x477005 and the call-event range 0x477006..0x477008; else
// "NOEVENTORIGINATOR".
const char* eventOriginatorText(std::int32_t originatorType);

// Open Interface unit type -> datapoint type (5011..5017); an unknown unit type traces
// "TOIUnitType2Datapoint: Unknown unit type !" and yields 1.
std::uint32_t TOIUnitType2Datapoint(std::int32_t unitType);
// Datapoint type -> Open Interface unit type; an unknown datapoint type traces
// "Datapoint2TOIUnitType: Could not convert datapoint to unit !" and yields 6.
std::int32_t Datapoint2TOIUnitType(std::uint32_t datapointType);

// The OIERROR code (0..14) whose name equals the whole text exactly (case matters), 15 for any
// other text.
std::int32_t oiErrorCodeFromText(std::string_view text);
constexpr std::int32_t kOiErrorOther = 15;

// Global error state text: 0 "OK", 1..14 "Open Interface failure", else "Configuration failure".
const char* globalErrorText(std::int32_t code);

// Detail codes of an Open Interface call's outcome (texts: ComUnitResult::getText).
enum OiCallDetail : std::int32_t {
    kDetailSuccess = 0,
    kDetailCallNoLongerExists = 1,
    kDetailGeneralFailure = 3,
    kDetailNoConnection = 4,
    kDetailInvalidParameter = 5,
    kDetailDeviceBusy = 6,
};

// A non-negative HRESULT -> 0; otherwise detail 1, 4 or 5 -> 2 (refused), any other -> 1.
ComUnitResult toUnitResult(HRESULT hr, std::int32_t detail);
ComUnitRes<unsigned long> toUnitResult(HRESULT hr, std::int32_t detail, unsigned long value);

// The DATE (local time) as a UTC FileTime. A DATE at or before 1601-01-01 00:00 (-109205.0) gives
// the zero time and false; otherwise the DATE's calendar time (the time of day rounded to
// milliseconds, at most 23:59:59.999) is converted from local time to UTC, and the result tells
// whether both conversions succeeded.
bool variantTimeToFileTime(platform::DATE date, platform::FileTime& out);
