#pragma once
// A stream socket that carries JSON lines: the TCP link to a network controller and, on the
// simulator's side, its listening and control sockets.
//
// Thread contract: one thread reads (readLine), any number of threads may send (sendAll; the
// caller serialises whole lines with its own lock so that lines never interleave), and any thread
// may call shutdownBoth() to wake a blocked reader. close() and the destructor only after the
// reader has been joined, so that the descriptor number is never reused under a running reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace oi {

class OiTcpSocket {
public:
    OiTcpSocket() = default;
    explicit OiTcpSocket(int fd) : m_fd(fd) {}
    ~OiTcpSocket();
    OiTcpSocket(OiTcpSocket&& other) noexcept;
    OiTcpSocket& operator=(OiTcpSocket&& other) noexcept;
    OiTcpSocket(const OiTcpSocket&) = delete;
    OiTcpSocket& operator=(const OiTcpSocket&) = delete;

    bool valid() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    // Opens a TCP connection to a numeric IPv4 address or a host name; gives up after timeoutMs.
    // An invalid socket and a reason in *error when it fails.
    static OiTcpSocket connectTcp(const std::string& host, std::uint16_t port, int timeoutMs,
                                  std::string* error);

    // Sends every byte or fails: false when the peer is gone or has not taken the data within
    // timeoutMs (a peer that stops reading must not hang the sender).
    bool sendAll(std::string_view data, int timeoutMs) const;

    // Ends both directions; a thread blocked in readLine() returns Closed. Safe from any thread.
    void shutdownBoth() const;
    void close();

private:
    int m_fd = -1;
};

// Splits the byte stream of one socket into lines. A line longer than the limit is refused
// without being buffered whole, so a peer cannot make the reader grow without bound.
class OiTcpLineReader {
public:
    enum class Result { Line, Closed, Failed, TooLong };

    OiTcpLineReader(int fd, std::size_t maxLineBytes) : m_fd(fd), m_max(maxLineBytes) {}

    // Blocks until a whole line (without its '\n'; a trailing '\r' is kept) or the end.
    Result next(std::string& line);

private:
    int m_fd;
    std::size_t m_max;
    std::string m_buffer;
    std::size_t m_start = 0;   // first byte not yet handed out
    std::size_t m_scanned = 0; // bytes before this hold no '\n' of the pending line
};

} // namespace oi
