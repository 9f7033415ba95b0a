#pragma once
// Helpers shared by the fuzz targets: a connected pair of local stream sockets that stands in for
// a peer's connection, and a peer that writes its input and reads everything that comes back.
// Nothing here outlives one input: every descriptor is closed by its owner.
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzsupport {

// Both ends of a local stream connection; end() hands one end over to an owner of its own.
class SocketPair {
public:
    SocketPair() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fds) != 0)
            __builtin_trap();
    }
    ~SocketPair() {
        for (int fd : m_fds)
            if (fd >= 0)
                ::close(fd);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    int peer() const { return m_fds[0]; }
    // The other end, no longer closed by the pair.
    int release() {
        const int fd = m_fds[1];
        m_fds[1] = -1;
        return fd;
    }

private:
    int m_fds[2] = {-1, -1};
};

// Writes all of input to fd while reading what comes back, then ends its sending side and reads
// on until the other side closes. The bytes read; a peer that neither takes nor sends anything
// for 10 s is a hang and stops the run.
//
// With cuts (ascending offsets into input), the input goes in pieces ending there: at a cut the
// sending waits until the peer has read everything sent so far (or has gone), reading what comes
// back meanwhile, so that one read of the peer's ends at each cut.
inline std::string exchange(int fd, std::string_view input, const std::vector<std::size_t>& cuts = {}) {
    using Clock = std::chrono::steady_clock;
    std::string received;
    std::size_t sent = 0, next = 0;
    bool writing = true;
    if (input.empty()) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
    }
    auto progress = Clock::now();
    char buffer[16384];
    for (;;) {
        const std::size_t until = next < cuts.size() ? cuts[next] : input.size();
        const bool atCut = writing && sent == until;
        if (atCut) {
            int queued = 0;
            if (::ioctl(fd, SIOCOUTQ, &queued) != 0)
                __builtin_trap();
            if (queued == 0) {
                ++next; // the peer has read up to the cut
                progress = Clock::now();
                continue;
            }
        }
        pollfd p{fd, static_cast<short>(POLLIN | (writing && !atCut ? POLLOUT : 0)), 0};
        const int ready = ::poll(&p, 1, atCut ? 1 : 10000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || Clock::now() - progress > std::chrono::seconds(10))
            __builtin_trap(); // the other side hangs
        if (ready == 0)
            continue;
        if (writing && !atCut && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = ::send(fd, input.data() + sent, until - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                progress = Clock::now();
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                sent = input.size(); // the other side has gone: nothing more can be sent
            if (sent == input.size()) {
                ::shutdown(fd, SHUT_WR);
                writing = false;
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                received.append(buffer, static_cast<std::size_t>(n));
                progress = Clock::now();
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                return received;
            }
        }
    }
}

// A folder of this process's own, /tmp/<prefix>-<pid>. Folders of the same prefix left by a run
// that ended on a finding (which skips the exit handlers) are removed first, once their process
// is gone.
inline std::filesystem::path privateFolder(const std::string& prefix) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/tmp", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix + "-", 0) != 0)
            continue;
        const std::string digits = name.substr(prefix.size() + 1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const long pid = std::stol(digits);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            fs::remove_all(entry.path(), ec);
    }
    const fs::path dir = fs::path("/tmp") / (prefix + "-" + std::to_string(::getpid()));
    fs::remove_all(dir, ec);
    if (!fs::create_directory(dir, ec))
        __builtin_trap();
    fs::permissions(dir, fs::perms::owner_all, ec);
    return dir;
}

// True when input holds a line (or a last piece without its '\n') of more than maxLineBytes,
// '\r' included: a reader ends the connection there, as documented, and the replies to the
// requests before it may or may not have gone out.
inline bool hasOverlongLine(std::string_view input, std::size_t maxLineBytes) {
    while (!input.empty()) {
        const std::size_t nl = input.find('\n');
        if ((nl == std::string_view::npos ? input.size() : nl) > maxLineBytes)
            return true;
        if (nl == std::string_view::npos)
            break;
        input.remove_prefix(nl + 1);
    }
    return false;
}

// The lines of a text, each without its '\n'.
inline std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        lines.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

} // namespace fuzzsupport
