#pragma once
// The example system of examples/config.xml as processes: the staged server (its controller ports
// moved to free ones), one calvora-ncsim per communication unit on its unit's port with a control
// socket, started, started again and killed one by one as a test needs, and beside them the
// server process and a client that holds an AE subscription (the first one starts the server's
// controller connections).
//
// Thread contract: one test thread uses each object.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/E2eSupport.h"

namespace e2e {

// A unit logs on again at its next 5 s wait, so it runs again within 6 s of its controller's
// return. Under a sanitizer (a debug build that runs several times slower) the log-on itself may
// take seconds; there the bound only shows that the unit came back at the first try.
inline constexpr auto kBackWithin = std::chrono::seconds(kSanitized ? 9 : 6);

class SimulatedSystem {
public:
    static constexpr const char* kUser = "operator";
    // The password of the example configuration.
    static constexpr const char* kExamplePassword = "calvora-sim";

    // `password`: the one the simulators take (the staged config.xml must hold the same).
    explicit SimulatedSystem(std::string password = kExamplePassword) : m_password(std::move(password)) {}
    virtual ~SimulatedSystem() = default;

    std::string controlPath(const std::string& unit) const { return server.dir.file(unit + ".ctl"); }
    static std::string exampleScenario(const std::string& unit) {
        return std::string(CALVORA_SOURCE_DIR) + "/examples/ncsim/" + unit + ".json";
    }

    // Starts (or starts again, on its port) the simulator of one communication unit and waits
    // until it serves; false when it did not come up.
    bool startController(const std::string& unit) { return startController(unit, exampleScenario(unit)); }
    bool startController(const std::string& unit, const std::string& scenarioFile) {
        Subprocess::Options o;
        o.args = {testsupport::binPath("calvora-ncsim"),
                  "--listen",
                  "127.0.0.1:" + std::to_string(server.ports.at(unit)),
                  "--scenario",
                  scenarioFile,
                  "--user",
                  kUser,
                  "--control",
                  controlPath(unit)};
        o.env["NCSIM_PASSWORD"] = m_password;
        o.ownProcessGroup = stoppableControllers;
        auto& p = controllers[unit];
        if (p)
            m_endedOutput += p->output();
        p.reset();
        p = std::make_unique<Subprocess>(o);
        const bool ready = p->waitForLine("calvora-ncsim ready", kGenerous).has_value();
        [&] { ASSERT_TRUE(ready) << unit << ": " << p->output(); }();
        if (ready)
            controllerStarted(unit, *p);
        return ready;
    }
    // Every unit's simulator; false when one did not come up.
    bool startControllers() {
        for (const char* unit : kUnits)
            if (!startController(unit))
                return false;
        return true;
    }
    // Kills a simulator at once: the server gets no goodbye.
    void killController(const std::string& unit) {
        const auto it = controllers.find(unit);
        if (it == controllers.end() || !it->second)
            return;
        it->second->signal(SIGKILL);
        it->second->wait(kGenerous);
        m_endedOutput += it->second->output();
        it->second.reset();
    }

    // The server, and a client with `eventArgs` whose AE subscription starts the connections.
    void startServer(const std::vector<std::string>& eventArgs = {"--json", "events"}) {
        proxy = server.start();
        events = std::make_unique<Subprocess>(server.clientOptions(eventArgs));
    }
    // The event client leaves first (one still connected would hold the server's stop for its
    // grace period), then SIGTERM: the server must end with 0 and no sanitizer report.
    void stopServer() {
        if (events) {
            events->signal(SIGTERM);
            events->wait(kGenerous);
        }
        if (!proxy)
            return;
        proxy->signal(SIGTERM);
        EXPECT_EQ(proxy->wait(kGenerous), std::optional<int>(0)) << proxy->output();
        EXPECT_EQ(proxy->output().find("Sanitizer"), std::string::npos) << proxy->output();
    }

    // Waits until the server's status shows each of the units' controllers running: logged on,
    // subscribed, and its replay of existing events ended, so that what a simulator sends from now
    // on comes after all of that. False when one did not run within the generous limit.
    bool waitRunning(const std::vector<std::string>& units) const {
        return eventually([&] {
            const auto [rc, out] = server.client({"--json", "status"});
            const nlohmann::json status = nlohmann::json::parse(out, nullptr, false);
            if (rc != 0 || !status.is_object())
                return false;
            for (const std::string& unit : units) {
                bool running = false;
                for (const auto& d : status.value("details", nlohmann::json::array()))
                    running = running || (d.value("name", "") == "Controller " + unit &&
                                          d.value("state", "") == "running");
                if (!running)
                    return false;
            }
            return true;
        });
    }

    // One request to a simulator's control socket and its reply; null when none came.
    nlohmann::json control(const std::string& unit, nlohmann::json request) {
        request["id"] = ++m_requestId;
        LineSession s(controlPath(unit));
        if (!s.ok())
            return nlohmann::json();
        return s.call(request);
    }
    // The calls a simulator received, in order, as the control socket reports them.
    std::vector<nlohmann::json> calls(const std::string& unit) {
        const nlohmann::json r = control(unit, {{"verb", "calls"}});
        std::vector<nlohmann::json> out;
        if (r.is_object())
            for (const auto& c : r.value("calls", nlohmann::json::array()))
                out.push_back(c);
        return out;
    }

    // How many lines of the server's trace files hold the text.
    std::size_t traceCount(const std::string& needle) const { return server.traceCount(needle); }
    std::vector<std::string> traceLines() const { return server.traceLines(); }

    // Set before the simulators start when a test stops one of them (SIGSTOP): each then runs in a
    // process group of its own, so that nothing but the test continues or ends it.
    bool stoppableControllers = false;

    StagedServer server;
    std::map<std::string, std::unique_ptr<Subprocess>> controllers;
    std::unique_ptr<Subprocess> proxy;
    std::unique_ptr<Subprocess> events;

protected:
    // Called with each simulator that came up, for the checks a staging adds.
    virtual void controllerStarted(const std::string& /*unit*/, const Subprocess& /*process*/) {}

    std::string m_password;
    std::string m_endedOutput; // of the simulators that were killed or replaced

private:
    int m_requestId = 0;
};

} // namespace e2e
