#pragma once
// A calvora-ncsim process for end-to-end tests: started on a free loopback port with a scenario,
// a control socket and a password from the environment; requests to its control socket; and a
// logged-on client over the TCP binding that records what it receives.
#include "oi/ComError.h"
#include "oi/OiTcpOpenInterface.h"
#include "oi/OiTcpProtocol.h"
#include "oi/OiTcpSocket.h"
#include "oi/OiTcpTestSink.h"
#include "support/Subprocess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ncsimtest {

inline const char* const kPassword = "pw-ncsim-e2e";
inline const char* const kUser = "admin";

// A scenario with a unit of each kind the scripts name and an existing fault, so that both
// replays have events.
inline nlohmann::json defaultScenario() {
    return nlohmann::json::parse(R"({
        "name": "NC1", "zones": ["Z1", "Z2"], "controlOutputs": ["CO1"],
        "units": [{"name": "AMP1", "type": 2, "serialNumber": 301989889},
                  {"name": "AMP2", "type": 2, "serialNumber": 301989890},
                  {"name": "CST1", "type": 0, "serialNumber": 16777218},
                  {"name": "CNX1", "type": 5, "serialNumber": 83886081}],
        "faults": [{"type": "AMPFAILURE", "unit": "AMP1", "state": 0}]})");
}

class Ncsim {
public:
    // prefix: run the simulator under it (e.g. {"prlimit", "--nofile=64"}).
    explicit Ncsim(const nlohmann::json& scenario = defaultScenario(),
                   std::vector<std::string> extraArgs = {}, std::vector<std::string> prefix = {},
                   std::map<std::string, std::string> env = {}) {
        std::ofstream(m_dir.file("nc.json")) << scenario.dump();
        m_control = m_dir.file("ctl.sock");
        std::vector<std::string> args = std::move(prefix);
        for (const std::string& a :
             {testsupport::binPath("calvora-ncsim"), std::string("--listen"), std::string("127.0.0.1:0"),
              std::string("--scenario"), m_dir.file("nc.json"), std::string("--control"), m_control}) {
            args.push_back(a);
        }
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        env["NCSIM_PASSWORD"] = kPassword;
        m_process =
            std::make_unique<testsupport::Subprocess>(testsupport::Subprocess::Options{args, env, "", true});
        const auto ready = m_process->waitForLine("calvora-ncsim ready");
        std::smatch m;
        const std::string text = ready.value_or("");
        if (std::regex_search(text, m, std::regex(R"(listen=127\.0\.0\.1:(\d+) )"))) {
            m_port = static_cast<std::uint16_t>(std::stoi(m[1]));
        } else {
            ADD_FAILURE() << "no ready line: " << m_process->output();
        }
    }

    std::uint16_t port() const { return m_port; }
    pid_t pid() const { return m_process->pid(); }
    testsupport::Subprocess& process() { return *m_process; }

    // One request on a control connection of its own, and its reply.
    nlohmann::json control(const nlohmann::json& request) const {
        return controlRaw(oi::wire::toLine(request));
    }
    // The same with the request line as raw bytes (hostile input).
    nlohmann::json controlRaw(const std::string& bytes) const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", m_control.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            ADD_FAILURE() << "control socket " << m_control;
            return nlohmann::json();
        }
        oi::OiTcpSocket socket(fd);
        socket.sendAll(bytes, 5000);
        oi::OiTcpLineReader reader(socket.fd(), 64u << 20);
        std::string line;
        if (reader.next(line) != oi::OiTcpLineReader::Result::Line) {
            ADD_FAILURE() << "no answer from the control socket";
            return nlohmann::json();
        }
        return nlohmann::json::parse(line);
    }
    // A request that must succeed.
    nlohmann::json ok(const nlohmann::json& request) const {
        nlohmann::json r = control(request);
        EXPECT_EQ(r.value("ok", false), true) << request.dump() << " -> " << r.dump();
        return r;
    }

private:
    testsupport::TempDir m_dir;
    std::string m_control;
    std::unique_ptr<testsupport::Subprocess> m_process;
    std::uint16_t m_port = 0;
};

// A client of the simulator over the TCP binding, with a recording sink registered.
struct Client {
    explicit Client(int ioTimeoutMs = 5000)
        : oi(oi::OiTcpOpenInterface::Options{ioTimeoutMs}),
          sink(std::make_shared<oitcptest::RecordingSink>()) {
        oi.registerClientInterface(sink);
    }
    HRESULT connect(const Ncsim& sim, const std::string& user = kUser) {
        return oi.connect("127.0.0.1", sim.port(), user, kPassword);
    }
    oi::OiTcpOpenInterface oi;
    std::shared_ptr<oitcptest::RecordingSink> sink;
};

// The description a call fails with; "(no error)" when it succeeds.
template <typename Call>
std::string errorOf(Call&& call) {
    try {
        call();
    } catch (const oi::ComError& e) {
        return e.description();
    }
    return "(no error)";
}

} // namespace ncsimtest

namespace ncsimtest {

// Waits (polling, bounded) until the sink holds an entry the predicate accepts; returns it.
template <typename Pred>
std::optional<oitcptest::RecordingSink::Entry>
waitEntry(const oitcptest::RecordingSink& sink, Pred pred,
          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (const auto& e : sink.entries()) {
            if (pred(e)) {
                return e;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A diagEvent entry of that type (code) and action.
inline auto diagEvent(std::uint32_t type, int action) {
    return [=](const oitcptest::RecordingSink::Entry& e) {
        return e.name == "diagEvent" && e.args["event"].value("type", 0u) == type &&
               e.args.value("action", -1) == action;
    };
}

inline auto callState(std::uint32_t callId, int state) {
    return [=](const oitcptest::RecordingSink::Entry& e) {
        return e.name == "callState" && e.args.value("callId", 0u) == callId &&
               e.args.value("state", -1) == state;
    };
}

} // namespace ncsimtest
