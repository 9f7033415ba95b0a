/*
 * Applies two independent guards, a zero core size limit and a cleared dumpable flag; the second
 * is tried even when the first fails.
 */
#include "platform/CoreDump.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace platform {

bool preventCoreDumps(std::string& error) {
    bool ok = true;
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0) {
        error = std::string("setrlimit(RLIMIT_CORE): ") + std::strerror(errno);
        ok = false;
    }
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        // Appends to error, joining a first failure's reason with a semicolon.
        error += (ok ? "" : "; ") + std::string("prctl(PR_SET_DUMPABLE): ") + std::strerror(errno);
        ok = false;
    }
    return ok;
}

} // namespace platform
