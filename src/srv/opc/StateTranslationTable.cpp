/*
 * Maps each state value reported for a datapoint type to one cell of an 18-row table and returns
 * that cell's configured CV and StateID text. Configuration code writes the cells through
 * configCell() by type index. Readers use translate(), which picks the column with the fixed
 * per-type rule in columnOf(), or getStateEntry() and cell() when the caller gives the column.
 * Type 5008 is held in the separate m_result cell, and clear() resets every row cell and m_result
 * to default entries.
 */
#include "srv/opc/StateTranslationTable.h"

#include "srv/opc/OpcTrace.h"

namespace {

// Open Interface call states as they arrive from the controller.
constexpr std::uint32_t kOiCallStart = 0;
constexpr std::uint32_t kOiCallMessages = 2;
constexpr std::uint32_t kOiCallLiveSpeech = 3;
constexpr std::uint32_t kOiCallEnd = 5;
// columnOf puts Inactive in column 0, ahead of Start in column 1, even though Inactive has the
// highest value of these.
constexpr std::uint32_t kOiCallInactive = 7;

// Unit states: the controller's diagnostic event types and the server's own unit states 1..4
// (1 not connected, 2 disabled by user, 3 stand-by, 4 in use), in the order of the unit rows'
// columns.
constexpr std::uint32_t kUnitColumns[] = {
    0x46720E, // 0 UNITCONNECT
    1,        // 1 not connected
    0x467317, // 2 POWERBACKUPSUPPLY
    0x467318, // 3 POWERMAINSUPPLY
    0x467315, // 4 MICROPHONESUPERVISION
    0x46731B, // 5 SYSTEMINPUTCONTACT
    0x467322, // 6 ENDOFLINESUPERVISION
    0x467323, // 7 LOUDSPEAKERSUPERVISION
    0x467325, // 8 REMOTEPOWERSUPPLY
    0x467326, // 9 REMOTEBACKUPSUPPLY
    0x467327, // 10 REMOTECONNECTION
    0x46732E, // 11 WLS2CCBSYNC
    0x46730A, // 12 CALLSTATIONEXTENSION
    0x46731C, // 13 UNITMISSING
    0x46731D, // 14 UNITNOTCONFIGURED
    0x46731E, // 15 UNITRESET
    0x46731F, // 16 UNITUNKNOWNTYPE
    0x467320, // 17 USERINJECTEDFAULT
    0x467324, // 18 INCOMPATIBLEHWVERSION
    0x46730D, // 19 CONFIGURATIONFILE
    0x46730E, // 20 CONFIGURATIONVERSION
    0x467310, // 21 FLASHCARDCHECKSUM
    0x467311, // 22 FLASHCARDMISSING
    0x467312, // 23 ILLEGALCONFIGURATION
    0x467314, // 24 MEMORYERROR
    0x467319, // 25 PRERECORDEDMESSAGESNAMES
    0x46731A, // 26 REDUNDANTRINGBROKEN
    0x467301, // 27 AMPFAILURE
    0x467302, // 28 AMPFAILUREOROVERLOAD
    0x467303, // 29 AMPGROUNDSHORT
    0x467304, // 30 AMPOVERHEAT
    0x467306, // 31 AMPOVERLOAD
    0x467307, // 32 AMPSHORTCIRCUIT
    0x467308, // 33 AUDIOPATHSUPERVISION
    0x46730F, // 34 EOLFAILURE
    0x467313, // 35 LINESHORTCIRCUIT
    0x467316, // 36 PILOTTONECALIBRATION
    0x467329, // 37 POWERMAINSSUPPLY2
    0x467328, // 38 POWERBACKUPSUPPLY2
    0x46732A, // 39 GROUPAFAULT
    0x46732B, // 40 GROUPBFAULT
    0x46732D, // 41 HUNDREDVLINEFAULT
    0x46732C, // 42 CLASSASWITCHOVER
    0x467309, // 43 BOOSTERSTANDBY
    0x467321, // 44 WLSBOARD
    0x46732F, // 45 AMPMISSING
    0x46730B, // 46 COBRANETINTERFACE
    0x46730C, // 47 COBRANETNETWORK
    2,        // 48 disabled by user
    3,        // 49 stand-by
    4,        // 50 in use
};

// Only translations of these three types write a debug trace.
bool isResourceType(std::uint32_t t) {
    return t >= 5002 && t <= 5004;
}
// Unit types take their column from kUnitColumns and are the only types that can pass the
// additional-attributes flag.
bool isUnitType(std::uint32_t t) {
    return t >= 5011 && t <= 5017;
}
// Half-open range: kFirstType + kRows is 5019, so 5001..5018 are inside.
bool inTable(std::uint32_t t) {
    return t >= StateTranslationTable::kFirstType &&
           t < StateTranslationTable::kFirstType + StateTranslationTable::kRows;
}

} // namespace

// Keyed by the zero-based type index, where cell() is keyed by the datapoint type itself.
StateTranslationEntry* StateTranslationTable::configCell(std::int32_t typeIndex, std::uint32_t column) {
    // The signed test rejects negative indices before the cast turns them into large unsigned
    // values.
    if (typeIndex < 0 || static_cast<std::uint32_t>(typeIndex) >= kRows)
        return nullptr;
    // Index 7 always goes to m_result, so m_rows[7] is never handed out: (7, 0) gives m_result,
    // (7, 3) gives null and (3, 72) gives the last cell of row 3.
    if (static_cast<std::uint32_t>(typeIndex) == kResultType - kFirstType)
        return column == 0 ? &m_result : nullptr;
    return column < kColumns ? &m_rows[typeIndex][column] : nullptr;
}

const StateTranslationEntry* StateTranslationTable::cell(std::uint32_t datapointType,
                                                         std::uint32_t column) const {
    if (!inTable(datapointType))
        return nullptr;
    // 5008 with column 0 reads the same m_result cell that configCell(7, 0) writes.
    if (datapointType == kResultType)
        return column == 0 ? &m_result : nullptr;
    return column < kColumns ? &m_rows[datapointType - kFirstType][column] : nullptr;
}

// Static: the column depends only on these fixed rules, never on the configured cells.
int StateTranslationTable::columnOf(std::uint32_t datapointType, std::uint32_t stateValue) {
    switch (datapointType) {
    // The five call states take columns 0, 1, 3, 5 and 7; any other value, including 1, 4 and 6,
    // gives -1.
    case 5001:
        switch (stateValue) {
        case kOiCallInactive:
            return 0;
        case kOiCallStart:
            return 1;
        case kOiCallMessages:
            return 3;
        case kOiCallLiveSpeech:
            return 5;
        case kOiCallEnd:
            return 7;
        default:
            return -1;
        }
    case 5002:
    case 5003:
    case 5004:
        return stateValue <= 3 ? static_cast<int>(stateValue) : -1;
    case 5005:
    case 5006:
        return stateValue <= 2 ? static_cast<int>(stateValue) : -1;
    case 5009:
        // This type never misses: 1 goes to column 0 and every other value, 0 included, goes to
        // column 1.
        return stateValue == 1 ? 0 : 1;
    case 5010:
        // Only the all-ones value maps (to column 0); every other value gives -1.
        return stateValue == 0xFFFFFFFFu ? 0 : -1;
    case 5018:
        // Values 1..14 fold into column 1: 0 -> 0, 7 -> 1, 15 -> 2, 16 -> -1.
        if (stateValue == 0)
            return 0;
        if (stateValue <= 14)
            return 1;
        return stateValue == 15 ? 2 : -1;
    default:
        break;
    }
    // Linear search in which the array index is the column: 0x467317 -> 2 and server state 3 ->
    // 49.
    if (isUnitType(datapointType)) {
        for (std::size_t c = 0; c < std::size(kUnitColumns); ++c)
            if (kUnitColumns[c] == stateValue)
                return static_cast<int>(c);
    }
    return -1;
}

std::uint32_t StateTranslationTable::translate(std::uint32_t datapointType, std::uint32_t stateValue,
                                               SOCmnString& stateId, std::uint8_t* additional) const {
    // Cleared first so the flag is defined on every path, including a miss.
    if (additional)
        *additional = 0;
    // On a miss cv stays kNoValue and stateId keeps the caller's text.
    std::uint32_t cv = kNoValue;
    int column = columnOf(datapointType, stateValue);
    if (column >= 0) {
        // A column is found only for types inside 5001..5018 other than 5007 and 5008, and it is
        // at most 50 (below kColumns), so the index stays inside m_rows.
        const StateTranslationEntry& e = m_rows[datapointType - kFirstType][column];
        cv = e.CV;
        stateId = e.StateID;
        // Column 5 of a unit row is the SYSTEMINPUTCONTACT entry of kUnitColumns.
        if (additional && column == kAdditionalAttributesColumn && isUnitType(datapointType))
            *additional = e.AdditionalAttributes;
    }
    // The trace is written even on a miss; it then shows kNoValue as -1 through the int cast.
    if (isResourceType(datapointType))
        kitTrace(opctrace::kDebug, opctrace::kGroupMsc, "CLV_CB",
                 "dpt: %d\tdwCV: %d\tOIParam: %d\tStateID: %s", static_cast<int>(datapointType),
                 static_cast<int>(cv), static_cast<int>(stateValue), stateId.c_str());
    return cv;
}

std::uint32_t StateTranslationTable::getStateEntry(std::uint32_t datapointType, std::uint32_t column,
                                                   SOCmnString& stateId) const {
    // A type outside the table has no row to read (the faulty call states come with 5001 only).
    if (!inTable(datapointType) || column > 8)
        return 0;
    // Both checks together keep the index inside m_rows; a miss returns 0, the same value as a
    // cell whose CV is 0.
    const StateTranslationEntry& e = m_rows[datapointType - kFirstType][column];
    stateId = e.StateID;
    return e.CV;
}

// Assigns a default entry to each of the 18 × 73 row cells and to m_result, giving an empty
// StateID, CV 0 and flag 0.
void StateTranslationTable::clear() {
    for (auto& row : m_rows)
        for (auto& e : row)
            e = StateTranslationEntry{};
    m_result = StateTranslationEntry{};
}
