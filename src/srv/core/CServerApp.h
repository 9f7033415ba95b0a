#pragma once
// The application controller (first-form stub; filled in by the controller work).
//
// Thread contract: created, loaded, stopped and deleted by the process entry on the main thread.
#include <string>

#include "platform/HResult.h"
#include "platform/Window.h"

class CServerApp {
public:
    static CServerApp* createInstance();
    static CServerApp* getInstance();
    static void deleteInstance();

    int initCommandTables();
    // 1 when the process is to end at once (registration handled), else 0.
    int parseCommandLine(const char* commandLine);
    int load();
    void stop();
    void cleanup();

    void* m_hInstance = nullptr;
    platform::HWND m_hWnd = nullptr;
    std::string m_windowClassName = "CalvoraOPC";
    std::string m_applicationTitle = "Calvora Proxy";
    int m_embedding = 0;
    // Result of the registration or unregistration that parseCommandLine ran.
    HRESULT m_registrationResult = S_OK;

private:
    CServerApp() = default;
};
