/*
 * Loads address spaces from XML through the device fixture and checks what gets built: unit pairs
 * linking a main and a backup controller, Device objects with their partner, node and unit lists,
 * each node's standard tags, aliases, and the trace lines that explain every refusal. Elements are
 * read in document order, so an element can only use communication units, devices and tag renames
 * that stand before it. The second fixture records the trace before init and checks that a
 * configuration that cannot be used gives its reason at error level in group CFG.
 */
#include <gtest/gtest.h>

#include "kit/SOCmnTrace.h"
#include "srv/app/TraceTestSupport.h"
#include "srv/link/Device.h"
#include "srv/link/Unit.h"
#include "srv/opc/CCMDTag.h"
#include "srv/opc/DeviceFixture.h"

namespace opctest {
namespace {

using Names = std::vector<std::string>;

// Adds lookups by name on top of the fixture's loaded application and unit registry.
class ConfigBuildTest : public DeviceFixture {
protected:
    SOCmnPointer<CComUnit> comUnit(const char* name) { return app->findComUnit(name); }
    SOCmnPointer<CComUnitPair> pair(const char* name) { return app->findUnitPair(name); }
    // Returns the names of the units the Device for this name collects, in order, or an empty list
    // when the registry has no such Device.
    std::vector<std::string> unitNames(const char* device) {
        std::vector<std::string> names;
        if (SOCmnPointer<Device> d = units().get(device))
            for (const auto& u : d->getUnits())
                names.push_back(u->getName().str());
        return names;
    }
};

// As the assertions show, twoBuildings() gives BuildingA the controller SYC1 with backup SYC1B,
// and gives BuildingB SYC2 with no backup. The pair links both connections to the node, and the
// backup connection points back to the pair.
TEST_F(ConfigBuildTest, ABackupPairLinksBothControllersDevicesAndUnits) {
    ASSERT_TRUE(load(twoBuildings()));
    SOCmnPointer<CComUnitPair> a = pair("BuildingA");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->getMainUnit(), comUnit("SYC1").get());
    EXPECT_EQ(a->getBackupUnit(), comUnit("SYC1B").get());
    EXPECT_EQ(a->getNode(), node("BuildingA").get());
    EXPECT_EQ(comUnit("SYC1B")->getPair(), a.get());
    EXPECT_EQ(comUnit("SYC1")->getPort(), 1);
    EXPECT_EQ(comUnit("SYC1")->getUserName(), "op");
    EXPECT_EQ(comUnit("SYC1B")->isBackup(), 1);

    SOCmnPointer<Device> mainDevice = units().get("SYC1");
    SOCmnPointer<Device> backupDevice = units().get("SYC1B");
    ASSERT_TRUE(mainDevice && backupDevice);
    EXPECT_EQ(mainDevice->getPartnerName(), "SYC1B");
    EXPECT_EQ(backupDevice->getPartnerName(), "SYC1");
    EXPECT_EQ(mainDevice->getNode(), node("BuildingA").get());
    EXPECT_EQ(backupDevice->getNode(), node("BuildingA").get());
    // Both Devices of a pair list the same units: the two controllers, then the datapoints in
    // document order.
    const Names expectedUnits{"SYC1", "SYC1B", "Amp1", "Amp2", "CST1", "CNX1"};
    EXPECT_EQ(unitNames("SYC1"), expectedUnits);
    EXPECT_EQ(unitNames("SYC1B"), expectedUnits);
    EXPECT_EQ(unit("SYC1", "Amp1")->getUnitType(), Unit::kTypePowerAmplifier);
    EXPECT_EQ(unit("SYC1", "Amp1")->getCurrentState(), Unit::kUnitNotConnect);
    EXPECT_EQ(unit("SYC1B", "CNX1")->getAudioInput(), "CNX1In1");

    // The backup connection resets its main controller through the output its Device names.
    EXPECT_EQ(mainDevice->getResetControlOutputState(), "ResetOut");
    EXPECT_EQ(comUnit("SYC1B")->getResetControlOutputName(), "ResetOut");
    EXPECT_EQ(comUnit("SYC1")->getResetControlOutputName(), "") << "not a backup controller";

    SOCmnPointer<CComUnitPair> b = pair("BuildingB");
    EXPECT_EQ(b->hasBackupUnit(), 0);
    EXPECT_EQ(unitNames("SYC2"), (Names{"SYC2"}));
    // A controller's own unit begins in a different state depending on its role: the main one is
    // not connected, and a backup one is not configured.
    EXPECT_EQ(unit("SYC2", "SYC2")->getCurrentState(), Unit::kUnitNotConnect)
        << "the main controller's own unit";
    EXPECT_EQ(unit("SYC1B", "SYC1B")->getCurrentState(), Unit::kUnitNotConfigured)
        << "a backup controller's own unit waits for its events";
}

// Device Early names SYC9 before SYC9 is declared, so its pair gets no main connection. Its power
// amplifier is then refused, while the Zone datapoint still becomes a tag. NoMain names only a
// backup unit.
TEST_F(ConfigBuildTest, ElementsReferOnlyToWhatStandsBeforeThem) {
    ASSERT_TRUE(load(R"(<addressspace>
  <device name="Early" communicationunitname="SYC9">
    <datapoint datapointtypeid="Power amplifier" name="Amp9"/>
    <datapoint datapointtypeid="Zone" name="Z9"/>
  </device>
  <communicationunit name="SYC9" ipport="9"/>
  <communicationunit name="SYC8" ipport="8"/>
  <device name="NoMain" redundantunitname="SYC8">
    <datapoint datapointtypeid="Call station" name="CST8"/>
  </device>
</addressspace>)"));
    EXPECT_EQ(pair("Early")->getMainUnit(), nullptr);
    EXPECT_EQ(leafNames(*node("Early")), (Names{"Fault", "Emergency", "State", "Z9"}));
    // SYC9 is declared later, but no Device ever collects a unit for it.
    EXPECT_EQ(unitNames("SYC9"), Names{});
    EXPECT_TRUE(traceLines->contains(
        "datapoint 'Amp9' of type 'Power amplifier' refused: its device has no network controller"));
    // A backup without a main controller gives the pair neither connection.
    EXPECT_EQ(pair("NoMain")->getMainUnit(), nullptr);
    EXPECT_EQ(pair("NoMain")->getBackupUnit(), nullptr);
    EXPECT_EQ(leafNames(*node("NoMain")), (Names{"Fault", "Emergency", "State"}));
}

// Outside any device, a Zone datapoint becomes a root tag and a unit type such as Power amplifier
// is refused. A datapoint without a type and a Call datapoint add nothing. "zone" still becomes a
// tag, but with type 0, because type names are matched with case here.
TEST_F(ConfigBuildTest, TheRootTakesResourceTagsButNoUnits) {
    ASSERT_TRUE(load(R"(<addressspace>
  <communicationunit name="SYC1" ipport="1"/>
  <datapoint datapointtypeid="Zone" name="RootZone"/>
  <datapoint datapointtypeid="Power amplifier" name="RootAmp"/>
  <datapoint datapointtypeid="zone" name="LowerCase"/>
  <datapoint name="NoType"/>
  <datapoint datapointtypeid="Call" name="CallTag"/>
</addressspace>)"));
    const Names rootLeaves = leafNames(*root());
    EXPECT_NE(std::find(rootLeaves.begin(), rootLeaves.end(), "RootZone"), rootLeaves.end());
    EXPECT_EQ(std::find(rootLeaves.begin(), rootLeaves.end(), "RootAmp"), rootLeaves.end());
    EXPECT_EQ(std::find(rootLeaves.begin(), rootLeaves.end(), "NoType"), rootLeaves.end());
    EXPECT_EQ(std::find(rootLeaves.begin(), rootLeaves.end(), "CallTag"), rootLeaves.end());
    auto lower = SOCmnPointer<CTag>::addRefed(dynamic_cast<CTag*>(root()->findLeaf("LowerCase").get()));
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->getDatapointType(), 0) << "type names compare with case";
    EXPECT_TRUE(traceLines->contains(
        "datapoint 'RootAmp' of type 'Power amplifier' refused: it does not stand in a device"));
    EXPECT_TRUE(
        traceLines->contains("datapoint 'LowerCase': 'zone' is no datapoint type; the tag gets none"));
    // The trace line the Call datapoint at the root produces.
    EXPECT_TRUE(traceLines->contains("Possibility to add tags to NC nodes removed for call items !"));
}

// Root-level Fault, Emergency and NC Error datapoints rename the standard tags of nodes built
// after them. First exists before the last two renames, so it keeps Emergency and State.
TEST_F(ConfigBuildTest, StandardTagNamesChangeOnlyForNodesBuiltLater) {
    ASSERT_TRUE(load(R"(<addressspace>
  <datapoint datapointtypeid="Fault" name="Störung"/>
  <device name="First"/>
  <datapoint datapointtypeid="Emergency" name="Notfall"/>
  <datapoint datapointtypeid="NC Error" name="Zustand"/>
  <device name="Second"/>
  <datapoint datapointtypeid="Fault"/>
</addressspace>)"));
    EXPECT_EQ(leafNames(*node("First")), (Names{"Störung", "Emergency", "State"}));
    EXPECT_EQ(leafNames(*node("Second")), (Names{"Störung", "Notfall", "Zustand"}));
    // The last Fault datapoint has no name attribute and sets the fault name to the empty text.
    EXPECT_EQ(opc->getFaultName(), "") << "a rename without name gives the empty name";
}

// Alias name and id are stored trimmed but traced with their spaces. An alias outside a device is
// dropped, and visible decides whether an output alias is browsable.
TEST_F(ConfigBuildTest, AliasesAreTrimmedButTracedAsWrittenAndKeptOnlyInDevices) {
    ASSERT_TRUE(load(R"(<addressspace>
  <inputalias name="Stray" aliasid="S"/>
  <device name="D">
    <inputalias name=" A1 " aliasid=" 12 " unit="U"/>
    <outputalias name="Z1" aliasid="12" visible="true"/>
    <outputalias name="Z2" aliasid="13" visible="false"/>
  </device>
</addressspace>)"));
    SOCmnPointer<CNode> d = node("D");
    ASSERT_EQ(d->getInputAliases().size(), 1u);
    EXPECT_EQ(d->getInputAliases()[0]->getName(), "A1");
    EXPECT_EQ(d->getInputAliases()[0]->getAliasId(), "12");
    EXPECT_TRUE(traceLines->contains("Created new alias input item:  A1 "));
    EXPECT_TRUE(traceLines->contains("\t\t ID:  12 "));
    ASSERT_EQ(d->getOutputAliases().size(), 2u);
    EXPECT_TRUE(d->getOutputAliases()[0]->isBrowsable(nullptr));
    EXPECT_FALSE(d->getOutputAliases()[1]->isBrowsable(nullptr));
}

// Two address spaces with an identifier between them still give one CMD tag at the root. Its value
// ends as the Result cell's "7" because the second end sets it again.
TEST_F(ConfigBuildTest, TwoAddressSpacesKeepOneCommandTagAndSetItsValueAtEachEnd) {
    // The "Result" cell changes between the two: only a second setting at the second end shows it
    // (the first end sets the initial "0").
    ASSERT_TRUE(load(R"(<addressspace nrcallitems="1"><device name="D1"/></addressspace>
<identifier><datapointtype name="Result"><cv cv="7" stateid="Result"/></datapointtype></identifier>
<addressspace><device name="D2"/></addressspace>)"));
    const Names leaves = leafNames(*root());
    EXPECT_EQ(std::count(leaves.begin(), leaves.end(), "CMD"), 1);
    EXPECT_TRUE(node("D1") && node("D2"));
    auto cmd = root()->findLeaf(CCMDTag::kName);
    auto* tag = dynamic_cast<SODaSItemTag*>(cmd.get());
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->getCache()->getValue(), platform::Variant::fromBstr("7"));
}

TEST_F(ConfigBuildTest, RefusedNamesAreTracedAndTheRestLoads) {
    ASSERT_TRUE(load(R"(<addressspace>
  <communicationunit name="SYC1" ipaddress="10.0.0.1" ipport="1"/>
  <communicationunit name="SYC1" ipaddress="10.0.0.2" ipport="2"/>
  <device name="D" communicationunitname="SYC1">
    <datapoint datapointtypeid="Power amplifier"/>
    <datapoint datapointtypeid="Network controller" name=""/>
    <datapoint datapointtypeid="Bogus" name="Odd"/>
    <datapoint datapointtypeid="Zone" name="Z1"/>
    <datapoint datapointtypeid="Zone" name="Z1"/>
  </device>
  <communicationunit name="SYC2" ipport="3"/>
  <communicationunit name="SYC3" ipport="4"/>
  <device name="D" communicationunitname="SYC2">
    <datapoint datapointtypeid="Zone" name="Lost"/>
    <outputalias name="Lost" aliasid="L"/>
  </device>
  <device name="After" communicationunitname="SYC3">
    <datapoint datapointtypeid="Power amplifier" name="Amp1"/>
  </device>
</addressspace>)"));
    EXPECT_EQ(comUnit("SYC1")->getIpAddress(), "10.0.0.1") << "the first of two equal names counts";
    EXPECT_EQ(app->getComUnits()->size(), 3u);
    EXPECT_TRUE(traceLines->contains(
        "communicationunit 'SYC1': a communication unit of that name exists already; refused"));
    EXPECT_TRUE(traceLines->contains("datapoint '' of type 'Power amplifier' refused: it has no name"));
    EXPECT_TRUE(traceLines->contains("datapoint '' of type 'Network controller' refused: it has no name"));
    EXPECT_TRUE(traceLines->contains("datapoint 'Odd': 'Bogus' is no datapoint type; the tag gets none"));
    EXPECT_TRUE(traceLines->contains("datapoint 'Z1': D holds an item of that name already; refused"));
    EXPECT_TRUE(traceLines->contains(
        "device 'D': a device or item of that name exists already; refused with its datapoints"));
    // Leaves list the three standard tags first, then the accepted datapoints in document order.
    EXPECT_EQ(leafNames(*node("D")), (Names{"Fault", "Emergency", "State", "Odd", "Z1"}));
    EXPECT_TRUE(node("D")->getOutputAliases().empty());
    const Names rootLeaves = leafNames(*root());
    EXPECT_EQ(std::count(rootLeaves.begin(), rootLeaves.end(), "Lost"), 0);
    // SYC2 stays unpaired because the only device naming it was refused.
    EXPECT_EQ(comUnit("SYC2")->getPair(), nullptr) << "the refused device links no unit";
    EXPECT_EQ(unitNames("SYC3"), (Names{"Amp1"})) << "the device after the refusals loads";
}

// A communication unit serves one device. Before, a second device naming it took over the unit's
// pair link and its Device, and the first device's tags never updated again.
TEST_F(ConfigBuildTest, ASecondDeviceNamingATakenCommunicationUnitIsRefused) {
    // First takes SYC1 and SYC2. SameMain wants SYC1 and is refused. TakesTheBackup wants SYC3 and
    // the taken SYC2, so it is refused and SYC3 stays free. BackupOnly takes SYC4 as backup, which
    // refuses Late. Free then gets SYC3.
    ASSERT_TRUE(load(R"(<addressspace>
  <communicationunit name="SYC1" ipport="1"/>
  <communicationunit name="SYC2" ipport="2"/>
  <communicationunit name="SYC3" ipport="3"/>
  <communicationunit name="SYC4" ipport="4"/>
  <device name="First" communicationunitname="SYC1" redundantunitname="SYC2">
    <datapoint datapointtypeid="Power amplifier" name="Amp1"/>
  </device>
  <device name="SameMain" communicationunitname="SYC1">
    <datapoint datapointtypeid="Power amplifier" name="Amp2"/>
  </device>
  <device name="TakesTheBackup" communicationunitname="SYC3" redundantunitname="SYC2"/>
  <device name="BackupOnly" redundantunitname="SYC4"/>
  <device name="Late" communicationunitname="SYC4"/>
  <device name="Free" communicationunitname="SYC3"/>
</addressspace>)"));
    SOCmnPointer<CComUnitPair> first = pair("First");
    ASSERT_TRUE(first);
    EXPECT_EQ(comUnit("SYC1")->getPair(), first.get());
    EXPECT_EQ(comUnit("SYC2")->getPair(), first.get());
    EXPECT_EQ(units().get("SYC1")->getNode(), node("First").get());
    EXPECT_EQ(units().get("SYC2")->getNode(), node("First").get());
    EXPECT_EQ(unitNames("SYC1"), (Names{"Amp1"})) << "the refused device's datapoints go with it";
    for (const char* refused : {"SameMain", "TakesTheBackup", "Late"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(node(refused));
        EXPECT_FALSE(pair(refused));
    }
    EXPECT_TRUE(traceLines->contains("device 'SameMain': communication unit 'SYC1' serves device 'First' "
                                     "already; refused with its datapoints"));
    EXPECT_TRUE(
        traceLines->contains("device 'TakesTheBackup': communication unit 'SYC2' serves device 'First' "
                             "already; refused with its datapoints"));
    EXPECT_TRUE(traceLines->contains("device 'Late': communication unit 'SYC4' serves device 'BackupOnly' "
                                     "already; refused with its datapoints"));
    // Each refusal of this kind is traced at error level, shown by the leading 'E'.
    for (const std::string& line : traceLines->linesWith("serves device"))
        EXPECT_EQ(line[0], 'E') << line;
    // The unit of a refused device is still free for a later one.
    EXPECT_EQ(comUnit("SYC3")->getPair(), pair("Free").get());
    EXPECT_EQ(units().get("SYC3")->getNode(), node("Free").get());
}

// A pair of one unit twice would fail over from the controller to itself.
TEST_F(ConfigBuildTest, ADeviceNamingOneUnitAsMainAndRedundantIsRefused) {
    // Twice names SYC1 both as main and as redundant unit and is refused along with its power
    // amplifier. Single then gets SYC1 and only its own Amp2.
    ASSERT_TRUE(load(R"(<addressspace>
  <communicationunit name="SYC1" ipport="1"/>
  <device name="Twice" communicationunitname="SYC1" redundantunitname="SYC1">
    <datapoint datapointtypeid="Power amplifier" name="Amp1"/>
  </device>
  <device name="Single" communicationunitname="SYC1">
    <datapoint datapointtypeid="Power amplifier" name="Amp2"/>
  </device>
</addressspace>)"));
    EXPECT_FALSE(node("Twice"));
    EXPECT_FALSE(pair("Twice"));
    EXPECT_TRUE(traceLines->contains("device 'Twice': communication unit 'SYC1' is named as both its main "
                                     "and its redundant unit; refused with its datapoints"));
    for (const std::string& line : traceLines->linesWith("'Twice'"))
        EXPECT_EQ(line[0], 'E') << line;
    // The unit stays free for the next device.
    EXPECT_EQ(comUnit("SYC1")->getPair(), pair("Single").get());
    EXPECT_EQ(units().get("SYC1")->getNode(), node("Single").get());
    EXPECT_EQ(unitNames("SYC1"), (Names{"Amp2"}));
}

// All three renames give the same name "Alarm". D's Fault tag enters first, and the Emergency and
// NC Error tags collide with it and are left out, each traced at error level. The Fault tag met no
// collision, so it is not traced.
TEST_F(ConfigBuildTest, AFixedChildThatCannotEnterItsNodeIsTraced) {
    ASSERT_TRUE(load(R"(<addressspace>
  <datapoint datapointtypeid="Fault" name="Alarm"/>
  <datapoint datapointtypeid="Emergency" name="Alarm"/>
  <datapoint datapointtypeid="NC Error" name="Alarm"/>
  <device name="D"/>
</addressspace>)"));
    EXPECT_EQ(leafNames(*node("D")), (Names{"Alarm"}));
    EXPECT_TRUE(traceLines->contains(
        "device 'D': its Emergency tag 'Alarm' is left out: the device holds an item of that name already"));
    EXPECT_TRUE(traceLines->contains(
        "device 'D': its NC Error tag 'Alarm' is left out: the device holds an item of that name already"));
    EXPECT_FALSE(traceLines->contains("its Fault tag"));
    for (const std::string& line : traceLines->linesWith("is left out"))
        EXPECT_EQ(line[0], 'E') << line;
}

// Every trace level is opened to all bits, both directly and through the configuration's trace
// element. The username is traced, but the password from twoBuildings() appears in no line.
TEST_F(ConfigBuildTest, ThePasswordNeverReachesTheTraceAtAnyMask) {
    SOCmnTrace* trace = SOCmnTrace::getInstance();
    for (std::uint32_t level = 0; level < SOCmnTrace::kLevelCount; ++level)
        trace->setLevelMask(level, 0xFFFFFFFF);
    ASSERT_TRUE(load(twoBuildings() + "<trace traceError='0xFFFFFFFF' traceWarning='0xFFFFFFFF' "
                                      "traceInfo='0xFFFFFFFF' traceDebug='0xFFFFFFFF'/>"));
    EXPECT_TRUE(traceLines->contains("Created new communication unit: SYC1"));
    EXPECT_TRUE(traceLines->contains("\t\t username: op"));
    EXPECT_FALSE(traceLines->contains("s3cret-pw"));
}

} // namespace
} // namespace opctest

namespace opctest {
namespace {

// A configuration that cannot be used must say why at error level: otherwise the process ends
// without a reason anyone would see.
class ConfigReasonTest : public OpcFixture {
protected:
    // The recording handler is installed before init, so it captures every line that
    // createNamespace writes. init has to return 1 for the configuration to be read at all.
    void SetUp() override {
        OpcFixture::SetUp();
        recording = SOCmnPointer<RecordingTraceHandler>(new RecordingTraceHandler());
        SOCmnTrace::getInstance()->setTraceHandler(recording.get());
        ASSERT_EQ(opc->init(), 1);
    }
    SOCmnPointer<RecordingTraceHandler> recording;
};

// No config.xml was written, so createNamespace fails and traces both a general and a
// file-specific reason at error level.
TEST_F(ConfigReasonTest, AMissingFileIsTracedAsAnError) {
    EXPECT_EQ(opc->createNamespace(), 0);
    EXPECT_TRUE(recording->containsLine("E CFG", "!!! Could not read config file !!!"));
    EXPECT_TRUE(recording->containsLine("E CFG", "config.xml: missing, unreadable or too large"));
}

// A configuration20 root element is not version 3.0, so createNamespace returns 0 with that
// reason.
TEST_F(ConfigReasonTest, AFileOfAnotherVersionIsTracedAsAnError) {
    writeConfig("<configuration20/>");
    EXPECT_EQ(opc->createNamespace(), 0);
    EXPECT_TRUE(recording->containsLine("E CFG", "The version of the XML file configuration is not 3.0"));
}

} // namespace
} // namespace opctest
