#pragma once
// A child process for end-to-end tests: started with arguments, environment additions and a
// working directory; its standard output and error are read line by line on a thread of its own,
// so a test can wait for a line it expects. The child is killed and reaped when the object goes.
//
// Thread contract: one test thread uses the object; the reader thread only appends lines under
// the object's lock.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class Subprocess {
public:
    struct Options {
        std::vector<std::string> args;          // args[0] is the program path
        std::map<std::string, std::string> env; // added to (or replacing in) the parent's environment
        std::string workingDirectory;           // "" keeps the parent's
        bool closeStdin = true;
        // The child leads a process group of its own. For a child the test stops (SIGSTOP): in
        // the runner's group, which may be orphaned (a runner started in the background), every
        // exit of an orphan of that group would hang it up (SIGHUP, then SIGCONT), ending it.
        bool ownProcessGroup = false;
    };

    explicit Subprocess(const Options& opts);
    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    // Waits until a line of the output contains `needle`; returns that line.
    std::optional<std::string> waitForLine(const std::string& needle,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Every line read so far (stdout and stderr interleaved as they arrived).
    std::vector<std::string> lines() const;
    std::string output() const;

    void signal(int sig);
    // Waits for the child to end; its exit code (128 + signal when a signal ended it), or nullopt
    // when it did not end in time.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Writes to the child's standard input (only with closeStdin = false), then closes it when asked.
    void writeStdin(const std::string& text, bool close = true);

private:
    void readLoop();

    pid_t m_pid = -1;
    int m_outFd = -1;
    int m_inFd = -1;
    std::optional<int> m_exitCode;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_lines;
    std::string m_partial;
    bool m_eof = false;
    std::thread m_reader;
};

// Runs a program to its end and returns (exit code, output).
std::pair<int, std::string> runToEnd(const Subprocess::Options& opts,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A TCP port on 127.0.0.1 held for a listener of this test while the object lives. The port is
// bound (not listening) with SO_REUSEADDR, so a listener that sets SO_REUSEADDR too binds it at
// any time, and again after a restart; meanwhile neither another test's port nor an outgoing
// connection's own port can take it. A port that was only free a moment ago is taken, on a
// loaded machine, by a neighbour's connection before the listener comes up.
class ReservedPort {
public:
    ReservedPort();
    ~ReservedPort();
    ReservedPort(ReservedPort&& other) noexcept;
    ReservedPort& operator=(ReservedPort&& other) noexcept;
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;
    int port() const { return m_port; } // -1 when none could be bound

private:
    int m_fd = -1;
    int m_port = -1;
};

// A fresh empty directory under the system's temporary directory, removed with its content when
// the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Path of an executable built by this project (in the build's bin/ folder).
std::string binPath(const std::string& name);

} // namespace testsupport
