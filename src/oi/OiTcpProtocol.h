#pragma once
// The controller wire protocol (docs/ncsim.md): the shapes of calls, replies and callbacks, and the
// checks every received line must pass. Both ends use these tables, so the binding and the
// simulator cannot drift apart.
//
// Thread contract: stateless free functions and constant tables; any thread.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace oi::wire {

constexpr std::size_t kMaxLineBytes = 1u << 20;
constexpr int kMaxDepth = 8;

enum class Kind {
    None,   // no value (a call without result)
    Text,   // JSON string
    Flag,   // VARIANT_BOOL carried as its 16-bit value
    Int,    // signed 32-bit
    UInt,   // unsigned 32-bit
    Port,   // 1..65535
    Number, // any JSON number (DATE)
    Bool,   // JSON true or false
    Event,  // a diagnostic event object
};

struct Field {
    const char* name;
    Kind kind;
};

struct CallSpec {
    const char* name;
    std::span<const Field> args;
    Kind result;
};

struct CallbackSpec {
    const char* name;
    std::span<const Field> args;
};

const CallSpec* findCall(std::string_view name);
const CallbackSpec* findCallback(std::string_view name);
std::span<const CallSpec> calls();
std::span<const CallbackSpec> callbacks();

// Parses one received line: nullopt unless it is a JSON object within the size and depth limits
// (a line with a NUL byte anywhere is none).
std::optional<nlohmann::json> parseLine(std::string_view line);

// True when v holds a value of the kind (range included).
bool isKind(const nlohmann::json& v, Kind kind);
// True when args is an object with exactly the fields of the list, each of its kind.
bool matchesFields(const nlohmann::json& args, std::span<const Field> fields);
// True when v is a diagnostic event in the JSON form of oi::DiagEventData, every property well
// typed and in range.
bool isEventObject(const nlohmann::json& v);

// A call line, valid for its table entry.
bool isCallLine(const nlohmann::json& msg, const CallSpec** spec);
// A reply line for a call whose result kind is expected.
bool isReplyLine(const nlohmann::json& msg, Kind expected);
// A callback line.
bool isCallbackLine(const nlohmann::json& msg, const CallbackSpec** spec);

// One serialised line with its '\n'. Invalid UTF-8 in texts is replaced, never thrown on.
std::string toLine(const nlohmann::json& msg);

} // namespace oi::wire
