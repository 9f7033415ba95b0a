/*
 * Converts platform Variants and the kit's records (server status, browse elements, properties,
 * item values, data changes, event categories, attributes, events and event filters) to nlohmann
 * JSON objects, and decodes Variants and event filters back with type and range checks. For the
 * hot paths, writeVariant, writeDataChange and writeItemValue append JSON text straight to a
 * string through the stack-buffered Run, with keys in the same sorted order as the library's
 * map-based objects. appendJsonString and appendJsonDouble fall back to or reuse the library's
 * writer, so both paths give the same text. isValidUtf8 checks whole texts, and hresultName names
 * known result codes.
 */
#include "kit/ipc/IpcCodec.h"

#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

namespace kitipc {

using nlohmann::json;
using platform::Variant;

// The "type" name is always set. VT_I2 and VT_I4 share the i4() accessor. A type not listed keeps
// its name but gets a null "value".
json encodeVariant(const Variant& v) {
    json j{{"type", platform::varTypeName(v.vt())}};
    switch (v.vt()) {
    case VT_I2:
    case VT_I4:
        j["value"] = v.i4();
        break;
    case VT_UI4:
        j["value"] = v.ui4();
        break;
    case VT_R4:
        j["value"] = v.r4();
        break;
    case VT_BOOL:
        j["value"] = v.boolVal();
        break;
    case VT_DATE:
        j["value"] = v.date();
        break;
    case VT_BSTR:
        j["value"] = v.bstr();
        break;
    default:
        j["value"] = nullptr;
        break;
    }
    return j;
}

// Matches case-insensitively, with the "VT_" prefix optional: "i4" becomes "VT_I4" and maps to
// VT_I4. Only the eight types in the loop are accepted; any other name gives nullopt.
std::optional<VARTYPE> varTypeFromName(const std::string& name) {
    std::string n;
    for (char c : name)
        n += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // rfind at position 0 is a starts-with test, so a name already carrying the prefix keeps it
    // unchanged.
    if (n.rfind("VT_", 0) != 0)
        n = "VT_" + n;
    for (VARTYPE vt : {VT_EMPTY, VT_I2, VT_I4, VT_R4, VT_DATE, VT_BSTR, VT_BOOL, VT_UI4})
        if (n == platform::varTypeName(vt))
            return vt;
    return std::nullopt;
}

// Gives nullopt for any mismatch between the named type and the value. Nothing is coerced across
// kinds, so a text "5" is not taken for VT_I4.
std::optional<Variant> decodeVariant(const json& j) {
    if (!j.is_object() || !j.contains("type") || !j["type"].is_string())
        return std::nullopt;
    auto vt = varTypeFromName(j["type"].get<std::string>());
    if (!vt)
        return std::nullopt;
    // A missing "value" becomes null, which only VT_EMPTY accepts.
    const json value = j.contains("value") ? j["value"] : json();
    switch (*vt) {
    case VT_EMPTY:
        return Variant();
    case VT_I2:
        // The range is checked on the 64-bit value before narrowing, so 40000 is refused for VT_I2
        // rather than wrapped.
        if (value.is_number_integer() &&
            value.get<std::int64_t>() >= std::numeric_limits<std::int16_t>::min() &&
            value.get<std::int64_t>() <= std::numeric_limits<std::int16_t>::max())
            return Variant::fromI2(static_cast<std::int16_t>(value.get<std::int64_t>()));
        return std::nullopt;
    case VT_I4:
        if (value.is_number_integer() &&
            value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
            value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max())
            return Variant::fromI4(static_cast<std::int32_t>(value.get<std::int64_t>()));
        return std::nullopt;
    case VT_UI4:
        // Only an unsigned JSON number passes, so -1 is refused. Values over 4294967295 are
        // refused as well.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
            return Variant::fromUI4(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
        return std::nullopt;
    case VT_R4:
        // An integer is accepted here too and is narrowed to float.
        if (value.is_number())
            return Variant::fromR4(value.get<float>());
        return std::nullopt;
    case VT_BOOL:
        if (value.is_boolean())
            return Variant::fromBool(value.get<bool>());
        return std::nullopt;
    case VT_DATE:
        if (value.is_number())
            return Variant::fromDate(value.get<double>());
        return std::nullopt;
    case VT_BSTR:
        if (value.is_string())
            return Variant::fromBstr(value.get<std::string>());
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

// Times go out as their raw .value numbers. Details become an array of {name, state} pairs in
// their stored order.
json encodeStatus(const KitServerStatus& s) {
    json details = json::array();
    for (const auto& d : s.details)
        details.push_back(json{{"name", d.name}, {"state", d.state}});
    return json{{"vendor", s.vendor},
                {"majorVersion", s.majorVersion},
                {"minorVersion", s.minorVersion},
                {"buildNumber", s.buildNumber},
                {"serverState", s.serverState},
                {"startTime", s.startTime.value},
                {"currentTime", s.currentTime.value},
                {"lastUpdateTime", s.lastUpdateTime.value},
                {"groupCount", s.groupCount},
                {"details", std::move(details)}};
}

json encodeBrowseElement(const KitBrowseElement& e) {
    return json{
        {"name", e.name}, {"itemId", e.itemId}, {"isBranch", e.isBranch}, {"hasChildren", e.hasChildren}};
}

// The result code is sent under the key "hr", and the data type by its name.
json encodeProperty(const KitItemProperty& p) {
    return json{{"id", p.id},
                {"description", p.description},
                {"dataType", platform::varTypeName(p.dataType)},
                {"value", encodeVariant(p.value)},
                {"itemId", p.itemId},
                {"hr", p.result}};
}

json encodeItemValue(const KitItemValue& v) {
    return json{{"itemId", v.itemId},
                {"value", encodeVariant(v.value)},
                {"quality", v.quality},
                {"timeStamp", v.timeStamp.value},
                {"hr", v.result}};
}

// The item id is taken through str(); the key set matches what writeDataChange writes.
json encodeDataChange(const KitDataChange& c) {
    return json{{"itemHandle", c.itemHandle},
                {"clientHandle", c.clientHandle},
                {"itemId", c.itemId.str()},
                {"value", encodeVariant(c.value)},
                {"quality", c.quality},
                {"timeStamp", c.timeStamp.value},
                {"hr", c.result}};
}

namespace {

// Length of the well-formed UTF-8 sequence that starts at `p` (its first byte >= 0x80), or 0 for
// a byte that starts none: overlong forms, surrogates and code points past U+10FFFF included.
std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return p + i < end && p[i] >= lo && p[i] <= hi;
    };
    // Lead bytes 0xC0 and 0xC1 fall through to 0, because they could only start overlong two-byte
    // forms.
    if (c >= 0xC2 && c <= 0xDF)
        return cont(1) ? 2 : 0;
    // After 0xE0 a second byte of at least 0xA0 is required, which refuses overlong three-byte
    // forms.
    if (c == 0xE0)
        return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
        return cont(1) && cont(2) ? 3 : 0;
    // After 0xED the second byte is capped at 0x9F, which refuses the surrogate range.
    if (c == 0xED)
        return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    // After 0xF0 the second byte must be at least 0x90 (not overlong); after 0xF4 it must be at
    // most 0x8F (not past U+10FFFF).
    if (c == 0xF0)
        return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3)
        return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4)
        return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    // Stray continuation bytes (0x80 to 0xBF) and 0xF5 to 0xFF start no sequence. A sequence cut
    // short by `end` also gives 0, through cont's bound check.
    return 0;
}

} // namespace

// An empty text is valid. Example: bytes C3 A9 pass as one two-byte step, while C3 alone at the
// end fails.
bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const std::size_t n = utf8SequenceLength(p, end);
        if (n == 0)
            return false;
        p += n;
    }
    return true;
}

void appendJsonString(std::string& out, std::string_view text) {
    // `mark` lets the whole string be taken back out of `out` if the text turns out not to be
    // UTF-8.
    const std::size_t mark = out.size();
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    const auto* run = p; // bytes not yet copied, all of them plain
    while (p < end) {
        const unsigned char c = *p;
        // Printable ASCII other than quote and backslash stays in the pending run. DEL (0x7F) is
        // copied unescaped.
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++p;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t n = utf8SequenceLength(p, end);
            if (n == 0) {
                // Invalid UTF-8 is rare: the library's own writer replaces it, so the text is the
                // same as every other path gives.
                out.resize(mark);
                // The replace handler turns each invalid byte into U+FFFD. With ensure_ascii off,
                // valid non-ASCII bytes still pass through raw.
                out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
                return;
            }
            p += n;
            continue;
        }
        // The pending plain bytes are copied before the escape, so the output keeps the order of
        // the input.
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        switch (c) {
        case '"':
            appendLiteral(out, "\\\"");
            break;
        case '\\':
            appendLiteral(out, "\\\\");
            break;
        case '\b':
            appendLiteral(out, "\\b");
            break;
        case '\t':
            appendLiteral(out, "\\t");
            break;
        case '\n':
            appendLiteral(out, "\\n");
            break;
        case '\f':
            appendLiteral(out, "\\f");
            break;
        case '\r':
            appendLiteral(out, "\\r");
            break;
        default: {
            static const char hex[] = "0123456789abcdef";
            const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(esc, sizeof esc);
            break;
        }
        }
        // The run restarts after the escaped byte, so that byte is not copied a second time.
        run = ++p;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    out.push_back('"');
}

void appendJsonDouble(std::string& out, double value) {
    // NaN and the infinities have no JSON form and are written as null.
    if (!std::isfinite(value)) {
        appendLiteral(out, "null");
        return;
    }
    // The library's own shortest round-trip form ("1.0", "0.1", "1e+16"), so numbers read the same
    // on every path.
    std::array<char, 64> buf;
    // The buffer of 64 bytes is ample for the library's shortest form of any double.
    char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), value);
    out.append(buf.data(), static_cast<std::size_t>(end - buf.data()));
}

namespace {

// The names, numbers and punctuation of a line gathered on the stack and appended to the line in
// one go, rather than one append (with its check for room) for each piece: the lines of many
// values spend most of their time there. Texts go to the line itself (text()), after what is
// gathered.
class Run {
public:
    explicit Run(std::string& out) : m_out(out) {}
    // Flushing on destruction means the text in `out` is complete only once the Run has left
    // scope.
    ~Run() { flush(); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    template <std::size_t N>
    void literal(const char (&text)[N]) {
        // N - 1 drops the literal's terminating NUL. The assert keeps every literal within the
        // room one flush guarantees.
        static_assert(N - 1 <= kPiece);
        room(N - 1);
        std::memcpy(m_p, text, N - 1);
        m_p += N - 1;
    }
    void name(const char* text) {
        const std::size_t n = std::strlen(text);
        // A name longer than a piece bypasses the buffer, after a flush so that the order of the
        // output is kept.
        if (n > kPiece) {
            flush();
            m_out.append(text, n);
            return;
        }
        room(n);
        std::memcpy(m_p, text, n);
        m_p += n;
    }
    template <typename Int>
    void integer(Int value) {
        static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
        // 24 bytes hold any 64-bit integer: up to 20 digits plus a sign.
        room(24);
        m_p = std::to_chars(m_p, m_p + 24, value).ptr;
    }
    void real(double value) {
        if (!std::isfinite(value)) {
            literal("null");
            return;
        }
        room(kPiece);
        m_p = nlohmann::detail::to_chars(m_p, m_p + kPiece, value);
    }
    void text(std::string_view value) {
        // Texts need escaping of unknown length, so the buffer is emptied first and the text goes
        // straight to `out` after what was gathered.
        flush();
        appendJsonString(m_out, value);
    }

private:
    static constexpr std::size_t kPiece = 64; // the longest piece put in at once
    // Since every request is at most kPiece, 64 bytes, and the buffer has 512, one flush always
    // leaves enough room.
    void room(std::size_t n) {
        if (static_cast<std::size_t>(m_buf + sizeof m_buf - m_p) < n)
            flush();
    }
    void flush() {
        m_out.append(m_buf, static_cast<std::size_t>(m_p - m_buf));
        m_p = m_buf;
    }

    std::string& m_out;
    char m_buf[512];
    char* m_p = m_buf;
};

// Writes the same object as encodeVariant, with "type" before "value" as the sorted key order
// gives.
void writeVariant(Run& out, const Variant& v) {
    out.literal("{\"type\":\"");
    out.name(platform::varTypeName(v.vt()));
    out.literal("\",\"value\":");
    switch (v.vt()) {
    case VT_I2:
    case VT_I4:
        out.integer(v.i4());
        break;
    case VT_UI4:
        out.integer(v.ui4());
        break;
    case VT_R4:
        out.real(static_cast<double>(v.r4()));
        break;
    case VT_BOOL:
        if (v.boolVal())
            out.literal("true");
        else
            out.literal("false");
        break;
    case VT_DATE:
        out.real(v.date());
        break;
    case VT_BSTR:
        out.text(v.bstr());
        break;
    default:
        out.literal("null");
        break;
    }
    out.literal("}");
}

} // namespace

// The Run is destroyed at the end of this function, which flushes the gathered text into `out`.
void writeVariant(std::string& out, const Variant& v) {
    Run run(out);
    writeVariant(run, v);
}

// Keys are written in alphabetical order, matching how the map-based object from encodeDataChange
// is dumped.
void writeDataChange(std::string& out, const KitDataChange& c) {
    Run run(out);
    run.literal("{\"clientHandle\":");
    run.integer(c.clientHandle);
    run.literal(",\"hr\":");
    run.integer(c.result);
    run.literal(",\"itemHandle\":");
    run.integer(c.itemHandle);
    run.literal(",\"itemId\":");
    run.text(c.itemId.str());
    run.literal(",\"quality\":");
    run.integer(c.quality);
    run.literal(",\"timeStamp\":");
    // integer() accepts only integral types, so timeStamp.value must be one.
    run.integer(c.timeStamp.value);
    run.literal(",\"value\":");
    writeVariant(run, c.value);
    run.literal("}");
}

// Writes the keys of encodeItemValue in the same sorted order, through the same Variant writer.
void writeItemValue(std::string& out, const KitItemValue& v) {
    Run run(out);
    run.literal("{\"hr\":");
    run.integer(v.result);
    run.literal(",\"itemId\":");
    run.text(v.itemId);
    run.literal(",\"quality\":");
    run.integer(v.quality);
    run.literal(",\"timeStamp\":");
    run.integer(v.timeStamp.value);
    run.literal(",\"value\":");
    writeVariant(run, v.value);
    run.literal("}");
}

json encodeAeCategory(const KitAeCategory& c) {
    return json{{"id", c.id}, {"description", c.description}, {"eventType", c.eventType}};
}

json encodeAeAttribute(const KitAeAttribute& a) {
    return json{
        {"id", a.id}, {"description", a.description}, {"dataType", platform::varTypeName(a.dataType)}};
}

// Attributes become an array of {id, value} objects in the order they are stored.
json encodeAeEvent(const KitAeEvent& e) {
    json attrs = json::array();
    for (const auto& [id, value] : e.attributes)
        attrs.push_back(json{{"id", id}, {"value", encodeVariant(value)}});
    return json{{"source", e.source},
                {"time", e.time.value},
                {"message", e.message},
                {"eventType", e.eventType},
                {"category", e.category},
                {"severity", e.severity},
                {"attributes", std::move(attrs)}};
}

json encodeAeFilter(const KitAeFilter& f) {
    return json{
        {"eventTypes", f.eventTypes},     {"categories", f.categories}, {"lowSeverity", f.lowSeverity},
        {"highSeverity", f.highSeverity}, {"areas", f.areas},           {"sources", f.sources}};
}

// Fields that are absent keep KitAeFilter's defaults. The first field that fails stops decoding,
// with its reason in `why`.
std::optional<KitAeFilter> decodeAeFilter(const json& j, std::string& why) {
    if (!j.is_object()) {
        why = "filter must be an object";
        return std::nullopt;
    }
    KitAeFilter f;
    auto field = [&](const char* name) -> const json* {
        auto it = j.find(name);
        return it == j.end() ? nullptr : &*it;
    };
    if (const json* t = field("eventTypes")) {
        // The mask must be nonzero and have no bit outside OPC_ALL_EVENTS.
        if (!t->is_number_unsigned() || t->get<std::uint64_t>() == 0 ||
            (t->get<std::uint64_t>() & ~std::uint64_t{OPC_ALL_EVENTS}) != 0) {
            why =
                "filter.eventTypes must be a mask of 1 (simple), 2 (tracking) and 4 (condition), from 1 to 7";
            return std::nullopt;
        }
        f.eventTypes = t->get<std::uint32_t>();
    }
    if (const json* c = field("categories")) {
        if (!c->is_array()) {
            why = "filter.categories must be an array of numbers";
            return std::nullopt;
        }
        for (const auto& x : *c) {
            // Every element must be an unsigned number; a single bad one refuses the whole filter.
            if (!x.is_number_unsigned()) {
                why = "filter.categories must be an array of numbers";
                return std::nullopt;
            }
            f.categories.push_back(x.get<std::uint32_t>());
        }
    }
    for (auto [name, target] :
         {std::pair{"lowSeverity", &f.lowSeverity}, std::pair{"highSeverity", &f.highSeverity}}) {
        if (const json* s = field(name)) {
            // Each severity that is given must lie from 1 to 1000. A missing one keeps its
            // default.
            if (!s->is_number_unsigned() || s->get<std::uint64_t>() < 1 || s->get<std::uint64_t>() > 1000) {
                why = std::string("filter.") + name + " must be a number from 1 to 1000";
                return std::nullopt;
            }
            *target = s->get<std::uint32_t>();
        }
    }
    // The comparison runs after both severities are read, so a given lowSeverity is also checked
    // against a defaulted highSeverity.
    if (f.lowSeverity > f.highSeverity) {
        why = "filter.lowSeverity must not be above filter.highSeverity";
        return std::nullopt;
    }
    // Areas and sources must be arrays made up only of texts, appended in order.
    for (auto [name, target] : {std::pair{"areas", &f.areas}, std::pair{"sources", &f.sources}}) {
        if (const json* a = field(name)) {
            if (!a->is_array()) {
                why = std::string("filter.") + name + " must be an array of texts";
                return std::nullopt;
            }
            for (const auto& x : *a) {
                if (!x.is_string()) {
                    why = std::string("filter.") + name + " must be an array of texts";
                    return std::nullopt;
                }
                target->push_back(x.get<std::string>());
            }
        }
    }
    return f;
}

// Searches the table linearly and gives "" for a code not in it. The names are static literals, so
// the pointer stays valid.
const char* hresultName(HRESULT hr) {
    struct Name {
        HRESULT hr;
        const char* name;
    };
    static const Name names[] = {
        {S_OK, "S_OK"},
        {S_FALSE, "S_FALSE"},
        {E_NOTIMPL, "E_NOTIMPL"},
        {E_NOINTERFACE, "E_NOINTERFACE"},
        {E_POINTER, "E_POINTER"},
        {E_ABORT, "E_ABORT"},
        {E_FAIL, "E_FAIL"},
        {E_UNEXPECTED, "E_UNEXPECTED"},
        {E_ACCESSDENIED, "E_ACCESSDENIED"},
        {E_HANDLE, "E_HANDLE"},
        {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
        {E_INVALIDARG, "E_INVALIDARG"},
        {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"},
        {CO_E_SERVER_EXEC_FAILURE, "CO_E_SERVER_EXEC_FAILURE"},
        {DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH"},
        {DISP_E_OVERFLOW, "DISP_E_OVERFLOW"},
        {RPC_E_DISCONNECTED, "RPC_E_DISCONNECTED"},
        {OPC_E_INVALIDHANDLE, "OPC_E_INVALIDHANDLE"},
        {OPC_E_BADTYPE, "OPC_E_BADTYPE"},
        {OPC_E_PUBLIC, "OPC_E_PUBLIC"},
        {OPC_E_BADRIGHTS, "OPC_E_BADRIGHTS"},
        {OPC_E_UNKNOWNITEMID, "OPC_E_UNKNOWNITEMID"},
        {OPC_E_INVALIDITEMID, "OPC_E_INVALIDITEMID"},
        {OPC_E_INVALIDFILTER, "OPC_E_INVALIDFILTER"},
        {OPC_E_UNKNOWNPATH, "OPC_E_UNKNOWNPATH"},
        {OPC_E_RANGE, "OPC_E_RANGE"},
        {OPC_E_DUPLICATENAME, "OPC_E_DUPLICATENAME"},
        {OPC_S_UNSUPPORTEDRATE, "OPC_S_UNSUPPORTEDRATE"},
        {OPC_S_CLAMP, "OPC_S_CLAMP"},
        {OPC_E_INVALID_PID, "OPC_E_INVALID_PID"},
    };
    for (const auto& n : names)
        if (n.hr == hr)
            return n.name;
    return "";
}

} // namespace kitipc
