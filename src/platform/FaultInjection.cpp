/*
 * Keeps the armed point names in one process-wide set under a mutex; a flag raised by arming lets
 * failNow answer false without locking while nothing is armed.
 */
#include "platform/FaultInjection.h"

#include <atomic>
#include <mutex>
#include <set>

namespace platform {

namespace {
std::mutex g_lock;
std::set<std::string> g_armed;
std::atomic<bool> g_any{false};
} // namespace

bool failNow(const char* point) {
    if (!g_any.load(std::memory_order_relaxed))
        return false;
    std::lock_guard lock(g_lock);
    return g_armed.count(point) != 0;
}

void armFault(const std::string& point) {
    std::lock_guard lock(g_lock);
    g_armed.insert(point);
    g_any = true;
}

void disarmAllFaults() {
    std::lock_guard lock(g_lock);
    g_armed.clear();
    g_any = false;
}

} // namespace platform
