#pragma once
// The fault matrix's staging: the example system of examples/config.xml as real processes (one
// calvora-ncsim per communication unit, each with its control socket, and the server beside
// them), with every trace mask at its highest, short Connection Break and Parallel Reconnect
// delays, a password of its own that the checks look for everywhere, and a calvora-opc that
// holds an AE subscription to every event for the whole run.
//
// finish() stops the system the way an operator would (the clients leave, then SIGTERM) and
// checks what every case must leave behind: exit code 0, no sanitizer report, every live-instance
// counter traced as 0, and the password in no trace, no output and no command line.
//
// Thread contract: one test thread uses the object.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/ExampleSystem.h"

namespace e2e {

using MatrixClock = std::chrono::steady_clock;

inline ::testing::AssertionResult callEventsInOrder(const std::vector<std::string>& seen);

class MatrixSystem : public ExampleSystem {
public:
    // Only the staged config.xml and the simulators' environment hold it.
    static constexpr const char* kPassword = "mAtrix-7Qe2-pw";
    // The call items the staging configures, so that each case can use items of its own.
    static constexpr int kCallItems = 8;

    explicit MatrixSystem(std::uint32_t connectionBreakMs = 2000, std::uint32_t parallelReconnectMs = 1000)
        : ExampleSystem(connectionBreakMs, parallelReconnectMs, kPassword) {
        for (const char* unit : kUnits)
            server.setConfig(std::string("<communicationunit name=\"") + unit + "\"", "password", kPassword);
        for (const char* mask : {"traceError", "traceWarning", "traceInfo", "traceDebug"})
            server.setConfig("<trace ", mask, "0xFFFFFFFF");
        server.setConfig("<addressspace", "nrcallitems", std::to_string(kCallItems));
        // End Faulty is held for a second (the period is in seconds), then the item is Inactive.
        server.setConfig("<addressspace", "callendfaultytoinactiveperiod", "1");
    }
    ~MatrixSystem() {
        if (events)
            events->signal(SIGKILL);
        if (proxy)
            proxy->signal(SIGKILL);
    }

    // The three simulators, the server and the event client; true once every controller runs.
    bool start() { return startControllers() && startServer(); }
    // `waitRunning` false: returns once the server serves and the event client is started.
    bool startServer(bool waitRunning = true) {
        ExampleSystem::startServer();
        expectNoPasswordOnCommandLine(proxy->pid(), "calvora-proxy");
        // The first subscription starts the controller connections.
        if (!waitRunning)
            return events->started();
        for (const char* unit : kUnits)
            if (!eventually([&] { return traceCount(running(unit)) >= 1; }))
                return false;
        return true;
    }

    // A control request that must succeed.
    nlohmann::json script(const std::string& unit, const nlohmann::json& request) {
        nlohmann::json r = control(unit, request);
        EXPECT_TRUE(r.is_object() && r.value("ok", false))
            << unit << " " << request.dump() << " -> " << r.dump();
        return r;
    }
    // How many calls of that method failed with that error so far.
    std::size_t failedCalls(const std::string& unit, const std::string& method, const std::string& error) {
        std::size_t n = 0;
        for (const auto& c : calls(unit))
            n += c.value("call", "") == method && c.value("error", "") == error ? 1 : 0;
        return n;
    }

    static std::string running(const std::string& unit) { return "setConnectionState: " + unit + ": 2 -> 3"; }
    static std::string lost(const std::string& unit) { return "setConnectionState: " + unit + ": 3 -> 1"; }

    std::string traceText() const {
        std::string all;
        for (const std::string& line : traceLines())
            all += line + "\n";
        return all;
    }

    // Waits until the unit has run `times` times in all; how long that took from `since`, or -1 s
    // when it did not happen within the generous limit.
    std::chrono::milliseconds runningAgain(const std::string& unit, std::size_t times,
                                           MatrixClock::time_point since) {
        if (!eventually([&] { return traceCount(running(unit)) >= times; }))
            return std::chrono::milliseconds(-1000);
        return std::chrono::duration_cast<std::chrono::milliseconds>(MatrixClock::now() - since);
    }

    // Writes a Start for a call item with that routing through the command tag.
    void startCall(const std::string& item, const std::string& routing) {
        const auto [code, out] = server.client(
            {"write", "CMD",
             "<command name=\"Start\" adresse=\"" + item + "\"><parameter Name=\"Routing\">" + routing +
                 "</parameter><parameter Name=\"Priority\">100</parameter><parameter "
                 "Name=\"Messages\">Msg1</parameter><parameter Name=\"Repeat\">1</parameter></command>"});
        EXPECT_EQ(code, 0) << item << " " << out;
    }
    void stopCall(const std::string& item) {
        const auto [code, out] =
            server.client({"write", "CMD", "<command name=\"Stop\" adresse=\"" + item + "\"/>"});
        EXPECT_EQ(code, 0) << item << " " << out;
    }

    // The Call Events of one call item that the event client received, in order (their texts).
    std::vector<std::string> callEvents(const std::string& item) const {
        std::vector<std::string> out;
        for (const std::string& line : events->lines()) {
            const nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
            if (e.is_object() && e.value("source", "") == item && e.value("category", 0) == 1)
                out.push_back(e.value("message", ""));
        }
        return out;
    }
    // Checks a call item's events and keeps them in the test's report (the table of
    // docs/reliability.md is filled from there).
    void expectCallEventsInOrder(const std::string& item) const {
        const auto seen = callEvents(item);
        EXPECT_TRUE(callEventsInOrder(seen)) << item;
        std::string all;
        for (const std::string& s : seen)
            all += (all.empty() ? "" : ", ") + s;
        ::testing::Test::RecordProperty(item, all);
    }
    bool callShows(const std::string& item, const std::string& state,
                   std::chrono::milliseconds timeout = kGenerous) const {
        return eventually(
            [&] {
                const auto seen = callEvents(item);
                return !seen.empty() && seen.back() == state;
            },
            timeout);
    }
    // Waits until the call item has ended (Inactive after having been active, or End Faulty held).
    bool callEnded(const std::string& item) const {
        return eventually([&] {
            const auto seen = callEvents(item);
            return seen.size() > 1 && (seen.back() == "Inactive" || seen.back() == "End Faulty");
        });
    }

    // The clients leave, then SIGTERM; the checks every case shares (see the header comment).
    void finish() {
        ASSERT_TRUE(proxy);
        if (events) {
            EXPECT_EQ(events->wait(std::chrono::milliseconds(0)), std::nullopt)
                << "the event client lost its server: " << events->output();
            // The server gives connected clients 10 s to let go; the trace tells when it saw the
            // event client go.
            const std::size_t released = traceCount(" released");
            events->signal(SIGTERM);
            events->wait(kGenerous);
            eventually([&] { return traceCount(" released") > released; }, std::chrono::milliseconds(3000));
        }
        proxy->signal(SIGTERM);
        const auto code = proxy->wait(kGenerous);
        EXPECT_EQ(code, std::optional<int>(0)) << proxy->output();
        EXPECT_EQ(proxy->output().find("Sanitizer"), std::string::npos) << proxy->output();
        expectLiveCountersZero();
        expectNoPassword();
    }

    void expectLiveCountersZero() const {
        static const std::regex counter(R"(OutProc\s+(\w+): instance counter: (-?\d+))");
        std::map<std::string, std::string> counters;
        for (const std::string& line : traceLines()) {
            std::smatch m;
            if (std::regex_search(line, m, counter))
                counters[m[1]] = m[2];
        }
        EXPECT_EQ(counters.size(), 8u) << "the shutdown writes one line per counter";
        for (const auto& [name, value] : counters)
            EXPECT_EQ(value, "0") << name << " instances left at exit";
    }

    void expectNoPassword() const {
        EXPECT_EQ(traceText().find(kPassword), std::string::npos) << "the password is in a trace file";
        EXPECT_EQ(proxy->output().find(kPassword), std::string::npos)
            << "the password is in the server's output";
        if (events) {
            EXPECT_EQ(events->output().find(kPassword), std::string::npos);
        }
        std::string simOutput = m_endedOutput;
        for (const auto& [unit, p] : controllers) {
            if (p)
                simOutput += p->output();
        }
        EXPECT_EQ(simOutput.find(kPassword), std::string::npos) << "the password is in a simulator's output";
    }

    static void expectNoPasswordOnCommandLine(pid_t pid, const std::string& who) {
        const std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
        EXPECT_FALSE(cmdline.empty()) << who;
        EXPECT_EQ(cmdline.find(kPassword), std::string::npos) << who << "'s command line holds the password";
    }

protected:
    void controllerStarted(const std::string& unit, const Subprocess& process) override {
        expectNoPasswordOnCommandLine(process.pid(), unit);
    }
};

// The Call Event texts in the order of the call states' values.
inline constexpr const char* kCallStates[] = {
    "Inactive",           "Start", "Start Faulty", "Messages", "Messages Faulty", "Live Speech",
    "Live Speech Faulty", "End",   "End Faulty"};
inline int callStateValue(const std::string& text) {
    for (int i = 0; i < 9; ++i)
        if (text == kCallStates[i])
            return i;
    return -1;
}
inline std::string callStateText(int value) {
    return value >= 0 && value < 9 ? kCallStates[value] : "(state " + std::to_string(value) + ")";
}

// A call item's events are in order when each names a call state, every call after an Inactive
// only moves on (Start before Messages before End, a faulty state counting after its plain one),
// and the last one is where a call rests: Inactive, or End Faulty while it is held.
inline ::testing::AssertionResult callEventsInOrder(const std::vector<std::string>& seen) {
    std::string all;
    for (const std::string& s : seen)
        all += "'" + s + "' ";
    if (seen.empty())
        return ::testing::AssertionFailure() << "no Call Event";
    int last = 0;
    for (const std::string& s : seen) {
        const int v = callStateValue(s);
        if (v < 0)
            return ::testing::AssertionFailure() << "unknown state '" << s << "' in " << all;
        if (v != 0 && v <= last)
            return ::testing::AssertionFailure() << "'" << s << "' out of order in " << all;
        last = v;
    }
    if (last != 0 && last != 8)
        return ::testing::AssertionFailure() << "the call did not end: " << all;
    return ::testing::AssertionSuccess();
}

} // namespace e2e
