#pragma once
// Process-wide identifier counters and the shared empty string.
//
// Thread contract: any thread; the counters change only by atomic increments.
#include <cstdint>

#include "kit/SOCmnString.h"

// Next work-item id; the first call gives 1.
std::int32_t nextWorkItemId();
// Next timer id; never 0, also after the counter has wrapped.
std::int32_t nextTimerId();
// The shared empty string that lookups hand back when they find nothing.
const SOCmnString& getEmptyString();

namespace ids_for_tests {
// Sets the timer counter, so that a test can reach the wrap without 4 billion calls.
void setTimerCounter(std::int32_t value);
} // namespace ids_for_tests
