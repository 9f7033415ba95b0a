/*
 * Ends the process through _exit with the given exit code.
 */
#include "platform/ProcessExit.h"

#include <unistd.h>

namespace platform {

void exitProcessNow(int code) {
    ::_exit(code);
}

} // namespace platform
