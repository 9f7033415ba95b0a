// The OPC wildcard matcher against a small reference of its rules (kit/SOCmnPattern.h), written
// as differently as the rules allow: the C library decodes UTF-8 and maps case, and a table over
// all positions (no backtracking) does the matching. The first byte holds the case flag, the rest
// is the pattern, a NUL byte, and the text. Both must give the same answer.
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <string_view>
#include <vector>

#include "kit/SOCmnPattern.h"

namespace {

// Code points; a byte that starts no well-formed sequence stands for itself (0xDC00 + byte).
std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    std::mbstate_t state{};
    std::size_t pos = 0;
    while (pos < s.size()) {
        wchar_t wc = 0;
        state = std::mbstate_t{};
        const std::size_t n = std::mbrtowc(&wc, s.data() + pos, s.size() - pos, &state);
        if (n == 0) { // the NUL character
            out.push_back(0);
            ++pos;
        } else if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) ||
                   (wc >= 0xD800 && wc <= 0xDFFF) || wc > 0x10FFFF) {
            out.push_back(0xDC00 + static_cast<unsigned char>(s[pos]));
            ++pos;
        } else {
            out.push_back(static_cast<char32_t>(wc));
            pos += n;
        }
    }
    return out;
}

// Case applies to letters up to Latin Extended-A whose other case is in that range too and maps
// back.
bool inCaseRange(char32_t c) {
    return c <= 0x17E;
}
char32_t lower(char32_t c) {
    if (!inCaseRange(c))
        return c;
    const auto l = static_cast<char32_t>(std::towlower(static_cast<wint_t>(c)));
    return inCaseRange(l) && static_cast<char32_t>(std::towupper(static_cast<wint_t>(l))) == c ? l : c;
}
char32_t upper(char32_t c) {
    if (!inCaseRange(c))
        return c;
    const auto u = static_cast<char32_t>(std::towupper(static_cast<wint_t>(c)));
    return inCaseRange(u) && static_cast<char32_t>(std::towlower(static_cast<wint_t>(u))) == c ? u : c;
}

struct Piece {
    enum Kind { Char, Any, Digit, Set, Star };
    Piece(Kind k, char32_t c = 0) : kind(k), ch(c) {}
    Kind kind;
    char32_t ch = 0;
    bool negate = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
};

// False for an unclosed '['.
bool parse(const std::vector<char32_t>& p, std::vector<Piece>& out) {
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char32_t c = p[i];
        if (c == '*') {
            out.push_back({Piece::Star});
        } else if (c == '?') {
            out.push_back({Piece::Any});
        } else if (c == '#') {
            out.push_back({Piece::Digit});
        } else if (c == '[') {
            Piece set{Piece::Set};
            std::size_t j = i + 1;
            if (j < p.size() && p[j] == '!') {
                set.negate = true;
                ++j;
            }
            while (j < p.size() && p[j] != ']') {
                if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
                    set.ranges.emplace_back(p[j], p[j + 2]);
                    j += 3;
                } else {
                    set.ranges.emplace_back(p[j], p[j]);
                    ++j;
                }
            }
            if (j >= p.size())
                return false;
            i = j;
            if (!set.ranges.empty() || set.negate)
                out.push_back(std::move(set));
        } else {
            out.push_back({Piece::Char, c});
        }
    }
    return true;
}

bool takes(const Piece& piece, char32_t c, bool caseSensitive) {
    const char32_t forms[3] = {c, caseSensitive ? c : lower(c), caseSensitive ? c : upper(c)};
    switch (piece.kind) {
    case Piece::Any:
        return true;
    case Piece::Digit:
        return c >= '0' && c <= '9';
    case Piece::Char:
        return caseSensitive ? c == piece.ch : lower(c) == lower(piece.ch);
    case Piece::Set: {
        bool hit = false;
        for (char32_t f : forms)
            for (const auto& [lo, hi] : piece.ranges)
                hit = hit || (f >= lo && f <= hi);
        return hit != piece.negate;
    }
    case Piece::Star:
        break;
    }
    return false;
}

bool reference(std::string_view text, std::string_view pattern, bool caseSensitive) {
    std::vector<Piece> pieces;
    if (!parse(decode(pattern), pieces))
        return false;
    const std::vector<char32_t> t = decode(text);
    const std::size_t n = t.size(), m = pieces.size();
    // rest[i][j]: the text from i on matches the pieces from j on.
    std::vector<char> rest((n + 1) * (m + 1), 0);
    const auto at = [&](std::size_t i, std::size_t j) -> char& { return rest[i * (m + 1) + j]; };
    at(n, m) = 1;
    for (std::size_t i = n + 1; i-- > 0;) {
        for (std::size_t j = m; j-- > 0;) {
            if (pieces[j].kind == Piece::Star)
                at(i, j) = at(i, j + 1) || (i < n && at(i + 1, j));
            else
                at(i, j) = i < n && takes(pieces[j], t[i], caseSensitive) && at(i + 1, j + 1);
        }
    }
    return at(0, 0) != 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!std::setlocale(LC_CTYPE, "C.UTF-8"))
        __builtin_trap(); // the reference needs the C library's UTF-8
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 4096)
        return 0; // the reference's table grows with the square of the input
    const bool caseSensitive = (data[0] & 1) != 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t nul = rest.find('\0');
    const std::string_view pattern = rest.substr(0, nul);
    const std::string_view text = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    if (kitMatchPattern(text, pattern, caseSensitive) != reference(text, pattern, caseSensitive))
        __builtin_trap(); // the matcher and the reference disagree
    return 0;
}
