#include "kit/SOCmnPattern.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

// Reads the code point at pos and advances pos. A byte that does not start a well-formed UTF-8
// sequence stands for itself as an escape code (0xDC80 + byte - 0x80 range, never a valid code
// point in UTF-8), so broken text still matches itself byte for byte.
char32_t decodeNext(std::string_view s, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    }
    bool ok = len != 0 && pos + len <= s.size();
    for (std::size_t i = 1; ok && i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        ok = (b & 0xC0) == 0x80;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        pos += len;
        return cp;
    }
    ++pos;
    return 0xDC00 + b0;
}

// Simple case mapping of ASCII, Latin-1 and Latin Extended-A: the letters a name of a plant item
// is written with in practice.
char32_t toLowerCp(char32_t c) {
    if (c >= 'A' && c <= 'Z')
        return c + 32;
    if (c < 0xC0)
        return c;
    if (c <= 0xDE)
        return c == 0xD7 ? c : c + 32;
    if (c < 0x100 || c > 0x17E)
        return c;
    if (c == 0x178)
        return 0xFF;
    if ((c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
        return (c % 2 == 0) ? c + 1 : c;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
        return (c % 2 == 1) ? c + 1 : c;
    return c;
}

char32_t toUpperCp(char32_t c) {
    if (c >= 'a' && c <= 'z')
        return c - 32;
    if (c < 0xE0)
        return c;
    if (c <= 0xFE)
        return c == 0xF7 ? c : c - 32;
    if (c == 0xFF)
        return 0x178;
    if (c < 0x100 || c > 0x17E)
        return c;
    if ((c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
        return (c % 2 == 1) ? c - 1 : c;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
        return (c % 2 == 0) ? c - 1 : c;
    return c;
}

struct Token {
    enum Kind { Literal, Any, Digit, Set, Star } kind;
    char32_t ch = 0;                  // Literal
    bool negate = false;              // Set
    std::size_t first = 0, count = 0; // Set: slice of the range table
};

struct Pattern {
    std::vector<Token> tokens;
    std::vector<std::pair<char32_t, char32_t>> ranges;
};

bool compile(std::string_view p, Pattern& out) {
    std::size_t pos = 0;
    while (pos < p.size()) {
        const char32_t c = decodeNext(p, pos);
        switch (c) {
        case '*':
            // Consecutive stars are one star; keeping one keeps the matcher's backtracking short.
            if (out.tokens.empty() || out.tokens.back().kind != Token::Star)
                out.tokens.push_back({Token::Star});
            break;
        case '?':
            out.tokens.push_back({Token::Any});
            break;
        case '#':
            out.tokens.push_back({Token::Digit});
            break;
        case '[': {
            Token t{Token::Set};
            t.first = out.ranges.size();
            if (pos < p.size() && p[pos] == '!') {
                t.negate = true;
                ++pos;
            }
            bool closed = false;
            while (pos < p.size()) {
                const char32_t lo = decodeNext(p, pos);
                if (lo == ']') {
                    closed = true;
                    break;
                }
                std::size_t look = pos;
                if (look < p.size() && p[look] == '-' && look + 1 < p.size() && p[look + 1] != ']') {
                    ++look;
                    const char32_t hi = decodeNext(p, look);
                    pos = look;
                    out.ranges.emplace_back(lo, hi); // lo > hi: an empty range
                } else {
                    out.ranges.emplace_back(lo, lo);
                }
            }
            if (!closed)
                return false;
            t.count = out.ranges.size() - t.first;
            // "[]" is an empty piece; "[!]" any single character.
            if (t.count != 0 || t.negate)
                out.tokens.push_back(t);
            break;
        }
        default: {
            Token t{Token::Literal};
            t.ch = c;
            out.tokens.push_back(t);
            break;
        }
        }
    }
    return true;
}

bool inSet(const Pattern& p, const Token& t, char32_t c) {
    for (std::size_t i = t.first; i < t.first + t.count; ++i) {
        if (c >= p.ranges[i].first && c <= p.ranges[i].second)
            return true;
    }
    return false;
}

bool matchOne(const Pattern& p, const Token& t, char32_t c, bool caseSensitive) {
    switch (t.kind) {
    case Token::Any:
        return true;
    case Token::Digit:
        return c >= '0' && c <= '9';
    case Token::Literal:
        return caseSensitive ? c == t.ch : toLowerCp(c) == toLowerCp(t.ch);
    case Token::Set: {
        bool hit = inSet(p, t, c);
        if (!hit && !caseSensitive)
            hit = inSet(p, t, toLowerCp(c)) || inSet(p, t, toUpperCp(c));
        return hit != t.negate;
    }
    case Token::Star:
        break;
    }
    return false;
}

} // namespace

bool kitMatchPattern(std::string_view text, std::string_view pattern, bool caseSensitive) {
    Pattern p;
    if (!compile(pattern, p))
        return false;
    const std::vector<Token>& tok = p.tokens;
    const std::size_t n = tok.size();

    // Every token but the star takes exactly one character, so greedy matching that backtracks
    // only to the most recent star is exact and needs at most text length times pattern length
    // steps.
    std::size_t ti = 0;
    std::size_t pi = 0;
    std::size_t starPi = n; // none yet
    std::size_t starTi = 0;
    while (ti < text.size()) {
        if (pi < n && tok[pi].kind == Token::Star) {
            starPi = pi++;
            starTi = ti;
            continue;
        }
        std::size_t next = ti;
        const char32_t c = decodeNext(text, next);
        if (pi < n && matchOne(p, tok[pi], c, caseSensitive)) {
            ti = next;
            ++pi;
            continue;
        }
        if (starPi == n)
            return false;
        // Let the last star take one more character and try again behind it.
        decodeNext(text, starTi);
        ti = starTi;
        pi = starPi + 1;
    }
    while (pi < n && tok[pi].kind == Token::Star)
        ++pi;
    return pi == n;
}
