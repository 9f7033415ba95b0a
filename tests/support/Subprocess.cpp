/*
 * Starts a child process with posix_spawn and sends its stdout and stderr into one pipe, which a
 * reader thread splits into lines under a mutex. waitForLine, lines and output read those lines
 * while the child runs. wait polls for the child's end, keeps its exit code and joins the reader,
 * and the destructor kills a child that is still running. runToEnd starts, waits and kills a child
 * that runs too long. ReservedPort keeps a loopback port bound, TempDir owns a temporary
 * directory, and binPath builds a path in the configured binary directory.
 */
#include "support/Subprocess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

extern char** environ;

namespace testsupport {

Subprocess::Subprocess(const Options& opts) {
    // in stays {-1, -1} when stdin is closed, so the later checks on in[0] and m_inFd see no pipe.
    int out[2], in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0)
        return;
    if (!opts.closeStdin && ::pipe2(in, O_CLOEXEC) != 0)
        return;

    // The parent's environment comes first and opts.env overrides it key by key; the map keeps one
    // entry per key and drops entries without '='.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos)
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : opts.env)
        env[k] = v;
    // envp and argv point into envStrings and argStrings, so those vectors must outlive the
    // posix_spawn call.
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env)
        envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = opts.args;
    std::vector<char*> argv;
    for (auto& s : argStrings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    // stdout and stderr share one write end, so their lines arrive interleaved in one stream; dup2
    // clears close-on-exec on fds 0 to 2, while the pipe fds themselves close at exec.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (opts.closeStdin)
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    if (!opts.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&fa, opts.workingDirectory.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling whatever the test runner set.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // Process group 0 makes the child the leader of a new group whose id is its own pid.
    if (opts.ownProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so args[0] must be a full path, as binPath gives.
    int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (in[0] >= 0)
        ::close(in[0]);
    m_inFd = in[1];
    // On a failed spawn both parent-side ends are closed and no reader is started.
    if (rc != 0) {
        ::close(out[0]);
        if (m_inFd >= 0)
            ::close(m_inFd);
        m_inFd = -1;
        return;
    }
    m_pid = pid;
    m_outFd = out[0];
    m_reader = std::thread([this] { readLoop(); });
}

// A child still running is killed and reaped; the reader is joined only after that, since it ends
// at the pipe's end of file.
Subprocess::~Subprocess() {
    if (m_pid > 0 && !m_exitCode) {
        ::kill(m_pid, SIGKILL);
        wait(std::chrono::seconds(10));
    }
    if (m_inFd >= 0)
        ::close(m_inFd);
    if (m_reader.joinable())
        m_reader.join();
    if (m_outFd >= 0)
        ::close(m_outFd);
}

// For example, a chunk "ab\ncd" gives the line "ab" and keeps "cd" as the partial line; on error
// or end of file the partial line becomes the last line and m_eof wakes every waiter.
void Subprocess::readLoop() {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(m_outFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        std::lock_guard lock(m_mutex);
        if (n <= 0) {
            if (!m_partial.empty())
                m_lines.push_back(std::move(m_partial));
            m_partial.clear();
            m_eof = true;
            m_cv.notify_all();
            return;
        }
        m_partial.append(buf, static_cast<std::size_t>(n));
        std::size_t pos;
        while ((pos = m_partial.find('\n')) != std::string::npos) {
            m_lines.push_back(m_partial.substr(0, pos));
            m_partial.erase(0, pos + 1);
        }
        m_cv.notify_all();
    }
}

// checked makes each line scanned once, lines from before the call included; the first line
// containing needle wins.
std::optional<std::string> Subprocess::waitForLine(const std::string& needle,
                                                   std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    std::size_t checked = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (; checked < m_lines.size(); ++checked)
            if (m_lines[checked].find(needle) != std::string::npos)
                return m_lines[checked];
        if (m_eof)
            return std::nullopt;
        // A timeout returns empty only when no line arrived meanwhile; otherwise the new lines are
        // scanned first.
        if (m_cv.wait_until(lock, deadline) == std::cv_status::timeout && checked == m_lines.size())
            return std::nullopt;
    }
}

std::vector<std::string> Subprocess::lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

// Whole lines get their newline back, and an unfinished line is appended as it stands.
std::string Subprocess::output() const {
    std::lock_guard lock(m_mutex);
    std::string all;
    for (const auto& l : m_lines)
        all += l + "\n";
    return all + m_partial;
}

void Subprocess::signal(int sig) {
    if (m_pid > 0 && !m_exitCode)
        ::kill(m_pid, sig);
}

// Once reaped, the stored code is returned on every later call.
std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
    if (m_exitCode || m_pid <= 0)
        return m_exitCode;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            // A child killed by a signal reports 128 plus the signal, so SIGKILL gives 137.
            m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // After the join, lines and output hold everything the child wrote.
            if (m_reader.joinable())
                m_reader.join();
            return m_exitCode;
        }
        if (r < 0 && errno != EINTR)
            return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        // Polling the child's end: there is no portable way to wait for a pid with a timeout.
        ::poll(nullptr, 0, 5);
    }
}

// Partial writes and EINTR are retried until all text is written; any other failure stops writing
// silently.
void Subprocess::writeStdin(const std::string& text, bool close) {
    if (m_inFd < 0)
        return;
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(m_inFd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Closing gives the child end of file on stdin, and later calls then do nothing.
    if (close) {
        ::close(m_inFd);
        m_inFd = -1;
    }
}

// Returns -1 with a message when the child cannot start, and -1 with the output plus "(timed out)"
// when it outlives the timeout and is killed.
std::pair<int, std::string> runToEnd(const Subprocess::Options& opts, std::chrono::milliseconds timeout) {
    Subprocess p(opts);
    if (!p.started())
        return {-1, "could not start " + (opts.args.empty() ? std::string() : opts.args[0])};
    auto code = p.wait(timeout);
    if (!code) {
        p.signal(SIGKILL);
        code = p.wait(std::chrono::seconds(10));
        return {-1, p.output() + "\n(timed out)"};
    }
    return {*code, p.output()};
}

// Binding port 0 on loopback lets the kernel choose a free port; the open socket keeps it taken
// while this object lives.
ReservedPort::ReservedPort() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return;
    const int one = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    // m_port is set only when both bind and getsockname succeed.
    socklen_t len = sizeof a;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        m_port = ntohs(a.sin_port);
}

ReservedPort::~ReservedPort() {
    if (m_fd >= 0)
        ::close(m_fd);
}

// The moved-from object is left with -1, so its destructor closes nothing.
ReservedPort::ReservedPort(ReservedPort&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_port(std::exchange(other.m_port, -1)) {}

ReservedPort& ReservedPort::operator=(ReservedPort&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_port = std::exchange(other.m_port, -1);
    }
    return *this;
}

// mkdtemp replaces the XXXXXX and creates the directory; on failure m_path stays empty and the
// destructor removes nothing.
TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "calvora-test-XXXXXX").string();
    if (char* p = ::mkdtemp(tmpl.data()))
        m_path = p;
}

TempDir::~TempDir() {
    if (!m_path.empty()) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
}

std::string binPath(const std::string& name) {
    return std::string(CALVORA_BIN_DIR) + "/" + name;
}

} // namespace testsupport
