#pragma once
// The configured example system (two buildings, see DeviceFixture.h) with its controllers played
// by the in-process controller model: SYC1 on port 1, SYC1B on port 2, SYC2 on port 3. A test
// starts the units it needs and reads what reached each controller from its call log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oi/OpenInterfaceFactory.h"
#include "oi/sim/SimNetwork.h"
#include "srv/link/LinkTestSupport.h"
#include "srv/opc/DeviceFixture.h"

namespace opctest {

// The demo's units and fault (the replay of existing faults ends with its marker), with the
// zones, groups, outputs and channels of the example configuration.
inline oi::sim::Scenario simController(const char* name) {
    oi::sim::Scenario s = oi::sim::demoScenario();
    s.name = name;
    s.userName = "op";
    s.password = "s3cret-pw";
    s.zones = {"Z1", "Z10", "Z3"};
    s.zoneGroups = {{"ZG1", {"Z1"}}};
    s.controlOutputs = {"Out1", "ResetOut"};
    s.bgmChannels = {{"BGM1", {"Z1"}}, {"BGM2", {}}};
    return s;
}

class SimSystemFixture : public DeviceFixture {
protected:
    // Loads body and makes the three controllers.
    void loadSystem(const std::string& body = twoBuildings()) {
        ASSERT_TRUE(load(body));
        models = {network.add("127.0.0.1", 1, simController("SYC1")),
                  network.add("127.0.0.1", 2, simController("SYC1B")),
                  network.add("127.0.0.1", 3, simController("SYC2"))};
    }
    // Starts the unit and waits until it runs and, when it is its device's only running unit, is
    // its pair's active unit.
    SOCmnPointer<CComUnit> run(const char* name) {
        SOCmnPointer<CComUnit> u = app->findComUnit(name);
        EXPECT_TRUE(u) << name;
        if (!u)
            return u;
        started.push_back(u);
        u->start();
        EXPECT_TRUE(linktest::waitUntil([&] { return u->getConnectionState() == CComUnit::kRunning; }))
            << name;
        return u;
    }
    void TearDown() override {
        for (auto& u : started)
            u->stop();
        started.clear();
        DeviceFixture::TearDown();
    }
    oi::sim::ControllerModel& model(int i) { return *models.at(i); }
    static std::vector<oi::sim::CallRecord> calls(const oi::sim::ControllerModel& m,
                                                  const std::string& method) {
        std::vector<oi::sim::CallRecord> out;
        for (const auto& r : m.callLog())
            if (r.method == method)
                out.push_back(r);
        return out;
    }
    // The first call tag under the root.
    SOCmnPointer<CTag> callTag() {
        for (const auto& leaf : root()->getLeafList().snapshot())
            if (auto* t = dynamic_cast<CTag*>(leaf.get()); t && t->getDatapointType() == CAliasTag::kTypeCall)
                return SOCmnPointer<CTag>::addRefed(t);
        return SOCmnPointer<CTag>();
    }

    oi::sim::SimNetwork network;
    oi::sim::SimOpenInterfaceFactory factory{network};
    oi::ScopedOpenInterfaceFactory scopedFactory{factory};
    std::vector<std::shared_ptr<oi::sim::ControllerModel>> models;
    std::vector<SOCmnPointer<CComUnit>> started;
};

} // namespace opctest
