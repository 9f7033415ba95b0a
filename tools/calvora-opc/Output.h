// How calvora-opc prints what the server sends: result codes, time stamps, values as fields of a
// tab-separated line, JSON lines, and the fields it takes out of the server's replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "kit/ipc/IpcCodec.h"

namespace opctool {

using nlohmann::json;

std::string hex(std::uint32_t v, int width);

// "0xC0040007 OPC_E_UNKNOWNITEMID", or the number alone for a code without a name.
std::string resultText(HRESULT hr);

// What the server sent that the tool cannot read: a field it needs is missing, or one is of another
// type than the protocol's. It ends the run with exit code 5; the message names the field (the
// session adds which reply or line it was).
class BadReply : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The result `hr` of a reply or of one entry of it: E_FAIL when there is none. BadReply for one
// that is no 32-bit integer (the protocol sends them signed; their unsigned form is taken too).
HRESULT resultOf(const json& j);
// The same for a reply, which always has one: BadReply when it is missing.
HRESULT requiredResultOf(const json& j);

// ISO 8601 in local time with its offset from UTC, so that a script can compare times taken in
// different zones: 2026-03-01T14:05:09.250+01:00. A FILETIME of 0 (no time) prints as "-".
std::string isoTime(const json& fileTimeField);

// A value as one field of a tab-separated line: texts as they are, with tabs and line breaks
// escaped so that one value stays one field; dates in ISO 8601 like the time stamps.
std::string valueText(const json& v);

// How deep the server's lines may nest arrays and objects (its own are a few levels deep):
// deeper ones are refused before anything copies or prints them, which would take a level of
// the stack for each of theirs.
constexpr std::size_t kMaxReplyDepth = 64;
constexpr const char* kTooDeep = "it nests arrays and objects more than 64 deep";
bool nestedDeeperThan(const json& j, std::size_t most);

// A field the server may leave out: "" or 0 when it is missing; BadReply when it has another type
// (a number that is negative or not whole is no number here).
std::string textField(const json& j, const char* name);
std::uint64_t numberField(const json& j, const char* name);

// A field the tool needs. BadReply when it is missing or of another type; the elements of an
// array must be of the type `elements` (discarded: any).
const json& arrayField(const json& j, const char* name, json::value_t elements = json::value_t::discarded);
const json& objectField(const json& j, const char* name);
std::uint64_t requiredNumberField(const json& j, const char* name, std::uint64_t most = UINT64_MAX);
std::string requiredTextField(const json& j, const char* name);

// A time field as isoTime prints it: "-" when there is none; BadReply when it is no FILETIME (a
// whole number of 0 or more).
std::string timeField(const json& j, const char* name);

// BadReply unless `list` holds one entry for each of the `asked` the request named.
void requireCount(const json& list, const char* name, std::size_t asked, const char* what);
void printJson(const json& line);

} // namespace opctool
