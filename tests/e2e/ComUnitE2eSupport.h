#pragma once
// The example system as processes: one calvora-ncsim per communication unit of the staged
// config.xml (on the free port the staging gave it, with a control socket), the server beside
// them, and a client that holds an AE subscription so that the server starts its connections.
//
// Thread contract: one test thread uses each object.
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e/E2eSupport.h"

namespace e2e {

class SimulatedSystem {
public:
    SimulatedSystem() {
        const std::string config = readFile(staged.dir.file("config.xml"));
        const std::regex unit("<communicationunit name=\"([^\"]+)\" ipaddress=\"[^\"]*\" ipport=\"([0-9]+)\" "
                              "username=\"([^\"]*)\" password=\"([^\"]*)\"");
        for (std::sregex_iterator it(config.begin(), config.end(), unit), end; it != end; ++it) {
            ports[(*it)[1]] = static_cast<std::uint16_t>(std::stoi((*it)[2]));
            user = (*it)[3];
            password = (*it)[4];
        }
    }

    std::string controlPath(const std::string& name) const { return staged.dir.file(name + ".ctl"); }

    // Starts (or starts again, on the same port) the simulator of that unit.
    void startSim(const std::string& name) {
        Subprocess::Options o;
        o.args = {testsupport::binPath("calvora-ncsim"),
                  "--listen",
                  "127.0.0.1:" + std::to_string(ports.at(name)),
                  "--scenario",
                  std::string(CALVORA_SOURCE_DIR) + "/examples/ncsim/" + name + ".json",
                  "--user",
                  user,
                  "--control",
                  controlPath(name)};
        o.env["NCSIM_PASSWORD"] = password;
        sims[name].reset();
        sims[name] = std::make_unique<Subprocess>(o);
        ASSERT_TRUE(sims[name]->waitForLine("calvora-ncsim ready", kGenerous)) << sims[name]->output();
    }
    void startSims() {
        for (const auto& [name, port] : ports)
            startSim(name);
    }
    // The server, and a client whose AE subscription starts the connections.
    void startServer() {
        server = staged.start();
        events = std::make_unique<Subprocess>(staged.clientOptions({"events"}));
    }

    nlohmann::json control(const std::string& name, const nlohmann::json& request) {
        LineSession s(controlPath(name));
        EXPECT_TRUE(s.ok()) << name;
        return s.call(request);
    }
    // The calls the simulator received, as "method" or "method(group)" for setSubscription, with
    // "!" and the error behind a call that failed.
    std::vector<std::string> calls(const std::string& name) {
        std::vector<std::string> out;
        const nlohmann::json r = control(name, {{"id", 1}, {"verb", "calls"}});
        for (const auto& c : r.value("calls", nlohmann::json::array())) {
            std::string m = c.value("call", "");
            if (m == "setSubscription")
                m += "(" + c["args"].value("group", nlohmann::json()).dump() + ")";
            if (!c.value("error", "").empty())
                m += "!" + c.value("error", "");
            out.push_back(m);
        }
        return out;
    }
    // How many lines of the server's trace files hold the text.
    int traceCount(const std::string& needle) const {
        int n = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(staged.dir.path(), ec))
            if (e.path().extension() == ".trc")
                for (const std::string& line : splitLines(readFile(e.path().string())))
                    n += line.find(needle) != std::string::npos ? 1 : 0;
        return n;
    }

    StagedServer staged;
    std::map<std::string, std::uint16_t> ports;
    std::string user;
    std::string password;
    std::map<std::string, std::unique_ptr<Subprocess>> sims;
    std::unique_ptr<Subprocess> server;
    std::unique_ptr<Subprocess> events;
};

} // namespace e2e
