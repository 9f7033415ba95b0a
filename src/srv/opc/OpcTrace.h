#pragma once
// Trace groups of the server as the address-space classes use them (the handler names them
// "SND", "RCV", "CFG" and "MSC"), and a small helper for the trace ids of this folder.
#include <cstdint>

#include "kit/SOCmnTrace.h"

namespace opctrace {
constexpr std::uint32_t kGroupSnd = 0x10000000; // OPC server side, tags and outgoing commands
constexpr std::uint32_t kGroupRcv = 0x20000000;
constexpr std::uint32_t kGroupCfg = 0x40000000; // configuration, start-up
constexpr std::uint32_t kGroupMsc = 0x80000000; // object life cycle, the rest

constexpr std::uint32_t kError = SOCmnTrace::kLevelError;
constexpr std::uint32_t kWarning = SOCmnTrace::kLevelWarning;
constexpr std::uint32_t kInfo = SOCmnTrace::kLevelInfo;
constexpr std::uint32_t kDebug = SOCmnTrace::kLevelDebug;

// True when a line of that level and group would be written (so callers can skip building
// arguments that cost something).
inline bool enabled(std::uint32_t level, std::uint32_t group) {
    SOCmnTrace* t = SOCmnTrace::getInstance();
    return t && t->isEnabled(level, group);
}
} // namespace opctrace
