// The state translation table: which column each state value reaches per datapoint type, what a
// translation returns with and without a column, the additional-attributes flag, getStateEntry,
// and the cells the configuration readers may write.
#include <gtest/gtest.h>

#include <string>

#include "srv/opc/StateTranslationTable.h"

namespace {

// Every cell gets its own CV and text, so a test sees exactly which cell a translation took.
void fillDistinct(StateTranslationTable& t) {
    for (std::int32_t row = 0; row < 18; ++row)
        for (std::uint32_t col = 0; col < StateTranslationTable::kColumns; ++col)
            if (StateTranslationEntry* e = t.configCell(row, col)) {
                e->CV = static_cast<std::uint32_t>(row * 1000 + static_cast<std::int32_t>(col));
                e->StateID = "r" + std::to_string(row) + "c" + std::to_string(col);
                e->AdditionalAttributes = 1;
            }
}

struct Case {
    std::uint32_t type;
    std::uint32_t state;
    int column; // -1: no column
};

// Unit states in the order of the unit rows' columns.
const std::uint32_t kUnitStates[] = {
    0x46720E, 1,        0x467317, 0x467318, 0x467315, 0x46731B, 0x467322, 0x467323, 0x467325,
    0x467326, 0x467327, 0x46732E, 0x46730A, 0x46731C, 0x46731D, 0x46731E, 0x46731F, 0x467320,
    0x467324, 0x46730D, 0x46730E, 0x467310, 0x467311, 0x467312, 0x467314, 0x467319, 0x46731A,
    0x467301, 0x467302, 0x467303, 0x467304, 0x467306, 0x467307, 0x467308, 0x46730F, 0x467313,
    0x467316, 0x467329, 0x467328, 0x46732A, 0x46732B, 0x46732D, 0x46732C, 0x467309, 0x467321,
    0x46732F, 0x46730B, 0x46730C, 2,        3,        4};

void expectCase(const StateTranslationTable& t, const Case& c) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " state " + std::to_string(c.state));
    SOCmnString id("before");
    std::uint8_t flag = 7;
    std::uint32_t cv = t.translate(c.type, c.state, id, &flag);
    EXPECT_EQ(StateTranslationTable::columnOf(c.type, c.state), c.column);
    if (c.column < 0) {
        EXPECT_EQ(cv, 0xFFFFFFFFu);
        EXPECT_EQ(id, "before");
    } else {
        std::uint32_t row = c.type - 5001;
        EXPECT_EQ(cv, row * 1000 + static_cast<std::uint32_t>(c.column));
        EXPECT_EQ(id.str(), "r" + std::to_string(row) + "c" + std::to_string(c.column));
    }
    EXPECT_EQ(flag, (c.column == 5 && c.type >= 5011 && c.type <= 5017) ? 1 : 0);
}

} // namespace

TEST(StateTranslationTable, StateValuesReachTheirColumns) {
    StateTranslationTable t;
    fillDistinct(t);
    const Case cases[] = {// Call: Open Interface call states; ABORT and the rest have no column.
                          {5001, 7, 0},
                          {5001, 0, 1},
                          {5001, 2, 3},
                          {5001, 3, 5},
                          {5001, 5, 7},
                          {5001, 6, -1},
                          {5001, 1, -1},
                          {5001, 4, -1},
                          {5001, 8, -1},
                          // Resource states.
                          {5002, 0, 0},
                          {5002, 3, 3},
                          {5003, 1, 1},
                          {5004, 2, 2},
                          {5004, 4, -1},
                          {5003, 0xFFFFFFFF, -1},
                          // Alarm states.
                          {5005, 0, 0},
                          {5005, 2, 2},
                          {5006, 1, 1},
                          {5006, 3, -1},
                          // No mapping at all.
                          {5007, 0, -1},
                          {5008, 0, -1},
                          // Network-controller connection: only 1 is connected.
                          {5009, 1, 0},
                          {5009, 0, 1},
                          {5009, 2, 1},
                          {5009, 0xFFFFFFFF, 1},
                          // The system tag translates only -1.
                          {5010, 0xFFFFFFFF, 0},
                          {5010, 0, -1},
                          // Global error state.
                          {5018, 0, 0},
                          {5018, 1, 1},
                          {5018, 14, 1},
                          {5018, 15, 2},
                          {5018, 16, -1},
                          // Unit types: AMPOVERHEATMUTE and unknown values have no column.
                          {5012, 0x467305, -1},
                          {5011, 5, -1},
                          {5017, 0, -1},
                          // Types outside the table.
                          {5000, 0, -1},
                          {5019, 1, -1},
                          {0, 7, -1},
                          {0xFFFFFFFF, 0xFFFFFFFF, -1}};
    for (const Case& c : cases)
        expectCase(t, c);
    for (std::uint32_t type = 5011; type <= 5017; ++type)
        for (int col = 0; col < static_cast<int>(std::size(kUnitStates)); ++col)
            expectCase(t, {type, kUnitStates[col], col});
}

TEST(StateTranslationTable, EmptyTableGivesZeroForAColumnAndMinusOneWithout) {
    StateTranslationTable t;
    SOCmnString id("kept");
    EXPECT_EQ(t.translate(5001, 7, id), 0u);
    EXPECT_TRUE(id.isEmpty());
    id = "kept";
    EXPECT_EQ(t.translate(5001, 6, id), 0xFFFFFFFFu);
    EXPECT_EQ(id, "kept");
}

TEST(StateTranslationTable, OnlyTheSystemInputContactColumnPassesItsFlag) {
    StateTranslationTable t;
    t.configCell(11, 5)->AdditionalAttributes = 1; // Power amplifier, SYSTEMINPUTCONTACT
    t.configCell(11, 6)->AdditionalAttributes = 1;
    SOCmnString id;
    std::uint8_t flag = 9;
    t.translate(5012, 0x46731B, id, &flag);
    EXPECT_EQ(flag, 1);
    t.translate(5012, 0x467322, id, &flag);
    EXPECT_EQ(flag, 0);
    t.translate(5012, 0x467305, id, &flag); // no column: flag still cleared
    EXPECT_EQ(flag, 0);
}

TEST(StateTranslationTable, GetStateEntryReadsColumnsZeroToEightOnly) {
    StateTranslationTable t;
    fillDistinct(t);
    for (std::uint32_t col = 0; col <= 8; ++col) {
        SOCmnString id;
        EXPECT_EQ(t.getStateEntry(5001, col, id), col);
        EXPECT_EQ(id.str(), "r0c" + std::to_string(col));
    }
    for (auto [type, col] : {std::pair<std::uint32_t, std::uint32_t>{5001, 9},
                             {5001, 72},
                             {5018, 100},
                             {5000, 0},
                             {5019, 2},
                             {0, 0},
                             {0xFFFFFFFF, 4}}) {
        SOCmnString id("kept");
        EXPECT_EQ(t.getStateEntry(type, col, id), 0u) << type << "/" << col;
        EXPECT_EQ(id, "kept");
    }
}

TEST(StateTranslationTable, ConfigCellsStayInsideTheTable) {
    StateTranslationTable t;
    EXPECT_EQ(t.configCell(-1, 0), nullptr);
    EXPECT_EQ(t.configCell(18, 0), nullptr);
    EXPECT_NE(t.configCell(0, 72), nullptr);
    EXPECT_EQ(t.configCell(0, 73), nullptr);
    // "Result" has its single cell, column 0 only, and row 7 is not it.
    EXPECT_EQ(t.configCell(7, 0), &t.resultCell());
    EXPECT_EQ(t.configCell(7, 1), nullptr);
    EXPECT_EQ(t.cell(5008, 0), &t.resultCell());
    EXPECT_EQ(t.cell(5019, 0), nullptr);
    t.configCell(7, 0)->CV = 42;
    SOCmnString id;
    EXPECT_EQ(t.translate(5008, 0, id), 0xFFFFFFFFu);
    t.clear();
    EXPECT_EQ(t.resultCell().CV, 0u);
}
