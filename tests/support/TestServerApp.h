#pragma once
// A CServerApp that a test can install as the process-wide instance and drive by hand: it runs
// the timeout walk on the test's thread, records the tag refreshes the walk asks for, records the
// registration actions of the command line instead of writing the registry, and notes whether the application
// thread ran while the configuration reader was asking for the command table.
#include <atomic>
#include <string>
#include <vector>

#include "srv/app/CServerApp.h"
#include "srv/link/CComUnit.h"

class TestServerApp : public CServerApp {
public:
    // Creates the instance and makes it the process-wide one; CServerApp::deleteInstance ends it.
    static TestServerApp* install() {
        auto* app = new TestServerApp();
        setInstance(app);
        return app;
    }

    using CServerApp::onTimeout;

    int findCommandById(const SOCmnString& id) override {
        threadRanDuringRead = threadRanDuringRead || isRunning();
        ++commandLookupsDuringRead;
        return CServerApp::findCommandById(id);
    }

    // "unit:<name>" / "resource:<name>" for every refresh the walk asked for, in order.
    std::vector<std::string> refreshed;

    int registerCalls = 0;
    int unregisterCalls = 0;
    HRESULT registrationResult = S_OK;
    bool threadRanDuringRead = false;
    int commandLookupsDuringRead = 0;

protected:
    void refreshUnitTags(CComUnit& unit) override { refreshed.push_back("unit:" + unit.getName().str()); }
    void refreshResourceTags(CComUnit& unit) override {
        refreshed.push_back("resource:" + unit.getName().str());
    }
    HRESULT registerServer(std::string&) override {
        ++registerCalls;
        return registrationResult;
    }
    HRESULT unregisterServer(std::string&) override {
        ++unregisterCalls;
        return registrationResult;
    }
};
