/*
 * Lookup and conversion helpers: switch-based or array-indexed texts for enum values, one small
 * table scanned linearly in either direction for unit types, a linear scan over the Open Interface
 * error names, and a DATE conversion through the platform's calendar functions. Every text
 * function returns a string literal or an entry of a static array, so the returned pointers stay
 * valid for the whole program.
 */
#include "srv/link/OiVocabulary.h"

#include "kit/SOCmnTrace.h"
#include "oi/OiTypes.h"
#include "srv/app/TraceSettings.h"

#include <iterator>

namespace {

// One row per unit type the server maps; both directions scan this same table, and the first
// matching row wins.
struct UnitTypeRow {
    std::int32_t unitType;
    std::uint32_t datapointType;
};

constexpr UnitTypeRow kUnitTypes[] = {
    {oi::OIUT_CALLSTATION, 5014},           {oi::OIUT_NETWORKCONTROLLER, 5011},
    {oi::OIUT_POWERAMPLIFIER, 5012},        {oi::OIUT_AUDIOEXPANDER, 5015},
    {oi::OIUT_FIBERINTERFACE, 5016},        {oi::OIUT_COBRANETEXPANDER, 5013},
    {oi::OIUT_MULTICHANNELINTERFACE, 5017},
};

// The server's own markers in the unit model's event-type field.
constexpr std::uint32_t kMarkerUnitNotConnect = 1;
// diagEventTypeText checks both markers before the Open Interface's own names, so a marker wins
// over any type of the same value.
constexpr std::uint32_t kMarkerInUse = 4;

// Warnings go to the receive trace group under "CLV_CB"; with no trace instance nothing is
// written.
void traceWarning(const char* text) {
    if (SOCmnTrace* t = SOCmnTrace::getInstance()) {
        t->traceText(SOCmnTrace::kLevelWarning, kTraceGroupRcv, "CLV_CB", text);
    }
}

} // namespace

const char* callStateText(std::int32_t state) {
    switch (state) {
    case oi::OICS_START:
        return "START";
    case oi::OICS_MESSAGES:
        return "MESSAGES";
    case oi::OICS_LIVESPEECH:
        return "LIVESPEECH";
    case oi::OICS_END:
        return "END";
    case oi::OICS_ABORT:
        return "ABORT";
    case oi::OICS_INACTIVE:
        return "INACTIVE";
    default:
        return "(unknown)";
    }
}

const char* resourceStateText(std::int32_t state) {
    switch (state) {
    case oi::OIRS_FREE:
        return "FREE";
    case oi::OIRS_INUSE:
        return "IN USE";
    case oi::OIRS_BGM:
        return "BGM";
    case oi::OIRS_FAULTY:
        return "FAULTY";
    default:
        return "(Unkown state)";
    }
}

const char* alarmStateText(std::int32_t state) {
    switch (state) {
    case oi::OIAS_ACTIVE:
        return "active";
    case oi::OIAS_ACKNOWLEDGED:
        return "acknowledged";
    case oi::OIAS_INACTIVE:
        return "inactive";
    default:
        return "(Unkown state)";
    }
}

const char* diagEventGroupText(std::int32_t group) {
    switch (group) {
    case oi::OIEG_CALLEVENTGROUP:
        return "CALLEVENTGROUP";
    case oi::OIEG_GENERALEVENTGROUP:
        return "GENERALEVENTGROUP";
    case oi::OIEG_FAULTEVENTGROUP:
        return "FAULTEVENTGROUP";
    default:
        return "UNKNOWNDIAGEVENTGROUP";
    }
}

const char* diagEventActionText(std::int32_t action) {
    // The action value is the array index, checked at both ends. For example, 4 gives "UPDATED",
    // while 8 and -1 give "UNDEFINED".
    static constexpr const char* kTexts[] = {"NEW",     "ACKNOWLEDGED", "RESOLVED", "RESET",
                                             "UPDATED", "REMOVED",      "EXISTING", "EXISTING_LAST"};
    if (action < 0 || action >= static_cast<std::int32_t>(std::size(kTexts))) {
        return "UNDEFINED";
    }
    return kTexts[action];
}

const char* diagEventStateText(std::int32_t state) {
    // Indexed the same way: 3 gives "RESET", 4 gives "UNKNOWN".
    static constexpr const char* kTexts[] = {"NEW", "ACKNOWLEDGED", "RESOLVED", "RESET"};
    if (state < 0 || state >= static_cast<std::int32_t>(std::size(kTexts))) {
        return "UNKNOWN";
    }
    return kTexts[state];
}

const char* diagEventTypeText(std::uint32_t type) {
    if (type == kMarkerUnitNotConnect) {
        return "UNITNOTCONNECT";
    }
    if (type == kMarkerInUse) {
        return "INUSE";
    }
    // A null name from the Open Interface falls back to the unknown text rather than being
    // returned.
    const char* name = oi::diagEventTypeName(type);
    return name != nullptr ? name : "UNKNOWNDIAGEVENTTYPE";
}

const char* eventOriginatorText(std::int32_t originatorType) {
    switch (originatorType) {
    case oi::OIEOT_UNIT:
        return "UNITEVENTORIGINATOR";
    case oi::OIEOT_OPENINTERFACE:
        return "OPENINTERFACEEVENTORIGINATOR";
    case oi::OIEOT_CONTROLINPUT:
        return "CONTROLINPUTEVENTORIGINATOR";
    case 0x477006:
    case 0x477007:
    case 0x477008:
        return "CALLEVENTGROUP";
    default:
        return "NOEVENTORIGINATOR";
    }
}

// Unknown unit types are not an error to the caller: they trace a warning and yield 1.
std::uint32_t TOIUnitType2Datapoint(std::int32_t unitType) {
    for (const auto& row : kUnitTypes) {
        if (row.unitType == unitType) {
            return row.datapointType;
        }
    }
    traceWarning("TOIUnitType2Datapoint: Unknown unit type !");
    return 1;
}

std::int32_t Datapoint2TOIUnitType(std::uint32_t datapointType) {
    for (const auto& row : kUnitTypes) {
        if (row.datapointType == datapointType) {
            return row.unitType;
        }
    }
    traceWarning("Datapoint2TOIUnitType: Could not convert datapoint to unit !");
    return oi::OIUT_NONE;
}

std::int32_t oiErrorCodeFromText(std::string_view text) {
    // Each code's name is compared with the whole text. A name with a trailing space or a
    // different case matches none and gives 15.
    for (std::int32_t code = 0; code < oi::kOiErrorCount; ++code) {
        if (text == oi::oiErrorName(code)) {
            return code;
        }
    }
    return kOiErrorOther;
}

// Codes 1..14 share one text, and any value outside 0..14, negative ones included, counts as a
// configuration failure.
const char* globalErrorText(std::int32_t code) {
    if (code == 0) {
        return "OK";
    }
    if (code >= 1 && code <= 14) {
        return "Open Interface failure";
    }
    return "Configuration failure";
}

// Success is decided by the HRESULT alone, and detail is ignored then. For a failure, detail 6
// (busy) or 3 (general) gives kFailed, while 1, 4 or 5 give kNotCarriedOut.
ComUnitResult toUnitResult(HRESULT hr, std::int32_t detail) {
    if (platform::succeeded(hr)) {
        return ComUnitResult(ComUnitResult::kSucceeded);
    }
    if (detail == kDetailCallNoLongerExists || detail == kDetailNoConnection ||
        detail == kDetailInvalidParameter) {
        return ComUnitResult(ComUnitResult::kNotCarriedOut);
    }
    return ComUnitResult(ComUnitResult::kFailed);
}

ComUnitRes<unsigned long> toUnitResult(HRESULT hr, std::int32_t detail, unsigned long value) {
    // The code comes from the two-argument overload; value is passed through unchanged even when
    // the call failed.
    return ComUnitRes<unsigned long>(toUnitResult(hr, detail).getCode(), value);
}

bool variantTimeToFileTime(platform::DATE date, platform::FileTime& out) {
    // Zeroed first, so every false return leaves the zero time. A calendar conversion that
    // succeeds while the UTC step fails writes nothing.
    out = platform::FileTime{};
    if (!(date > -109205.0)) { // 1601-01-01 00:00; a NaN fails here as well
        return false;
    }
    platform::LocalTime local;
    const bool calendarOk = platform::dateToLocalTime(date, local);
    platform::FileTime utc;
    // The UTC conversion runs only after the calendar conversion succeeded; the short-circuit
    // skips it otherwise.
    const bool utcOk = calendarOk && platform::localTimeToFileTime(local, utc);
    if (utcOk) {
        out = utc;
    }
    return calendarOk && utcOk;
}
