#pragma once
// The example system run for real: the staged server with the example configuration, one
// calvora-ncsim per communication unit (the example scenarios, with their control sockets), and a
// calvora-opc subscribed to every AE event (JSON lines), so a test injects at a simulator and
// waits for what the operators' clients would see.
//
// Thread contract: one test thread uses the object.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "E2eSupport.h"

namespace e2e {

class EventsSystem {
public:
    // Scenario of each controller, changed by the test before start() when it needs to.
    std::map<std::string, nlohmann::json> scenarios;

    EventsSystem() {
        for (const char* unit : {"SYC1", "SYC1B", "SYC2"})
            scenarios[unit] = nlohmann::json::parse(
                readFile(std::string(CALVORA_SOURCE_DIR) + "/examples/ncsim/" + unit + ".json"));
        // The ports the staged configuration moved the controllers to.
        const std::string config = readFile(server.dir.file("config.xml"));
        const std::regex unitRe("<communicationunit[^>]* name=\"([^\"]+)\"[^>]* ipport=\"([0-9]+)\"");
        for (std::sregex_iterator it(config.begin(), config.end(), unitRe), end; it != end; ++it)
            m_ports[(*it)[1]] = (*it)[2];
    }

    // Simulators, server, then the event client; false when one of them did not come up.
    bool start() {
        for (const auto& [unit, scenario] : scenarios) {
            const std::string file = server.dir.file(unit + ".json");
            std::ofstream(file) << scenario.dump();
            Subprocess::Options o;
            o.args = {testsupport::binPath("calvora-ncsim"),
                      "--listen",
                      "127.0.0.1:" + m_ports[unit],
                      "--scenario",
                      file,
                      "--user",
                      "operator",
                      "--control",
                      control(unit)};
            o.env["NCSIM_PASSWORD"] = "calvora-sim";
            auto sim = std::make_unique<Subprocess>(o);
            if (!sim->waitForLine("calvora-ncsim ready", kGenerous))
                return false;
            m_sims[unit] = std::move(sim);
        }
        proxy = server.start();
        // Activating the subscription starts the controller connections.
        events = std::make_unique<Subprocess>(server.clientOptions({"--json", "events"}));
        return events->started();
    }

    // Kills a controller's simulator at once (no goodbye to the server).
    void killController(const std::string& unit) {
        const auto it = m_sims.find(unit);
        if (it == m_sims.end())
            return;
        it->second->signal(SIGKILL);
        it->second->wait(kGenerous);
        m_sims.erase(it);
    }

    // One control request to a simulator; its reply (null when none came).
    nlohmann::json controlRequest(const std::string& unit, nlohmann::json request) {
        request["id"] = ++m_requestId;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = control(unit);
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        nlohmann::json reply;
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            kitipc::sendAll(fd, request.dump() + "\n")) {
            std::string line;
            char c = 0;
            while (::read(fd, &c, 1) == 1 && c != '\n')
                line += c;
            reply = nlohmann::json::parse(line, nullptr, false);
        }
        if (fd >= 0)
            ::close(fd);
        return reply;
    }
    bool inject(const std::string& unit, const std::string& cb,
                nlohmann::json args = nlohmann::json::object()) {
        const nlohmann::json r = controlRequest(unit, {{"verb", "inject"}, {"cb", cb}, {"args", args}});
        return r.is_object() && r.value("ok", false);
    }
    // The methods a simulator was called with, in order.
    std::vector<nlohmann::json> calls(const std::string& unit) {
        const nlohmann::json r = controlRequest(unit, {{"verb", "calls"}});
        std::vector<nlohmann::json> out;
        if (r.is_object() && r.contains("calls"))
            for (const auto& c : r["calls"])
                out.push_back(c);
        return out;
    }

    // The events received so far, from index `from` of the client's output.
    std::vector<nlohmann::json> eventsSince(std::size_t from) const {
        std::vector<nlohmann::json> out;
        const std::vector<std::string> lines = events->lines();
        for (std::size_t i = from; i < lines.size(); ++i) {
            nlohmann::json e = nlohmann::json::parse(lines[i], nullptr, false);
            if (e.is_object() && e.contains("source"))
                out.push_back(std::move(e));
        }
        return out;
    }
    std::size_t eventMark() const { return events->lines().size(); }
    // The first event from index `from` on that matches, waiting up to `timeout` for it.
    std::optional<nlohmann::json> waitEvent(std::size_t from,
                                            const std::function<bool(const nlohmann::json&)>& match,
                                            std::chrono::milliseconds timeout = kGenerous) {
        std::optional<nlohmann::json> found;
        eventually(
            [&] {
                for (const auto& e : eventsSince(from))
                    if (match(e)) {
                        found = e;
                        return true;
                    }
                return false;
            },
            timeout);
        return found;
    }
    static bool is(const nlohmann::json& e, const std::string& source, const std::string& message) {
        return e.value("source", "") == source && e.value("message", "") == message;
    }
    // The attribute's value as the client prints it in JSON, or null.
    static nlohmann::json attribute(const nlohmann::json& e, std::uint32_t id) {
        for (const auto& a : e.value("attributes", nlohmann::json::array()))
            if (a.value("id", 0u) == id)
                return a.value("value", nlohmann::json());
        return nlohmann::json();
    }

    // The value of an item as `calvora-opc read` reports it (JSON), or null.
    nlohmann::json read(const std::string& item) const {
        auto [rc, out] = server.client({"--json", "read", item});
        for (const std::string& line : splitLines(out)) {
            nlohmann::json v = nlohmann::json::parse(line, nullptr, false);
            if (v.is_object() && v.contains("value"))
                return v["value"];
        }
        return nlohmann::json();
    }
    // The property's value as `calvora-opc props` reports it (JSON), or null.
    nlohmann::json property(const std::string& item, const std::string& description) const {
        auto [rc, out] = server.client({"--json", "props", item});
        for (const std::string& line : splitLines(out)) {
            nlohmann::json p = nlohmann::json::parse(line, nullptr, false);
            if (p.is_object() && p.value("description", "") == description)
                return p.value("value", nlohmann::json());
        }
        return nlohmann::json();
    }

    // The server's trace lines that hold `needle` (for failure messages).
    std::string traceLinesWith(const std::string& needle) const {
        std::string out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(server.dir.path(), ec))
            if (e.path().extension() == ".trc")
                for (const std::string& line : splitLines(readFile(e.path().string())))
                    if (line.find(needle) != std::string::npos)
                        out += line + "\n";
        return out;
    }

    std::string control(const std::string& unit) const { return server.dir.file(unit + ".sock"); }

    StagedServer server;
    std::unique_ptr<Subprocess> proxy;
    std::unique_ptr<Subprocess> events;

private:
    std::map<std::string, std::string> m_ports;
    std::map<std::string, std::unique_ptr<Subprocess>> m_sims;
    int m_requestId = 0;
};

} // namespace e2e
