#pragma once
// The example system with short Connection Break and Parallel Reconnect delays, and AE clients
// that a test subscribes as it needs; polled checks of what the server traced.
//
// Thread contract: one test thread uses the object.
#include <chrono>
#include <memory>
#include <string>

#include "e2e/SimulatedSystem.h"

namespace e2e {

class ExampleSystem : public SimulatedSystem {
public:
    explicit ExampleSystem(std::uint32_t connectionBreakMs = 2000, std::uint32_t parallelReconnectMs = 1000,
                           std::string password = kExamplePassword)
        : SimulatedSystem(std::move(password)) {
        server.setConfig("<ReconnectSyc", "WaitTimeSpan", std::to_string(connectionBreakMs));
        server.setConfig("<ParallelReconnect", "WaitTimeSpan", std::to_string(parallelReconnectMs));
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
};

} // namespace e2e
