#include <gtest/gtest.h>

#include "srv/link/Unit.h"
#include "srv/opc/CAliasInput.h"
#include "srv/opc/CAliasOutput.h"
#include "srv/opc/DeviceFixture.h"

namespace opctest {
namespace {

class RoutingFilterTest : public DeviceFixture {
protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        ASSERT_TRUE(load(twoBuildings()));
        a = node("BuildingA");
        ASSERT_TRUE(a);
    }
    std::string zones(const char* routing) {
        SOCmnString out;
        a->filterZoneRouting(out, routing);
        return out.str();
    }
    std::string resolved(const char* routing) {
        SOCmnString out;
        a->resolveAliases(out, routing);
        return out.str();
    }
    std::string input(const char* id) {
        SOCmnString text(id);
        EXPECT_EQ(a->resolveInputAlias(a->getInputAliases(), text), 0);
        return text.str();
    }
    SOCmnPointer<CNode> a;
};

TEST_F(RoutingFilterTest, OnlyTheNodesZonesAndZoneGroupsPass) {
    const struct {
        const char* routing;
        const char* expected;
    } cases[] = {
        {" Z1 , ZG1 ,\tOut1", "Z1,ZG1"},
        {"Out1,BGM1,SYC1,Amp1,Nowhere", ""},
        {"", ""},
        {"Z1,", "Z1"},
        {"Z3", ""}, // a zone of BuildingB
        {"Z", ""},  // names match whole
        {"Z10,Z1,Z10", "Z10,Z1,Z10"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zones(c.routing), c.expected) << '"' << c.routing << '"';
}

TEST_F(RoutingFilterTest, OutputAliasesResolveToAllTheirNamesInListOrder) {
    EXPECT_EQ(resolved("Hall"), "Z1,ZG1");
    EXPECT_EQ(resolved(" Lobby , Z3 ,Hal"), "Z10,Z3,Hal") << "ids that are no alias stay";
    EXPECT_EQ(resolved(""), "");
    EXPECT_EQ(resolved("hall"), "hall") << "alias ids compare with case";
    // The pair's share combines both steps.
    EXPECT_EQ(a->getComUnitPair()->filterRouting("Hall,Out1,Z3"), "Z1,ZG1");
    EXPECT_EQ(a->getComUnitPair()->hasRoutingShare("Out1,Z3"), 0);
}

TEST_F(RoutingFilterTest, BackupNamesServeTheUnitsFailureStates) {
    // state of the alias's unit -> output alias (Hall via Amp1) and input alias (Mic via CST1)
    const struct {
        std::uint32_t state;
        bool outputBackup;
        bool inputBackup;
    } matrix[] = {
        {Unit::kUnitMissing, true, true},
        {2 /* disabled by user */, true, true},
        {0x46730B /* COBRANETINTERFACE */, true, true},
        {0x46730C /* COBRANETNETWORK */, true, true},
        {0x46731E /* UNITRESET */, true, true},
        {0x467327 /* REMOTECONNECTION */, false, true},
        {Unit::kUnitNotConnect, false, false},
        {Unit::kUnitNotConfigured, false, false},
        {Unit::kUnitConnect, false, false},
        {0x467301 /* AMPFAILURE */, false, false},
    };
    for (const auto& row : matrix) {
        setUnitState("SYC1", "Amp1", row.state);
        setUnitState("SYC1", "CST1", row.state);
        EXPECT_EQ(resolved("Hall"), row.outputBackup ? "Z10,ZG1" : "Z1,ZG1") << std::hex << row.state;
        EXPECT_EQ(input("Mic"), row.inputBackup ? "AEX1In1" : "Mic1") << std::hex << row.state;
    }
    // An alias without a backup name keeps its name in a failure state (ZG1 via Amp2, Z10 via Amp2).
    setUnitState("SYC1", "Amp2", 0x46731E);
    EXPECT_EQ(resolved("Lobby"), "Z10");
    EXPECT_EQ(input("NoSuchAlias"), "NoSuchAlias");
}

TEST_F(RoutingFilterTest, TheActiveControllersDeviceDecides) {
    // The backup controller's Device has its own Units: a failure there counts only while the
    // backup is active.
    setUnitState("SYC1B", "Amp1", 0x46731E);
    EXPECT_EQ(resolved("Hall"), "Z1,ZG1");
    CComUnitPair* pair = a->getComUnitPair();
    pair->getBackupUnit()->setConnectionState(CComUnit::kRunning);
    pair->getMainUnit()->setConnectionState(CComUnit::kConnected);
    pair->getMainUnit()->setConnectionState(CComUnit::kDisconnected); // immediate switch
    ASSERT_EQ(pair->getActiveUnit(), pair->getBackupUnit());
    EXPECT_EQ(resolved("Hall"), "Z10,ZG1");
}

} // namespace
} // namespace opctest
