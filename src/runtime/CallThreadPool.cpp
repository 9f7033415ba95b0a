/*
 * Keeps the process's one call thread pool in a file-local pointer: createInstance builds it on
 * the first call and hands back the same pool later, and deleteInstance destroys it and clears the
 * pointer so a later create builds a fresh pool.
 */
#include "runtime/CallThreadPool.h"

#include "kit/SOCmnException.h"
#include "kit/SOCmnTrace.h"

namespace {
constexpr std::uint32_t kGroupCfg = 0x40000000;
CallThreadPool* g_instance = nullptr;
} // namespace

CallThreadPool* CallThreadPool::createInstance() {
    if (!g_instance) {
        kitTrace(SOCmnTrace::kLevelDebug, kGroupCfg, "CLV_THR", "Created CallThreadPool");
        try {
            g_instance = new CallThreadPool();
        } catch (const std::bad_alloc&) {
            kitThrowOutOfMemory();
        }
    }
    return g_instance;
}

CallThreadPool* CallThreadPool::getInstance() {
    return g_instance;
}

void CallThreadPool::deleteInstance() {
    delete g_instance;
    g_instance = nullptr;
}
