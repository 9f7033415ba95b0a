#pragma once
// How the kit's client values travel in the session protocol's JSON lines (docs/protocol.md).
//
// Thread contract: free functions without state.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "kit/KitClientTypes.h"
#include "platform/Variant.h"

namespace kitipc {

// {"type":"VT_I4","value":5}; VT_EMPTY has a null value; texts are strings, VT_DATE a number
// (days since 1899-12-30), VT_BOOL true/false.
nlohmann::json encodeVariant(const platform::Variant& v);
// nullopt when the object is no value of a known type.
std::optional<platform::Variant> decodeVariant(const nlohmann::json& j);

// "VT_I4" -> VT_I4, also "i4", "bstr", "ui4" as the command-line client names them.
std::optional<VARTYPE> varTypeFromName(const std::string& name);

nlohmann::json encodeStatus(const KitServerStatus& s);
nlohmann::json encodeBrowseElement(const KitBrowseElement& e);
nlohmann::json encodeProperty(const KitItemProperty& p);
nlohmann::json encodeItemValue(const KitItemValue& v);
nlohmann::json encodeDataChange(const KitDataChange& c);
nlohmann::json encodeAeCategory(const KitAeCategory& c);
nlohmann::json encodeAeAttribute(const KitAeAttribute& a);
nlohmann::json encodeAeEvent(const KitAeEvent& e);
nlohmann::json encodeAeFilter(const KitAeFilter& f);
// The symbolic name of a result code ("S_OK", "OPC_E_BADTYPE"), or "" for an unknown one.
const char* hresultName(HRESULT hr);

// Writers for the paths that carry many values (data changes, read replies): each appends to `out`
// exactly the text that dumping the matching encode*() object gives (keys in the same order, the
// same number formats, the same escaping, invalid UTF-8 replaced the same way), without building
// the object.
void appendJsonString(std::string& out, std::string_view text);
// True when the text is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool isValidUtf8(std::string_view text);
// A fixed piece of JSON (its length known when compiled).
template <std::size_t N>
void appendLiteral(std::string& out, const char (&text)[N]) {
    out.append(text, N - 1);
}
void appendJsonDouble(std::string& out, double value);
template <typename Int>
void appendJsonInt(std::string& out, Int value) {
    static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}
void writeVariant(std::string& out, const platform::Variant& v);
void writeDataChange(std::string& out, const KitDataChange& c);
void writeItemValue(std::string& out, const KitItemValue& v);

// nullopt with the reason in `why` for a filter object with missing or mistyped fields.
std::optional<KitAeFilter> decodeAeFilter(const nlohmann::json& j, std::string& why);

} // namespace kitipc
