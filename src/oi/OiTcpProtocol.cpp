/*
 * Defines the wire protocol's schema as constant tables, each call with its argument fields and
 * result kind and each callback with its fields, plus validators that check parsed JSON lines
 * against them. parseLine refuses an oversized, NUL-bearing or too deeply nested line before
 * parsing and accepts only an object. isCallLine, isReplyLine and isCallbackLine then check a
 * message's exact shape, find its spec by name, and check each argument through matchesFields and
 * isKind. The diagnostic-event kind descends into isEventObject. toLine turns a message back into
 * one newline-ended line.
 */
#include "oi/OiTcpProtocol.h"

#include "oi/DiagEvent.h"

#include <array>
#include <limits>

namespace oi::wire {

namespace {

using K = Kind;

// A zero-length array is ill-formed, so one placeholder entry exists and kNone spans none of it; a
// call with no arguments then needs an empty "args" object, since matchesFields compares sizes.
constexpr Field kNoArgs[] = {{"", K::None}};
constexpr std::span<const Field> kNone(kNoArgs, 0);

// The log-on carries the proof of the password (oi/OiTcpLogOn.h), never the password.
constexpr Field kConnect[] = {{"address", K::Text}, {"port", K::Port}, {"user", K::Text}, {"proof", K::Text}};
constexpr Field kOnGroup[] = {{"on", K::Flag}, {"group", K::Int}};
constexpr Field kOn[] = {{"on", K::Flag}};
constexpr Field kOnChannel[] = {{"on", K::Flag}, {"channel", K::Text}};
constexpr Field kOnResources[] = {{"on", K::Flag}, {"resources", K::Text}};
constexpr Field kCreateCall[] = {{"routing", K::Text},    {"priority", K::Int},  {"partial", K::Flag},
                                 {"startChime", K::Text}, {"endChime", K::Text}, {"liveSpeech", K::Flag},
                                 {"audioInput", K::Text}, {"messages", K::Text}, {"repeat", K::Int}};
constexpr Field kCallId[] = {{"callId", K::UInt}};
constexpr Field kCallIdRouting[] = {{"callId", K::UInt}, {"routing", K::Text}};
constexpr Field kChannelRouting[] = {{"channel", K::Text}, {"routing", K::Text}};
constexpr Field kRoutingVolume[] = {{"routing", K::Text}, {"volume", K::Int}};
constexpr Field kRouting[] = {{"routing", K::Text}};
constexpr Field kEventId[] = {{"eventId", K::Int}};
constexpr Field kTime[] = {{"year", K::Int}, {"month", K::Int},  {"day", K::Int},
                           {"hour", K::Int}, {"minute", K::Int}, {"second", K::Int}};

// Each entry is a name, its argument fields and its result kind; a None result means a successful
// reply holds only "id" and "hr".
constexpr CallSpec kCalls[] = {
    {"connect", kConnect, K::None},
    {"disconnect", kNone, K::None},
    {"getNetworkControllerVersion", kNone, K::Text},
    {"ackAllFaults", kNone, K::None},
    {"resetAllFaults", kNone, K::None},
    {"setSubscription", kOnGroup, K::None},
    {"setSubscriptionEvacAlarm", kOn, K::None},
    {"setSubscriptionFaultAlarm", kOn, K::None},
    {"setSubscriptionBgmRouting", kOnChannel, K::None},
    {"setSubscriptionResources", kOnResources, K::None},
    {"createCall", kCreateCall, K::UInt},
    {"startCreatedCall", kCallId, K::None},
    {"stopCall", kCallId, K::None},
    {"abortCall", kCallId, K::None},
    {"addToCall", kCallIdRouting, K::None},
    {"removeFromCall", kCallIdRouting, K::None},
    {"setBgmRouting", kChannelRouting, K::None},
    {"addBgmRouting", kChannelRouting, K::None},
    {"removeBgmRouting", kChannelRouting, K::None},
    {"setBgmVolume", kRoutingVolume, K::None},
    {"incrementBgmVolume", kRouting, K::None},
    {"decrementBgmVolume", kRouting, K::None},
    {"ackEvacAlarm", kNone, K::None},
    {"resetEvacAlarm", kNone, K::None},
    {"ackFault", kEventId, K::None},
    {"resetFault", kEventId, K::None},
    {"resolveFault", kEventId, K::None},
    {"setTime", kTime, K::None},
    {"logOnChallenge", kNone, K::Text},
};

// Fields of each callback's "args", in the same form as the call arguments.
constexpr Field kResourceState[] = {
    {"resources", K::Text}, {"state", K::Int}, {"priority", K::Int}, {"callId", K::UInt}};
constexpr Field kState[] = {{"state", K::Int}};
constexpr Field kCallState[] = {{"callId", K::UInt}, {"state", K::Int}};
constexpr Field kBgmRouting[] = {{"channel", K::Text}, {"added", K::Flag}, {"routing", K::Text}};
constexpr Field kDiagEvent[] = {{"source", K::Int}, {"action", K::Int}, {"event", K::Event}};

constexpr CallbackSpec kCallbacks[] = {
    {"resourceState", kResourceState}, {"faultAlarmState", kState}, {"evacAlarmState", kState},
    {"callState", kCallState},         {"bgmRouting", kBgmRouting}, {"diagEvent", kDiagEvent},
};

// A diagnostic event in the form of oi::DiagEventData's JSON; the first three are required, an
// absent optional property is one the event does not support.
constexpr Field kEventProps[] = {
    {"type", K::UInt},
    {"group", K::Int},
    {"id", K::Int},
    {"timestamp", K::Number},
    {"state", K::Int},
    {"spareSwitchUnitName", K::Text},
    {"audioInputName", K::Text},
    {"outputNames", K::Text},
    {"callPriority", K::Int},
    {"faultText", K::Text},
    {"offersEventInterface", K::Bool},
};
constexpr Field kOriginatorProps[] = {
    {"type", K::Int},     {"unitName", K::Text},         {"serialNumber", K::UInt},
    {"unitType", K::Int}, {"controlInputName", K::Text},
};

// Linear scan; with duplicate names the first entry wins, and an unknown name gives nullptr.
const Field* findField(std::span<const Field> fields, std::string_view name) {
    for (const Field& f : fields) {
        if (name == f.name) {
            return &f;
        }
    }
    return nullptr;
}

// Every member present must be one of the fields and of its kind; absent ones are allowed.
bool optionalFields(const nlohmann::json& obj, std::span<const Field> fields) {
    if (!obj.is_object()) {
        return false;
    }
    // An unknown member fails the whole object, so a misspelt key is refused rather than ignored;
    // an empty object passes.
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const Field* f = findField(fields, it.key());
        if (f == nullptr || !isKind(it.value(), f->kind)) {
            return false;
        }
    }
    return true;
}

bool integerIn(const nlohmann::json& v, std::int64_t lo, std::int64_t hi) {
    // Unsigned and signed JSON integers are compared separately so that no conversion wraps. For
    // example, 4294967295 is stored unsigned and passes UInt's bound, while 0 fails Port because
    // lo is 1. A negative hi admits no unsigned value, and floating-point numbers such as 1.0
    // always fail.
    if (v.is_number_unsigned()) {
        const auto x = v.get<std::uint64_t>();
        return hi >= 0 && x <= static_cast<std::uint64_t>(hi) &&
               (lo <= 0 || x >= static_cast<std::uint64_t>(lo));
    }
    if (v.is_number_integer()) {
        const auto x = v.get<std::int64_t>();
        return x >= lo && x <= hi;
    }
    return false;
}

// Counts brackets outside strings so that a deeply nested line is refused before it is parsed.
bool depthWithin(std::string_view line, int limit) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : line) {
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and brackets inside it are not counted.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            // Only an opening bracket is checked: with a limit of 2, "[[[" fails at the third
            // bracket.
            if (++depth > limit) {
                return false;
            }
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

} // namespace

// Expose the constant tables directly; the spans stay valid for the whole program.
std::span<const CallSpec> calls() {
    return kCalls;
}
std::span<const CallbackSpec> callbacks() {
    return kCallbacks;
}

const CallSpec* findCall(std::string_view name) {
    for (const CallSpec& c : kCalls) {
        if (name == c.name) {
            return &c;
        }
    }
    return nullptr;
}

const CallbackSpec* findCallback(std::string_view name) {
    for (const CallbackSpec& c : kCallbacks) {
        if (name == c.name) {
            return &c;
        }
    }
    return nullptr;
}

std::optional<nlohmann::json> parseLine(std::string_view line) {
    // The JSON parser ends its input at a NUL byte: the valid object before it would be taken and
    // whatever follows it dropped unseen. JSON text never holds one (inside a string it is \u0000).
    if (line.size() > kMaxLineBytes || line.find('\0') != std::string_view::npos ||
        !depthWithin(line, kMaxDepth)) {
        return std::nullopt;
    }
    // With exceptions off, malformed text becomes a discarded value instead of throwing; arrays
    // and scalars at the top level are refused too.
    nlohmann::json v = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded() || !v.is_object()) {
        return std::nullopt;
    }
    return v;
}

bool isKind(const nlohmann::json& v, Kind kind) {
    switch (kind) {
    case Kind::None:
        return v.is_null();
    case Kind::Text:
        return v.is_string();
    case Kind::Flag:
        // Flags are small integers in the 16-bit range, not JSON booleans; true or false fails
        // here and passes only Kind::Bool.
        return integerIn(v, std::numeric_limits<std::int16_t>::min(),
                         std::numeric_limits<std::int16_t>::max());
    case Kind::Int:
        return integerIn(v, std::numeric_limits<std::int32_t>::min(),
                         std::numeric_limits<std::int32_t>::max());
    case Kind::UInt:
        return integerIn(v, 0, std::numeric_limits<std::uint32_t>::max());
    case Kind::Port:
        return integerIn(v, 1, 65535);
    case Kind::Number:
        return v.is_number();
    case Kind::Bool:
        return v.is_boolean();
    case Kind::Event:
        return isEventObject(v);
    }
    // Reached only for a value outside the enumerators.
    return false;
}

bool matchesFields(const nlohmann::json& args, std::span<const Field> fields) {
    // Equal sizes plus every field being present means the object has exactly these members: for
    // kCallId, {"callId":5,"x":1} has size 2 and fails.
    if (!args.is_object() || args.size() != fields.size()) {
        return false;
    }
    for (const Field& f : fields) {
        const auto it = args.find(f.name);
        if (it == args.end() || !isKind(*it, f.kind)) {
            return false;
        }
    }
    return true;
}

bool isEventObject(const nlohmann::json& v) {
    // "type", "group" and "id" are required. "originator" may be null, or an object of known
    // originator fields that includes "type". Every other member must be a known event field of
    // its kind.
    if (!v.is_object() || !v.contains("type") || !v.contains("group") || !v.contains("id")) {
        return false;
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.key() == "originator") {
            if (!it.value().is_null() &&
                (!optionalFields(it.value(), kOriginatorProps) || !it.value().contains("type"))) {
                return false;
            }
            continue;
        }
        const Field* f = findField(kEventProps, it.key());
        if (f == nullptr || !isKind(it.value(), f->kind)) {
            return false;
        }
    }
    // Even when every member has the right kind, the event counts only if DiagEventData can be
    // built from it; any exception refuses it.
    try {
        (void)v.get<DiagEventData>();
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool isCallLine(const nlohmann::json& msg, const CallSpec** spec) {
    // A call is exactly "id", "call" and "args", with a positive id; *spec is written only on
    // success.
    if (!msg.is_object() || msg.size() != 3) {
        return false;
    }
    const auto id = msg.find("id");
    const auto call = msg.find("call");
    const auto args = msg.find("args");
    if (id == msg.end() || call == msg.end() || args == msg.end() || !integerIn(*id, 1, INT64_MAX) ||
        !call->is_string()) {
        return false;
    }
    const CallSpec* s = findCall(call->get_ref<const std::string&>());
    if (s == nullptr || !matchesFields(*args, s->args)) {
        return false;
    }
    *spec = s;
    return true;
}

bool isReplyLine(const nlohmann::json& msg, Kind expected) {
    const auto id = msg.find("id");
    const auto hr = msg.find("hr");
    if (id == msg.end() || hr == msg.end() || !integerIn(*id, 1, INT64_MAX) || !isKind(*hr, Kind::Int)) {
        return false;
    }
    // A negative hr is a failure and must carry exactly an "error" string and no result. hr values
    // beyond 32 bits were already refused by Kind::Int.
    if (hr->get<std::int64_t>() < 0) {
        const auto error = msg.find("error");
        return msg.size() == 3 && error != msg.end() && error->is_string();
    }
    // On success the member count follows the expected result. For getNetworkControllerVersion,
    // {"id":7,"hr":0,"result":"x"} passes, while {"id":7,"hr":0} fails because its size is 2, not
    // 3.
    if (expected == Kind::None) {
        return msg.size() == 2;
    }
    const auto result = msg.find("result");
    return msg.size() == 3 && result != msg.end() && isKind(*result, expected);
}

bool isCallbackLine(const nlohmann::json& msg, const CallbackSpec** spec) {
    // A callback has no id: it is exactly "cb" and "args", and *spec is set only when both check
    // out.
    if (!msg.is_object() || msg.size() != 2) {
        return false;
    }
    const auto cb = msg.find("cb");
    const auto args = msg.find("args");
    if (cb == msg.end() || args == msg.end() || !cb->is_string()) {
        return false;
    }
    const CallbackSpec* s = findCallback(cb->get_ref<const std::string&>());
    if (s == nullptr || !matchesFields(*args, s->args)) {
        return false;
    }
    *spec = s;
    return true;
}

std::string toLine(const nlohmann::json& msg) {
    // Compact output escapes control characters inside strings, so the line holds no raw newline
    // before the terminator. Non-ASCII text is kept as is, and invalid UTF-8 is replaced instead
    // of throwing.
    std::string line = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line.push_back('\n');
    return line;
}

} // namespace oi::wire
