#include "srv/opc/OpcManager.h"

namespace {
OpcManager* g_instance = nullptr;
}

OpcManager* OpcManager::createInstance() {
    if (!g_instance)
        g_instance = new OpcManager();
    return g_instance;
}
OpcManager* OpcManager::getInstance() { return g_instance; }
void OpcManager::destroyInstance() {
    delete g_instance;
    g_instance = nullptr;
}

int OpcManager::init() { return 1; }
int OpcManager::createNamespace() { return 1; }
int OpcManager::start() { return 1; }
void OpcManager::shutdown() { signalStartupEvents(); }
void OpcManager::releaseServerRoots() {}
void OpcManager::terminateEntry() {}
HRESULT OpcManager::registerServer() { return S_OK; }
HRESULT OpcManager::unregisterServer() { return S_OK; }
void OpcManager::signalStartupEvents() {
    m_namespaceReady.set();
    m_ioReady.set();
}
void OpcManager::abortStart() { signalStartupEvents(); }
