/*
 * Holds one atomic counter and one trace name per LiveKind, both indexed by the enum's value; the
 * static_assert keeps the name table as long as the enum.
 */
#include "runtime/LiveCounters.h"

namespace {
std::atomic<std::int32_t> g_counters[static_cast<int>(LiveKind::Count)];
const char* const kNames[] = {"FutureBase", "WorkItemBase",  "CCommandObject", "SubCallItem",
                              "UnitState",  "ResourceState", "CAliasTag",      "CXmlParseCMD"};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<int>(LiveKind::Count));
} // namespace

std::atomic<std::int32_t>& liveCounter(LiveKind kind) {
    return g_counters[static_cast<int>(kind)];
}

const char* liveCounterName(LiveKind kind) {
    return kNames[static_cast<int>(kind)];
}
