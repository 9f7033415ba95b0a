#include <gtest/gtest.h>

#include "srv/link/ResourceState.h"

namespace {

struct Report {
    const char* resources;
    std::uint32_t state;
    std::int32_t priority;
    std::uint32_t callId;
};

TEST(ResourceStates, SavedStateFollowsTheReportsOfEachResource) {
    ResourceStateList list;
    const struct {
        Report report;
        const char* name;
        std::uint32_t calculated;
        std::int32_t priority;
        std::uint32_t callId;
    } steps[] = {
        // IN USE at priority 31 is BGM, at 32 a call.
        {{"Z1", 1, 31, 5}, "Z1", 2, 31, 5},
        {{"Z2", 1, 32, 6}, "Z2", 1, 32, 6},
        // FREE after IN USE replaces the entry.
        {{"Z2", 0, 0, 0}, "Z2", 0, 0, 0},
        // The same calculated state again keeps the first report's priority and call id.
        {{"Z2,Z3", 1, 100, 7}, "Z2", 1, 100, 7},
        {{"Z2", 1, 200, 8}, "Z2", 1, 100, 7},
        {{"Z3", 1, 200, 8}, "Z3", 1, 100, 7},
        // FAULTY is taken as it is.
        {{"Z1", 3, 10, 9}, "Z1", 3, 10, 9},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(list.saveResourceStates("SYC1", s.report.resources, s.report.state, s.report.priority,
                                          s.report.callId),
                  1);
        ResourceStateValue v;
        ASSERT_TRUE(list.find(s.name, v)) << s.report.resources;
        EXPECT_EQ(v.calculatedState, s.calculated) << s.report.resources;
        EXPECT_EQ(v.priority, s.priority) << s.report.resources;
        EXPECT_EQ(v.callId, s.callId) << s.report.resources;
    }
}

TEST(ResourceStates, ListsAreWalkedFromTheLastNameAndEmptyNamesAddNothing) {
    ResourceStateList list;
    EXPECT_EQ(list.saveResourceStates("SYC1", "", 1, 100, 1), 0);
    EXPECT_EQ(list.saveResourceStates("SYC1", "Z1,", 1, 100, 1), 1);
    EXPECT_EQ(list.size(), 1u) << "a trailing comma adds no entry with an empty name";
    ResourceStateValue v;
    EXPECT_FALSE(list.find("", v));

    // "Z4,Z4": the walk stops after the first Z4 (what remains equals it); one entry either way.
    EXPECT_EQ(list.saveResourceStates("SYC1", "Z4,Z4", 1, 100, 2), 1);
    EXPECT_EQ(list.size(), 2u);
    // "A,B,A,C": what remains never equals the name just taken, so every name is handled.
    EXPECT_EQ(list.saveResourceStates("SYC1", "A,B,A,C", 0, 0, 0), 1);
    EXPECT_EQ(list.size(), 5u);
}

TEST(ResourceStates, LiveCounterFollowsTheLists) {
    const std::int32_t before = ResourceState::instanceCounter();
    {
        ResourceStateList list;
        list.saveResourceStates("SYC1", "Z1,Z2,Z3", 0, 0, 0);
        EXPECT_EQ(ResourceState::instanceCounter(), before + 3);
    }
    EXPECT_EQ(ResourceState::instanceCounter(), before);
}

} // namespace
