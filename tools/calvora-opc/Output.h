// How calvora-opc prints what the server sends: result codes, time stamps, values as fields of a
// tab-separated line, JSON lines, and the fields it takes out of the server's replies.
#pragma once

#include <cstdint>
#include <string>

#include "kit/ipc/IpcCodec.h"

namespace opctool {

using nlohmann::json;

std::string hex(std::uint32_t v, int width);

// "0xC0040007 OPC_E_UNKNOWNITEMID", or the number alone for a code without a name.
std::string resultText(HRESULT hr);

HRESULT resultOf(const json& j);

// ISO 8601 in local time with its offset from UTC, so that a script can compare times taken in
// different zones: 2026-03-01T14:05:09.250+01:00. A FILETIME of 0 (no time) prints as "-".
std::string isoTime(const json& fileTimeField);

// A value as one field of a tab-separated line: texts as they are, with tabs and line breaks
// escaped so that one value stays one field; dates in ISO 8601 like the time stamps.
std::string valueText(const json& v);

std::string textField(const json& j, const char* name);

std::uint64_t numberField(const json& j, const char* name);

void printJson(const json& line);

} // namespace opctool
