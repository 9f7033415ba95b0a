/*
 * Loads DeviceFixture's configurations and checks what a CNode exposes. This covers its leaf order
 * with the three fixed tags first, the properties on it and on those tags, and the names of its
 * main, backup and active controllers. It also covers BGM channels and subscribed resources, and
 * when its reset output counts as active. It checks how a node without a pair or Device answers,
 * which texts its aliases keep, and that a DA client can neither browse nor read an alias.
 */
#include <gtest/gtest.h>

#include "kit/SODaSProperty.h"
#include "srv/opc/CAliasInput.h"
#include "srv/opc/CAliasOutput.h"
#include "srv/opc/DeviceFixture.h"

namespace opctest {
namespace {

using Names = std::vector<std::string>;

class NodeTest : public DeviceFixture {};

TEST_F(NodeTest, NodeHoldsItsFixedChildrenThenTheDatapointsInFileOrder) {
    ASSERT_TRUE(load(twoBuildings()));
    SOCmnPointer<CNode> a = node("BuildingA");
    ASSERT_TRUE(a);
    // Fault, Emergency and State come first, then each datapoint in config order; aliases are not
    // leaves.
    EXPECT_EQ(leafNames(*a), (Names{"Fault", "Emergency", "State", "Z1", "Z10", "ZG1", "Out1", "ResetOut",
                                    "BGM1", "SYC1", "SYC1B", "BGM2", "Amp1", "Amp2", "CST1", "CNX1"}));
    EXPECT_EQ(a->getFaultTag()->getDatapointType(), 5005);
    EXPECT_EQ(a->getEmergencyTag()->getDatapointType(), 5006);
    EXPECT_EQ(a->getStateTag()->getDatapointType(), 5009);

    SOCmnPointer<SODaSProperty> hierarchy = a->getProperty(CNode::kHierarchyPropertyId);
    ASSERT_TRUE(hierarchy);
    EXPECT_EQ(hierarchy->getName(), "HIERARCHY");
    // The node's HIERARCHY property holds 0 as I4, while each fixed tag's datapoint type property
    // holds its type as UI4.
    EXPECT_EQ(hierarchy->getCache()->getValue(), platform::Variant::fromI4(0));
    for (const SOCmnPointer<CTag>& child : {a->getFaultTag(), a->getEmergencyTag(), a->getStateTag()}) {
        SOCmnPointer<SODaSProperty> type = child->getProperty(CNode::kDatapointTypePropertyId);
        ASSERT_TRUE(type) << child->getName().str();
        EXPECT_EQ(type->getCache()->getValue(), platform::Variant::fromUI4(child->getDatapointType()));
    }
}

TEST_F(NodeTest, NodeAccessorsNameThePairsControllers) {
    ASSERT_TRUE(load(twoBuildings()));
    SOCmnPointer<CNode> a = node("BuildingA");
    SOCmnPointer<CNode> b = node("BuildingB");
    SOCmnString main, backup, active;
    a->getMainComUnitName(main);
    a->getBackupComUnitName(backup);
    a->getActiveComUnitName(active);
    EXPECT_EQ(main, "SYC1");
    EXPECT_EQ(backup, "SYC1B");
    // The unit threads never start, and the active controller reported is the main one, the same
    // unit the pair returns as its main unit.
    EXPECT_EQ(active, "SYC1");
    EXPECT_EQ(a->getActiveComUnit(), a->getComUnitPair()->getMainUnit());
    b->getBackupComUnitName(backup);
    EXPECT_EQ(backup, "") << "a device without a backup";

    std::vector<SOCmnString> channels;
    a->getBgmChannelNames(&channels);
    EXPECT_EQ(channels, (std::vector<SOCmnString>{"BGM1", "BGM2"}));
    a->getBgmChannelNames(nullptr); // a list that does not exist is left alone

    // The main controller does not subscribe the output its backup resets it with.
    SOCmnString resources;
    // Only Zone, Zone group and Control output datapoints are listed, in config order. ResetOut,
    // which SYC1B names as its reset output, is left out only for SYC1; an unknown controller name
    // gets the full list.
    a->getResourceNames(resources, "SYC1");
    EXPECT_EQ(resources, "Z1,Z10,ZG1,Out1");
    a->getResourceNames(resources, "SYC1B");
    EXPECT_EQ(resources, "Z1,Z10,ZG1,Out1,ResetOut");
    a->getResourceNames(resources, "Unknown");
    EXPECT_EQ(resources, "Z1,Z10,ZG1,Out1,ResetOut");

    // The reset output's state tag decides whether the reset output is active.
    SOCmnPointer<CTag> resetOut = a->findChildTag("ResetOut");
    for (std::uint32_t shown : {0u, 1u, 2u, 3u}) {
        resetOut->m_state = shown;
        // Of states 0 to 3, only 1 makes the reset output active.
        EXPECT_EQ(a->isResetControlOutputActive(), shown == 1) << shown;
    }
    EXPECT_FALSE(b->isResetControlOutputActive()) << "BuildingB names no reset output";
}

TEST_F(NodeTest, ANodeWithoutPairAnswersEmptyEverywhere) {
    // An empty body still starts the server and loads; the node is built by hand with no pair and
    // no Device.
    ASSERT_TRUE(load(""));
    SOCmnPointer<CNode> lone(new CNode());
    SOCmnString name("x");
    lone->getMainComUnitName(name);
    EXPECT_EQ(name, "");
    lone->getActiveComUnitName(name);
    EXPECT_EQ(name, "");
    EXPECT_EQ(lone->getActiveComUnit(), nullptr);
    EXPECT_FALSE(lone->isResetControlOutputActive());
    SOCmnString id("Hall");
    // Without aliases resolveOutputAlias returns 1 and leaves id unchanged.
    EXPECT_EQ(lone->resolveOutputAlias(lone->getOutputAliases(), id), 1);
    EXPECT_EQ(id, "Hall");
    SOCmnString routing;
    lone->resolveAliases(routing, "Z1,Hall");
    EXPECT_EQ(routing, "") << "without a Device every item is dropped";
    lone->getResourceNames(routing, "SYC1");
    EXPECT_EQ(routing, "");

    // A pair without units behaves the same.
    SOCmnPointer<CComUnitPair> pair(new CComUnitPair());
    pair->setNode(lone.get());
    EXPECT_EQ(lone->getComUnitPair(), pair.get());
    lone->getMainComUnitName(name);
    EXPECT_EQ(name, "");
    EXPECT_EQ(lone->getActiveComUnit(), nullptr);
    EXPECT_EQ(pair->filterRouting("Z1"), "");
    pair.reset();
    // The pair clears the node's link to it when it is destroyed, so the node never points at a
    // freed pair.
    EXPECT_EQ(lone->getComUnitPair(), nullptr) << "the pair clears its back link when it goes";
}

TEST_F(NodeTest, AliasesKeepTrimmedTextsAndStayOutOfTheAddressSpace) {
    ASSERT_TRUE(load(twoBuildings()));
    SOCmnPointer<CNode> a = node("BuildingA");
    const CNode::InputAliasList inputs = a->getInputAliases();
    ASSERT_EQ(inputs.size(), 1u);
    // Name and alias id are stored trimmed: " Mic1 " becomes "Mic1" and " Mic " becomes "Mic".
    EXPECT_EQ(inputs[0]->getAliasId(), "Mic");
    EXPECT_EQ(inputs[0]->getName(), "Mic1");
    EXPECT_EQ(inputs[0]->getBackupName(), "AEX1In1");
    EXPECT_EQ(inputs[0]->getUnitName(), "CST1");
    const CNode::OutputAliasList outputs = a->getOutputAliases();
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs[2]->getAliasId(), "Lobby");
    EXPECT_EQ(outputs[2]->getBackupName(), "") << "no backupname";
    // Without a visible attribute an alias is browsable, and "TRUE" does not match "true", so
    // Z10's alias is hidden.
    EXPECT_FALSE(outputs[2]->isBrowsable(nullptr)) << "visible 'TRUE' is not \"true\"";
    EXPECT_TRUE(outputs[0]->isBrowsable(nullptr));
    for (const auto& alias : outputs)
        EXPECT_FALSE(alias->getParentBranch()) << "an alias has no place in the namespace";
}

// Names that no datapoint takes, so an alias in the namespace would show under either.
TEST_F(NodeTest, ClientsNeitherBrowseNorReadAnAlias) {
    // D's leaves must be just the three fixed tags and Z1, with no branches. Reading D. followed
    // by any alias name or id must fail.
    ASSERT_TRUE(load(R"(<addressspace>
  <communicationunit name="SYC1" ipport="1"/>
  <device name="D" communicationunitname="SYC1">
    <datapoint datapointtypeid="Zone" name="Z1"/>
    <inputalias name="InAlias" aliasid="InId" unit="CST1"/>
    <outputalias name="OutAlias" aliasid="OutId" visible="true" unit="Amp1"/>
  </device>
</addressspace>)"));
    ASSERT_EQ(node("D")->getInputAliases().size(), 1u);
    ASSERT_EQ(node("D")->getOutputAliases().size(), 1u);
    KitDaClient& c = daClient();
    for (const KitBrowseType type : {KitBrowseType::Leaves, KitBrowseType::Branches}) {
        std::vector<KitBrowseElement> out;
        ASSERT_EQ(c.browse("D", type, "", out), S_OK);
        Names names;
        for (const auto& e : out)
            names.push_back(e.name);
        EXPECT_EQ(names,
                  type == KitBrowseType::Leaves ? (Names{"Fault", "Emergency", "State", "Z1"}) : Names{});
    }
    for (const char* name : {"InAlias", "InId", "OutAlias", "OutId"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(read(c, std::string("D.") + name).result, S_OK);
    }
}

} // namespace
} // namespace opctest
