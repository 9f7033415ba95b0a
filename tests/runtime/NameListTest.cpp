/*
 * Checks the comma-separated name list helpers: a forward walk that trims each name, a walk from
 * the last name in three modes, whole-name lookup, adding and removing names, and dropping a
 * trailing comma. firstToLast and fromLast collect every name a walk hands to its visitor, so each
 * case compares the full sequence.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/NameList.h"

namespace {

using namelist::LastToFirst;

std::vector<std::string> firstToLast(std::string_view text) {
    std::vector<std::string> out;
    namelist::forEachName(text, [&](std::string_view n) { out.emplace_back(n); });
    return out;
}

std::vector<std::string> fromLast(std::string_view text, LastToFirst mode) {
    std::vector<std::string> out;
    namelist::forEachNameFromLast(text, mode, [&](std::string_view n) { out.emplace_back(n); });
    return out;
}

using V = std::vector<std::string>;

TEST(NameList, RoutingWalkTrimsAndKeepsOneEmptyItemForAnEmptyText) {
    EXPECT_EQ(firstToLast(" Z1 , ZG1,\tOut1 "), (V{"Z1", "ZG1", "Out1"}));
    EXPECT_EQ(firstToLast(""), (V{""}));
    EXPECT_EQ(firstToLast("Z1,"), (V{"Z1"})) << "a trailing comma yields no further item";
    EXPECT_EQ(firstToLast(",Z1"), (V{"", "Z1"}));
    EXPECT_EQ(firstToLast("Z1,,Z2"), (V{"Z1", "", "Z2"}));
}

// SkipEmpty passes over empty items; SkipEmptyStopAtRepeat also ends when a name equals the one
// just visited, so "Z1,Z1" gives one Z1 but "Z1,Z2,Z1" gives all three; EndAtEmpty ends at the
// first empty item met from the end, so "Z1,Z2," gives nothing. Unlike the forward walk, these
// keep spaces and give nothing for an empty text.
TEST(NameList, WalksFromTheLastNameInEachMode) {
    const struct {
        const char* text;
        V skip, stopAtRepeat, endAtEmpty;
    } cases[] = {
        {"Z1,Z2,Z3", {"Z3", "Z2", "Z1"}, {"Z3", "Z2", "Z1"}, {"Z3", "Z2", "Z1"}},
        {"Z1,Z1", {"Z1", "Z1"}, {"Z1"}, {"Z1", "Z1"}},
        {"Z1,Z2,Z1", {"Z1", "Z2", "Z1"}, {"Z1", "Z2", "Z1"}, {"Z1", "Z2", "Z1"}},
        {"Z1,Z2,", {"Z2", "Z1"}, {"Z2", "Z1"}, {}},
        {"A,,B", {"B", "A"}, {"B", "A"}, {"B"}},
        {"", {}, {}, {}},
        {"Z1", {"Z1"}, {"Z1"}, {"Z1"}},
        {" Z1", {" Z1"}, {" Z1"}, {" Z1"}}, // controller lists are taken as they come
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fromLast(c.text, LastToFirst::SkipEmpty), c.skip) << c.text;
        EXPECT_EQ(fromLast(c.text, LastToFirst::SkipEmptyStopAtRepeat), c.stopAtRepeat) << c.text;
        EXPECT_EQ(fromLast(c.text, LastToFirst::EndAtEmpty), c.endAtEmpty) << c.text;
    }
}

// The visitor returns false after "b", so "c" is never visited.
TEST(NameList, WalkEndsWhenTheVisitorSaysSo) {
    V seen;
    namelist::forEachName("a,b,c", [&](std::string_view n) {
        seen.emplace_back(n);
        return n != "b";
    });
    EXPECT_EQ(seen, (V{"a", "b"}));
}

TEST(NameList, NamesAreComparedWhole) {
    EXPECT_TRUE(namelist::containsName("Z10, Z1 ,Z2", "Z1"));
    EXPECT_FALSE(namelist::containsName("Z10,Z2", "Z1"));
    EXPECT_FALSE(namelist::containsName("Z1", "z1"));
    EXPECT_FALSE(namelist::containsName("Z1,,Z2", ""));

    SOCmnString list("Z10");
    // Z10 holds no whole name Z1, so Z1 is appended after a comma; the second add finds it and
    // changes nothing.
    EXPECT_TRUE(namelist::addName(list, "Z1")) << "Z10 does not hold Z1";
    EXPECT_FALSE(namelist::addName(list, "Z1"));
    EXPECT_EQ(list, "Z10,Z1");
    EXPECT_TRUE(namelist::removeName(list, "Z1"));
    EXPECT_EQ(list, "Z10");
    EXPECT_FALSE(namelist::removeName(list, "Z1"));

    SOCmnString repeated("Z1,Z2,Z1,Z11");
    // Every whole Z1 goes, while Z11 stays.
    EXPECT_TRUE(namelist::removeName(repeated, "Z1"));
    EXPECT_EQ(repeated, "Z2,Z11");

    SOCmnString joined("A,B,");
    namelist::finishJoined(joined);
    EXPECT_EQ(joined, "A,B");
    SOCmnString one(",");
    namelist::finishJoined(one);
    EXPECT_EQ(one, "");
}

} // namespace
