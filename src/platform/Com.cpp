#include "platform/Com.h"

#include <atomic>

namespace platform {
namespace {
std::atomic<int> g_depth{0};
std::atomic<bool> g_security{false};
} // namespace

HRESULT coInitializeMultithreaded() {
    return g_depth.fetch_add(1) == 0 ? S_OK : S_FALSE;
}

void coUninitialize() {
    int d = g_depth.load();
    while (d > 0 && !g_depth.compare_exchange_weak(d, d - 1)) {
    }
}

HRESULT coInitializeSecurityNoneIdentify() {
    // The process security may be set once; a second call fails as it would under COM.
    bool expected = false;
    return g_security.compare_exchange_strong(expected, true) ? S_OK : platform::hr(0x80010119u);
}

int comApartmentDepth() {
    return g_depth.load();
}

} // namespace platform
