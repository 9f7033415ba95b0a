/*
 * Implements the conversions of Variant. changeType dispatches on the held type and turns the
 * source into a 64-bit integer, a double, a date or text. It hands integers to fromInteger, which
 * range-checks them against the target. Text sources first go through trim, parseInteger,
 * parseDouble or parseIsoDate, and numbers that become dates are first checked with
 * dateToLocalTime. toString is changeType to VT_BSTR with failures turned into empty text, while
 * isValidUtf8 and varTypeName stand apart for callers that check or trace values.
 */
#include "platform/Variant.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace platform {

namespace {

// A function-local static, so bstr() can return a reference that stays valid for any value that is
// not text.
const std::string& emptyText() {
    static const std::string s;
    return s;
}

// Each char is cast to unsigned char because std::isspace is undefined for the negative values
// that non-ASCII bytes give when char is signed.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// Compares byte by byte through std::tolower, so only single-byte letters fold; "TRUE" and "tRuE"
// both match "true".
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A decimal integer with an optional sign: 0 on success, DISP_E_OVERFLOW when it does not fit
// in 64 bits, DISP_E_TYPEMISMATCH when it is no number.
HRESULT parseInteger(std::string_view text, std::int64_t& out) {
    std::string_view s = trim(text);
    // std::from_chars takes a leading '-' but not '+', so "+12" is reduced to "12" here; " +12 "
    // works too because trim runs first.
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty())
        return DISP_E_TYPEMISMATCH;
    // The whole text must be consumed, so "12a" stops at 'a' and gives DISP_E_TYPEMISMATCH, while
    // "99999999999999999999" gives result_out_of_range and so DISP_E_OVERFLOW.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc::result_out_of_range)
        return DISP_E_OVERFLOW;
    if (ec != std::errc() || p != s.data() + s.size())
        return DISP_E_TYPEMISMATCH;
    return S_OK;
}

// Copies into a std::string because strtod needs a terminating NUL. Trailing text ("1.5x") fails,
// and the isfinite test refuses "inf", "nan" and values beyond double range.
bool parseDouble(std::string_view text, double& out) {
    std::string s(trim(text));
    if (s.empty())
        return false;
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size() && std::isfinite(out);
}

// "YYYY-MM-DD", optionally followed by 'T' or ' ' and "hh:mm:ss" with an optional ".mmm".
bool parseIsoDate(std::string_view text, DATE& out) {
    std::string s(trim(text));
    LocalTime t;
    int consumed = 0;
    // %n records how many characters the date part took, and only a count of three numbers proves
    // it matched; no field is range-checked here, the LocalTime goes to localTimeToDate as read.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &t.year, &t.month, &t.day, &consumed) != 3)
        return false;
    std::size_t pos = static_cast<std::size_t>(consumed);
    // Time fields start at zero, so a date alone means midnight.
    t.hour = t.minute = t.second = t.millisecond = 0;
    if (pos < s.size()) {
        if (s[pos] != 'T' && s[pos] != ' ')
            return false;
        ++pos;
        int n = 0;
        if (std::sscanf(s.c_str() + pos, "%2d:%2d:%2d%n", &t.hour, &t.minute, &t.second, &n) != 3)
            return false;
        pos += static_cast<std::size_t>(n);
        if (pos < s.size()) {
            if (s[pos] != '.')
                return false;
            ++pos;
            // A fraction keeps its first three digits and is padded to milliseconds: ".5" gives 5
            // then 500, ".25" gives 250, and ".1234" gives 123 with the fourth digit read but
            // dropped.
            std::size_t digits = 0;
            int ms = 0;
            while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
                if (digits < 3)
                    ms = ms * 10 + (s[pos] - '0');
                ++digits;
                ++pos;
            }
            // A dot with no digits, or anything after the digits, rejects the whole text.
            if (digits == 0 || pos != s.size())
                return false;
            for (std::size_t i = digits; i < 3; ++i)
                ms *= 10;
            t.millisecond = ms;
        }
    }
    return localTimeToDate(t, out);
}

// Range-checks a 64-bit integer against the target: 40000 to VT_I2 is DISP_E_OVERFLOW but fits
// VT_I4, and -1 to VT_UI4 overflows.
HRESULT fromInteger(std::int64_t v, VARTYPE to, Variant& out) {
    switch (to) {
    case VT_I2:
        if (v < std::numeric_limits<std::int16_t>::min() || v > std::numeric_limits<std::int16_t>::max())
            return DISP_E_OVERFLOW;
        out = Variant::fromI2(static_cast<std::int16_t>(v));
        return S_OK;
    case VT_I4:
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
            return DISP_E_OVERFLOW;
        out = Variant::fromI4(static_cast<std::int32_t>(v));
        return S_OK;
    case VT_UI4:
        if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
            return DISP_E_OVERFLOW;
        out = Variant::fromUI4(static_cast<std::uint32_t>(v));
        return S_OK;
    // Any non-zero value is true, so 5 and -1 both give true.
    case VT_BOOL:
        out = Variant::fromBool(v != 0);
        return S_OK;
    // No range check; every int64 converts to float, rounding once the magnitude passes 2^24.
    case VT_R4:
        out = Variant::fromR4(static_cast<float>(v));
        return S_OK;
    // The integer becomes the DATE number itself and is kept only if dateToLocalTime can convert
    // it, otherwise DISP_E_OVERFLOW.
    case VT_DATE: {
        const DATE d = static_cast<DATE>(v);
        LocalTime check;
        if (!dateToLocalTime(d, check))
            return DISP_E_OVERFLOW;
        out = Variant::fromDate(d);
        return S_OK;
    }
    case VT_BSTR:
        out = Variant::fromBstr(std::to_string(v));
        return S_OK;
    case VT_EMPTY:
        out = Variant();
        return S_OK;
    default:
        return DISP_E_BADVARTYPE;
    }
}

} // namespace

const std::string& Variant::bstr() const {
    return m_vt == VT_BSTR ? std::get<std::string>(m_v) : emptyText();
}

HRESULT Variant::changeType(VARTYPE to, Variant& out) const {
    // Same type is a plain copy with no check, so a VT_BSTR holding bytes that are not UTF-8 stays
    // as it is.
    if (to == m_vt) {
        out = *this;
        return S_OK;
    }
    switch (m_vt) {
    // Empty converts as 0 to numbers, false and the DATE 0, and as "" to text.
    case VT_EMPTY:
        if (to == VT_BSTR) {
            out = fromBstr("");
            return S_OK;
        }
        return fromInteger(0, to, out);
    // VT_I2 and VT_I4 share the int32 storage, so i4() reads either.
    case VT_I2:
    case VT_I4:
        return fromInteger(i4(), to, out);
    case VT_UI4:
        return fromInteger(ui4(), to, out);
    case VT_BOOL:
        if (to == VT_BSTR) {
            out = fromBstr(boolVal() ? "True" : "False");
            return S_OK;
        }
        // True converts as -1: to VT_I4 it gives -1, to VT_R4 -1.0, and to VT_UI4 DISP_E_OVERFLOW.
        return fromInteger(boolVal() ? -1 : 0, to, out);
    case VT_R4: {
        const double f = std::get<double>(m_v);
        if (to == VT_BSTR) {
            char buf[32];
            // %g keeps six significant digits, so 1234567.0f becomes "1.23457e+06".
            std::snprintf(buf, sizeof buf, "%g", f);
            out = fromBstr(buf);
            return S_OK;
        }
        if (to == VT_DATE) {
            LocalTime check;
            if (!dateToLocalTime(f, check))
                return DISP_E_OVERFLOW;
            out = fromDate(f);
            return S_OK;
        }
        if (to == VT_BOOL) {
            out = fromBool(f != 0.0);
            return S_OK;
        }
        // nearbyint rounds in the current mode, halves to even by default, so 2.5 gives 2 and 3.5
        // gives 4. The ±9.2e18 bound keeps the cast to int64 in range, and the negated test also
        // sends NaN to DISP_E_OVERFLOW.
        const double r = std::nearbyint(f);
        if (!(r >= -9.2e18 && r <= 9.2e18))
            return DISP_E_OVERFLOW;
        return fromInteger(static_cast<std::int64_t>(r), to, out);
    }
    case VT_DATE: {
        const DATE d = date();
        if (to == VT_BSTR) {
            LocalTime t;
            if (!dateToLocalTime(d, t))
                return DISP_E_OVERFLOW;
            out = fromBstr(formatIso8601(t));
            return S_OK;
        }
        if (to == VT_BOOL) {
            out = fromBool(d != 0.0);
            return S_OK;
        }
        // Dates round the same way, so a DATE of 1.75 gives the integer 2.
        const double r = std::nearbyint(d);
        if (!(r >= -9.2e18 && r <= 9.2e18))
            return DISP_E_OVERFLOW;
        return fromInteger(static_cast<std::int64_t>(r), to, out);
    }
    case VT_BSTR: {
        const std::string& s = bstr();
        // Only "true" and "false" in any case are taken here. Other text falls through to the
        // integer parse below, so "-1" and "7" give true, "0" gives false and "yes" gives
        // DISP_E_TYPEMISMATCH.
        if (to == VT_BOOL) {
            std::string_view t = trim(s);
            if (equalsNoCase(t, "true")) {
                out = fromBool(true);
                return S_OK;
            }
            if (equalsNoCase(t, "false")) {
                out = fromBool(false);
                return S_OK;
            }
        }
        // ISO text is tried first, then a plain number taken as the DATE value itself, which must
        // pass dateToLocalTime.
        if (to == VT_DATE) {
            DATE d = 0;
            if (parseIsoDate(s, d)) {
                out = fromDate(d);
                return S_OK;
            }
            LocalTime check;
            if (parseDouble(s, d) && dateToLocalTime(d, check)) {
                out = fromDate(d);
                return S_OK;
            }
            return DISP_E_TYPEMISMATCH;
        }
        if (to == VT_EMPTY) {
            out = Variant();
            return S_OK;
        }
        if (to == VT_R4) {
            double d = 0;
            if (!parseDouble(s, d))
                return DISP_E_TYPEMISMATCH;
            // 3.4e38 lies just under the largest float, so no accepted text becomes an infinity.
            if (std::fabs(d) > 3.4e38)
                return DISP_E_OVERFLOW;
            out = fromR4(static_cast<float>(d));
            return S_OK;
        }
        // Every remaining target parses as a decimal integer first, so "1.5" to VT_I4 fails. An
        // unknown target reports DISP_E_BADVARTYPE only for text that parses, while "abc" gives
        // DISP_E_TYPEMISMATCH.
        std::int64_t v = 0;
        HRESULT hr = parseInteger(s, v);
        if (FAILED(hr))
            return hr;
        return fromInteger(v, to, out);
    }
    default:
        return DISP_E_BADVARTYPE;
    }
}

std::string Variant::toString() const {
    if (m_vt == VT_EMPTY)
        return {};
    Variant text;
    // Any failed conversion, such as a DATE that dateToLocalTime rejects, also yields "", so empty
    // text does not prove the value was empty.
    if (SUCCEEDED(changeType(VT_BSTR, text)))
        return text.bstr();
    return {};
}

// Walks one sequence at a time: ASCII advances by one, a lead byte fixes the length and its
// payload bits, and each continuation byte must be 10xxxxxx.
bool isValidUtf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        // Lead bytes C0 and C1 could only start overlong two-byte forms, and F5 to FF would pass
        // U+10FFFF, so they fail here together with stray continuation bytes 80 to BF.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n)
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Catches what the lead byte cannot: E0 80 80 decodes to 0, below 0x800; ED A0 80 to the
        // surrogate D800; F4 90 80 80 to 0x110000, above U+10FFFF.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

const char* varTypeName(VARTYPE vt) {
    switch (vt) {
    case VT_EMPTY:
        return "VT_EMPTY";
    case VT_I2:
        return "VT_I2";
    case VT_I4:
        return "VT_I4";
    case VT_R4:
        return "VT_R4";
    case VT_DATE:
        return "VT_DATE";
    case VT_BSTR:
        return "VT_BSTR";
    case VT_BOOL:
        return "VT_BOOL";
    case VT_UI4:
        return "VT_UI4";
    default:
        return "VT_?";
    }
}

} // namespace platform
