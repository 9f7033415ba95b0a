// config.xml through the server's whole start-up as far as it runs without a Calvora system: the
// OPC manager's start (the first pass, the command tag, the call items, the state table, the DA
// and AE spaces), then the application's full read, which builds the connections, Devices, device
// nodes, unit pairs, tags, Units and aliases; then the orderly stop and clean-up. The units'
// threads are never started, so nothing connects anywhere. A document that the first pass
// refuses is left to the config target: the server stops right there.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "../support/ConfigInput.h"
#include "../support/FuzzSupport.h"
#include "kit/SOAsSEntry.h"
#include "srv/app/CServerApp.h"
#include "srv/app/CXmlConfigFilePeek.h"
#include "srv/opc/OpcManager.h"

namespace {

// The registry stand-in writes below this folder; one per process, removed at exit.
void privateRegistry() {
    static std::filesystem::path dir;
    dir = fuzzsupport::privateFolder("fuzz-config-build");
    ::setenv("CALVORA_REGISTRY", (dir / "registry").c_str(), 1);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
}

// Call items are all alike; thousands of them only make an input slow (the largest number the
// server takes, 65535, needs 40 s and 1.7 GB here). The config target reads any number.
constexpr std::uint32_t kMostCallItems = 64;

bool firstPassAccepts(const std::string& path) {
    SOCmnPointer<fuzzsupport::ClosingReader<CXmlConfigFilePeek>> peek(
        new fuzzsupport::ClosingReader<CXmlConfigFilePeek>(path));
    if (!peek->readFile())
        __builtin_trap();
    if (peek->parseConfiguration() && peek->getVersion30())
        return peek->getNrCallItems() <= kMostCallItems;
    if (!peek->rootElementEnded())
        peek->endOpenElements();
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (privateRegistry(), true);
    (void)ready;
    fuzzsupport::quietTrace();
    const fuzzsupport::MemoryFile file(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!firstPassAccepts(file.path()))
        return 0;

    createKitGlobals();
    OpcManager* opc = OpcManager::createInstance();
    opc->m_serverKind = 1;
    opc->m_configFileName = file.path();
    opc->m_shutdownPauseHook = [](std::uint32_t) {};
    const bool started = opc->init() == 1 && opc->createNamespace() == 1 && opc->start() == 1;
    if (started) {
        opc->signalStartupEvents();
        CServerApp* app = CServerApp::createInstance();
        app->initCommandTables();
        app->setConfigurationFile(file.path());
        if (app->load() != 1)
            __builtin_trap(); // the full read refused what the first pass took
        app->stop();
        app->cleanup();
        CServerApp::deleteInstance();
    }
    opc->shutdown();
    opc->releaseServerRoots();
    opc->terminateEntry();
    OpcManager::destroyInstance();
    destroyKitGlobals();
    if (CXmlConfigFile::getElementDepth() != 0)
        __builtin_trap();
    return 0;
}
