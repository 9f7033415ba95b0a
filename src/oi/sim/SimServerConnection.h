#pragma once
// One client of the simulator on TCP: an in-process Open Interface instance bound to the
// controller model, fed by the calls read from the socket, its replies and callbacks written back
// as JSON lines (docs/ncsim.md).
//
// Thread contract: the owner (SimServer) calls start, close, finished and the destructor. The
// reader thread reads calls and makes them on the instance; the writer thread alone writes to the
// socket, from a queue that the reader (replies) and the model's delivery thread (callbacks, via
// the sink) fill. When the model reports the connection broken (a scripted drop), the sink ends
// the socket; the reader then releases the instance, which logs its session off. A client that
// sends a line failing the protocol's checks, or that stops reading until its queue overflows or
// a write times out, is disconnected at once. A client that closes its sending side still gets
// the replies queued by then, and its socket is closed after them. The client logs on by
// challenge and response (oi/OiTcpLogOn.h): the nonce handed out is good for one connect only.
#include "oi/OiTcpProtocol.h"
#include "oi/OiTcpSocket.h"
#include "oi/sim/ControllerModel.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace oi::sim {

class SimOpenInterface;

class SimServerConnection {
public:
    struct Options {
        int ioTimeoutMs = 10000;
        std::size_t maxLineBytes = wire::kMaxLineBytes;
        std::size_t maxQueuedBytes = 64u << 20;
        std::function<void()> beforeThreadStart; // tests make it throw std::system_error
        // The log-on challenge's nonces; empty: fresh random ones (fuzz targets fix them so that
        // their inputs can log on).
        std::function<std::string()> makeNonce;
    };

    SimServerConnection(std::shared_ptr<ControllerModel> model, OiTcpSocket socket, Options options);
    ~SimServerConnection();
    SimServerConnection(const SimServerConnection&) = delete;
    SimServerConnection& operator=(const SimServerConnection&) = delete;

    // Starts the threads; false when they could not be created: the client is then sent a
    // refusal line and closed, and the object is finished.
    bool start();
    // Ends the connection (the client sees its socket closed) and joins both threads.
    void close();
    // Ends the socket without waiting for the threads. Any thread.
    void endSocket();
    // True once both threads have ended; the owner may then destroy the object.
    bool finished() const { return m_ended.load() == 2; }
    // Ends the connection when its client has not been logged on for longer than ms (since it
    // connected, logged off or was dropped). Any thread.
    void endIfNotLoggedOnFor(int ms);

    class Outbox;

private:
    class Sink;

    void readLoop();
    void writeLoop();
    // Makes one call on the instance; the reply line's object.
    nlohmann::json execute(std::uint64_t id, const wire::CallSpec& spec, const nlohmann::json& args);

    const std::shared_ptr<ControllerModel> m_model;
    OiTcpSocket m_socket;
    const Options m_options;
    std::shared_ptr<Outbox> m_outbox;
    std::unique_ptr<SimOpenInterface> m_oi; // the reader thread's, until it ends
    std::string m_nonce;                    // the reader thread's: the challenge not yet answered
    std::thread m_reader;
    std::thread m_writer;
    std::atomic<int> m_ended{0}; // threads that have ended (or were never started)
    std::atomic<bool> m_loggedOn{false};
    std::atomic<std::int64_t> m_idleSinceMs; // steady clock, when it was last not logged on
};

} // namespace oi::sim
