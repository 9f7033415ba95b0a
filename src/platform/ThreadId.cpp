#include "platform/ThreadId.h"

#include <unistd.h>

namespace platform {

std::uint32_t currentThreadId() {
    // Cached per thread: the trace asks for it on every line.
    thread_local const std::uint32_t id = static_cast<std::uint32_t>(::gettid());
    return id;
}

} // namespace platform
