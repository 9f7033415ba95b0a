#pragma once
// Shared pieces of the end-to-end tests: a staged copy of the server with the example
// configuration (its controller ports moved to free ones, so that no simulator a neighbour runs is
// reached) and its trace files, a suite that shares one started server, the command-line client
// run against it, and a raw line session on the server's socket.
//
// Thread contract: one test thread uses each object.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/ipc/IpcServer.h"
#include "support/Sanitizer.h"
#include "support/Subprocess.h"

namespace e2e {

using testsupport::kSanitized;
using testsupport::Subprocess;
using testsupport::TempDir;

// The communication units of examples/config.xml.
inline constexpr const char* kUnits[] = {"SYC1", "SYC1B", "SYC2"};

// Only reached when something is broken; a loaded machine must never reach it.
constexpr auto kGenerous = std::chrono::seconds(30);

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) {
        if (!line.empty() && line.back() == '\r') // the trace files end their lines with CR LF
            line.pop_back();
        out.push_back(line);
    }
    return out;
}

// The lines of a client's output that are JSON objects, parsed.
inline std::vector<nlohmann::json> jsonLines(const std::string& out) {
    std::vector<nlohmann::json> v;
    for (const auto& l : splitLines(out)) {
        nlohmann::json j = nlohmann::json::parse(l, nullptr, false);
        if (j.is_object())
            v.push_back(std::move(j));
    }
    return v;
}

// Polls `condition` until it holds or `timeout` has passed: for conditions that no event
// announces (a file that appears, a process that ends outside our children).
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = kGenerous) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        ::poll(nullptr, 0, 20);
    }
}

// Processes started from an executable in `dir` (servers that activation started: not our children).
inline std::vector<pid_t> processesIn(const std::string& dir) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // The program's path as it was started (activation starts it by its full path): the
        // server is not dumpable, so its "exe" link is closed to us.
        std::ifstream cmdline(e.path() / "cmdline", std::ios::binary);
        std::string program;
        std::getline(cmdline, program, '\0');
        if (program.rfind(dir + "/", 0) == 0)
            out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// In the first element that starts with `start`, the value of `attribute` becomes `value`.
inline void setAttribute(std::string& xml, const std::string& start, const std::string& attribute,
                         const std::string& value) {
    const std::size_t element = xml.find(start);
    ASSERT_NE(element, std::string::npos) << start;
    const std::size_t at = xml.find(attribute + "=\"", element);
    ASSERT_LT(at, xml.find('>', element)) << start << " " << attribute;
    const std::size_t from = at + attribute.size() + 2;
    xml.replace(from, xml.find('"', from) - from, value);
}

class StagedServer {
public:
    explicit StagedServer(bool withConfig = true) {
        exe = dir.file("calvora-proxy");
        std::filesystem::copy_file(testsupport::binPath("calvora-proxy"), exe);
        registry = dir.file("registry.json");
        if (withConfig) {
            std::string config = readFile(std::string(CALVORA_SOURCE_DIR) + "/examples/config.xml");
            for (const char* unit : kUnits) {
                ports[unit] = m_reservedPorts[unit].port();
                setAttribute(config, std::string("<communicationunit name=\"") + unit + "\"", "ipport",
                             std::to_string(ports[unit]));
            }
            std::ofstream(dir.file("config.xml"), std::ios::binary) << config;
        }
    }
    ~StagedServer() {
        // A server that activation started and that a failed test left behind.
        for (pid_t pid : processesIn(dir.path()))
            ::kill(pid, SIGKILL);
    }

    std::string socket() const { return exe + ".sock"; }

    Subprocess::Options serverOptions(std::vector<std::string> args) const {
        Subprocess::Options o;
        o.args = {exe};
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.env["CALVORA_REGISTRY"] = registry;
        return o;
    }
    // Starts the server and waits until it serves.
    std::unique_ptr<Subprocess> start(std::vector<std::string> args = {}) const {
        auto p = std::make_unique<Subprocess>(serverOptions(std::move(args)));
        EXPECT_TRUE(p->started());
        EXPECT_TRUE(p->waitForLine("calvora-proxy: serving", kGenerous)) << p->output();
        return p;
    }

    // calvora-opc with this server's registry; `--socket` to this server unless the arguments
    // name a ProgID.
    Subprocess::Options clientOptions(std::vector<std::string> args, bool bySocket = true) const {
        Subprocess::Options o;
        o.args = {testsupport::binPath("calvora-opc")};
        if (bySocket) {
            o.args.push_back("--socket");
            o.args.push_back(socket());
        }
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.env["CALVORA_REGISTRY"] = registry;
        return o;
    }
    std::pair<int, std::string> client(std::vector<std::string> args, bool bySocket = true) const {
        return testsupport::runToEnd(clientOptions(std::move(args), bySocket), kGenerous);
    }

    // In the staged config.xml, the value of `attribute` in the first element that starts with
    // `start` becomes `value`.
    void setConfig(const std::string& start, const std::string& attribute, const std::string& value) const {
        const std::string path = dir.file("config.xml");
        std::string config = readFile(path);
        setAttribute(config, start, attribute, value);
        std::ofstream(path, std::ios::binary) << config;
    }

    // True once a trace file of the server holds `needle`.
    bool traceHolds(const std::string& needle) const {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir.path(), ec))
            if (e.path().extension() == ".trc" &&
                readFile(e.path().string()).find(needle) != std::string::npos)
                return true;
        return false;
    }
    // The lines of the server's trace files.
    std::vector<std::string> traceLines() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir.path(), ec))
            if (e.path().extension() == ".trc")
                for (std::string& line : splitLines(readFile(e.path().string())))
                    out.push_back(std::move(line));
        return out;
    }
    // How many lines of the server's trace files hold the text.
    std::size_t traceCount(const std::string& needle) const {
        std::size_t n = 0;
        for (const std::string& line : traceLines())
            n += line.find(needle) != std::string::npos ? 1 : 0;
        return n;
    }

    TempDir dir;
    std::string exe;
    std::string registry;
    std::map<std::string, int> ports; // the controller port of each communication unit (with config.xml)

private:
    std::map<std::string, testsupport::ReservedPort> m_reservedPorts; // held for the simulators
};

// One started server for a whole suite: each test runs clients against it, and the server must
// end with 0 on SIGTERM after the last one.
template <class Suite>
class ServerSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_staged = new StagedServer();
        s_server = s_staged->start().release();
    }
    static void TearDownTestSuite() {
        s_server->signal(SIGTERM);
        EXPECT_EQ(s_server->wait(kGenerous), std::optional<int>(0)) << s_server->output();
        delete s_server;
        delete s_staged;
    }

    static inline StagedServer* s_staged = nullptr;
    static inline Subprocess* s_server = nullptr;
};

// One connection to the server, written and read line by line with time limits.
class LineSession {
public:
    explicit LineSession(const std::string& path) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        m_ok = m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~LineSession() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    LineSession(const LineSession&) = delete;
    LineSession& operator=(const LineSession&) = delete;

    bool ok() const { return m_ok; }
    // Writes everything; false once the server has closed the connection.
    bool sendRaw(const std::string& text) { return kitipc::sendAll(m_fd, text); }
    bool send(const nlohmann::json& request) { return sendRaw(request.dump() + "\n"); }
    // The next line; nullopt when the connection ended or nothing came in time.
    std::optional<std::string> line(std::chrono::milliseconds timeout = kGenerous) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto nl = m_buf.find('\n');
            if (nl != std::string::npos) {
                std::string l = m_buf.substr(0, nl);
                m_buf.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char c[65536];
            ssize_t n = ::recv(m_fd, c, sizeof c, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return std::nullopt;
            m_buf.append(c, static_cast<std::size_t>(n));
        }
    }
    // The next line that is a reply (not an unsolicited one), parsed; null when none came.
    nlohmann::json reply(std::chrono::milliseconds timeout = kGenerous) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto l = line(left.count() > 0 ? left : std::chrono::milliseconds(0));
            if (!l)
                return nlohmann::json();
            nlohmann::json j = nlohmann::json::parse(*l, nullptr, false);
            if (j.is_object() && j.contains("event")) {
                events.push_back(std::move(j));
                continue;
            }
            return j;
        }
    }
    // The first unsolicited line named `name` (met before, or read now); null when none came.
    nlohmann::json event(const std::string& name, std::chrono::milliseconds timeout = kGenerous) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (const auto& e : events)
                if (e.value("event", "") == name)
                    return e;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto l = line(left.count() > 0 ? left : std::chrono::milliseconds(0));
            if (!l)
                return nlohmann::json();
            nlohmann::json j = nlohmann::json::parse(*l, nullptr, false);
            if (j.is_object() && j.contains("event"))
                events.push_back(std::move(j));
        }
    }
    nlohmann::json call(const nlohmann::json& request) { return send(request) ? reply() : nlohmann::json(); }
    // True when the server has closed the connection (reads end) within the timeout.
    bool closedByServer(std::chrono::milliseconds timeout = kGenerous) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0)
                continue;
            char c[65536];
            ssize_t n = ::recv(m_fd, c, sizeof c, 0);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                return true;
        }
        return false;
    }

    std::vector<nlohmann::json> events; // unsolicited lines met while waiting for replies

private:
    int m_fd = -1;
    bool m_ok = false;
    std::string m_buf;
};

// A client session with a DA server object open: the "others" that must go on being served.
inline bool servesStatus(LineSession& s, std::uint32_t server = 1) {
    nlohmann::json r = s.call({{"id", 900}, {"op", "status"}, {"server", server}});
    return r.is_object() && r.value("hr", -1) == 0 && r.contains("status");
}

} // namespace e2e
