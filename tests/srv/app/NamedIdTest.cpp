// The named identifiers and the datapoint-type table: order, lookups, renames, default state names.
#include <gtest/gtest.h>

#include <cstdint>

#include "srv/app/NamedId.h"

// Checks that the named-identifier table has its fixed size and order, that lookups by constant
// and by number reach the same shared record, and that the datapoint-type functions map names,
// indexes and states.
TEST(NamedId, TableOrderAndRenames) {
    auto t = namedIdTable();
    ASSERT_EQ(t.size(), 39u);
    EXPECT_EQ(t[0].getName(), "Datapoint Type");
    EXPECT_EQ(t[8].getId(), 5009u); // "NC Error" stands before "Result"
    EXPECT_EQ(t[38].getId(), 0x00434D44u);
    EXPECT_EQ(namedId(nid::DatapointType).getName(), "Datapoint Type");
    EXPECT_EQ(namedId(7).getId(), 0u); // no record
    NamedId& callId = namedId(nid::CallId);
    callId.setName("Ruf-ID");
    // The rename made through nid::CallId shows up in a lookup by the number 10010, so both
    // lookups return the same record.
    EXPECT_EQ(namedId(10010).getName(), "Ruf-ID");
    // Restores the name, since the rename changes a shared record and would otherwise carry into
    // later tests.
    callId.setName("Call ID");
}

TEST(DatapointTypes, Lookups) {
    // Name lookup ignores case but needs the whole name, so a trailing character or an empty
    // string gives -1.
    EXPECT_EQ(DatapointName2Index("zOnE gRoUp"), 2);
    EXPECT_EQ(DatapointName2Index("Zone groupx"), -1);
    EXPECT_EQ(DatapointName2Index(""), -1);
    EXPECT_EQ(DatapointName2Index("calvora"), 9);
    EXPECT_STREQ(DatapointIndex2Name(17), "Error");
    // Index 18 is one past the last type (17), and out-of-range indexes give an empty string, not
    // null.
    EXPECT_STREQ(DatapointIndex2Name(18), "");
    EXPECT_STREQ(DatapointIndex2Name(0xFFFFFFFFu), "");
}

TEST(DatapointTypes, DefaultStateNames) {
    struct Case {
        std::uint32_t type, state;
        const char* name;
    } cases[] = {
        {0, 0, "Inactive"},
        {0, 8, "End Faulty"},
        {0, 9, ""},
        {1, 3, "Faulty"},
        {3, 4, ""},
        {4, 1, "Acknowledged"},
        {5, 2, "Inactive"},
        {6, 0, ""},
        {7, 0, ""},
        {8, 1, "Disconnected"},
        {9, 0, "OK"},
        {9, 1, ""},
        {10, 0, "PowerBackupSupply"},
        {16, 48, "InUse"},
        {16, 49, ""},
        {17, 2, "Configuration Failure"},
        {17, 3, ""},
        {18, 0, ""},
    };
    // An empty expected name marks a state past a type's named states, or a type out of range; the
    // failing type and state are printed.
    for (const auto& c : cases)
        EXPECT_STREQ(DatapointState2Name(c.type, c.state), c.name) << c.type << "/" << c.state;
}
