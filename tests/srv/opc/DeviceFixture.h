#pragma once
// The OPC fixture with the application on top: the first pass and the OPC manager's start as the
// process entry runs them, then CServerApp::load reads the same config.xml in full, which builds
// connections, Devices, device nodes, unit pairs, tags, Units and aliases. The unit threads are
// never started, so the units stay disconnected unless a test sets their states.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/SODaSEntry.h"
#include "kit/SODaSNameSpaceRoot.h"
#include "srv/link/CComUnit.h"
#include "srv/link/CComUnitPair.h"
#include "srv/link/UnitManager.h"
#include "srv/opc/CNode.h"
#include "srv/opc/OpcFixture.h"
#include "support/TestServerApp.h"

namespace opctest {

class DeviceFixture : public OpcFixture {
protected:
    void TearDown() override {
        if (app) {
            app->stop();
            app->cleanup();
            CServerApp::deleteInstance();
            app = nullptr;
        }
        OpcFixture::TearDown();
    }

    // Starts the server on config (the body of configuration30, after the state cells) and loads
    // it in full; false when the full load failed.
    bool load(const std::string& body) {
        startServer(configWith(stateCells() + body));
        app = TestServerApp::install();
        app->initCommandTables();
        app->setConfigurationFile(opc->m_configFileName);
        return app->load() == 1;
    }

    SOCmnPointer<SODaSNameSpaceRoot> root() {
        SOCmnPointer<SODaSEntry> da = getSODaSEntry();
        return da->getNameSpaceRoot(0);
    }
    SOCmnPointer<CNode> node(const std::string& name) {
        SOCmnPointer<SOCmnElement> e = root()->findBranch(name, true);
        return SOCmnPointer<CNode>::addRefed(dynamic_cast<CNode*>(e.get()));
    }
    // Names of an element's leaves, in their order.
    static std::vector<std::string> leafNames(const SOCmnElement& e) {
        std::vector<std::string> names;
        for (const auto& leaf : e.getLeafList().snapshot())
            names.push_back(leaf->getName().str());
        return names;
    }
    UnitManager& units() { return *app->getUnitManager(); }
    SOCmnPointer<Unit> unit(const char* device, const char* name) {
        SOCmnPointer<Device> d = units().get(device);
        return d ? d->get(name) : SOCmnPointer<Unit>();
    }
    // Makes state the unit's only entry and its current state.
    void setUnitState(const char* device, const char* name, std::uint32_t state) {
        SOCmnPointer<Unit> u = unit(device, name);
        ASSERT_TRUE(u) << device << "/" << name;
        u->removeAllStates();
        u->addState(1, 0, state, "", 0, {}, "", "", "", "");
        u->update();
    }

    TestServerApp* app = nullptr;
};

// The example system of the tests: BuildingA on SYC1 with the backup SYC1B, BuildingB on SYC2.
inline std::string twoBuildings() {
    return R"(<addressspace nrcallitems="1">
  <communicationunit name="SYC1" ipaddress="127.0.0.1" ipport="1" username="op" password="s3cret-pw" backupsyc="false"/>
  <communicationunit name="SYC1B" ipaddress="127.0.0.1" ipport="2" username="op" password="s3cret-pw" backupsyc="true"/>
  <communicationunit name="SYC2" ipaddress="127.0.0.1" ipport="3" username="op" password="s3cret-pw"/>
  <device name="BuildingA" communicationunitname="SYC1" redundantunitname="SYC1B">
    <datapoint datapointtypeid="Zone" name="Z1" zoneunits="Amp1"/>
    <datapoint datapointtypeid="Zone" name="Z10"/>
    <datapoint datapointtypeid="Zone group" name="ZG1"/>
    <datapoint datapointtypeid="Control output" name="Out1"/>
    <datapoint datapointtypeid="Control output" name="ResetOut"/>
    <datapoint datapointtypeid="BGM channel" name="BGM1"/>
    <datapoint datapointtypeid="Network controller" name="SYC1"/>
    <datapoint datapointtypeid="Network controller" name="SYC1B" resetprimarycontroloutput="ResetOut" resetprimarycontroloutputstate="ResetOut"/>
    <datapoint datapointtypeid="BGM channel" name="BGM2"/>
    <datapoint datapointtypeid="Power amplifier" name="Amp1"/>
    <datapoint datapointtypeid="Power amplifier" name="Amp2"/>
    <datapoint datapointtypeid="Call station" name="CST1"/>
    <datapoint datapointtypeid="Cobranet expander" name="CNX1" resetprimaryaudioinput="CNX1In1"/>
    <inputalias name=" Mic1 " aliasid=" Mic " backupname="AEX1In1" unit="CST1"/>
    <outputalias name="Z1" aliasid="Hall" backupname="Z10" unit="Amp1"/>
    <outputalias name="ZG1" aliasid="Hall" unit="Amp2"/>
    <outputalias name="Z10" aliasid="Lobby" visible="TRUE" unit="Amp2"/>
  </device>
  <device name="BuildingB" communicationunitname="SYC2">
    <datapoint datapointtypeid="Zone" name="Z3"/>
    <datapoint datapointtypeid="Network controller" name="SYC2"/>
  </device>
</addressspace>
)";
}

} // namespace opctest
