#pragma once
// The call id that names no call: what the controller never hands out, what a start that created
// nothing reports, and what a sub-call or a resource shows while it has no call. Call items keep
// ids as signed 32-bit words, where the same bits read -1.
#include <cstdint>

#include "oi/OiTypes.h"

inline constexpr std::uint32_t kNoCallId = oi::kNoCallId;
inline constexpr std::int32_t kNoCallIdSigned = static_cast<std::int32_t>(kNoCallId);

constexpr bool isNoCallId(std::uint64_t callId) {
    return static_cast<std::uint32_t>(callId) == kNoCallId;
}
constexpr bool isNoCallId(std::int32_t callId) {
    return callId == kNoCallIdSigned;
}
