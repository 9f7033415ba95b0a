#pragma once
// The address space of two devices as the process builds it (OPC manager, application object,
// config.xml read in full), with an AE client subscribed before the devices exist, the units'
// threads not started (connection states are set by the test), and the application thread
// running the posted node updates. Helpers wait until what was posted so far has run and pick the
// events of one source.
//
// BuildingA runs on SYC1 with SYC1B as backup; BuildingB on SYC2 alone. Every state cell of the
// unit types has the current value 100 + its column, so a test reads the column from the value.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "OpcFixture.h"
#include "kit/SOAsSEntry.h"
#include "kit/SODaSEntry.h"
#include "kit/SODaSProperty.h"
#include "srv/app/CServerApp.h"
#include "srv/app/NamedId.h"
#include "srv/link/CComUnit.h"
#include "srv/link/CComUnitPair.h"
#include "srv/link/Device.h"
#include "srv/link/Unit.h"
#include "srv/link/UnitManager.h"
#include "srv/opc/CNode.h"
#include "srv/opc/CTag.h"

namespace nodetest {

// The application object with its real tag refreshes.
class NodeApp : public CServerApp {
public:
    static NodeApp* install() {
        auto* app = new NodeApp();
        setInstance(app);
        return app;
    }
    using CServerApp::onTimeout;
};

inline std::string unitTypeCells(const char* type) {
    std::string s = std::string("  <datapointtype name=\"") + type + "\">";
    for (int col = 0; col <= 50; ++col) {
        s += "<cv cv=\"" + std::to_string(100 + col) + "\" stateid=\"S" + std::to_string(col) + "\"";
        if (col == 5)
            s += " additionalattributes=\"true\"";
        s += "/>";
    }
    return s + "</datapointtype>\n";
}

inline std::string config(const std::string& extraDatapoints = "") {
    std::string cells = "<identifier>\n";
    for (const char* t : {"Zone", "Zone group", "Control output"})
        cells += std::string("  <datapointtype name=\"") + t +
                 "\"><cv cv=\"10\" stateid=\"Free\"/><cv cv=\"11\" stateid=\"In use\"/>"
                 "<cv cv=\"12\" stateid=\"BGM\"/><cv cv=\"13\" stateid=\"Faulty\"/></datapointtype>\n";
    for (const char* t : {"Fault", "Emergency"})
        cells += std::string("  <datapointtype name=\"") + t +
                 "\"><cv cv=\"1\" stateid=\"Active\"/><cv cv=\"2\" stateid=\"Acknowledged\"/>"
                 "<cv cv=\"0\" stateid=\"Inactive\"/></datapointtype>\n";
    cells += "  <datapointtype name=\"NC Error\"><cv cv=\"20\" stateid=\"Connected\"/>"
             "<cv cv=\"21\" stateid=\"Disconnected\"/></datapointtype>\n"
             "  <datapointtype name=\"Result\"><cv cv=\"99\" stateid=\"Result\"/></datapointtype>\n";
    for (const char* t : {"Network controller", "Power amplifier", "Call station"})
        cells += unitTypeCells(t);
    cells += "</identifier>\n";
    return opctest::configWith("<initcomonstartup>false</initcomonstartup>\n" + cells + R"(
<addressspace nrcallitems="1">
  <communicationunit name="SYC1" ipaddress="127.0.0.1" ipport="1" username="u" password="p" backupsyc="false"/>
  <communicationunit name="SYC1B" ipaddress="127.0.0.1" ipport="1" username="u" password="p" backupsyc="true"/>
  <communicationunit name="SYC2" ipaddress="127.0.0.1" ipport="1" username="u" password="p" backupsyc="false"/>
  <communicationunit name="SYC9" ipaddress="127.0.0.1" ipport="1" username="u" password="p" backupsyc="false"/>
  <device name="BuildingA" communicationunitname="SYC1" redundantunitname="SYC1B">
    <datapoint datapointtypeid="Zone" name="Zone1" zoneunits="Amp1"/>
    <datapoint datapointtypeid="Zone" name="Zone10" zoneunits="Amp1,,Amp9"/>
    <datapoint datapointtypeid="Zone group" name="Group1"/>
    <datapoint datapointtypeid="Control output" name="ResetOut"/>
    <datapoint datapointtypeid="BGM channel" name="BGM1"/>
    <datapoint datapointtypeid="Network controller" name="SYC1"/>
    <datapoint datapointtypeid="Network controller" name="SYC1B" resetprimarycontroloutput="ResetOut" resetprimarycontroloutputstate="ResetOut"/>
    <datapoint datapointtypeid="Power amplifier" name="Amp1"/>
    <datapoint datapointtypeid="Power amplifier" name="Amp2"/>
    <datapoint datapointtypeid="Call station" name="CST1"/>
)" + extraDatapoints + R"(  </device>
  <device name="BuildingB" communicationunitname="SYC2">
    <datapoint datapointtypeid="Zone" name="Zone3"/>
    <datapoint datapointtypeid="Network controller" name="SYC2"/>
  </device>
</addressspace>
)");
}

class NodeUpdateFixture : public opctest::OpcFixture {
protected:
    void SetUp() override {
        OpcFixture::SetUp();
        app = NodeApp::install();
        ASSERT_EQ(app->initCommandTables(), 1);
        startServer(config(extraDatapoints()));
        // Subscribed before the devices exist: the activation reports only the call item.
        events = subscribe(aeClient());
        ASSERT_TRUE(events->waitFor(1));
        eventsBefore = events->items().size();
        app->setConfigurationFile(opc->m_configFileName);
        ASSERT_EQ(app->load(), 1);
    }
    void TearDown() override {
        app->stop();
        app->cleanup();
        CServerApp::deleteInstance();
        OpcFixture::TearDown();
    }
    virtual std::string extraDatapoints() const { return ""; }

    CNode* node(const char* name) {
        SOCmnPointer<SOCmnElement> b =
            SOAsSEntry::getInstance()->getDAEntry()->getNameSpaceRoot()->findBranch(name);
        return dynamic_cast<CNode*>(b.get());
    }
    SOCmnPointer<CTag> tag(const char* nodeName, const char* tagName) {
        CNode* n = node(nodeName);
        return n ? n->findChildTag(tagName) : SOCmnPointer<CTag>();
    }
    std::uint32_t value(const char* nodeName, const char* tagName) {
        SOCmnPointer<CTag> t = tag(nodeName, tagName);
        return t ? t->getCache()->getValue().ui4() : 0xDEADu;
    }
    platform::Variant property(const char* nodeName, const char* tagName, std::uint32_t id) {
        SOCmnPointer<CTag> t = tag(nodeName, tagName);
        SOCmnPointer<SODaSProperty> p = t ? t->getProperty(id) : SOCmnPointer<SODaSProperty>();
        return p ? p->getCache()->getValue() : platform::Variant();
    }
    CComUnit* unit(const char* name) { return app->findComUnit(name).get(); }
    SOCmnPointer<Unit> modelUnit(const char* device, const char* name) {
        SOCmnPointer<Device> d = app->getUnitManager()->get(device);
        return d ? d->get(name) : SOCmnPointer<Unit>();
    }

    // Runs f on the application thread after everything posted so far, and waits for it.
    void onAppThread(const std::function<void()>& f) {
        struct Marker {
            std::function<void()> f;
            std::atomic<bool> ran{false};
            int mark(std::uint32_t) {
                if (f)
                    f();
                ran = true;
                return 0;
            }
        } marker{f};
        ASSERT_TRUE(app->postUpdate(0, &marker, &Marker::mark, false));
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(opctest::kGenerousMs);
        while (!marker.ran && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(marker.ran.load());
    }
    // Waits until everything posted to the application thread so far has run.
    void drain() { onAppThread(nullptr); }
    // The events of one source fired since the devices exist, waiting a moment for stragglers on
    // the client's delivery thread (call after drain()).
    std::vector<KitAeEvent> eventsOf(const std::string& source, std::size_t atLeast = 0) {
        std::vector<KitAeEvent> found;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(atLeast ? opctest::kGenerousMs : 50);
        for (;;) {
            found.clear();
            const auto all = events->items();
            for (std::size_t i = eventsBefore; i < all.size(); ++i)
                if (all[i].source == source)
                    found.push_back(all[i]);
            if ((atLeast && found.size() >= atLeast) || std::chrono::steady_clock::now() > deadline)
                return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    static platform::Variant attribute(const KitAeEvent& e, std::uint32_t id) {
        for (const auto& [aid, v] : e.attributes)
            if (aid == id)
                return v;
        return platform::Variant();
    }

    NodeApp* app = nullptr;
    std::shared_ptr<opctest::Collector<KitAeEvent>> events;
    std::size_t eventsBefore = 0;
};

} // namespace nodetest
