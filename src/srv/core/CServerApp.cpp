/*
 * Keeps the one process-wide CServerApp and reads the process command line: a registration switch
 * runs the OPC registration or unregistration at once, and an embedding switch only sets
 * m_embedding.
 */
#include "srv/core/CServerApp.h"

#include <algorithm>
#include <cctype>

#include "srv/opc/OpcManager.h"

namespace {
CServerApp* g_instance = nullptr;
}

CServerApp* CServerApp::createInstance() {
    if (!g_instance)
        g_instance = new CServerApp();
    return g_instance;
}
CServerApp* CServerApp::getInstance() { return g_instance; }
void CServerApp::deleteInstance() {
    delete g_instance;
    g_instance = nullptr;
}

int CServerApp::initCommandTables() { return 1; }

int CServerApp::parseCommandLine(const char* commandLine) {
    // Null or empty text returns 0 before m_embedding is reset, so m_embedding keeps its earlier
    // value.
    if (!commandLine || !*commandLine)
        return 0;
    std::string line(commandLine);
    // The line is lowercased and then searched for substrings, so "App.exe /RegServer" becomes
    // "app.exe /regserver" and matches wherever the switch stands.
    std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
    m_embedding = 0;
    auto has = [&](const char* s) { return line.find(s) != std::string::npos; };
    if (has("-regserver") || has("/regserver")) {
        m_registrationResult = OpcManager::getInstance()->registerServer();
        return 1;
    }
    if (has("-unregserver") || has("/unregserver")) {
        m_registrationResult = OpcManager::getInstance()->unregisterServer();
        return 1;
    }
    if (has("-embedding") || has("/embedding") || has("-embedded") || has("/embedded"))
        m_embedding = 1;
    return 0;
}

int CServerApp::load() { return 1; }
void CServerApp::stop() {}
void CServerApp::cleanup() {}
