// What every verb of calvora-opc shares: its exit codes, the common options and the session with
// the server (the connection and the server object a run works on).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "Output.h"
#include "kit/ipc/IpcClient.h"

namespace opctool {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnreachable = 3;
constexpr int kExitShutdown = 4;

struct Options {
    std::string socket;
    std::string progId;
    bool json = false;
};

// One connection to the server with the server object this run works on. Unsolicited lines
// (data changes, events, the shutdown request) are collected on the client's reader thread and
// taken by pump() on the main thread.
class Session {
public:
    explicit Session(const Options& o) : m_opts(o) {}

    // Connects (activating the server by ProgID where needed) and opens a server object of the
    // kind. On failure prints why and gives the exit code to end with.
    int open(const std::string& defaultProgId, const char* kind);

    // Sends a request; nullopt (with a message) when the connection ended.
    std::optional<json> call(json req);

    // The exit code of a reply: 0 for S_OK, else 1 with the result on standard error.
    static int check(const json& reply);

    // Waits for unsolicited lines until `count` items (changes or events, not lines of the server)
    // were printed (0: no limit) or the timeout (0: none). `print(line, most)` prints at most
    // `most` items of what a line holds (0: all) and returns how many it printed. Exit code
    // kExitShutdown when the server asked its clients to leave, kExitUnreachable when the
    // connection ended.
    template <class Print>
    // `done` (optional) ends the pump with success once it holds after a line.
    int pump(unsigned count, unsigned timeoutSec, Print print, std::function<bool()> done = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
        std::unique_lock lock(m_lock);
        unsigned printed = 0;
        for (;;) {
            while (!m_inbox.empty()) {
                json m = std::move(m_inbox.front());
                m_inbox.pop_front();
                lock.unlock();
                if (textField(m, "event") == "shutdown") {
                    std::cout.flush();
                    std::cerr << "calvora-opc: the server is shutting down: " << textField(m, "reason")
                              << "\n";
                    return kExitShutdown;
                }
                printed += print(m, count ? count - printed : 0u);
                std::cout.flush();
                lock.lock();
                if ((count && printed >= count) || (done && done()))
                    return kExitOk;
            }
            if (m_closed) {
                std::cerr << "calvora-opc: the connection to the server ended\n";
                return kExitUnreachable;
            }
            if (timeoutSec) {
                if (m_cv.wait_until(lock, deadline) == std::cv_status::timeout && m_inbox.empty() &&
                    !m_closed)
                    return kExitOk;
            } else {
                m_cv.wait(lock);
            }
        }
    }

    bool jsonOut() const { return m_opts.json; }

private:
    static constexpr int kRetry = -1;

    // kExitOk, an exit code, or kRetry when the server takes no more clients.
    int openObject(const char* kind);

    // From here on, lines and the end of the connection reach pump().
    int watchConnection();

    void markClosed();

    Options m_opts;
    std::uint32_t m_server = 0;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<json> m_inbox;
    bool m_closed = false;
    // Last member: its reader thread ends (in its destructor) before the members it calls into go.
    kitipc::IpcClient m_client;
};

} // namespace opctool
