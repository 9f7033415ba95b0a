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
constexpr int kExitBadReply = 5;

// How long the tool waits for each reply. The server answers at once but for a first call that
// arrives while it is still starting, which waits for its start (the load of config.xml: well
// under 2 s for 100,000 datapoints, about 11 s on a heavily loaded machine with the trace on):
// a minute leaves that a wide margin and still ends the run of a server that never answers.
// The environment variable CALVORA_OPC_REPLY_MS sets another wait.
constexpr std::chrono::milliseconds kDefaultReplyWait{60000};
constexpr std::uint32_t kMaxReplyWaitMs = 86400000;

struct Options {
    std::string socket;
    std::string progId;
    bool json = false;
    std::chrono::milliseconds replyWait = kDefaultReplyWait;
};

// The lines of a server that is no process: each call gives the next line, nullopt once nothing
// more comes (the connection stays open: a request then waits its reply wait in vain). Lines are
// routed as the socket's are: one with an integer id answers the request with that id (the
// requests are numbered from 1, as on the socket), others are unsolicited.
using LineSource = std::function<std::optional<std::string>()>;

// One connection to the server with the server object this run works on. Unsolicited lines
// (data changes, events, the shutdown request) are collected on the client's reader thread and
// taken by pump() on the main thread; with a LineSource (the fuzz target's lines) there is no
// socket and no reader thread: the main thread takes every line from it.
//
// What the session takes from the server may throw BadReply (Output.h); reading() then says
// which reply or line it was. So does a line the session cannot route (kitipc::ServerLine): it
// ends the run as well.
class Session {
public:
    explicit Session(const Options& o, LineSource lines = {}) : m_opts(o), m_lines(std::move(lines)) {}

    // Connects (activating the server by ProgID where needed) and opens a server object of the
    // kind. On failure prints why and gives the exit code to end with.
    int open(const std::string& defaultProgId, const char* kind);

    // Sends a request; nullopt (with a message) when the connection ended or no reply came
    // within the reply wait. The reply has its result (BadReply otherwise).
    std::optional<json> call(json req);

    // The exit code of a reply: 0 for S_OK, else 1 with the result on standard error, after
    // `subject` (what failed) when there is one.
    static int check(const json& reply, const std::string& subject = {});

    // What the tool read last from the server, to name it when it could not be read: "reply to
    // \"read\"" or "\"dataChange\" line".
    const std::string& reading() const { return m_reading; }

    // Waits for unsolicited lines until `count` items (changes or events, not lines of the server)
    // were printed (0: no limit) or the timeout (0: none). `print(line, most)` prints at most
    // `most` items of what a line holds (0: all) and returns how many it printed. Exit code
    // kExitShutdown when the server asked its clients to leave, kExitUnreachable when the
    // connection ended. With a LineSource, the end of its lines is the end of the timeout (with
    // none, the wait would last for ever by design).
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
                m_reading = "line";
                if (!m.is_object()) // in place of a line nested too deep
                    throw BadReply(kTooDeep);
                const std::string event = textField(m, "event");
                m_reading = event.empty() ? "line" : "\"" + event + "\" line";
                if (event == "shutdown") {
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
                if (!m_unreadable.empty()) {
                    m_reading = "line";
                    throw BadReply(m_unreadable);
                }
                std::cerr << "calvora-opc: the connection to the server ended\n";
                return kExitUnreachable;
            }
            if (m_lines) {
                // The next line is at hand, or nothing more comes.
                lock.unlock();
                m_reading = "line";
                if (!nextScriptLine())
                    return kExitOk;
                lock.lock();
                continue;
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

    // A request and its reply, over the socket or from the LineSource; nullopt when the
    // connection ended or no reply came in time (m_noReply).
    std::optional<json> request(json req);
    std::string serverError() const;
    // "calvora-opc: the connection to the server ended" or that no reply came in time.
    void sayNoReply() const;
    // Takes one line of the LineSource and routes it: the reply to the request m_scriptWaiting
    // goes to m_scriptReply. False once nothing more comes.
    bool nextScriptLine();

    Options m_opts;
    LineSource m_lines;
    std::string m_scriptError;
    std::int64_t m_scriptNextId = 1;
    std::int64_t m_scriptWaiting = 0; // 0: no request waits
    std::optional<json> m_scriptReply;
    bool m_noReply = false; // the last request got no reply within the wait
    std::string m_reading = "reply";
    std::uint32_t m_server = 0;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<json> m_inbox;
    bool m_closed = false;
    std::string m_unreadable; // what made a line of the socket unreadable (under m_lock)
    // Last member: its reader thread ends (in its destructor) before the members it calls into go.
    kitipc::IpcClient m_client;
};

} // namespace opctool
