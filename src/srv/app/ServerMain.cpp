#include "srv/app/ServerMain.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "kit/KitBudget.h"
#include "kit/SOAsSEntry.h"
#include "kit/SOCmnString.h"
#include "kit/SOCmnTrace.h"
#include "kit/SOSrvEntry.h"
#include "kit/SOSrvServer.h"
#include "kit/ipc/KitIpcHandler.h"
#include "platform/Com.h"
#include "platform/ModulePath.h"
#include "runtime/CallThreadPool.h"
#include "runtime/LiveCounters.h"
#include "runtime/TimerQueue.h"
#include "srv/app/CServerApp.h"
#include "srv/app/CXmlConfigFile.h"
#include "srv/app/ControllerStates.h"
#include "srv/app/TraceSettings.h"
#include "srv/link/CComUnit.h"
#include "srv/opc/OpcManager.h"

namespace {

void (*g_observer)(const char*) = nullptr;

void step(const char* name) {
    if (g_observer)
        g_observer(name);
}

// The clients' sessions: what COM's class-object registration is to the Windows server.
std::unique_ptr<kitipc::KitIpcServer> g_sessions;

// A whole number from `least` to `most` in the environment variable, else the default (a value
// that is no such number is named in the trace).
std::size_t numberSetting(const char* name, std::size_t fallback, std::size_t least, std::size_t most) {
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-' || n < least || n > most) {
        kitTrace(SOCmnTrace::kLevelWarning, 0x40000000, "CLV_CFG",
                 "%s '%s' is not a number from %zu to %zu; taking %zu", name, text, least, most, fallback);
        return fallback;
    }
    return static_cast<std::size_t>(n);
}

bool openSessions(std::string& why) {
    kitipc::IpcLimits limits;
    // Every session costs threads and memory, so their number is bounded; so is the time a
    // connection may hold a slot without opening anything.
    limits.maxSessions =
        numberSetting("CALVORA_MAX_SESSIONS", kitipc::IpcLimits::kDefaultMaxSessions, 1, 100000);
    limits.idleCloseMs = static_cast<std::uint32_t>(
        numberSetting("CALVORA_IDLE_CLOSE_MS", kitipc::IpcLimits::kDefaultIdleCloseMs, 100, 86400000));
    // What all clients together may make the server hold.
    KitBudget::instance().setLimits(
        numberSetting("CALVORA_MAX_ITEMS", KitBudget::kDefaultMaxItems, 1, 100000000),
        numberSetting("CALVORA_MAX_SUBSCRIPTIONS", KitBudget::kDefaultMaxSubscriptions, 1, 1000000));
    kitTrace(SOCmnTrace::kLevelInfo, 0x40000000, "CLV_CFG",
             "Client budget: at most %zu items and %zu AE subscriptions over all sessions",
             KitBudget::instance().getMaxItems(), KitBudget::instance().getMaxSubscriptions());
    kitTrace(SOCmnTrace::kLevelInfo, 0x40000000, "CLV_CFG", "Client sessions: at most %zu at a time",
             limits.maxSessions);
    g_sessions =
        std::make_unique<kitipc::KitIpcServer>(socketPathForExecutable(platform::moduleFileName()), limits);
    if (g_sessions->start())
        return true;
    why = g_sessions->lastError();
    kitTrace(SOCmnTrace::kLevelError, 0x40000000, "CLV_CFG", "Cannot take client sessions: %s", why.c_str());
    g_sessions.reset();
    return false;
}

// The status answers' details: one line per network controller, in the order of config.xml, so
// that a client sees whether the controllers are contacted at all (only once a client activates
// an AE subscription) and how far each connection is. Runs on a session thread; it is hooked in
// only after the configuration is read and unhooked when the sessions are closed, which ends every
// session thread before cleanup empties the units' map; in between the map does not change.
std::vector<KitStatusDetail> controllerStates() {
    std::vector<KitStatusDetail> out;
    CServerApp* app = CServerApp::getInstance();
    CServerApp::ComUnitMap* units = app ? app->getComUnits() : nullptr;
    if (!units)
        return out;
    for (const SOCmnPointer<CComUnit>& unit : units->snapshot()) {
        if (!unit)
            continue;
        const char* state = controllerstate::kNotStarted;
        if (unit->isRunning()) {
            switch (unit->getConnectionState()) {
            case CComUnit::kRunning:
                state = controllerstate::kRunning;
                break;
            case CComUnit::kConnected:
                state = controllerstate::kConnected;
                break;
            default:
                state = controllerstate::kDisconnected;
                break;
            }
        }
        out.push_back(KitStatusDetail{"Controller " + unit->getName().str(), state});
    }
    return out;
}

void closeSessions() {
    SOSrvServer::setStatusDetailsHook(nullptr);
    if (g_sessions) {
        step("closeSessions");
        g_sessions->stop();
        g_sessions.reset();
    }
}

void traceLiveCounter(LiveKind kind) {
    // The text is fixed per class; only the count is formatted.
    kitTrace(SOCmnTrace::kLevelInfo, 0x10000000, "OutProc", "%s: instance counter: %d", liveCounterName(kind),
             static_cast<int>(liveCounter(kind).load()));
}

void traceLiveCounters() {
    step("liveCounters");
    for (int k = 0; k < static_cast<int>(LiveKind::Count); ++k)
        traceLiveCounter(static_cast<LiveKind>(k));
}

void deleteSingletons() {
    step("deleteSingletons");
    CServerApp::deleteInstance();
    CallThreadPool::deleteInstance();
    OpcManager::destroyInstance();
}

// The common tail: normal end, registration and start failures.
int commonTail(int exitCode) {
    closeSessions();
    if (OpcManager* opc = OpcManager::getInstance()) {
        step("terminateEntry");
        opc->terminateEntry();
    }
    step("cleanup");
    CServerApp::getInstance()->cleanup();
    deleteSingletons();
    traceLiveCounters();
    TraceSettings::deleteInstance();
    destroyKitGlobals();
    platform::coUninitialize();
    return exitCode;
}

// The trace file the next line goes to, by its full path (trace files are named relative to the
// executable's directory); empty when none is open.
std::string currentTraceFile() {
    SOCmnTrace* trace = SOCmnTrace::getInstance();
    const unsigned current = trace ? trace->getCurrentFile() : 0;
    if (current == 0)
        return {};
    const std::string name = trace->getFileName(current);
    if (name.empty() || name[0] == '/')
        return name;
    const std::string dir = platform::directoryOf(platform::moduleFileName());
    return dir.empty() ? name : dir + "/" + name;
}

// A start or a registration that fails says why on standard error as well as in the trace, so
// that whoever started the server sees it without looking for the trace file.
void reportFailure(const std::string& what) {
    const std::string trace = currentTraceFile();
    std::fprintf(stderr, "calvora-proxy: %s%s%s%s\n", what.c_str(),
                 trace.empty() ? "" : " (trace: ", trace.c_str(), trace.empty() ? "" : ")");
    std::fflush(stderr);
}

void reportStartFailure(const std::string& why) {
    reportFailure("cannot start: " + why);
}

// A word of the command line that holds none of the switches changes nothing; it is named on
// standard error with the switches there are, so that a mistyped switch is not taken for applied.
// The switches are found anywhere in the line and in any case, as the command line is read.
void reportIgnoredWords(const char* commandLine) {
    static const char* const kSwitches[] = {"-regserver", "/regserver", "-unregserver", "/unregserver",
                                            "-embedding", "/embedding", "-embedded",    "/embedded"};
    std::istringstream words(commandLine);
    std::string word, ignored;
    while (words >> word) {
        const std::string lower = SOCmnString(word).toLower();
        bool known = false;
        for (const char* s : kSwitches)
            known = known || lower.find(s) != std::string::npos;
        if (!known)
            ignored += (ignored.empty() ? "\"" : " \"") + word + "\"";
    }
    if (ignored.empty())
        return;
    std::fprintf(stderr,
                 "calvora-proxy: ignored: %s; the switches are -RegServer, -UnregServer and -Embedding (also "
                 "-Embedded, each also with / and in any case); --help describes them\n",
                 ignored.c_str());
    std::fflush(stderr);
}

} // namespace

void setShutdownObserver(void (*observer)(const char* step)) {
    g_observer = observer;
}

platform::LRESULT WndProc(platform::HWND hwnd, platform::UINT msg, platform::WPARAM wParam,
                          platform::LPARAM lParam) {
    switch (msg) {
    case platform::WM_DESTROY:
        platform::postQuitMessage(0);
        return 0;
    case platform::WM_PAINT:
        return 0;
    default:
        return platform::defWindowProc(hwnd, msg, wParam, lParam);
    }
}

int wWinMain(void* hInstance, void* /*hPrevInstance*/, const char* commandLine, int /*nShowCmd*/) {
    platform::coInitializeMultithreaded();
    platform::coInitializeSecurityNoneIdentify();

    TraceSettings::createInstance()->m_hInstance = hInstance;
    TraceSettings::getInstance()->setWorkingDirectory();
    installTraceHandler();
    reloadTraceConfiguration();
    createKitGlobals();

    TimerQueue::createInstance(CallThreadPool::createInstance());

    OpcManager* opc = OpcManager::createInstance();
    opc->m_hInstance = hInstance;
    opc->m_serverKind = 1;
    opc->m_serviceName.clear();

    CServerApp* app = CServerApp::createInstance();
    app->m_hInstance = hInstance;

    platform::WindowClass wc;
    wc.style = platform::CS_HREDRAW | platform::CS_VREDRAW;
    wc.proc = WndProc;
    wc.instance = hInstance;
    wc.iconId = 101;
    wc.background = platform::COLOR_WINDOW + 1;
    wc.className = app->m_windowClassName;
    platform::registerClass(wc);
    app->m_hWnd = platform::createWindow(0, app->m_windowClassName, app->m_applicationTitle,
                                         platform::WS_MINIMIZE | platform::WS_CAPTION | platform::WS_SYSMENU |
                                             platform::WS_MINIMIZEBOX,
                                         0, 0, 400, 0, hInstance);
    // From here on SIGTERM and SIGINT close the window; one that arrives during start-up is
    // handled once the loop runs, so a service manager never kills a half-started server.
    platform::SignalForwarder signals(app->m_hWnd);

    if (!opc->init()) {
        // Exit path A. Whatever init started of the kit is stopped before anything is deleted.
        step("exitA");
        reportStartFailure("the OPC server kit did not start");
        opc->abortStart();
        app->cleanup();
        platform::coUninitialize();
        deleteSingletons();
        TraceSettings::deleteInstance();
        destroyKitGlobals();
        return exitcode::InitFailed;
    }
    if (!app->initCommandTables()) {
        // Exit path B.
        step("exitB");
        reportStartFailure("the command tables could not be loaded");
        opc->abortStart();
        platform::coUninitialize();
        deleteSingletons();
        TraceSettings::deleteInstance();
        destroyKitGlobals();
        return exitcode::CommandTablesFailed;
    }
    if (commandLine)
        reportIgnoredWords(commandLine);
    if (commandLine && app->parseCommandLine(commandLine) == 1) {
        // Registration: a failure is reported to the caller instead of being hidden behind 0.
        int code = FAILED(app->m_registrationResult) ? exitcode::RegistrationFailed : exitcode::Ok;
        if (code != exitcode::Ok)
            reportFailure(app->m_registrationError);
        opc->abortStart();
        return commonTail(code);
    }
    std::string why;
    // The reader's own reason where the file itself was refused (over a limit, broken, a value
    // that refuses it), as its trace line gives it; else the ways a configuration can fail.
    const auto configFault = [] {
        const std::string config = "config.xml in " + platform::directoryOf(platform::moduleFileName());
        const std::string refusal = CXmlConfigFile::getRefusal();
        return refusal.empty() ? config + " is missing, unreadable, broken or not version 3.0"
                               : config + " is refused: " + refusal;
    };
    if (!openSessions(why))
        why = "cannot open the client socket: " + why;
    else if (!opc->createNamespace())
        why = configFault();
    else if (!opc->start())
        why = "the OPC server did not start";
    else if (!app->load())
        why = configFault();
    if (!why.empty()) {
        // A server that cannot build its address space or read its configuration must not look
        // like one that ended normally.
        step("startFailed");
        reportStartFailure(why);
        opc->abortStart();
        return commonTail(exitcode::StartFailed);
    }

    SOSrvServer::setStatusDetailsHook(&controllerStates);
    opc->signalStartupEvents();
    TimerQueue::getInstance()->start();

    step("messageLoop");
    // Scripts and service managers wait for this line to know that clients can be served.
    std::printf("calvora-proxy: serving\n");
    std::fflush(stdout);
    int exitCode = platform::runMessageLoop();

    step("timerStop");
    TimerQueue::getInstance()->stop();
    step("appStop");
    app->stop();
    step("opcShutdown");
    opc->shutdown();
    step("releaseServerRoots");
    opc->releaseServerRoots();
    return commonTail(exitCode);
}
