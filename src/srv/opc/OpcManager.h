#pragma once
// The OPC manager: server identity, start and shutdown of the kit (first-form stub; filled in by
// the OPC manager work).
//
// Thread contract: created, started, shut down and destroyed by the process entry on the main
// thread.
#include <string>

#include "platform/Event.h"
#include "platform/HResult.h"

class OpcManager {
public:
    static OpcManager* createInstance();
    static OpcManager* getInstance();
    static void destroyInstance();

    int init();
    int createNamespace();
    int start();
    void shutdown();
    void releaseServerRoots();
    void terminateEntry();
    HRESULT registerServer();
    HRESULT unregisterServer();
    // Sets both start-up events, so clients waiting in the start-up hooks go on.
    void signalStartupEvents();
    // Stops whatever init() and start() started (kit threads, ioThread) and releases clients
    // waiting in a start-up hook, for the exit paths that end the process without shutdown().
    void abortStart();

    void* m_hInstance = nullptr;
    int m_serverKind = 0;
    std::string m_serviceName;
    platform::Event m_namespaceReady{platform::Event::Reset::Manual};
    platform::Event m_ioReady{platform::Event::Reset::Manual};

private:
    OpcManager() = default;
};
