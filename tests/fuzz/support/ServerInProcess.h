#pragma once
// A configured server running in process, for the targets that drive one: the registry stand-in
// in a folder of this process's own (/tmp/<prefix>-<pid>, removed again), config.xml from memory,
// the OPC manager started and the application's full read done (its thread runs). No unit thread
// is started. The destructor stops and cleans up in the order of the server's own shutdown; the
// owner ends its clients and units first.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "ConfigInput.h"
#include "FuzzSupport.h"
#include "kit/SOAsSEntry.h"
#include "srv/app/CServerApp.h"
#include "srv/opc/OpcManager.h"

namespace fuzzsupport {

class ServerInProcess {
public:
    // trace sets the trace up; it runs before the start and again after the read, which applies
    // the trace options of config.xml.
    ServerInProcess(const std::string& folderPrefix, std::string_view config,
                    const std::function<void()>& trace = quietTrace)
        : m_dir(privateFolder(folderPrefix)) {
        ::setenv("CALVORA_REGISTRY", (m_dir / "registry").c_str(), 1);
        m_config = std::make_unique<MemoryFile>(config);
        trace();
        createKitGlobals();
        m_opc = OpcManager::createInstance();
        m_opc->m_serverKind = 1;
        m_opc->m_configFileName = m_config->path();
        m_opc->m_shutdownPauseHook = [](std::uint32_t) {};
        if (m_opc->init() != 1 || m_opc->createNamespace() != 1 || m_opc->start() != 1)
            __builtin_trap();
        m_opc->signalStartupEvents();
        m_app = CServerApp::createInstance();
        m_app->initCommandTables();
        m_app->setConfigurationFile(m_config->path());
        if (m_app->load() != 1)
            __builtin_trap();
        trace();
    }

    ~ServerInProcess() {
        m_app->stop();
        m_app->cleanup();
        CServerApp::deleteInstance();
        m_opc->shutdown();
        m_opc->releaseServerRoots();
        m_opc->terminateEntry();
        OpcManager::destroyInstance();
        destroyKitGlobals();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    ServerInProcess(const ServerInProcess&) = delete;
    ServerInProcess& operator=(const ServerInProcess&) = delete;

    const std::filesystem::path& dir() const { return m_dir; }
    OpcManager& opc() const { return *m_opc; }
    CServerApp& app() const { return *m_app; }

private:
    std::filesystem::path m_dir;
    std::unique_ptr<MemoryFile> m_config;
    OpcManager* m_opc = nullptr;
    CServerApp* m_app = nullptr;
};

} // namespace fuzzsupport
