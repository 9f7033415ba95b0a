/*
 * Opens a TCP stream, writes to it, closes it, and cuts what it receives into lines. connectTcp
 * resolves the host and tries each address in turn through connectOne, which connects without
 * blocking against one shared deadline and then puts the descriptor back into blocking mode.
 * sendAll makes each send non-blocking and polls for room until its own deadline, while
 * OiTcpLineReader blocks in recv on the same descriptor and keeps the bytes it has not yet
 * returned. Moving an OiTcpSocket hands the descriptor over and leaves -1 behind, so only one
 * object ever closes it.
 */
#include "oi/OiTcpSocket.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace oi {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Milliseconds left until the deadline as a poll timeout, clamped at 0 once it has passed, so poll
// then returns at once rather than waiting forever.
int remainingMs(SteadyClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Connects one resolved address without blocking past the deadline.
int connectOne(const addrinfo* ai, SteadyClock::time_point deadline, std::string* error) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // A non-blocking connect normally returns EINPROGRESS; completion is signalled by the socket
    // becoming writable, and the outcome is then read from SO_ERROR.
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        do {
            rc = ::poll(&p, 1, remainingMs(deadline));
        } while (rc < 0 && errno == EINTR);
        // poll returns 0 when the remaining time ran out, which includes a deadline already spent
        // on earlier addresses.
        if (rc == 0) {
            *error = "connect: timed out";
            ::close(fd);
            return -1;
        }
        int soError = 0;
        socklen_t len = sizeof soError;
        // A writable socket can still be a failed connect: SO_ERROR holds the connect's own errno,
        // and it is preferred in the message over errno from poll or getsockopt.
        if (rc < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
            *error = std::string("connect: ") + std::strerror(soError != 0 ? soError : errno);
            ::close(fd);
            return -1;
        }
    } else if (rc != 0) {
        *error = std::string("connect: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // Back to blocking: the reader thread blocks in recv, senders poll on their own deadline.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

} // namespace

OiTcpSocket::~OiTcpSocket() {
    close();
}

OiTcpSocket::OiTcpSocket(OiTcpSocket&& other) noexcept : m_fd(other.m_fd) {
    other.m_fd = -1;
}

OiTcpSocket& OiTcpSocket::operator=(OiTcpSocket&& other) noexcept {
    if (this != &other) {
        close();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

OiTcpSocket OiTcpSocket::connectTcp(const std::string& host, std::uint16_t port, int timeoutMs,
                                    std::string* error) {
    std::string ignored;
    if (error == nullptr) {
        error = &ignored;
    }
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (gai != 0) {
        *error = std::string("address: ") + ::gai_strerror(gai);
        return OiTcpSocket();
    }
    int fd = -1;
    // Stops at the first address that connects; after a failure *error holds the reason from the
    // last address tried, and all attempts share one deadline.
    for (const addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = connectOne(ai, deadline, error);
    }
    ::freeaddrinfo(list);
    // fd is -1 when no address connected, giving an invalid socket.
    return OiTcpSocket(fd);
}

bool OiTcpSocket::sendAll(std::string_view data, int timeoutMs) const {
    if (m_fd < 0) {
        return false;
    }
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_DONTWAIT keeps this one call from blocking on the blocking descriptor; MSG_NOSIGNAL
        // turns a closed peer into EPIPE instead of SIGPIPE.
        const ssize_t n = ::send(m_fd, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // EINTR retries the send without touching the deadline.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int wait = remainingMs(deadline);
            if (wait == 0) {
                return false;
            }
            pollfd p{m_fd, POLLOUT, 0};
            const int rc = ::poll(&p, 1, wait);
            if (rc < 0 && errno != EINTR) {
                return false;
            }
            // An error or hang-up without writability means no more data will be taken; when
            // POLLOUT is set as well, the send is retried and reports the failure itself.
            if (rc > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLOUT) == 0) {
                return false;
            }
            // A timed-out poll (rc 0) also loops back; the next EAGAIN then finds no time left and
            // returns false.
            continue;
        }
        // A send that returns 0, or fails with any other errno, ends the write with part of the
        // data possibly sent.
        return false;
    }
    return true;
}

void OiTcpSocket::shutdownBoth() const {
    if (m_fd >= 0) {
        ::shutdown(m_fd, SHUT_RDWR);
    }
}

void OiTcpSocket::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

OiTcpLineReader::Result OiTcpLineReader::next(std::string& line) {
    for (;;) {
        // The search starts at m_scanned, so bytes already searched for the current line are not
        // searched again after each recv.
        const std::size_t nl = m_buffer.find('\n', m_scanned);
        if (nl != std::string::npos) {
            // A line of exactly m_max bytes is still accepted. Nothing is consumed on TooLong, so
            // a later call returns TooLong again.
            if (nl - m_start > m_max) {
                return Result::TooLong;
            }
            line.assign(m_buffer, m_start, nl - m_start);
            // Example: buffer "ab\ncd" with m_start 0 gives line "ab"; m_start and m_scanned
            // become 3, and the next call searches only "cd".
            m_start = m_scanned = nl + 1;
            return Result::Line;
        }
        // The check comes before the next recv, so at most m_max plus one chunk of unreturned
        // bytes is ever held.
        if (m_buffer.size() - m_start > m_max) {
            return Result::TooLong;
        }
        // Drop the lines already handed out only now, once per read rather than once per line.
        m_buffer.erase(0, m_start);
        m_start = 0;
        m_scanned = m_buffer.size();
        char chunk[16384];
        // Blocks on the descriptor; shutdownBoth from another thread makes it return 0, reported
        // as Closed.
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            m_buffer.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            return Result::Closed;
        }
        if (errno == EINTR) {
            continue;
        }
        return Result::Failed;
    }
}

} // namespace oi
