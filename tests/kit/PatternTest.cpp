#include <gtest/gtest.h>

#include <string>

#include "kit/SOCmnPattern.h"

namespace {

struct PatternCase {
    const char* text;
    const char* pattern;
    bool caseSensitive;
    bool match;
};

const PatternCase kCases[] = {
    // literals and case
    {"abc", "abc", true, true},
    {"abc", "ABC", true, false},
    {"abc", "ABC", false, true},
    {"abc", "ab", true, false},
    {"", "", true, true},
    {"a", "", true, false},
    // star
    {"", "*", true, true},
    {"CallItem17", "Call*", true, true},
    {"ac", "a*c", true, true},
    {"abbbc", "a*c", true, true},
    {"abcb", "a*c", true, false},
    {"a.b", "*.*", true, true},
    {"ab", "a**b", true, true},
    {"aXbYc", "a*b*c", true, true},
    // question mark and digit
    {"a", "?", true, true},
    {"", "?", true, false},
    {"ab", "?", true, false},
    {"Zone01", "Zone##", true, true},
    {"Zone1", "Zone##", true, false},
    {"ZoneA1", "Zone##", true, false},
    // lists, ranges, negation
    {"b", "[abc]", true, true},
    {"d", "[abc]", true, false},
    {"bx", "[a-c]x", true, true},
    {"B", "[a-c]", true, false},
    {"B", "[a-c]", false, true},
    {"d", "[!a-c]", true, true},
    {"a", "[!a-c]", true, false},
    {"B", "[!a-c]", false, false},
    {"5", "[0-9a-f]", true, true},
    {"g", "[0-9a-f]", true, false},
    {"m", "[z-a]", true, false}, // a reversed range holds nothing
    // special characters inside brackets stand for themselves
    {"*", "[*]", true, true},
    {"a", "[*]", true, false},
    {"?", "[?]", true, true},
    {"#", "[#]", true, true},
    {"[", "[[]", true, true},
    {"-", "[-a]", true, true},
    {"-", "[a-]", true, true},
    {"b", "[a-]", true, false},
    {"-", "[!-a]", true, false},
    // empty lists
    {"ab", "a[]b", true, true},
    {"x", "[!]", true, true},
    {"", "[!]", true, false},
    // an unclosed list matches nothing, not even itself
    {"a", "[abc", true, false},
    {"[abc", "[abc", true, false},
    // UTF-8 text: one character per code point, letters beyond ASCII in either case
    {"Zürich", "Z?rich", true, true},
    {"Zürich", "ZÜRICH", false, true},
    {"Zürich", "ZÜRICH", true, false},
    {"äbc", "Ä*", false, true},
    {"Łódź", "łÓDŹ", false, true},
    {"ü", "[ä-ö]", true, false},
    {"ö", "[ä-ü]", true, true},
};

TEST(PatternTest, MatchesAsTheWildcardRulesSay) {
    for (const auto& c : kCases) {
        EXPECT_EQ(kitMatchPattern(c.text, c.pattern, c.caseSensitive), c.match)
            << "text '" << c.text << "' pattern '" << c.pattern << "' caseSensitive " << c.caseSensitive;
    }
}

// Many stars against a long text that never matches: a backtracking matcher without limits takes
// exponential time here; this one finishes within the test's time limit.
TEST(PatternTest, PathologicalPatternsStayPolynomial) {
    const std::string text(5000, 'a');
    std::string pattern;
    for (int i = 0; i < 30; ++i)
        pattern += "*a";
    EXPECT_FALSE(kitMatchPattern(text, pattern + "*b", true));
    EXPECT_TRUE(kitMatchPattern(text + "b", pattern + "*b", true));
    EXPECT_FALSE(kitMatchPattern(text, "*?*?*?*?*?*?*?*?*?*?#", false));
}

} // namespace
