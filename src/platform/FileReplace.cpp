/*
 * Replaces a file in one step. The path is resolved through links, a hidden temporary is made
 * beside the target and given its owner and mode, then it is filled, flushed and closed, renamed
 * over the target, and the directory is flushed last. Each step before the rename undoes itself by
 * closing and removing the temporary, so a failure leaves the target untouched.
 */
#include "platform/FileReplace.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {

namespace {

std::string describe(const char* what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

bool replaceFileContents(const std::string& path, std::string_view data, std::string& error) {
    std::vector<char> resolved(PATH_MAX + 1);
    // Resolving first makes the rename replace the file a link names rather than the link, and
    // puts the temporary in that file's directory, on its file system, where rename is atomic.
    if (!::realpath(path.c_str(), resolved.data())) {
        error = describe("cannot resolve the file", errno);
        return false;
    }
    const std::string target(resolved.data());
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        error = describe("cannot read the file's attributes", errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return false;
    }

    const auto slash = target.rfind('/');
    // For /etc/app/config.xml the template is /etc/app/.config.xml.XXXXXX; realpath gives an
    // absolute path, so a slash is always found.
    std::string tmpl = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        error = describe("cannot create a temporary file beside it", errno);
        return false;
    }
    auto fail = [&](const char* what) {
        // errno is saved before close and unlink can overwrite it.
        const int err = errno;
        ::close(fd);
        ::unlink(tmpl.c_str());
        error = describe(what, err);
        return false;
    };
    // Owner and mode first, while the file is still empty: its contents are never readable by
    // anyone the original did not let read them.
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::fchown(fd, st.st_uid, st.st_gid) != 0)
        return fail("cannot give the new file the owner of the old one");
    // Only the permission, set-id and sticky bits of st_mode are copied; the file type bits are
    // masked off.
    if (::fchmod(fd, st.st_mode & 07777) != 0)
        return fail("cannot give the new file the mode of the old one");
    if (!writeAll(fd, data))
        return fail("cannot write the new file");
    if (::fsync(fd) != 0)
        return fail("cannot flush the new file");
    // close can report a deferred write error, so it is checked; the temporary is removed here
    // directly because fd is already released.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        error = describe("cannot close the new file", err);
        return false;
    }
    if (::rename(tmpl.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        error = describe("cannot rename the new file over the old one", err);
        return false;
    }
    // The rename itself is made durable with the directory; the data are already safe.
    const std::string dir = slash == 0 ? "/" : target.substr(0, slash);
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failing to open or flush the directory is ignored, and the call still returns true.
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

} // namespace platform
