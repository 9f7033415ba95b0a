#pragma once
// The client end of the session socket: sends requests with ids, waits for the reply with the
// same id, and hands unsolicited lines (data changes, events, the shutdown request) to a callback.
// A line that is none of these (see classifyServerLine; a reply whose id no request waits for;
// a line longer than kMaxServerLineBytes) is unreadable: it goes to the unreadable handler, after
// which the client reads no more, or is dropped when there is no handler.
//
// Thread contract: request() may be called from several threads; replies are matched by id.
// connect(), close() and the handler setters from the owning thread. The unsolicited, unreadable
// and disconnect callbacks run on the client's reader thread, which the client owns and joins;
// they must not call close().
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

namespace kitipc {

// The longest line a client reads. The server sends no longer line (IpcLimits::maxSentLineBytes:
// a reply that long is replaced by an error reply), and ends a session that leaves more than
// 16 MiB unread (IpcLimits::maxOutboundBytes) before its next line: twice that is room for every
// line a server sends, and a bound for one that sends without end.
constexpr std::size_t kMaxServerLineBytes = 32u << 20;

// What one line a server sent (without its '\n') is to a client; `msg` is the line as parsed.
enum class ServerLine {
    Reply,       // an object with an integer "id": the reply to that request
    ServerError, // "id" null and no "event": the server's word on a line it could not read, or
                 // on a session it turns away
    Unsolicited, // an "event" and no "id" (or a null one)
    Unreadable,  // anything else; `why` says what
};
ServerLine classifyServerLine(std::string_view line, nlohmann::json& msg, std::string& why);

class IpcClient {
public:
    using Unsolicited = std::function<void(const nlohmann::json&)>;

    IpcClient() = default;
    ~IpcClient();
    IpcClient(const IpcClient&) = delete;
    IpcClient& operator=(const IpcClient&) = delete;

    // Connects to the socket; false with a reason in lastError() when nothing listens there.
    bool connect(const std::string& socketPath);
    void close();
    bool connected() const { return m_fd >= 0 && !m_broken.load(); }

    void setUnsolicitedHandler(Unsolicited handler);
    // Called once, on the reader thread, when the connection has ended (the server went away or
    // close() was called); requests still waiting have been released by then.
    void setDisconnectHandler(std::function<void()> handler);
    // Called once, on the reader thread, with what makes a line unreadable ("a line of the
    // server is no JSON"); the client then reads no more: the connection counts as ended, and
    // requests still waiting are released. Without a handler, such lines are dropped.
    void setUnreadableHandler(std::function<void(const std::string& why)> handler);

    // Sends `request` with a fresh "id" and waits for its reply; nullopt when the connection ends
    // or the time runs out first (then connected() still holds). When the connection has ended, nullopt comes
    // once the reader has taken every line the server sent (serverError() is then known).
    std::optional<nlohmann::json> request(nlohmann::json request,
                                          std::chrono::milliseconds timeout = std::chrono::hours(24));
    // Sends a raw text (tests of hostile input); false when it could not be written.
    bool sendRaw(const std::string& text);

    std::string lastError() const { return m_lastError; }
    // The error of the last line without an id the server sent (a line it could not read, or
    // the refusal of a session beyond its limit, after which it closes the connection); "" when
    // none came.
    std::string serverError() const;

private:
    void readLoop();
    // Routes one whole line; false when it was unreadable and reading ends.
    bool takeLine(std::string_view line);
    // False when reading ends (a handler took it).
    bool unreadable(const std::string& why);

    int m_fd = -1;
    std::thread m_reader;
    mutable std::mutex m_lock;
    std::condition_variable m_cv;
    std::map<std::int64_t, nlohmann::json> m_replies;
    std::set<std::int64_t> m_waiting; // ids of the requests waiting for their reply
    std::int64_t m_nextId = 1;
    std::atomic<bool> m_broken{false};
    Unsolicited m_unsolicited;
    std::function<void()> m_disconnected;
    std::function<void(const std::string&)> m_unreadable;
    std::mutex m_sendLock;
    std::string m_lastError;
    std::string m_serverError; // under m_lock
};

} // namespace kitipc
