#include "platform/Memory.h"

#include <malloc.h>

namespace platform {

void releaseFreeMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

void fixHeapThresholds() {
#if defined(__GLIBC__)
    // The allocator's own defaults; setting them turns their raising off.
    constexpr int kThreshold = 128 * 1024;
    ::mallopt(M_TRIM_THRESHOLD, kThreshold);
    ::mallopt(M_MMAP_THRESHOLD, kThreshold);
#endif
}

} // namespace platform
