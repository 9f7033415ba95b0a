/*
 * Reports the executable path from /proc/self/exe unless a test override is set, and splits and
 * changes directories. Only the override is shared state, read and written under one mutex.
 */
#include "platform/ModulePath.h"

#include <limits.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace platform {

namespace {
std::mutex g_overrideLock;
std::string g_override;
} // namespace

void setModuleFileNameForTests(const std::string& path) {
    std::lock_guard lock(g_overrideLock);
    g_override = path;
}

std::string moduleFileName() {
    {
        std::lock_guard lock(g_overrideLock);
        if (!g_override.empty())
            return g_override;
    }
    std::vector<char> buf(PATH_MAX + 1);
    // readlink writes no terminating NUL, so the string is built from the returned length n.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0)
        return {};
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string directoryOf(const std::string& path) {
    auto pos = path.rfind('/');
    if (pos == std::string::npos)
        return {};
    // "/x" gives "/", "a/b" gives "a", and "x" gives "".
    if (pos == 0)
        return "/";
    return path.substr(0, pos);
}

bool setWorkingDirectory(const std::string& dir) {
    return !dir.empty() && ::chdir(dir.c_str()) == 0;
}

std::string workingDirectory() {
    std::vector<char> buf(PATH_MAX + 1);
    if (!::getcwd(buf.data(), buf.size()))
        return {};
    return buf.data();
}

} // namespace platform
