#pragma once
// The simulator's listening sockets: the TCP address that controllers are reached at and the
// Unix-domain control socket, waited on together by one acceptor thread that stop() wakes. The
// TCP socket's backlog is the system's largest, so that a burst of clients is not held back.
//
// Thread contract: open* and close on the owner's thread before and after the acceptor runs;
// acceptNext() on the acceptor thread only; wake() from any thread.
#include "oi/OiTcpSocket.h"

#include <cstdint>
#include <optional>
#include <string>

namespace oi::sim {

class SimServerListener {
public:
    SimServerListener();
    ~SimServerListener();
    SimServerListener(const SimServerListener&) = delete;
    SimServerListener& operator=(const SimServerListener&) = delete;

    // Listens on host:port (port 0: the system picks a free one, see tcpPort()). The host must be
    // a numeric address or a name that resolves to one.
    bool openTcp(const std::string& host, std::uint16_t port, std::string* error);
    // Listens on a Unix-domain socket at path, readable and writable by the owner only. A stale
    // socket file left by a simulator that died is replaced; any other file is not touched.
    bool openControl(const std::string& path, std::string* error);

    std::uint16_t tcpPort() const { return m_tcpPort; }
    const std::string& tcpHost() const { return m_tcpHost; }

    enum class Source { Tcp, Control };
    struct Accepted {
        Source source;
        OiTcpSocket socket;
    };
    enum class Wait {
        Accepted, // out holds the new peer
        Idle,     // nothing within the time
        Failed,   // a peer waits but could not be taken (out of descriptors or memory)
        Stopped,  // wake() was called
    };
    // Waits up to timeoutMs (-1: without limit) for a peer on either socket.
    Wait acceptNext(int timeoutMs, Accepted& out);
    // Waits ms unless wake() is called; false once it was.
    bool pause(int ms);
    void wake();
    // Closes the sockets and removes the control socket file.
    void close();

private:
    OiTcpSocket m_tcp;
    OiTcpSocket m_control;
    std::string m_controlPath;
    std::string m_tcpHost;
    std::uint16_t m_tcpPort = 0;
    int m_wakePipe[2] = {-1, -1};
};

} // namespace oi::sim
