#pragma once
// One TCP connection to a network controller: sends calls and waits for their replies, and reads
// every line the controller sends on a reader thread of its own, handing callbacks to a listener.
//
// Thread contract: call() from any thread (calls may overlap; each waits for its own reply).
// The listener runs on the reader thread, one line at a time; a call() made from inside the
// listener would wait for a reply that only this thread can read, so it is refused at once.
// close() and the destructor from any thread but the reader thread; they join the reader.
// Locks: m_mutex guards the pending calls and the state; m_sendMutex keeps whole lines together
// on the socket and is never taken while m_mutex is held.
//
// A connection ends in one of two ways: close() (orderly, the listener hears nothing), or a break
// (the peer closed, a line failed the protocol's checks, a write did not complete within the I/O
// time-out, or a reply did not come in time, see call()), after which the listener's onBroken() runs
// exactly once on the reader thread. Every call in flight or made later then yields no reply.
#include "oi/OiTcpProtocol.h"
#include "oi/OiTcpSocket.h"
#include "platform/HResult.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace oi {

class OiTcpChannel {
public:
    struct Options {
        int ioTimeoutMs = 10000;
        std::size_t maxLineBytes = wire::kMaxLineBytes;
        // Longest wait for the reply to a subscription, counted from the call: the controller
        // replays its existing events before it answers.
        int replayTimeoutMs = 120000;
    };

    // How long a call may wait for its reply.
    enum class CallKind {
        // Within the I/O time-out, whatever else the controller sends meanwhile: callbacks
        // flowing do not show that this call will ever be answered.
        Plain,
        // As Plain; a success marks the connection established as the reply is read, before any
        // later line.
        LogOn,
        // A subscription, answered after the replay of the controller's existing events: it waits
        // as long as the controller is never silent for the I/O time-out, and at most the replay
        // time-out.
        Subscription,
    };

    class Listener {
    public:
        virtual void onCallback(const wire::CallbackSpec& spec, const nlohmann::json& args) = 0;
        // A received line failed the protocol's checks (line: what was read of it; empty for a
        // line over the size limit). onBroken follows.
        virtual void onRejectedLine(const std::string& reason, std::string_view line) = 0;
        // established: a call marked as establishing the session (the log-on) had succeeded.
        virtual void onBroken(const std::string& reason, bool established) = 0;

    protected:
        ~Listener() = default;
    };

    struct Reply {
        HRESULT hr = 0;
        std::string error;
        nlohmann::json result;
    };

    OiTcpChannel(OiTcpSocket socket, Options options, Listener& listener);
    ~OiTcpChannel();
    OiTcpChannel(const OiTcpChannel&) = delete;
    OiTcpChannel& operator=(const OiTcpChannel&) = delete;

    void start();
    // The controller's reply, or nullopt when the connection is or becomes broken (or the call was
    // made on the reader thread, see above). A reply that does not come in time (see CallKind)
    // breaks the connection.
    std::optional<Reply> call(const wire::CallSpec& spec, nlohmann::json args,
                              CallKind kind = CallKind::Plain);
    // Ends the connection without a break report and joins the reader.
    void close();
    bool isBroken() const;
    bool onReaderThread() const { return std::this_thread::get_id() == m_readerId.load(); }

private:
    struct Pending {
        wire::Kind expected = wire::Kind::None;
        bool establishes = false;
        bool done = false;
        std::optional<Reply> reply;
    };

    void readLoop();
    // Handles one received line; false ends the connection.
    bool dispatch(const std::string& line, std::string& reason);
    // Ends the socket so that the reader sees the end and reports the break.
    void fail(const char* reason);
    // Reader thread: a line arrived or was handled; restarts the silence time-out of a subscription.
    void noteProgress();
    std::chrono::steady_clock::time_point lastProgress() const;

    OiTcpSocket m_socket;
    const Options m_options;
    Listener& m_listener;
    std::thread m_reader;
    std::atomic<std::thread::id> m_readerId{};

    mutable std::mutex m_mutex;
    std::condition_variable m_replied;
    std::map<std::uint64_t, Pending*> m_pending;
    std::uint64_t m_nextId = 1;
    bool m_closing = false;
    bool m_ended = false; // the reader is done: no reply will ever come
    bool m_established = false;
    std::string m_failReason;
    // Steady-clock ticks of the reader's last progress (a line read or handled); any thread.
    std::atomic<std::chrono::steady_clock::rep> m_lastProgress{0};

    std::mutex m_sendMutex;
};

} // namespace oi
