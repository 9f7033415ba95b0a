#pragma once
// The client end of the session socket: sends requests with ids, waits for the reply with the
// same id, and hands unsolicited lines (data changes, events, the shutdown request) to a callback.
//
// Thread contract: request() may be called from several threads; replies are matched by id.
// connect(), close() and the handler setters from the owning thread. The unsolicited and
// disconnect callbacks run on the client's reader thread, which the client owns and joins; they
// must not call close().
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace kitipc {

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

    // Sends `request` with a fresh "id" and waits for its reply; nullopt when the connection ends
    // or the time runs out first. When the connection has ended, nullopt comes once the reader
    // has taken every line the server sent (serverError() is then known).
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

    int m_fd = -1;
    std::thread m_reader;
    mutable std::mutex m_lock;
    std::condition_variable m_cv;
    std::map<std::int64_t, nlohmann::json> m_replies;
    std::int64_t m_nextId = 1;
    std::atomic<bool> m_broken{false};
    Unsolicited m_unsolicited;
    std::function<void()> m_disconnected;
    std::mutex m_sendLock;
    std::string m_lastError;
    std::string m_serverError; // under m_lock
};

} // namespace kitipc
