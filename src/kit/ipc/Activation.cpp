/*
 * Reads back the registration that SOSrvEntry::registerServer writes, starts a server process
 * detached from its caller, polls whether that process has ended, and waits for a socket to stop
 * accepting connections. The activate template combines these into one connect-or-start loop.
 */
#include "kit/ipc/Activation.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/SOSrvEntry.h"
#include "kit/ipc/IpcServer.h"
#include "platform/Registry.h"

extern char** environ;

namespace kitipc {

std::optional<ServerLocation> findServer(const std::string& progId) {
    if (progId.empty())
        return std::nullopt;
    platform::Registry reg;
    ServerLocation loc;
    // A missing or empty CLSID value means the ProgID is treated as not registered.
    if (!reg.getValue(progId + "\\CLSID", "", loc.classId) || loc.classId.empty())
        return std::nullopt;
    const std::string cls = "CLSID\\" + loc.classId + "\\LocalServer32";
    if (!reg.getValue(cls, "", loc.executable) || loc.executable.empty())
        return std::nullopt;
    if (!reg.getValue(cls, "Socket", loc.socketPath) || loc.socketPath.empty())
        loc.socketPath = socketPathForExecutable(loc.executable);
    return loc;
}

pid_t startEmbedded(const std::string& executable, std::string& why) {
    // Checking first gives a reason that names the file when it is missing or not executable.
    if (::access(executable.c_str(), X_OK) != 0) {
        why = "the registered server " + executable + " cannot be executed: " + std::strerror(errno);
        return -1;
    }
    std::string exe = executable, flag = "-embedding";
    char* argv[] = {exe.data(), flag.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input reads from /dev/null, and output and errors are discarded, so the server
    // writes nothing to the client's terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own: the server outlives the client that started it and is not hit by
    // the client's terminal signals.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // posix_spawn returns its error number instead of setting errno, so rc is passed to
        // strerror.
        why = "could not start " + executable + ": " + std::strerror(rc);
        return -1;
    }
    return pid;
}

bool startedServerEnded(pid_t pid, int& exitCode, std::string& why) {
    int status = 0;
    // With WNOHANG this returns 0 while the child still runs, so the result is false; once the
    // child has ended, this call reaps it.
    if (::waitpid(pid, &status, WNOHANG) != pid)
        return false;
    exitCode = -1;
    if (WIFEXITED(status)) {
        exitCode = WEXITSTATUS(status);
        why = "ended with exit code " + std::to_string(exitCode);
    } else if (WIFSIGNALED(status)) {
        why = "was ended by signal " + std::to_string(WTERMSIG(status));
    } else {
        why = "ended";
    }
    return true;
}

bool waitUntilNobodyListens(const std::string& socketPath, std::chrono::steady_clock::time_point deadline) {
    // Returns true at once when nothing listens; otherwise it checks again after each pause of
    // about 50 ms until the deadline.
    while (someoneListens(socketPath)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        activationPause();
    }
    return true;
}

// Polling with no descriptors simply sleeps for 50 ms.
void activationPause() {
    ::poll(nullptr, 0, 50);
}

} // namespace kitipc
