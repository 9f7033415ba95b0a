#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/CoreDump.h"

namespace {

// In a child process: the test process itself stays dumpable.
TEST(CoreDump, PreventedByDumpableFlagAndCoreLimit) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        const bool ok = platform::preventCoreDumps(error);
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        const bool prevented = ok && error.empty() && ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 &&
                               core.rlim_cur == 0 && core.rlim_max == 0;
        ::_exit(prevented ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
