#pragma once
// The operating system's identifier of the calling thread (the number that ps -L and a debugger
// show), used to tell threads apart in trace lines.
//
// Thread contract: any thread.
#include <cstdint>

namespace platform {

std::uint32_t currentThreadId();

} // namespace platform
