#include "srv/opc/CEventHandler.h"

#include "kit/SOAsSEntry.h"
#include "platform/Window.h"
#include "srv/app/CServerApp.h"
#include "srv/opc/OpcManager.h"
#include "srv/opc/OpcTrace.h"

void CEventHandler::onLastClientGone() {
    CServerApp* app = CServerApp::getInstance();
    OpcManager* opc = OpcManager::getInstance();
    // A process started by hand keeps serving; only one that COM started for its clients ends.
    if (!app || !app->m_embedding || !opc || opc->m_serverKind != SOAsSEntry::kAppTypeOutProc)
        return;
    if (SOCmnPointer<SOAsSEntry> entry = SOAsSEntry::getInstance())
        entry->revokeClassObjects();
    if (app->m_hWnd) {
        kitTrace(opctrace::kInfo, opctrace::kGroupCfg, "CLV_CFG", "Last Client gone... post WM_QUIT");
        platform::postMessage(app->m_hWnd, platform::WM_CLOSE, 0, 0);
    }
}
