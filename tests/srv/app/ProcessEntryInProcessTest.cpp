// The process entry run inside the test process: the shutdown order, the exit codes of the
// failure paths, the live counters at the end and the lines the entry traces for them, and the
// hidden window it makes. Each run places the server's files (config, trace files, the session
// socket) in a directory of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/FaultInjection.h"
#include "platform/ModulePath.h"
#include "platform/Window.h"
#include "runtime/LiveCounters.h"
#include "srv/app/CServerApp.h"
#include "srv/app/ServerMain.h"
#include "support/Subprocess.h"

namespace fs = std::filesystem;

namespace {

std::mutex g_stepsLock;
std::vector<std::string> g_steps;
// The hidden window and its class as the entry made them, taken when the loop is about to run.
platform::Window g_window;
platform::WindowClass g_windowClass;

void record(const char* step) {
    std::lock_guard lock(g_stepsLock);
    g_steps.emplace_back(step);
    if (std::string(step) == "messageLoop") {
        g_window = *CServerApp::getInstance()->m_hWnd;
        if (const platform::WindowClass* wc = platform::findClass(g_window.className))
            g_windowClass = *wc;
        // The loop runs next and finds the window closed, as after a service manager's SIGTERM.
        platform::postMessage(CServerApp::getInstance()->m_hWnd, platform::WM_CLOSE, 0, 0);
    }
}

struct EntryFixture : ::testing::Test {
    testsupport::TempDir dir;
    std::string cwd = platform::workingDirectory();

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

// The lines of the first trace file that the entry wrote in dir (one run per directory).
std::vector<std::string> traceLines(const std::string& dir) {
    std::vector<std::string> lines;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.size() < 8 || name.compare(name.size() - 8, 8, "CFG1.trc") != 0)
            continue;
        std::ifstream in(e.path());
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.push_back(line);
        }
    }
    return lines;
}

// The live-counter lines among them, in order.
std::vector<std::string> counterLines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
                 [](const std::string& l) { return l.find("instance counter") != std::string::npos; });
    return out;
}

// The level and group columns of the first line that holds text ("I MSC ", or "I     " once the
// application's cleanup has taken the handler that names the groups out of the trace); "" when
// no line holds it.
std::string tagOfLineWith(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos)
            return l.substr(0, 6);
    return "";
}

const std::vector<std::string> kCounterNames = {"FutureBase",  "WorkItemBase", "CCommandObject",
                                                "SubCallItem", "UnitState",    "ResourceState",
                                                "CAliasTag",   "CXmlParseCMD"};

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
    EXPECT_EQ(subsequence(steps(), order), order);
    for (int k = 0; k < static_cast<int>(LiveKind::Count); ++k)
        EXPECT_EQ(liveCounter(static_cast<LiveKind>(k)).load(), 0)
            << liveCounterName(static_cast<LiveKind>(k));
    EXPECT_EQ(CServerApp::getInstance(), nullptr);
}

TEST_F(EntryFixture, MissingConfigurationEndsWithStartFailed) {
    EXPECT_EQ(wWinMain(nullptr, nullptr, nullptr, 0), exitcode::StartFailed);
    auto s = steps();
    EXPECT_EQ(subsequence(s, {"startFailed", "messageLoop"}), std::vector<std::string>{"startFailed"});
    EXPECT_EQ(subsequence(s, {"terminateEntry", "cleanup", "deleteSingletons", "liveCounters"}),
              (std::vector<std::string>{"terminateEntry", "cleanup", "deleteSingletons", "liveCounters"}));
}

// The eight counter lines come from the entry itself, after the application's cleanup (so with
// three blanks as their group tag), in their fixed order, each reading 0 after a normal end.
TEST_F(EntryFixture, NormalEndTracesTheEightCountersInOrderAfterCleanup) {
    withExampleConfig();
    ASSERT_EQ(wWinMain(nullptr, nullptr, nullptr, 0), 0);
    const std::vector<std::string> lines = traceLines(dir.path());
    const auto cleanup = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("After removing all devices") != std::string::npos;
    });
    ASSERT_NE(cleanup, lines.end()) << "the application's cleanup traced nothing";
    EXPECT_EQ(cleanup->substr(0, 6), "I CFG ");
    const std::vector<std::string> counters = counterLines(lines);
    ASSERT_EQ(counters.size(), kCounterNames.size());
    auto at = cleanup;
    for (std::size_t k = 0; k < kCounterNames.size(); ++k) {
        SCOPED_TRACE(kCounterNames[k]);
        const auto it = std::find(at, lines.end(), counters[k]);
        ASSERT_NE(it, lines.end()) << "not after the cleanup, or out of order";
        at = it;
        EXPECT_EQ(it->substr(0, 6), "I     ");
        EXPECT_NE(it->find(" OutProc "), std::string::npos) << *it;
        const std::string text = kCounterNames[k] + ": instance counter: 0";
        EXPECT_EQ(it->substr(it->size() - std::min(it->size(), text.size())), text);
    }
}

// Each way out of the entry with its exit code and what it writes: exit path A (the kit does not
// start) runs the application's cleanup but traces no counters; exit path B (no command tables)
// runs no cleanup, so the trace still names the groups of the last lines, and no counters; the
// common tail (a start that fails, a registration the store refuses) does both.
TEST_F(EntryFixture, FailurePathsGiveTheirExitCodesAndTraces) {
    testsupport::TempDir unwritable;
    std::ofstream(unwritable.file("plainfile")) << "x";
    struct Case {
        const char* fault;
        const char* commandLine;
        int code;
        const char* step;
        bool counters;
        bool cleanup;
    } cases[] = {
        {"OpcManager::init", nullptr, exitcode::InitFailed, "exitA", false, true},
        {"CServerApp::initCommandTables", nullptr, exitcode::CommandTablesFailed, "exitB", false, false},
        {"CServerApp::load", nullptr, exitcode::StartFailed, "startFailed", true, true},
        {nullptr, "-RegServer", exitcode::RegistrationFailed, "terminateEntry", true, true},
    };
    ::setenv("CALVORA_REGISTRY", unwritable.file("plainfile/registry").c_str(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault ? c.fault : c.commandLine);
        testsupport::TempDir run;
        platform::setModuleFileNameForTests(run.file("calvora-proxy"));
        fs::copy_file(std::string(CALVORA_SOURCE_DIR) + "/examples/config.xml", run.file("config.xml"));
        platform::disarmAllFaults();
        if (c.fault)
            platform::armFault(c.fault);
        platform::resetWindowsForTests();
        g_steps.clear();
        EXPECT_EQ(wWinMain(nullptr, nullptr, c.commandLine, 0), c.code);
        EXPECT_EQ(subsequence(steps(), {c.step}).size(), 1u);
        EXPECT_EQ(subsequence(steps(), {"messageLoop"}).size(), 0u);
        EXPECT_EQ(CServerApp::getInstance(), nullptr);
        const std::vector<std::string> lines = traceLines(run.path());
        EXPECT_EQ(counterLines(lines).size(), c.counters ? kCounterNames.size() : 0u);
        EXPECT_EQ(tagOfLineWith(lines, "OpcManager::~OpcManager"), c.cleanup ? "I     " : "I MSC ");
    }
    ::unsetenv("CALVORA_REGISTRY");
}

// The example broken after its address space serves (what follows the fault keeps its defaults);
// broken inside it, it does not start.
TEST_F(EntryFixture, AnXmlErrorStopsTheStartOnlyBeforeTheEndOfTheAddressSpace) {
    std::ifstream in(std::string(CALVORA_SOURCE_DIR) + "/examples/config.xml");
    const std::string example((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const struct {
        const char* what;
        std::string from, to;
        int code;
    } cases[] = {
        {"after", "</addressspace>", "</addressspace><trace traceError='0x1'><x></trace>", exitcode::Ok},
        {"inside", "</device>", "<x></device>", exitcode::StartFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir run;
        platform::setModuleFileNameForTests(run.file("calvora-proxy"));
        std::string text = example;
        text.replace(text.find(c.from), c.from.size(), c.to);
        std::ofstream(run.file("config.xml")) << text;
        platform::resetWindowsForTests();
        EXPECT_EQ(wWinMain(nullptr, nullptr, nullptr, 0), c.code);
    }
}

// A configuration refused for a reason of its own says that reason on standard error, as the
// trace does; one that is not there keeps the general words.
TEST_F(EntryFixture, AConfigurationOverItsLimitsIsRefusedWithTheReasonOnStandardError) {
    std::string open, close;
    for (int i = 0; i < 300; ++i) {
        open += "<x>";
        close += "</x>";
    }
    // The limit holds after the address space too, where a plain XML error would not stop the start.
    const std::string deep = "<configuration30><addressspace/>\n" + open + close + "</configuration30>\n";
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> write;
        std::string reason;
    } cases[] = {
        {"nested too deep", [&](const std::string& path) { std::ofstream(path) << deep; },
         "is refused: XML error: elements nested deeper than 256 (line 2, column 765)"},
        {"too large",
         [](const std::string& path) {
             std::ofstream(path) << "<configuration30/>";
             fs::resize_file(path, 64u * 1024 * 1024 + 1);
         },
         "is refused: the file's 67108865 bytes are above the limit of 67108864 bytes"},
        {"missing", [](const std::string&) {}, "is missing, unreadable, broken or not version 3.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir run;
        platform::setModuleFileNameForTests(run.file("calvora-proxy"));
        c.write(run.file("config.xml"));
        platform::resetWindowsForTests();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(wWinMain(nullptr, nullptr, nullptr, 0), exitcode::StartFailed);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("calvora-proxy: cannot start: config.xml in " + run.path() + " " + c.reason +
                           " (trace: "),
                  std::string::npos)
            << err;
    }
}

// The hidden window: the server's own class and title, with the style, size and class record
// the entry registers.
TEST_F(EntryFixture, HiddenWindowHasTheServersClassAndTitle) {
    withExampleConfig();
    g_window = platform::Window();
    g_windowClass = platform::WindowClass();
    ASSERT_EQ(wWinMain(nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(g_window.className, "CalvoraOPC");
    EXPECT_EQ(g_window.title, "Calvora Proxy");
    EXPECT_EQ(g_window.exStyle, 0u);
    EXPECT_EQ(g_window.style, 0x20CA0000u);
    EXPECT_EQ(g_window.x, 0);
    EXPECT_EQ(g_window.y, 0);
    EXPECT_EQ(g_window.width, 400);
    EXPECT_EQ(g_window.height, 0);
    EXPECT_EQ(g_window.proc, &WndProc);
    EXPECT_EQ(g_windowClass.className, "CalvoraOPC");
    EXPECT_EQ(g_windowClass.style, platform::CS_HREDRAW | platform::CS_VREDRAW);
    EXPECT_EQ(g_windowClass.proc, &WndProc);
    EXPECT_EQ(g_windowClass.iconId, 101);
    EXPECT_EQ(g_windowClass.cursor, 32512);
    EXPECT_EQ(g_windowClass.background, platform::COLOR_WINDOW + 1);
    EXPECT_TRUE(g_windowClass.menuName.empty());
    EXPECT_EQ(g_windowClass.smallIconId, 0);
}

TEST_F(EntryFixture, RegistrationEndsAtOnce) {
    testsupport::TempDir regDir;
    ::setenv("CALVORA_REGISTRY", regDir.file("registry").c_str(), 1);
    EXPECT_EQ(wWinMain(nullptr, nullptr, "/RegServer", 0), 0);
    EXPECT_EQ(subsequence(steps(), {"messageLoop", "startFailed"}).size(), 0u);
    EXPECT_TRUE(fs::exists(regDir.file("registry")));
    platform::resetWindowsForTests();
    EXPECT_EQ(wWinMain(nullptr, nullptr, "-Embedding -unregserver", 0), 0);
    ::unsetenv("CALVORA_REGISTRY");
}
