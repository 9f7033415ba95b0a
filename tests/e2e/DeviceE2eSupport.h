#pragma once
// The example system of examples/config.xml as real processes: a staged server whose controller
// ports are free ones and whose Connection Break and Parallel Reconnect delays are short, and one
// calvora-ncsim per communication unit, started and killed one by one as a test needs.
//
// Thread contract: one test thread uses the object.
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "e2e/E2eSupport.h"

namespace e2e {

class ExampleSystem {
public:
    static constexpr const char* kPassword = "calvora-sim";

    explicit ExampleSystem(std::uint32_t connectionBreakMs = 2000, std::uint32_t parallelReconnectMs = 1000)
        : server(false) {
        std::string config = readFile(std::string(CALVORA_SOURCE_DIR) + "/examples/config.xml");
        for (const char* unit : {"SYC1", "SYC1B", "SYC2"}) {
            ports[unit] = testsupport::freeLoopbackPort();
            setAttribute(config, std::string("<communicationunit name=\"") + unit + "\"", "ipport",
                         std::to_string(ports[unit]));
        }
        setAttribute(config, "<ReconnectSyc", "WaitTimeSpan", std::to_string(connectionBreakMs));
        setAttribute(config, "<ParallelReconnect", "WaitTimeSpan", std::to_string(parallelReconnectMs));
        std::ofstream(server.dir.file("config.xml"), std::ios::binary) << config;
    }

    // In the first element that starts with `start`, the value of `attribute` becomes `value`.
    static void setAttribute(std::string& xml, const std::string& start, const std::string& attribute,
                             const std::string& value) {
        const std::size_t element = xml.find(start);
        ASSERT_NE(element, std::string::npos) << start;
        const std::size_t at = xml.find(attribute + "=\"", element);
        ASSERT_LT(at, xml.find('>', element)) << start << " " << attribute;
        const std::size_t from = at + attribute.size() + 2;
        xml.replace(from, xml.find('"', from) - from, value);
    }

    // Starts the simulator of one communication unit on its port and waits until it serves.
    void startController(const std::string& unit) {
        Subprocess::Options o;
        o.args = {testsupport::binPath("calvora-ncsim"),
                  "--listen",
                  "127.0.0.1:" + std::to_string(ports.at(unit)),
                  "--scenario",
                  std::string(CALVORA_SOURCE_DIR) + "/examples/ncsim/" + unit + ".json",
                  "--user",
                  "operator"};
        o.env["NCSIM_PASSWORD"] = kPassword;
        auto p = std::make_unique<Subprocess>(o);
        ASSERT_TRUE(p->waitForLine("calvora-ncsim ready", kGenerous)) << p->output();
        controllers[unit] = std::move(p);
    }
    // Kills the simulator at once (no goodbye to the server).
    void killController(const std::string& unit) {
        auto& p = controllers.at(unit);
        p->signal(SIGKILL);
        p->wait(kGenerous);
        p.reset();
    }

    // An AE client that holds an active subscription (the units start with the first one).
    std::unique_ptr<Subprocess> subscribe(int seconds = 120) const {
        return std::make_unique<Subprocess>(
            server.clientOptions({"events", "--timeout", std::to_string(seconds)}));
    }

    // True once the server's trace holds `needle` (polled).
    bool traced(const std::string& needle, std::chrono::milliseconds timeout = kGenerous) const {
        return eventually([&] { return server.traceHolds(needle); }, timeout);
    }
    // How often the trace holds `needle`.
    std::size_t tracedCount(const std::string& needle) const {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(server.dir.path(), ec)) {
            if (e.path().extension() != ".trc")
                continue;
            const std::string text = readFile(e.path().string());
            for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
                ++n;
        }
        return n;
    }

    StagedServer server;
    std::map<std::string, int> ports;
    std::map<std::string, std::unique_ptr<Subprocess>> controllers;
};

} // namespace e2e
