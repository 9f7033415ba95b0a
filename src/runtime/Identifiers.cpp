#include "runtime/Identifiers.h"

#include <atomic>

namespace {
std::atomic<std::uint32_t> g_workItemCounter{0};
std::atomic<std::uint32_t> g_timerCounter{0};
const SOCmnString g_emptyString;
} // namespace

// The counters wrap like the 32-bit interlocked counters they stand in for; the arithmetic is
// done unsigned so the wrap is defined.
std::int32_t nextWorkItemId() {
    return static_cast<std::int32_t>(g_workItemCounter.fetch_add(1) + 1);
}

std::int32_t nextTimerId() {
    std::uint32_t id = g_timerCounter.fetch_add(1) + 1;
    if (id == 0)
        id = g_timerCounter.fetch_add(1) + 1;
    return static_cast<std::int32_t>(id);
}

const SOCmnString& getEmptyString() {
    return g_emptyString;
}

namespace ids_for_tests {
void setTimerCounter(std::int32_t value) {
    g_timerCounter.store(static_cast<std::uint32_t>(value));
}
} // namespace ids_for_tests
