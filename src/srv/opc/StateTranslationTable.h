#pragma once
// The state translation table: for each datapoint type, which current value (CV) and which state
// text (StateID) stand for each state that the Calvora system or this server reports. config.xml
// fills the cells (`cv` elements, both configuration passes); the address space reads them through
// translate() (state value -> column by a fixed rule per type) and getStateEntry() (column given).
//
// Layout: 18 rows, one per datapoint type 5001..5018 (row = type - 5001), of 73 cells each, and a
// single "Result" cell. The cells of the type "Result" (5008) go to that single cell, never to
// row 7.
//
// Thread contract: written only on the main thread during start-up (configuration passes), read
// afterwards from any thread without a lock.
#include <cstdint>

#include "kit/SOCmnString.h"

struct StateTranslationEntry {
    SOCmnString StateID;
    std::uint32_t CV = 0;
    std::uint8_t AdditionalAttributes = 0;
};

class StateTranslationTable {
public:
    static constexpr std::uint32_t kRows = 18;
    static constexpr std::uint32_t kColumns = 73;
    static constexpr std::uint32_t kFirstType = 5001;
    static constexpr std::uint32_t kResultType = 5008;
    static constexpr std::uint32_t kNoValue = 0xFFFFFFFFu;
    // Column whose additional-attributes flag a translation passes on (unit types only).
    static constexpr int kAdditionalAttributesColumn = 5;

    StateTranslationTable() = default;
    StateTranslationTable(const StateTranslationTable&) = delete;
    StateTranslationTable& operator=(const StateTranslationTable&) = delete;

    // The cell that a configuration reader writes for a `cv` element: column `column` of the row
    // of datapoint-type index `typeIndex` (0..17), or the "Result" cell for index 7 and column 0.
    // Null for anything outside the table (index > 17, column >= 73, column >= 1 for "Result").
    StateTranslationEntry* configCell(std::int32_t typeIndex, std::uint32_t column);

    // Read access to a cell by datapoint type and column (the "Result" cell for 5008, column 0);
    // null outside the table.
    const StateTranslationEntry* cell(std::uint32_t datapointType, std::uint32_t column) const;

    StateTranslationEntry& resultCell() { return m_result; }
    const StateTranslationEntry& resultCell() const { return m_result; }

    // Column of a state value for a datapoint type, or -1 when the type maps it to no column (or
    // the type has no mapping: 5007, 5008, any number outside 5001..5018).
    static int columnOf(std::uint32_t datapointType, std::uint32_t stateValue);

    // CV of the state's cell, StateID := the cell's text and *additional := the cell's flag for
    // the one column that passes it (0 otherwise). Without a column: kNoValue, StateID unchanged,
    // *additional 0. For the resource types (5002..5004) every call writes a debug trace.
    std::uint32_t translate(std::uint32_t datapointType, std::uint32_t stateValue, SOCmnString& stateId,
                            std::uint8_t* additional = nullptr) const;

    // For columns 0..8: the cell's CV with StateID := its text. Any other column, or a type
    // outside 5001..5018: 0 and StateID unchanged.
    std::uint32_t getStateEntry(std::uint32_t datapointType, std::uint32_t column,
                                SOCmnString& stateId) const;

    // Back to the initial state (empty texts, CV 0, flags 0).
    void clear();

private:
    StateTranslationEntry m_rows[kRows][kColumns];
    StateTranslationEntry m_result;
};
