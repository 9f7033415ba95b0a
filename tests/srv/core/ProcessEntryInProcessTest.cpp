// The process entry run inside the test process: the shutdown order, the exit codes of the
// failure paths and the live counters at the end. Each test places the server's files (config,
// trace files, the session socket) in a directory of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/FaultInjection.h"
#include "platform/ModulePath.h"
#include "platform/Window.h"
#include "srv/core/CServerApp.h"
#include "srv/core/LiveCounters.h"
#include "srv/core/ServerMain.h"
#include "support/Subprocess.h"

namespace fs = std::filesystem;

namespace {

std::mutex g_stepsLock;
// Written by the shutdown observer and read by the tests, always under g_stepsLock.
std::vector<std::string> g_steps;

void record(const char* step) {
    std::lock_guard lock(g_stepsLock);
    g_steps.emplace_back(step);
    // Closing the window as the loop begins makes wWinMain run its whole shutdown at once.
    if (std::string(step) == "messageLoop") {
        // The loop runs next and finds the window closed, as after a service manager's SIGTERM.
        platform::postMessage(CServerApp::getInstance()->m_hWnd, platform::WM_CLOSE, 0, 0);
    }
}

struct EntryFixture : ::testing::Test {
    testsupport::TempDir dir;
    std::string cwd = platform::workingDirectory();

    // Each run starts with no windows, the module path inside this test's directory and an empty
    // step list.
    void SetUp() override {
        platform::resetWindowsForTests();
        platform::setModuleFileNameForTests(dir.file("calvora-proxy"));
        g_steps.clear();
        setShutdownObserver(record);
    }
    void TearDown() override {
        setShutdownObserver(nullptr);
        platform::disarmAllFaults();
        platform::setModuleFileNameForTests("");
        // Restores the working directory saved at construction, so later tests resolve relative
        // paths as before.
        platform::setWorkingDirectory(cwd);
    }
    void withExampleConfig() {
        fs::copy_file(std::string(CALVORA_SOURCE_DIR) + "/examples/config.xml", dir.file("config.xml"));
    }
    std::vector<std::string> steps() {
        std::lock_guard lock(g_stepsLock);
        return g_steps;
    }
};

// Keeps, in the order of all, every step that equals one of wanted, repeats included. For all {a,
// x, b, a} and wanted {a, b} it gives {a, b, a}, so comparing with wanted checks both order and
// count.
std::vector<std::string> subsequence(const std::vector<std::string>& all,
                                     const std::vector<std::string>& wanted) {
    std::vector<std::string> out;
    for (const auto& s : all)
        for (const auto& w : wanted)
            if (s == w)
                out.push_back(s);
    return out;
}

} // namespace

TEST_F(EntryFixture, NormalEndStopsEverythingInOrderAndLeavesNoLiveObjects) {
    withExampleConfig();
    EXPECT_EQ(wWinMain(nullptr, nullptr, nullptr, 0), 0);
    const std::vector<std::string> order = {
        "messageLoop",   "timerStop",      "appStop", "opcShutdown",      "releaseServerRoots",
        "closeSessions", "terminateEntry", "cleanup", "deleteSingletons", "liveCounters"};
    // The steps must occur once each and in this order; other steps may come between them.
    EXPECT_EQ(subsequence(steps(), order), order);
    // After a normal end no object of any kind is left alive.
    for (int k = 0; k < static_cast<int>(LiveKind::Count); ++k)
        EXPECT_EQ(liveCounter(static_cast<LiveKind>(k)).load(), 0)
            << liveCounterName(static_cast<LiveKind>(k));
    EXPECT_EQ(CServerApp::getInstance(), nullptr);
}

TEST_F(EntryFixture, MissingConfigurationEndsWithStartFailed) {
    EXPECT_EQ(wWinMain(nullptr, nullptr, nullptr, 0), exitcode::StartFailed);
    auto s = steps();
    // Without a configuration the start fails and the message loop is never reached.
    EXPECT_EQ(subsequence(s, {"startFailed", "messageLoop"}), std::vector<std::string>{"startFailed"});
    // The cleanup steps still run in order after a failed start.
    EXPECT_EQ(subsequence(s, {"terminateEntry", "cleanup", "deleteSingletons", "liveCounters"}),
              (std::vector<std::string>{"terminateEntry", "cleanup", "deleteSingletons", "liveCounters"}));
}

TEST_F(EntryFixture, FailurePathsGiveTheirExitCodes) {
    withExampleConfig();
    struct Case {
        const char* fault;
        int code;
        const char* step;
    } cases[] = {
        {"OpcManager::init", exitcode::InitFailed, "exitA"},
        {"CServerApp::initCommandTables", exitcode::CommandTablesFailed, "exitB"},
        {"CServerApp::load", exitcode::StartFailed, "startFailed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // Each case arms one fault alone and starts from fresh windows and an empty step list.
        platform::disarmAllFaults();
        platform::armFault(c.fault);
        platform::resetWindowsForTests();
        g_steps.clear();
        EXPECT_EQ(wWinMain(nullptr, nullptr, nullptr, 0), c.code);
        // Each failure path passes its own step exactly once.
        EXPECT_EQ(subsequence(steps(), {c.step}).size(), 1u);
        EXPECT_EQ(CServerApp::getInstance(), nullptr);
    }
}

TEST_F(EntryFixture, RegistrationEndsAtOnce) {
    testsupport::TempDir regDir;
    ::setenv("CALVORA_REGISTRY", regDir.file("registry").c_str(), 1);
    EXPECT_EQ(wWinMain(nullptr, nullptr, "/RegServer", 0), 0);
    // Registration neither enters the message loop nor fails to start.
    EXPECT_EQ(subsequence(steps(), {"messageLoop", "startFailed"}).size(), 0u);
    EXPECT_TRUE(fs::exists(regDir.file("registry")));
    platform::resetWindowsForTests();
    // The unregistration switch is also recognised when it follows another argument.
    EXPECT_EQ(wWinMain(nullptr, nullptr, "-Embedding -unregserver", 0), 0);
    ::unsetenv("CALVORA_REGISTRY");
}
