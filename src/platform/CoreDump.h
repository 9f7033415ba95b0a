#pragma once
// Keeps the process's memory (the controllers' passwords among it) out of core dumps and away
// from other processes of the same user: no core file on a crash, whatever the core pattern
// (the process is marked not dumpable, which also closes ptrace and /proc/<pid>/mem to them),
// and a core size limit of 0 for the pattern handlers that honour only that.
//
// Thread contract: call once, early in main, before any thread starts.
#include <string>

namespace platform {

// True when both took effect; otherwise false with the reason in error (the process goes on).
bool preventCoreDumps(std::string& error);

} // namespace platform
