#pragma once
// The example system run for real: the staged server with the example configuration, one
// calvora-ncsim per communication unit (the example scenarios, or the test's changes of them),
// and a calvora-opc subscribed to every AE event (JSON lines), so a test injects at a simulator
// and waits for what the operators' clients would see.
//
// Thread contract: one test thread uses the object.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/SimulatedSystem.h"

namespace e2e {

class EventsSystem : public SimulatedSystem {
public:
    // Scenario of each controller, changed by the test before start() when it needs to.
    std::map<std::string, nlohmann::json> scenarios;

    EventsSystem() {
        for (const char* unit : kUnits)
            scenarios[unit] = nlohmann::json::parse(readFile(exampleScenario(unit)));
    }

    // Simulators, server, then the event client; true once every started controller runs (its
    // log-on and replay are over, so an injection follows them). False when one did not come up.
    bool start() {
        std::vector<std::string> units;
        for (const auto& [unit, scenario] : scenarios) {
            const std::string file = server.dir.file(unit + ".json");
            std::ofstream(file) << scenario.dump();
            if (!startController(unit, file))
                return false;
            units.push_back(unit);
        }
        // Activating the subscription starts the controller connections.
        startServer();
        return events->started() && waitRunning(units);
    }

    bool inject(const std::string& unit, const std::string& cb,
                nlohmann::json args = nlohmann::json::object()) {
        const nlohmann::json r = control(unit, {{"verb", "inject"}, {"cb", cb}, {"args", args}});
        return r.is_object() && r.value("ok", false);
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
        for (const std::string& line : traceLines())
            if (line.find(needle) != std::string::npos)
                out += line + "\n";
        return out;
    }
};

// A suite that shares one EventsSystem among its tests: the suite's SetUpTestSuite creates and
// starts it and says whether it came up; each test fails at once when it did not.
template <class Suite>
class EventsSystemSuite : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        delete s_system;
        s_system = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_started) << (s_system->proxy ? s_system->proxy->output() : ""); }

    EventsSystem& sys() { return *s_system; }

    static inline EventsSystem* s_system = nullptr;
    static inline bool s_started = false;
};

} // namespace e2e
