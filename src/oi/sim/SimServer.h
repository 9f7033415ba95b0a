#pragma once
// Serves one controller model to Open Interface clients over TCP (docs/ncsim.md) and, optionally,
// its scripting verbs on a Unix-domain control socket. The calvora-ncsim program is this class
// behind a command line; tests run it in their own process on a free loopback port.
//
// Thread contract: start, stop and the destructor from the owner's thread; the accessors from any
// thread once start returned. An acceptor thread takes new clients; each client connection and
// each control client has threads of its own (SimServerConnection, SimServerControl). The
// acceptor also frees finished clients and ends those that did not log on in time, at least every
// kHousekeepingMs; when accept fails for want of descriptors or memory it backs off (up to
// kMaxBackoffMs) and keeps freeing, so it recovers once resources are back. A client that cannot
// get its threads is refused alone. stop() closes the sockets, ends every client and joins every
// thread. m_mutex guards the client lists.
#include "oi/OiTcpProtocol.h"
#include "oi/sim/ControllerModel.h"
#include "oi/sim/SimServerListener.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace oi::sim {

class SimServerConnection;
class SimServerControl;

class SimServer {
public:
    struct Options {
        std::string host = "127.0.0.1";
        std::uint16_t port = 0;  // 0: a free port, see port()
        std::string controlPath; // empty: no control socket
        // A client that does not take a line within this time is disconnected.
        int ioTimeoutMs = 10000;
        std::size_t maxLineBytes = wire::kMaxLineBytes;
        // Bytes waiting for a slow client before it is treated as gone.
        std::size_t maxQueuedBytes = 64u << 20;
        // Clients served at once; one more is sent a refusal line and closed.
        std::size_t maxClients = 64;
        // A client that has not logged on within this time (after it connected or logged off)
        // is disconnected; 0: never.
        int logonTimeoutMs = 10000;
        // Called before each thread a client needs is created (tests make it throw).
        std::function<void()> beforeThreadStart;
    };

    SimServer(std::shared_ptr<ControllerModel> model, Options options);
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Opens the sockets and starts accepting; false and a reason when a socket cannot be opened.
    bool start(std::string* error);
    void stop();

    const std::string& host() const { return m_listener.tcpHost(); }
    std::uint16_t port() const { return m_listener.tcpPort(); }
    ControllerModel& model() { return *m_model; }
    // Clients connected on TCP right now.
    std::size_t connectionCount();
    // TCP clients refused so far (over the cap, or no thread for them).
    std::size_t refusedCount() const { return m_refused.load(); }

    static constexpr int kHousekeepingMs = 100;
    static constexpr int kMaxBackoffMs = 500;

private:
    void acceptLoop();
    void reap();
    void accept(SimServerListener::Accepted accepted);
    void refuse(OiTcpSocket& socket, const std::string& reason);

    const std::shared_ptr<ControllerModel> m_model;
    const Options m_options;
    SimServerListener m_listener;
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<SimServerConnection>> m_connections;
    std::vector<std::unique_ptr<SimServerControl>> m_controls;
    std::atomic<std::size_t> m_refused{0};
};

} // namespace oi::sim
