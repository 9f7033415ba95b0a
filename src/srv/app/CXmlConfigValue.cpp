/*
 * Turns attribute texts into numbers, flags and name matches. readNumber reads the sign, picks the
 * base and collects digits into a 64-bit magnitude with an overflow flag, and never fails: text
 * with no digits gives magnitude 0. Each public parser then clamps or wraps that pair into its own
 * type.
 */
#include "srv/app/CXmlConfigValue.h"

#include <cctype>
#include <limits>

namespace {

// Once overflow is set, magnitude keeps the first value that went past the range and is not
// updated again.
struct ParsedNumber {
    bool negative = false;
    bool overflow = false;       // magnitude beyond the unsigned 32-bit range
    std::uint64_t magnitude = 0; // valid when !overflow
};

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int digitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    // 99 is at least any base up to 36, so every character that is not a letter or digit ends the
    // digit loop.
    return 99;
}

// base 0 chooses the base from the prefix.
ParsedNumber readNumber(std::string_view text, int base) {
    ParsedNumber r;
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        r.negative = text[i] == '-';
        ++i;
    }
    if (base == 0) {
        // The prefix counts only when a hex digit follows it. "0x" or "0xg" falls to octal, reads
        // the 0, stops at 'x' and gives 0.
        if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
            digitValue(text[i + 2]) < 16) {
            base = 16;
            i += 2;
        } else if (i < text.size() && text[i] == '0') {
            // i is not advanced, so the leading 0 is read as a digit: "017" gives 15, and "08"
            // stops at the 8 and gives 0.
            base = 8;
        } else {
            base = 10;
        }
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    for (; i < text.size(); ++i) {
        const int d = digitValue(text[i]);
        if (d >= base)
            break;
        if (!r.overflow) {
            // Before this step magnitude is at most 2^32-1, so multiplying by a base up to 36
            // stays well within 64 bits.
            r.magnitude = r.magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
            if (r.magnitude > kMax)
                r.overflow = true;
        }
    }
    return r;
}

std::uint32_t toUnsigned(const ParsedNumber& n) {
    if (n.overflow)
        return std::numeric_limits<std::uint32_t>::max();
    const auto v = static_cast<std::uint32_t>(n.magnitude);
    // A minus wraps the value: "-1" gives 4294967295 and "-0" gives 0.
    return n.negative ? static_cast<std::uint32_t>(0u - v) : v;
}

} // namespace

std::uint32_t parseUnsignedAttribute(std::string_view text) {
    return toUnsigned(readNumber(text, 0));
}

std::int32_t parseSignedAttribute(std::string_view text) {
    const ParsedNumber n = readNumber(text, 0);
    constexpr std::uint64_t kMaxPositive =
        static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    if (!n.negative)
        return n.overflow || n.magnitude > kMaxPositive ? std::numeric_limits<std::int32_t>::max()
                                                        : static_cast<std::int32_t>(n.magnitude);
    // A negative number may reach 2147483648, so "-2147483648" gives the minimum through the
    // 64-bit negation.
    if (n.overflow || n.magnitude > kMaxPositive + 1)
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(-static_cast<std::int64_t>(n.magnitude));
}

bool parseIpPortAttribute(std::string_view text, std::uint16_t& port) {
    // The base is fixed at 10, so "0x50" stops at 'x' and gives port 0. "-1" wraps to 4294967295
    // and is refused.
    const std::uint32_t value = toUnsigned(readNumber(text, 10));
    if (value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

int parseBoolAttribute(std::string_view text) {
    // "1" must match exactly, so " 1" or "01" give 0.
    return equalsNoCaseName(text, "true") || text == "1" ? 1 : 0;
}

bool equalsNoCaseName(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    // The server runs in the "C" locale, where tolower folds A-Z alone: folded here without the
    // library's call per character.
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Equal bytes skip the fold. Bytes outside A-Z must match exactly.
        if (a[i] != b[i] && fold(a[i]) != fold(b[i]))
            return false;
    }
    return true;
}
