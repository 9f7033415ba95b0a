#pragma once
// The session server that stands in for COM's out-of-process calls: clients connect to a
// Unix-domain socket and speak one JSON object per line. One connection is one client session.
//
// The server takes at most IpcLimits::maxSessions sessions at a time, and never more than its
// descriptor limit leaves room for: the limit less the descriptors open when it starts, less
// kReservedDescriptors kept for the process's own (controller connections, trace files, config
// saves). A connection beyond that gets one error line (sessionLimitReply) and is closed at once,
// by the accepting thread: it costs no thread, and the sessions within the limit are served as
// before. Should the process run out of descriptors all the same, the accepting thread gives up
// a descriptor it keeps in reserve to take the waiting connection and turn it away with
// descriptorsOutReply, says so once in the trace and, while even that fails, waits a moment
// between tries instead of spinning.
//
// A session that holds nothing (IpcSession::setHolding, told by the handler) for
// IpcLimits::idleCloseMs gets idleCloseReply and is closed: connections that open nothing must
// not keep the slots of those that would. The decision to close it and the handler's word that
// it holds something exclude each other: once a session is chosen to be closed, setHolding(true)
// fails, so the handler undoes its open rather than answer it and then lose it to the close.
//
// Each session has two threads of its own: a reader that takes the session's requests one after
// another and hands them to the handler (so a request that blocks, such as a first call waiting
// for the server's start-up, holds up only its own session), and a writer that sends the replies
// and unsolicited lines queued for the session. A line with nothing queued before it is written
// at once by the thread that sends it, as far as the socket takes it without waiting; only the
// rest waits for the writer. Nothing a client sends can stop the server:
// a line that is not a JSON object gets an error reply; a line over the line limit, or a client
// that leaves more than the outbound limit unread, is disconnected.
//
// The outbound limit is there for a client that does not read, not for one large answer: a line
// is queued whole as long as what the client left unread before it is within the limit, so one
// reply may be longer than the limit. No line longer than a client reads (maxSentLineBytes, the
// client's kMaxServerLineBytes) is sent: a reply that long gets replyTooLongReply in its place,
// another line that long disconnects the session. Both are traced.
//
// Thread contract: start() and stop() from one owning thread. IpcSession::send() from any thread
// (kit threads deliver data changes and events through it); it never blocks. The handler's
// onOpen/onRequest/onClose run on the session's reader thread; onClose runs exactly once per
// session that was opened, after its last onRequest. A connection for which no thread can be had
// is closed before it is opened. Lock order: server sessions lock, then a session's out lock.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace kitipc {

struct IpcLimits {
    std::size_t maxLineBytes = 1u << 20;           // a longer request line (ending not counted) disconnects
    std::size_t maxOutboundBytes = 16u << 20;      // unread output beyond this disconnects the client
    std::size_t maxSentLineBytes = 32u << 20;      // no longer line (ending not counted) is sent
    int maxNestingDepth = 64;                      // deeper JSON is refused before it is parsed
    std::size_t maxSessions = kDefaultMaxSessions; // sessions at a time; more are refused
    std::uint32_t idleCloseMs =
        kDefaultIdleCloseMs; // a session holding nothing this long is closed (0: never)

    static constexpr std::size_t kDefaultMaxSessions = 128;
    static constexpr std::uint32_t kDefaultIdleCloseMs = 60000;
    static constexpr std::size_t kReservedDescriptors = 32;
};

class IpcSession {
public:
    std::uint64_t id() const { return m_id; }
    // Queues one line for the client. False (nothing queued) when the session is closing; a queue
    // that passes the outbound limit closes the session.
    bool send(const nlohmann::json& message);
    // Queues one line already written as JSON and ended by '\n' (the paths that write their JSON
    // straight into the line, so it is neither built as an object nor copied again). Same result.
    bool sendLine(std::string line);
    // Queues the reply (a line as sendLine's) to the request `id`. A reply longer than
    // maxSentLineBytes is not sent: replyTooLongReply goes in its place. Same result.
    bool sendReply(std::string line, const nlohmann::json& id);
    // Ends the session: the connection is shut down, the reader ends and the handler's onClose runs.
    void close();
    bool isClosing() const { return m_closing.load(); }
    // The handler's word that the session holds something (a server object) or nothing any more;
    // a session starts holding nothing. Any thread. False for holding=true when the session was
    // already chosen to be closed as idle: what the handler opened must then be let go again.
    bool setHolding(bool holding);

    // The handler's own state for this session.
    std::shared_ptr<void> state;

    ~IpcSession();

private:
    friend class IpcServer;
    IpcSession(std::uint64_t id, int fd, const IpcLimits& limits);
    void writerLoop();
    // The client has finished sending: the writer sends what is queued, then ends.
    void drain();
    bool queueText(std::string text);

    const std::uint64_t m_id;
    const int m_fd;
    const IpcLimits m_limits;
    std::atomic<bool> m_closing{false};
    std::mutex m_outLock;
    std::condition_variable m_outCv;
    std::deque<std::string> m_out;
    std::size_t m_outBytes = 0;  // not yet sent
    std::size_t m_frontSent = 0; // bytes of m_out.front() sent already (a line cut by a full socket)
    bool m_writerDone = false;
    bool m_writerSending = false; // the writer is sending a line outside the lock
    bool m_draining = false;
    // The queue came to hold kOutboundWaitBytes or more: the session holds a KitBudget outbound
    // wait until it has drained (or the writer ends), so that the memory of what a slow client
    // had queued goes back once it has it. Under m_outLock; the wait is ended outside it.
    static constexpr std::size_t kOutboundWaitBytes = 1u << 20;
    bool m_outboundWait = false;
    void endOutboundWait(std::unique_lock<std::mutex>& lock);
    std::thread m_writer;
    std::thread m_reader;
    std::atomic<bool> m_finished{false};
    // Holds nothing, holds something, or was chosen to be closed as idle (final); with the tick
    // at which it last came to hold nothing. One word, changed by compare-and-swap: the idle
    // close takes the session only in the very state it judged idle, so it and an open (or an
    // open and release in between) cannot both win.
    enum Hold : std::uint64_t { kHoldsNothing = 0, kHolds = 1, kIdleClosed = 2 };
    static constexpr std::uint64_t holdWord(std::uint64_t tick, Hold state) { return tick << 2 | state; }
    static constexpr Hold holdState(std::uint64_t word) { return static_cast<Hold>(word & 3); }
    static constexpr std::uint64_t holdTick(std::uint64_t word) { return word >> 2; }
    std::atomic<std::uint64_t> m_hold{0};
};

class IpcHandler {
public:
    virtual ~IpcHandler() = default;
    virtual void onOpen(IpcSession& session) = 0;
    // One request; the result is the reply line (nothing is sent for a null result).
    virtual nlohmann::json onRequest(IpcSession& session, const nlohmann::json& request) = 0;
    virtual void onClose(IpcSession& session) = 0;
};

class IpcServer {
public:
    IpcServer(std::string socketPath, IpcHandler& handler, IpcLimits limits = {});
    ~IpcServer();
    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;

    // Creates the socket (mode 0660) and starts accepting. A socket file left behind by a server
    // that is gone is replaced; one that a live server still listens on makes start() fail.
    // The reason of a failure is in lastError().
    bool start();
    // Stops accepting, ends every session (each handler onClose runs) and joins every thread;
    // removes the socket file (unless it is no longer the one this server made).
    void stop();

    const std::string& socketPath() const { return m_path; }
    std::string lastError() const;
    std::size_t sessionCount() const;
    // Connections turned away at the session limit since start().
    std::uint64_t refusedCount() const { return m_refused.load(); }
    // The sessions taken at a time: maxSessions, or fewer when the descriptor limit says so.
    std::size_t sessionCap() const { return m_sessionCap; }
    // Test seam: runs on the accepting thread after a session is chosen to be closed as idle and
    // before it is told. Set before start().
    void setIdleCloseHook(std::function<void(IpcSession&)> hook) { m_idleCloseHook = std::move(hook); }

private:
    void acceptLoop();
    void runSession(const std::shared_ptr<IpcSession>& s);
    void reapFinished();
    void removeOwnSocketFile();
    // Turns a connection away at the session limit: the error line, then the close.
    void refuse(int fd, std::size_t open);
    // No descriptor for a new connection: turns one away with the reserve descriptor; false when
    // even that failed (the caller then waits a moment).
    bool refuseWithoutDescriptors(int error);
    // Closes the sessions idle past the limit; returns the ms until the next may be due.
    int closeIdleSessions();
    static void turnAway(int fd, const nlohmann::json& line);
    // The reply for a line that is not a valid request (no JSON object).
    static nlohmann::json errorReply(const std::string& message);

    const std::string m_path;
    IpcHandler& m_handler;
    const IpcLimits m_limits;
    int m_listenFd = -1;
    int m_wakePipe[2] = {-1, -1};
    dev_t m_socketDevice = 0; // the socket file this server made
    ino_t m_socketInode = 0;
    std::thread m_acceptThread;
    mutable std::mutex m_lock;
    std::list<std::shared_ptr<IpcSession>> m_sessions;
    std::uint64_t m_nextId = 1;
    std::string m_lastError;
    bool m_running = false;
    std::atomic<std::uint64_t> m_refused{0};
    bool m_refusing = false;       // accept thread only: the last connection was refused
    bool m_descriptorsOut = false; // accept thread only: the last accept found no descriptor
    int m_reserveFd = -1;          // accept thread (and start/stop): kept for a refusal
    std::size_t m_sessionCap = 0;  // set by start()
    std::function<void(IpcSession&)> m_idleCloseHook;
};

// The line a connection beyond the session limit gets before it is closed.
nlohmann::json sessionLimitReply(std::size_t maxSessions);
// The line a connection gets when the server has no descriptor left for it.
nlohmann::json descriptorsOutReply();
// The line a session that held nothing for idleCloseMs gets before it is closed.
nlohmann::json idleCloseReply(std::uint32_t idleCloseMs);
// The reply to request `id` in place of one of `lineBytes` (ending not counted), longer than the
// `maxSentLineBytes` a client reads in one line.
nlohmann::json replyTooLongReply(const nlohmann::json& id, std::size_t lineBytes,
                                 std::size_t maxSentLineBytes);

// Depth of the deepest nesting of arrays and objects in a JSON text (strings are skipped), or
// -1 as soon as it passes `limit`.
int jsonNestingDepth(std::string_view text, int limit);

// True when a server accepts connections on the socket file.
bool someoneListens(const std::string& socketPath);

// Writes all of `text` to a connected socket (no SIGPIPE); false once the peer is gone.
bool sendAll(int fd, std::string_view text);

// Serialises a message as one line; text that is not valid UTF-8 is replaced, never thrown on.
std::string toLine(const nlohmann::json& message);

} // namespace kitipc
