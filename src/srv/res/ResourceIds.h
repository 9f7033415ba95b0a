#pragma once
// Ids of the server's string-table resources (language 1031) and of its icon.
//
// The command and parameter tables are filled from these texts at start-up; the command tag
// publishes its command lists from the XML fragments. Each block is indexed by the command's
// table index (code - 1) or the parameter's index.
#include <cstdint>

namespace res {

constexpr std::uint32_t kStringLanguage = 1031;

constexpr std::uint32_t kIconId = 101;

// XML fragment that opens a command of code c: kCommandTemplateBase + c - 1.
constexpr std::uint32_t kCommandTemplateBase = 4096;
// "</nsPV:Command>"
constexpr std::uint32_t kCommandClose = 8191;
// Command identifier (its default name) and description of code c: base + c - 1.
constexpr std::uint32_t kCommandIdBase = 8192;
constexpr std::uint32_t kCommandDescriptionBase = 8448;
// XML fragment of parameter i: kParameterTemplateBase + i.
constexpr std::uint32_t kParameterTemplateBase = 16384;
// "</nsPV:Parameters>"
constexpr std::uint32_t kParametersClose = 32767;
// Parameter identifier (its default name), description and display name of parameter i.
constexpr std::uint32_t kParameterIdBase = 32768;
constexpr std::uint32_t kParameterDescriptionBase = 33024;
constexpr std::uint32_t kParameterDisplayNameBase = 33280;

constexpr std::uint32_t kCommandCount = 21;
constexpr std::uint32_t kParameterCount = 12;

} // namespace res

// Puts the server's texts into the process string table (platform/StringTable.h). Safe to call
// more than once and from any thread; the texts are registered once.
void registerStringResources();
