/*
 * Owns the simulator's listening sockets, a TCP one and a Unix-domain control one, plus a pipe
 * used as a stop signal. acceptNext() polls the pipe and both sockets together and returns at most
 * one accepted peer per call. wake() writes to the pipe, which is never read, so after the first
 * wake every later acceptNext() or pause() returns at once as stopped.
 */
#include "oi/sim/SimServerListener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace oi::sim {

namespace {

std::string sysError(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

SimServerListener::SimServerListener() {
    // If the pipe cannot be made, both ends stay -1; acceptNext() then reports Stopped and pause()
    // returns false, so a listener without a wake pipe never serves.
    if (::pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_wakePipe[0] = m_wakePipe[1] = -1;
    }
}

SimServerListener::~SimServerListener() {
    close();
    for (int& fd : m_wakePipe) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

bool SimServerListener::openTcp(const std::string& host, std::uint16_t port, std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (gai != 0) {
        *error = "listen address " + host + ": " + ::gai_strerror(gai);
        return false;
    }
    int fd = -1;
    // The addresses are tried in order and the first that both binds and listens wins; when all
    // fail, *error holds the last failure.
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            *error = sysError("socket");
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
            break;
        }
        *error = sysError(("bind " + host + ":" + service).c_str());
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(list);
    if (fd < 0) {
        return false;
    }
    // The bound address is read back so that a request for port 0 reports the port the system
    // chose.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    char text[INET6_ADDRSTRLEN] = {};
    if (bound.ss_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&bound);
        ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
        m_tcpPort = ntohs(a6->sin6_port);
    } else {
        const auto* a4 = reinterpret_cast<const sockaddr_in*>(&bound);
        ::inet_ntop(AF_INET, &a4->sin_addr, text, sizeof text);
        m_tcpPort = ntohs(a4->sin_port);
    }
    m_tcpHost = text;
    m_tcp = OiTcpSocket(fd);
    return true;
}

bool SimServerListener::openControl(const std::string& path, std::string* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path of exactly sizeof(sun_path) bytes is
    // refused; the memcpy copies that NUL.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        *error = "control path is empty or too long: " + path;
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st {};
    // lstat does not follow links, so a symlink at the path counts as "not a socket" and is left
    // alone.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = "control path exists and is not a socket: " + path;
            return false;
        }
        // A socket file that nobody answers on is what a killed simulator leaves behind.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A successful connect means a live listener owns the path; any failure, including a
        // failure to create the probe, is taken as stale and the file is unlinked.
        const bool alive =
            probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0) {
            ::close(probe);
        }
        if (alive) {
            *error = "control socket is in use by another process: " + path;
            return false;
        }
        ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = sysError("socket");
        return false;
    }
    // Only the owner may script the simulator: the socket is created without group or other
    // rights, so there is no window in which another user could connect.
    const mode_t old = ::umask(0077);
    const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    // chmod sets 0600 explicitly after the umask; any failure here closes the socket and leaves
    // the bound file in place.
    if (rc != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 4) != 0) {
        *error = sysError(("control socket " + path).c_str());
        ::close(fd);
        return false;
    }
    m_control = OiTcpSocket(fd);
    m_controlPath = path;
    return true;
}

SimServerListener::Wait SimServerListener::acceptNext(int timeoutMs, Accepted& out) {
    pollfd fds[3] = {{m_wakePipe[0], POLLIN, 0}, {m_tcp.fd(), POLLIN, 0}, {m_control.fd(), POLLIN, 0}};
    // Entries whose descriptor is negative are ignored by poll, so an unopened socket or a missing
    // pipe end does not cause an error.
    const int rc = ::poll(fds, 3, timeoutMs);
    if (rc < 0) {
        // A signal is reported as Idle so the caller simply waits again; other poll errors stop
        // the acceptor.
        return errno == EINTR ? Wait::Idle : Wait::Stopped;
    }
    // The wake pipe is checked before the sockets, so a stop wins over peers that are waiting.
    if (fds[0].revents != 0 || m_wakePipe[0] < 0) {
        return Wait::Stopped;
    }
    bool failed = false;
    // Index 1 is TCP and 2 is control; the first socket that yields a peer returns, and the other
    // is served on the next call.
    for (int i = 1; i < 3; ++i) {
        if ((fds[i].revents & POLLIN) == 0) {
            continue;
        }
        // The accepted socket gets only SOCK_CLOEXEC, so it is blocking even though the listening
        // socket is not.
        const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or memory: the peer stays queued, and polling again at once
            // would only spin. Anything else: the peer went away before we took it.
            failed = failed || errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
            continue;
        }
        if (i == 1) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        out = Accepted{i == 1 ? Source::Tcp : Source::Control, OiTcpSocket(fd)};
        return Wait::Accepted;
    }
    // Failed is reported only when a peer could not be taken for lack of resources, so the caller
    // can back off instead of spinning.
    return failed ? Wait::Failed : Wait::Idle;
}

bool SimServerListener::pause(int ms) {
    pollfd fd = {m_wakePipe[0], POLLIN, 0};
    const int rc = ::poll(&fd, 1, ms);
    // Returns false when the pipe is readable or missing; a timeout, and also a poll error,
    // returns true.
    return !(rc > 0 || m_wakePipe[0] < 0);
}

void SimServerListener::wake() {
    if (m_wakePipe[1] >= 0) {
        const char c = 'x';
        // The pipe is non-blocking, so a write on a full pipe fails at once; the pipe is then
        // readable already, so the result is not needed.
        [[maybe_unused]] const ssize_t n = ::write(m_wakePipe[1], &c, 1);
    }
}

void SimServerListener::close() {
    m_tcp.close();
    // The file is unlinked only when this listener opened the control socket, and the path is
    // cleared so a second close() does nothing more.
    if (m_control.valid()) {
        m_control.close();
        ::unlink(m_controlPath.c_str());
        m_controlPath.clear();
    }
}

} // namespace oi::sim
