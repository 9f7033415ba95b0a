/*
 * Holds the shared named-identifier records and the datapoint-type name tables, all built as
 * static arrays before main() runs. Lookups scan these arrays linearly and hand back references or
 * constant texts rather than copies. A record's name is read and replaced under that record's own
 * mutex, and every rename bumps one process-wide counter. Callers compare that counter to tell
 * when names they copied earlier may be stale.
 */
#include "srv/app/NamedId.h"

#include <array>
#include <atomic>
#include <iterator>

namespace {
// One counter shared by the renames of every record; it starts at 0 and only grows.
std::atomic<std::uint64_t> g_generation{0};
} // namespace

// The name is copied while the lock is held, so a concurrent setName never hands back half a name.
SOCmnString NamedId::getName() const {
    std::lock_guard lock(m_lock);
    return m_name;
}

// The lock's scope closes before the counter is bumped, so the new name is already in place when
// readers see the higher count.
void NamedId::setName(const SOCmnString& name) {
    {
        std::lock_guard lock(m_lock);
        m_name = name;
    }
    // Counted after the name is in place: a reader that saw the old count before it read the
    // names sees a new one next time.
    g_generation.fetch_add(1, std::memory_order_release);
}

// The acquire load pairs with the release increment in setName: once a reader sees the new count,
// the matching name write is visible to it.
std::uint64_t NamedId::generation() {
    return g_generation.load(std::memory_order_acquire);
}

namespace {

// Order matters because namedId returns the first match: the property "Datapoint Type" must stay
// ahead of "Call", which shares 5001. Records cannot be copied, so each one is built in place
// through the two-argument constructor.
NamedId g_table[] = {
    {5001, "Datapoint Type"},
    {5001, "Call"},
    {5002, "Zone"},
    {5003, "Zone group"},
    {5004, "Control output"},
    {5005, "Fault"},
    {5006, "Emergency"},
    {5007, "BGM channel"},
    {5009, "NC Error"},
    {5008, "Result"},
    {5010, "Calvora"},
    {5011, "Network controller"},
    {5012, "Power amplifier"},
    {5013, "Cobranet expander"},
    {5014, "Call station"},
    {5015, "Audio expander"},
    {5016, "Fiber interface"},
    {5017, "Multichannel interface"},
    {5018, "Error"},
    {10000, "Routing"},
    {10001, "Priority"},
    {10002, "Partial"},
    {10003, "StartChime"},
    {10004, "EndChime"},
    {10005, "LiveSpeech"},
    {10006, "AudioInput"},
    {10008, "Messages"},
    {10009, "Repeat"},
    {10010, "Call ID"},
    {10011, "Call item ID"},
    {10012, "BGM channel"},
    {10020, "EventId"},
    {10021, "EventState"},
    {10022, "AddTimestamp"},
    {10023, "AckTimestamp"},
    {10024, "ResolveTimestamp"},
    {10025, "ResetTimestamp"},
    {6666, "HIERARCHY"},
    {0x00434D44, "CMD"},
};
// Holds the table to the 39 records that namedIdTable promises its callers.
static_assert(std::size(g_table) == 39);

// The record namedId returns for an identifier that no table entry has.
NamedId g_noRecord{0, ""};

// Position equals type identifier minus kFirstDatapointType; for example "Zone" is index 1, which
// is 5002 - 5001.
const char* const kTypeNames[kDatapointTypeCount] = {"Call",
                                                     "Zone",
                                                     "Zone group",
                                                     "Control output",
                                                     "Fault",
                                                     "Emergency",
                                                     "BGM channel",
                                                     "Result",
                                                     "NC Error",
                                                     "Calvora",
                                                     "Network controller",
                                                     "Power amplifier",
                                                     "Cobranet expander",
                                                     "Call station",
                                                     "Audio expander",
                                                     "Fiber interface",
                                                     "Multichannel interface",
                                                     "Error"};

// A state index is its position in these arrays; for example, state 5 of a Call is "Live Speech".
const char* const kCallStates[] = {"Inactive",        "Start",       "Start Faulty",       "Messages",
                                   "Messages Faulty", "Live Speech", "Live Speech Faulty", "End",
                                   "End Faulty"};
const char* const kResourceStates[] = {"Free", "In use", "BGM", "Faulty"};
const char* const kAlarmStates[] = {"Active", "Acknowledged", "Inactive"};
const char* const kNcErrorStates[] = {"Connected", "Disconnected"};
const char* const kSystemStates[] = {"OK"};
const char* const kErrorStates[] = {"OK", "Open Interface Failure", "Configuration Failure"};
const char* const kUnitStates[] = {"PowerBackupSupply",
                                   "PowerMainSupply",
                                   "MicrophoneSupervision",
                                   "SystemInputContact",
                                   "EndOfLineSupervision",
                                   "LoadspeakerSupervision",
                                   "RemotePowerSupply",
                                   "RemoteBackupPowerSupply",
                                   "RemoteConnection",
                                   "Wis2CcbSyncError",
                                   "CallStationExtension",
                                   "UnitMissing",
                                   "UnitNotConfigured",
                                   "UnitReset",
                                   "UnitUnknownType",
                                   "UserInjectedFault",
                                   "IncompatibleHWVersion",
                                   "ConfigurationFile",
                                   "ConfigurationVersion",
                                   "FlashCardChecksum",
                                   "FlashCardMissing",
                                   "IllegalConfiguration",
                                   "MemoryError",
                                   "PrerecordedMessageNames",
                                   "RedundantRingBroken",
                                   "AmpFailure",
                                   "AmpFailureOrOverload",
                                   "AmpGroundShort",
                                   "AmpOverheat",
                                   "AmpOverload",
                                   "AmpShortCircuit",
                                   "AudioPathSupervision",
                                   "EolFailure",
                                   "LineShortCircuit",
                                   "PilotToneCalibration",
                                   "PowerMainsSupply2",
                                   "PowerBackupSupply2",
                                   "GroupAFault",
                                   "GroupBFault",
                                   "HundredVLineFault",
                                   "ClassASwitchOver",
                                   "BoosterStandby",
                                   "WLSBoard",
                                   "AmpMissing",
                                   "CobraNetInterface",
                                   "CobraNetNetwork",
                                   "DisabledByUser",
                                   "StandBy",
                                   "InUse"};
// Holds the unit-state list to exactly 49 names.
static_assert(std::size(kUnitStates) == 49);

// N is deduced from the array itself, so the bound cannot drift from the list. With kAlarmStates
// (N = 3), i = 3 gives "" rather than reading past the end.
template <std::size_t N>
const char* pick(const char* const (&names)[N], std::uint32_t i) {
    return i < N ? names[i] : "";
}

} // namespace

// The span refers to the static array, so it stays valid for the whole program.
std::span<NamedId> namedIdTable() {
    return {g_table, std::size(g_table)};
}

// A linear scan over the 39 records that stops at the first record with a matching identifier.
NamedId& namedId(std::uint32_t id) {
    for (NamedId& r : g_table)
        if (r.getId() == id)
            return r;
    return g_noRecord;
}

// The comparison ignores case, so "zone group" gives 2 and an unknown name gives -1.
std::int32_t DatapointName2Index(SOCmnString name) {
    for (std::uint32_t i = 0; i < kDatapointTypeCount; ++i)
        if (name.equalsNoCase(kTypeNames[i]))
            return static_cast<std::int32_t>(i);
    return -1;
}

const char* DatapointIndex2Name(std::uint32_t index) {
    // An index past the table gives the empty text rather than a null pointer, so that no caller
    // can format or copy a null.
    return index < kDatapointTypeCount ? kTypeNames[index] : "";
}

// Groups type indexes that share a state list. Index 1 to 3 use the resource states, 4 and 5 the
// alarm states, and 10 to 16 the unit states. Indexes 6 and 7 have no case and fall to "", as does
// any index of 18 or more. Example: type 11 with state 1 gives "PowerMainSupply".
const char* DatapointState2Name(std::uint32_t typeIndex, std::uint32_t stateIndex) {
    switch (typeIndex) {
    case 0:
        return pick(kCallStates, stateIndex);
    case 1:
    case 2:
    case 3:
        return pick(kResourceStates, stateIndex);
    case 4:
    case 5:
        return pick(kAlarmStates, stateIndex);
    case 8:
        return pick(kNcErrorStates, stateIndex);
    case 9:
        return pick(kSystemStates, stateIndex);
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
        return pick(kUnitStates, stateIndex);
    case 17:
        return pick(kErrorStates, stateIndex);
    default:
        return "";
    }
}
