#include "kit/ipc/IpcServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "kit/KitBudget.h"
#include "kit/SOCmnTrace.h"
#include "kit/ipc/IpcClient.h"
#include "kit/ipc/IpcCodec.h"
#include "platform/Clock.h"
#include "platform/HResult.h"

namespace kitipc {

// A server sends no line that its clients cannot read.
static_assert(IpcLimits{}.maxSentLineBytes == kMaxServerLineBytes);

namespace {

bool makeAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Descriptors the process has open now.
std::size_t openDescriptors() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        ::closedir(d);
        return n > 0 ? n - 1 : 0; // the directory's own
    }
    return 0;
}

// How many sessions the descriptor limit leaves room for (each holds one descriptor).
std::size_t sessionsTheDescriptorsAllow() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return SIZE_MAX;
    const std::size_t kept = openDescriptors() + IpcLimits::kReservedDescriptors;
    const auto limit = static_cast<std::size_t>(rl.rlim_cur);
    return limit > kept ? limit - kept : 1;
}

int openReserve() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

} // namespace

bool someoneListens(const std::string& path) {
    sockaddr_un addr;
    if (!makeAddress(path, addr))
        return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

bool sendAll(int fd, std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string toLine(const nlohmann::json& message) {
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

nlohmann::json sessionLimitReply(std::size_t maxSessions) {
    return nlohmann::json{{"id", nullptr},
                          {"hr", E_OUTOFMEMORY},
                          {"error", "session refused: the server serves at most " +
                                        std::to_string(maxSessions) + " sessions at a time"}};
}

nlohmann::json descriptorsOutReply() {
    return nlohmann::json{
        {"id", nullptr},
        {"hr", E_OUTOFMEMORY},
        {"error", "session refused: the server has no file descriptor left for a new session"}};
}

nlohmann::json idleCloseReply(std::uint32_t idleCloseMs) {
    return nlohmann::json{
        {"id", nullptr},
        {"hr", RPC_E_DISCONNECTED},
        {"error", "connection closed: it held no server object for " + std::to_string(idleCloseMs) + " ms"}};
}

nlohmann::json replyTooLongReply(const nlohmann::json& id, std::size_t lineBytes,
                                 std::size_t maxSentLineBytes) {
    return nlohmann::json{{"id", id},
                          {"hr", E_OUTOFMEMORY},
                          {"error", "the reply is " + std::to_string(lineBytes) +
                                        " bytes long, more than the " + std::to_string(maxSentLineBytes) +
                                        " bytes a client reads in one line"}};
}

int jsonNestingDepth(std::string_view text, int limit) {
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > limit)
                    return -1;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// ---- session ------------------------------------------------------------------------------

IpcSession::IpcSession(std::uint64_t id, int fd, const IpcLimits& limits)
    : m_id(id), m_fd(fd), m_limits(limits) {}

IpcSession::~IpcSession() {
    if (m_fd >= 0)
        ::close(m_fd);
}

bool IpcSession::send(const nlohmann::json& message) {
    return queueText(toLine(message));
}

bool IpcSession::sendLine(std::string line) {
    return queueText(std::move(line));
}

bool IpcSession::sendReply(std::string line, const nlohmann::json& id) {
    const std::size_t bytes = line.empty() ? 0 : line.size() - 1; // without its '\n'
    if (bytes <= m_limits.maxSentLineBytes)
        return queueText(std::move(line));
    line = std::string(); // its memory is not held while the refusal goes out
    kitTrace(SOCmnTrace::kLevelWarning, SOCmnTrace::kGroupKitServer, "IpcSession",
             "session %llu: a reply of %zu bytes is not sent, more than the %zu bytes a client reads in one "
             "line; an error reply goes in its place",
             static_cast<unsigned long long>(m_id), bytes, m_limits.maxSentLineBytes);
    return queueText(toLine(replyTooLongReply(id, bytes, m_limits.maxSentLineBytes)));
}

bool IpcSession::queueText(std::string text) {
    std::size_t unread = 0;
    const std::size_t bytes = text.empty() ? 0 : text.size() - 1;
    {
        std::lock_guard lock(m_outLock);
        if (m_closing.load() || m_writerDone)
            return false;
        // A line longer than a client reads is never sent, not even in part (replies are
        // replaced before they come here).
        bool broken = bytes > m_limits.maxSentLineBytes;
        std::size_t sent = 0;
        if (!broken && m_out.empty() && !m_writerSending) {
            // Nothing is waiting to go out before this line: it is written at once, as far as the
            // socket takes it without waiting, which spares a reply the hand-over to the writer
            // thread. The lock keeps the writer from sending anything else meanwhile, so the
            // order of the lines holds.
            ssize_t n;
            do
                n = ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            while (n < 0 && errno == EINTR);
            if (n == static_cast<ssize_t>(text.size()))
                return true;
            if (n > 0)
                sent = static_cast<std::size_t>(n); // the rest goes from there, without moving it
            else if (errno != EAGAIN && errno != EWOULDBLOCK)
                broken = true;
        }
        // The limit is for a client that does not read, not for one long line: a line goes whole
        // while what the client left unread before it is within the limit.
        unread = m_outBytes;
        if (!broken && unread <= m_limits.maxOutboundBytes) {
            if (m_out.empty())
                m_frontSent = sent;
            m_outBytes += text.size() - sent;
            m_out.push_back(std::move(text));
            if (!m_outboundWait && m_outBytes >= kOutboundWaitBytes) {
                m_outboundWait = true;
                KitBudget::instance().beginOutboundWait();
            }
            m_outCv.notify_one();
            return true;
        }
        // A client that does not read cannot make the server hold its output without limit.
        m_out.clear();
        m_outBytes = 0;
        m_frontSent = 0;
    }
    if (unread > m_limits.maxOutboundBytes)
        kitTrace(SOCmnTrace::kLevelWarning, SOCmnTrace::kGroupKitServer, "IpcSession",
                 "session %llu is disconnected: it left %zu bytes unread, more than %zu",
                 static_cast<unsigned long long>(m_id), unread, m_limits.maxOutboundBytes);
    else if (bytes > m_limits.maxSentLineBytes)
        kitTrace(
            SOCmnTrace::kLevelWarning, SOCmnTrace::kGroupKitServer, "IpcSession",
            "session %llu is disconnected: a line of %zu bytes is more than the %zu bytes a client reads",
            static_cast<unsigned long long>(m_id), bytes, m_limits.maxSentLineBytes);
    close();
    return false;
}

bool IpcSession::setHolding(bool holding) {
    const std::uint64_t now = platform::clock().tickMs();
    std::uint64_t word = m_hold.load();
    for (;;) {
        const Hold state = holdState(word);
        if (state == kIdleClosed)
            return !holding;
        if (holding && state == kHolds)
            return true;
        const std::uint64_t next = holding ? holdWord(holdTick(word), kHolds) : holdWord(now, kHoldsNothing);
        if (m_hold.compare_exchange_weak(word, next))
            return true;
    }
}

void IpcSession::close() {
    if (m_closing.exchange(true))
        return;
    ::shutdown(m_fd, SHUT_RDWR);
    std::lock_guard lock(m_outLock);
    m_outCv.notify_all();
}

void IpcSession::drain() {
    std::lock_guard lock(m_outLock);
    m_draining = true;
    m_outCv.notify_all();
}

void IpcSession::writerLoop() {
    std::unique_lock lock(m_outLock);
    for (;;) {
        m_outCv.wait(lock, [this] { return !m_out.empty() || m_closing.load() || m_draining; });
        if (m_out.empty() || m_closing.load())
            break; // closing, or drained
        std::string text = std::move(m_out.front());
        m_out.pop_front();
        const std::size_t from = std::exchange(m_frontSent, 0);
        m_outBytes -= text.size() - from;
        m_writerSending = true;
        lock.unlock();
        const bool failed = !sendAll(m_fd, std::string_view(text).substr(from));
        KitBudget::instance().giveOutboundBytes(text.size() - from);
        std::string().swap(text); // freed before a hand-back
        lock.lock();
        m_writerSending = false;
        if (failed)
            break;
        if (m_out.empty())
            endOutboundWait(lock);
    }
    m_writerDone = true;
    m_out.clear();
    m_outBytes = 0;
    m_frontSent = 0;
    endOutboundWait(lock);
    lock.unlock();
    close();
}

void IpcSession::endOutboundWait(std::unique_lock<std::mutex>& lock) {
    if (!m_outboundWait)
        return;
    m_outboundWait = false;
    // The hand-back takes milliseconds: threads that queue lines meanwhile are not held up.
    lock.unlock();
    KitBudget::instance().endOutboundWait();
    lock.lock();
}

// ---- server -------------------------------------------------------------------------------

IpcServer::IpcServer(std::string socketPath, IpcHandler& handler, IpcLimits limits)
    : m_path(std::move(socketPath)), m_handler(handler), m_limits(limits) {}

IpcServer::~IpcServer() {
    stop();
}

std::string IpcServer::lastError() const {
    std::lock_guard lock(m_lock);
    return m_lastError;
}

std::size_t IpcServer::sessionCount() const {
    std::lock_guard lock(m_lock);
    std::size_t n = 0;
    for (const auto& s : m_sessions)
        if (!s->m_finished.load())
            ++n;
    return n;
}

nlohmann::json IpcServer::errorReply(const std::string& message) {
    return nlohmann::json{{"id", nullptr}, {"hr", E_INVALIDARG}, {"error", message}};
}

bool IpcServer::start() {
    auto fail = [this](const std::string& why) {
        std::lock_guard lock(m_lock);
        m_lastError = why;
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    };
    sockaddr_un addr;
    if (!makeAddress(m_path, addr))
        return fail("socket path is empty or too long: " + m_path);
    struct stat st;
    if (::lstat(m_path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return fail("not a socket, left in place: " + m_path);
        if (someoneListens(m_path))
            return fail("another server listens on " + m_path);
        ::unlink(m_path.c_str());
    }
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        return fail(std::string("socket: ") + std::strerror(errno));
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail(std::string("bind: ") + std::strerror(errno));
    // Owner and group only. The file accepts no connection before listen(), so there is no
    // moment at which it is open to others.
    if (::chmod(m_path.c_str(), 0660) != 0) {
        ::unlink(m_path.c_str());
        return fail(std::string("chmod: ") + std::strerror(errno));
    }
    // A deep backlog: many clients that connect at once wait to be accepted (or turned away at
    // the session limit) rather than being refused by the kernel.
    if (::listen(m_listenFd, SOMAXCONN) != 0) {
        ::unlink(m_path.c_str());
        return fail(std::string("listen: ") + std::strerror(errno));
    }
    if (::pipe2(m_wakePipe, O_CLOEXEC) != 0) {
        ::unlink(m_path.c_str());
        return fail(std::string("pipe: ") + std::strerror(errno));
    }
    if (::lstat(m_path.c_str(), &st) == 0) {
        m_socketDevice = st.st_dev;
        m_socketInode = st.st_ino;
    }
    {
        std::lock_guard lock(m_lock);
        m_running = true;
    }
    m_refused.store(0);
    m_refusing = false;
    m_descriptorsOut = false;
    m_sessionCap = std::min(m_limits.maxSessions, sessionsTheDescriptorsAllow());
    if (m_sessionCap < m_limits.maxSessions)
        kitTrace(SOCmnTrace::kLevelWarning, SOCmnTrace::kGroupKitServer, "IpcServer",
                 "the descriptor limit leaves room for %zu sessions at a time (of %zu)", m_sessionCap,
                 m_limits.maxSessions);
    m_reserveFd = openReserve();
    try {
        m_acceptThread = std::thread([this] { acceptLoop(); });
    } catch (const std::system_error& e) {
        {
            std::lock_guard lock(m_lock);
            m_running = false;
        }
        ::unlink(m_path.c_str());
        for (int& fd : m_wakePipe) {
            ::close(fd);
            fd = -1;
        }
        if (m_reserveFd >= 0)
            ::close(m_reserveFd);
        m_reserveFd = -1;
        return fail(std::string("thread: ") + e.what());
    }
    return true;
}

void IpcServer::removeOwnSocketFile() {
    // Only the file this server made: one that replaced it (a later server, after someone removed
    // this one's) stays.
    struct stat st;
    if (::lstat(m_path.c_str(), &st) == 0 && st.st_dev == m_socketDevice && st.st_ino == m_socketInode)
        ::unlink(m_path.c_str());
}

void IpcServer::stop() {
    {
        std::lock_guard lock(m_lock);
        if (!m_running)
            return;
        m_running = false;
    }
    // The name goes while this server still listens on it: a server started meanwhile either sees
    // this one and refuses, or finds no file and makes its own, which this stop then leaves alone.
    removeOwnSocketFile();
    char c = 'q';
    (void)!::write(m_wakePipe[1], &c, 1);
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    ::close(m_listenFd);
    m_listenFd = -1;
    std::list<std::shared_ptr<IpcSession>> sessions;
    {
        std::lock_guard lock(m_lock);
        sessions.swap(m_sessions);
    }
    for (auto& s : sessions)
        s->close();
    for (auto& s : sessions) {
        if (s->m_reader.joinable())
            s->m_reader.join();
    }
    for (int& fd : m_wakePipe) {
        ::close(fd);
        fd = -1;
    }
    if (m_reserveFd >= 0)
        ::close(m_reserveFd);
    m_reserveFd = -1;
}

void IpcServer::reapFinished() {
    std::list<std::shared_ptr<IpcSession>> done;
    {
        std::lock_guard lock(m_lock);
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if ((*it)->m_finished.load()) {
                done.push_back(*it);
                it = m_sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& s : done)
        if (s->m_reader.joinable())
            s->m_reader.join();
}

int IpcServer::closeIdleSessions() {
    const std::uint64_t now = platform::clock().tickMs();
    int next = 1000;
    if (m_limits.idleCloseMs == 0)
        return next;
    // Each with the hold word it was judged idle by.
    std::vector<std::pair<std::shared_ptr<IpcSession>, std::uint64_t>> idle;
    {
        std::lock_guard lock(m_lock);
        for (const auto& s : m_sessions) {
            const std::uint64_t word = s->m_hold.load();
            if (s->m_finished.load() || s->isClosing() ||
                IpcSession::holdState(word) != IpcSession::kHoldsNothing)
                continue;
            const std::uint64_t since = now - std::min(now, IpcSession::holdTick(word));
            if (since >= m_limits.idleCloseMs)
                idle.emplace_back(s, word);
            else
                next = std::min<std::uint64_t>(next, m_limits.idleCloseMs - since);
        }
    }
    for (auto& [s, word] : idle) {
        // The decision, taken only in the state judged idle: an open that completed meanwhile
        // keeps the session; one that completes from now on finds it closing and lets go of what
        // it opened.
        if (!s->m_hold.compare_exchange_strong(
                word, IpcSession::holdWord(IpcSession::holdTick(word), IpcSession::kIdleClosed)))
            continue;
        if (m_idleCloseHook)
            m_idleCloseHook(*s);
        s->send(idleCloseReply(m_limits.idleCloseMs));
        s->close();
    }
    return next;
}

void IpcServer::acceptLoop() {
    bool backOff = false;
    for (;;) {
        // Out of descriptors, the listening socket stays readable: it is left alone for a moment
        // rather than polled again at once, which would spin.
        pollfd fds[2] = {{m_wakePipe[0], POLLIN, 0}, {m_listenFd, POLLIN, 0}};
        // The timeout bounds how long finished sessions wait to be joined and idle ones to be
        // closed.
        const int wait = closeIdleSessions();
        int r = ::poll(fds, backOff ? 1 : 2, backOff ? std::min(wait, 100) : wait);
        backOff = false;
        reapFinished();
        if (r < 0 && errno != EINTR)
            return;
        if (fds[0].revents)
            return;
        if (!(fds[1].revents & POLLIN))
            continue;
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                backOff = !refuseWithoutDescriptors(errno);
            continue;
        }
        m_descriptorsOut = false;
        std::shared_ptr<IpcSession> s;
        std::size_t open = 0;
        {
            std::lock_guard lock(m_lock);
            if (!m_running) {
                ::close(fd);
                return;
            }
            for (const auto& x : m_sessions)
                if (!x->m_finished.load())
                    ++open;
            if (open < m_sessionCap) {
                s.reset(new IpcSession(m_nextId++, fd, m_limits));
                s->m_hold.store(IpcSession::holdWord(platform::clock().tickMs(), IpcSession::kHoldsNothing));
                m_sessions.push_back(s);
            }
        }
        if (!s) {
            refuse(fd, open);
            continue;
        }
        m_refusing = false;
        try {
            s->m_reader = std::thread([this, s] { runSession(s); });
        } catch (const std::system_error&) {
            // No thread left for this client: it is turned away, the others go on.
            std::lock_guard lock(m_lock);
            m_sessions.remove(s);
        }
    }
}

bool IpcServer::refuseWithoutDescriptors(int error) {
    if (!m_descriptorsOut) {
        // Once per run, as the session limit's refusals.
        kitTrace(SOCmnTrace::kLevelWarning, SOCmnTrace::kGroupKitServer, "IpcServer",
                 "no file descriptor left for a new session (%s): new connections are refused",
                 std::strerror(error));
        m_descriptorsOut = true;
    }
    if (m_reserveFd < 0)
        m_reserveFd = openReserve();
    if (m_reserveFd < 0)
        return false;
    ::close(m_reserveFd);
    m_reserveFd = -1;
    int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        ++m_refused;
        turnAway(fd, descriptorsOutReply());
    }
    m_reserveFd = openReserve();
    return fd >= 0;
}

void IpcServer::refuse(int fd, std::size_t open) {
    ++m_refused;
    if (!m_refusing) {
        // Once per run of refusals, so that a crowd of clients does not flood the trace.
        kitTrace(SOCmnTrace::kLevelWarning, SOCmnTrace::kGroupKitServer, "IpcServer",
                 "session limit reached (%zu sessions open, at most %zu): new connections are refused", open,
                 m_sessionCap);
        m_refusing = true;
    }
    turnAway(fd, sessionLimitReply(m_sessionCap));
}

void IpcServer::turnAway(int fd, const nlohmann::json& reply) {
    const std::string line = toLine(reply);
    // Never waits: a client that does not read loses the line, not the server its time.
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    // What the client has sent already is read away, so that it reads the line and then the end
    // of the connection rather than a reset.
    char buffer[4096];
    for (int i = 0; i < 16 && ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd);
}

void IpcServer::runSession(const std::shared_ptr<IpcSession>& s) {
    try {
        s->m_writer = std::thread([s] { s->writerLoop(); });
    } catch (const std::system_error&) {
        s->close();
        s->m_finished.store(true);
        return;
    }
    m_handler.onOpen(*s);
    std::string buffer;
    char chunk[65536];
    bool open = true;
    while (open && !s->isClosing()) {
        ssize_t n = ::recv(s->m_fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0, nl;
        while (open && !s->isClosing() && (nl = buffer.find('\n', start)) != std::string::npos) {
            std::string_view line(buffer.data() + start, nl - start);
            start = nl + 1;
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (line.size() > m_limits.maxLineBytes) {
                open = false;
                break;
            }
            if (line.find_first_not_of(" \t") == std::string_view::npos)
                continue;
            nlohmann::json reply;
            // The parser takes a NUL for the end of its input and would carry out what stands
            // before it; and a text that is not UTF-8 must not turn into another text on its way.
            if (line.find('\0') != std::string_view::npos) {
                reply = errorReply("a request line must not hold a NUL byte");
            } else if (!isValidUtf8(line)) {
                reply = errorReply("a request line must be valid UTF-8");
            } else if (jsonNestingDepth(line, m_limits.maxNestingDepth) < 0) {
                reply = errorReply("request nested too deeply");
            } else {
                nlohmann::json req = nlohmann::json::parse(line, nullptr, false);
                if (req.is_discarded())
                    reply = errorReply("not valid JSON");
                else if (!req.is_object())
                    reply = errorReply("a request is a JSON object");
                else
                    reply = m_handler.onRequest(*s, req);
            }
            if (!reply.is_null()) {
                const auto id = reply.find("id");
                s->sendReply(toLine(reply), id != reply.end() ? *id : nlohmann::json());
            }
        }
        buffer.erase(0, start);
        // A line that has not ended is measured as it will be once it ends: a CR at its end may be
        // the first half of its "\r\n", which does not count, so that the same bytes get the same
        // answer however they arrive.
        std::size_t unfinished = buffer.size();
        if (unfinished != 0 && buffer.back() == '\r')
            --unfinished;
        if (unfinished > m_limits.maxLineBytes)
            open = false; // a line that has not ended within the limit
    }
    // The client's own end lets the replies already queued go out; a client thrown out for a
    // broken limit gets nothing more.
    if (open)
        s->drain();
    else
        s->close();
    m_handler.onClose(*s);
    if (s->m_writer.joinable())
        s->m_writer.join();
    s->close();
    s->m_finished.store(true);
}

} // namespace kitipc
