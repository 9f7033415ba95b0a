#pragma once
// Stand-in for the VARIANT: a tagged value of the few types the server exchanges with its OPC
// clients and the kit (empty, 16- and 32-bit signed and 32-bit unsigned integers, 32-bit float,
// text, boolean, date).
//
// Texts (VT_BSTR) are held as UTF-8. A text that arrived from outside may hold bytes that are no
// UTF-8; isValidUtf8() tells, which is where the Windows code page conversion of the design fails.
//
// Thread contract: a value type; one thread at a time per object.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/FileTime.h"
#include "platform/HResult.h"

using VARTYPE = std::uint16_t;
constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_I2 = 2;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_R4 = 4;
constexpr VARTYPE VT_DATE = 7;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_BOOL = 11;
constexpr VARTYPE VT_UI4 = 19;

constexpr HRESULT DISP_E_OVERFLOW = platform::hr(0x8002000Au);
constexpr HRESULT DISP_E_BADVARTYPE = platform::hr(0x80020008u);

namespace platform {

class Variant {
public:
    Variant() = default;
    static Variant fromI4(std::int32_t v) { return Variant(VT_I4, v); }
    static Variant fromI2(std::int16_t v) { return Variant(VT_I2, static_cast<std::int32_t>(v)); }
    static Variant fromUI4(std::uint32_t v) { return Variant(VT_UI4, v); }
    static Variant fromBool(bool v) { return Variant(VT_BOOL, v); }
    static Variant fromDate(DATE v) { return Variant(VT_DATE, v); }
    static Variant fromR4(float v) { return Variant(VT_R4, static_cast<double>(v)); }
    static Variant fromBstr(std::string_view utf8) { return Variant(VT_BSTR, std::string(utf8)); }

    VARTYPE vt() const { return m_vt; }
    bool isEmpty() const { return m_vt == VT_EMPTY; }
    void clear() { *this = Variant(); }

    // The value as its own type; the accessor of another type gives 0, false or "".
    std::int32_t i4() const { return (m_vt == VT_I4 || m_vt == VT_I2) ? std::get<std::int32_t>(m_v) : 0; }
    std::uint32_t ui4() const { return m_vt == VT_UI4 ? std::get<std::uint32_t>(m_v) : 0u; }
    bool boolVal() const { return m_vt == VT_BOOL && std::get<bool>(m_v); }
    DATE date() const { return m_vt == VT_DATE ? std::get<double>(m_v) : 0.0; }
    float r4() const { return m_vt == VT_R4 ? static_cast<float>(std::get<double>(m_v)) : 0.0f; }
    const std::string& bstr() const;

    // Conversion to another type, as VariantChangeType does it for these types: numbers to and
    // from decimal text, booleans as -1/0 and as "True"/"False" text (text in any case, or a
    // number), dates to and from
    // "YYYY-MM-DDThh:mm:ss[.mmm]". DISP_E_TYPEMISMATCH for a text that does not convert,
    // DISP_E_OVERFLOW for a number out of range, DISP_E_BADVARTYPE for an unknown type.
    HRESULT changeType(VARTYPE to, Variant& out) const;

    // A readable text of the value for traces and tools ("" for empty).
    std::string toString() const;

    friend bool operator==(const Variant& a, const Variant& b) { return a.m_vt == b.m_vt && a.m_v == b.m_v; }
    friend bool operator!=(const Variant& a, const Variant& b) { return !(a == b); }

private:
    template <class V>
    Variant(VARTYPE vt, V v) : m_vt(vt), m_v(std::move(v)) {}

    VARTYPE m_vt = VT_EMPTY;
    std::variant<std::monostate, std::int32_t, std::uint32_t, bool, double, std::string> m_v;
};

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool isValidUtf8(std::string_view s);

// Name of a type for traces and tools ("VT_I4"), or "VT_?" for an unknown one.
const char* varTypeName(VARTYPE vt);

} // namespace platform
