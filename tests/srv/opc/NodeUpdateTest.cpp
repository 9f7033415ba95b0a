// The device node's tag updates on the application thread: alarm rows, the network-controller
// tag, unit tags with their Unit Events, resource tags with their properties and Resource Events,
// and the walk at the application's timeouts.
#include "NodeUpdateFixture.h"
#include "oi/OiTypes.h"

using namespace nodetest;

namespace {

constexpr std::uint32_t kAmpFailure = 0x467301;
constexpr std::uint32_t kUnitConnect = 0x46720E;
constexpr std::uint32_t kSystemInputContact = 0x46731B;
constexpr std::uint32_t kUserInjected = 0x467320;

class NodeUpdateTest : public NodeUpdateFixture {
protected:
    // A diagnostic event of a unit in the Device of a controller, as the sink hands it on.
    void unitEvent(const char* device, const char* unitName, std::int32_t id, std::uint32_t type,
                   std::uint32_t state = 0, const char* text = "", const char* serial = "",
                   const char* input = "") {
        app->getUnitManager()->updateUnit(device, unitName, id, state, type, text, 0, platform::fileTimeNow(),
                                          *serial ? unitName : "", serial, input, *serial ? "01" : "");
    }
};

} // namespace

TEST_F(NodeUpdateTest, AlarmRowsFireEveryReport) {
    CNode* a = node("BuildingA");
    ASSERT_TRUE(a);
    struct Row {
        unsigned long state;
        std::uint32_t cv;
        const char* message;
    };
    const Row rows[] = {{0, 1, "active"},
                        {1, 2, "acknowledged"},
                        {2, 0, "inactive"},
                        {2, 0, "inactive"},
                        {7, 0xFFFFFFFFu, "(Unkown state)"}};
    for (const Row& r : rows) {
        a->postUpdateFaultAlarmTag(r.state);
        a->postUpdateEvacAlarmTag(r.state);
    }
    drain();
    for (const char* source : {"BuildingA.Fault", "BuildingA.Emergency"}) {
        SCOPED_TRACE(source);
        const auto fired = eventsOf(source, std::size(rows));
        ASSERT_EQ(fired.size(), std::size(rows));
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            EXPECT_EQ(fired[i].category, 3u);
            EXPECT_EQ(fired[i].severity, 256u);
            EXPECT_EQ(fired[i].message, rows[i].message);
            // The CV as the category declares it.
            EXPECT_EQ(attribute(fired[i], 5550),
                      platform::Variant::fromI4(static_cast<std::int32_t>(rows[i].cv)));
        }
    }
    EXPECT_EQ(value("BuildingA", "Fault"), 0xFFFFFFFFu);
    EXPECT_EQ(value("BuildingA", "Emergency"), 0xFFFFFFFFu);
}

TEST_F(NodeUpdateTest, PostingsFromOneThreadRunInOrder) {
    CNode* a = node("BuildingA");
    std::thread poster([a] {
        a->postUpdateFaultAlarmTag(0);
        a->postUpdateFaultAlarmTag(1);
    });
    poster.join();
    drain();
    const auto fired = eventsOf("BuildingA.Fault", 2);
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].message, "active");
    EXPECT_EQ(fired[1].message, "acknowledged");
    EXPECT_EQ(value("BuildingA", "Fault"), 2u);
}

TEST_F(NodeUpdateTest, StateTagFollowsTheControllersOfThePair) {
    CNode* a = node("BuildingA");
    CNode* b = node("BuildingB");
    // No controller connected: both show Disconnected once, the second update sends nothing.
    for (int i = 0; i < 2; ++i) {
        a->postUpdateNCTag();
        b->postUpdateNCTag();
    }
    drain();
    EXPECT_EQ(value("BuildingB", "State"), 21u);
    auto fired = eventsOf("BuildingB.State", 1);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].category, 5u);
    EXPECT_EQ(fired[0].severity, 999u);
    EXPECT_EQ(fired[0].message, "Disconnected");

    // With a backup, one controller up is enough.
    unit("SYC1B")->setConnectionState(CComUnit::kRunning);
    a->postUpdateNCTag();
    unit("SYC2")->setConnectionState(CComUnit::kConnected);
    b->postUpdateNCTag();
    drain();
    EXPECT_EQ(value("BuildingA", "State"), 20u);
    EXPECT_EQ(value("BuildingB", "State"), 20u);
    fired = eventsOf("BuildingB.State", 2);
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[1].message, "Connected");
}

TEST_F(NodeUpdateTest, UnitTagSendsOnAChangeOfValue) {
    CNode* a = node("BuildingA");
    unitEvent("SYC1", "Amp1", -1, kUnitConnect);
    unitEvent("SYC1", "Amp1", 17, kAmpFailure);
    onAppThread([a] { a->updateUnitTags("SYC1"); });
    EXPECT_EQ(value("BuildingA", "Amp1"), 127u);
    auto fired = eventsOf("BuildingA.Amp1", 1);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].category, 7u);
    EXPECT_EQ(fired[0].severity, 999u);
    EXPECT_EQ(fired[0].message, "S27");
    EXPECT_EQ(attribute(fired[0], 5550), platform::Variant::fromI4(127));

    // The same value again sends nothing; the resolved fault shows the connection again.
    a->postUpdateUnitTag("Amp1", oi::OIUT_POWERAMPLIFIER, kAmpFailure);
    unitEvent("SYC1", "Amp1", 17, kAmpFailure, 2);
    a->postUpdateUnitTag("Amp1", oi::OIUT_POWERAMPLIFIER, modelUnit("SYC1", "Amp1")->getCurrentState());
    drain();
    fired = eventsOf("BuildingA.Amp1", 2);
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[1].message, "S0");
    EXPECT_EQ(value("BuildingA", "Amp1"), 100u);
}

TEST_F(NodeUpdateTest, UnitEventAttributesByState) {
    CNode* a = node("BuildingA");
    unitEvent("SYC1", "Amp1", -1, kUnitConnect);
    // A system input contact carries the contact's texts; another contact with the same value
    // sends again.
    // Each event shown before the next one arrives.
    const auto show = [&](std::uint32_t state) {
        onAppThread([&] { a->updateUnitTag("Amp1", oi::OIUT_POWERAMPLIFIER, state); });
    };
    unitEvent("SYC1", "Amp1", 5, kSystemInputContact, 0, "", "12000001", "IN1");
    show(kSystemInputContact);
    unitEvent("SYC1", "Amp1", 6, kSystemInputContact, 0, "", "12000001", "IN2");
    show(kSystemInputContact);
    show(kSystemInputContact);
    // A user-injected fault carries its text.
    unitEvent("SYC1", "Amp1", 7, kUserInjected, 0, "Test fault");
    show(kUserInjected);
    const auto fired = eventsOf("BuildingA.Amp1", 3);
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(attribute(fired[0], 10018), platform::Variant::fromBstr("Amp1"));
    EXPECT_EQ(attribute(fired[0], 10019), platform::Variant::fromBstr("12000001"));
    EXPECT_EQ(attribute(fired[0], 10020), platform::Variant::fromBstr("IN1"));
    EXPECT_EQ(attribute(fired[0], 10021), platform::Variant::fromBstr("01"));
    EXPECT_EQ(attribute(fired[1], 10020), platform::Variant::fromBstr("IN2"));
    EXPECT_EQ(fired[2].message, "S17");
    EXPECT_EQ(attribute(fired[2], 10014), platform::Variant::fromBstr("Test fault"));
    EXPECT_TRUE(attribute(fired[2], 10018).isEmpty());
}

TEST_F(NodeUpdateTest, CallStationInUseCarriesItsCall) {
    CNode* a = node("BuildingA");
    unitEvent("SYC1", "CST1", -1, kUnitConnect);
    SOCmnPointer<Unit> cst = modelUnit("SYC1", "CST1");
    ASSERT_TRUE(cst);
    cst->setAudioInput("Mic1");
    cst->setLastCallRouting("Zone1,Zone10");
    cst->setLastCallPriority(200);
    cst->setCallStationInUse(1);
    onAppThread([a] { a->updateUnitTags("SYC1"); });
    const auto fired = eventsOf("BuildingA.CST1", 1);
    ASSERT_FALSE(fired.empty());
    const KitAeEvent& e = fired.back();
    EXPECT_EQ(e.message, "S50");
    EXPECT_EQ(attribute(e, 10016), platform::Variant::fromBstr("Zone1,Zone10"));
    EXPECT_EQ(attribute(e, 10015), platform::Variant::fromBstr("Mic1"));
    EXPECT_EQ(attribute(e, 10017), platform::Variant::fromI4(200));
}

TEST_F(NodeUpdateTest, BackupControllerShowsStandbyWhileTheMainIsActive) {
    CNode* a = node("BuildingA");
    // The backup controller connected, the main one active: the backup's tag shows stand-by, the
    // main controller's own tag never does.
    a->postUpdateUnitTag("SYC1B", oi::OIUT_NETWORKCONTROLLER, kUnitConnect);
    a->postUpdateUnitTag("SYC1", oi::OIUT_NETWORKCONTROLLER, kUnitConnect);
    drain();
    EXPECT_EQ(value("BuildingA", "SYC1B"), 149u);
    EXPECT_EQ(value("BuildingA", "SYC1"), 100u);
}

TEST_F(NodeUpdateTest, ConnectionChangesShowOnTheControllerUnitTags) {
    CNode* a = node("BuildingA");
    a->onComUnitConnected("SYC1");
    a->onComUnitConnected("SYC1B");
    drain();
    EXPECT_EQ(value("BuildingA", "SYC1"), 100u);
    EXPECT_EQ(value("BuildingA", "SYC1B"), 149u);
    a->onComUnitDisconnected("SYC1B");
    drain();
    EXPECT_EQ(value("BuildingA", "SYC1B"), 101u);
}

// ---- resource tags ----------------------------------------------------------------------------

TEST_F(NodeUpdateTest, ResourceReportsFromTheActiveController) {
    CNode* a = node("BuildingA");
    ASSERT_TRUE(tag("BuildingA", "BGM1")->applyBgmRouting("Zone10,Group1", true));
    struct Case {
        const char* resource;
        unsigned long state;
        long priority;
        long callId;
        std::uint32_t cv;
        std::uint32_t severity;
        std::int32_t callIdProp;
        const char* callItem;
        const char* bgm;
    };
    const Case cases[] = {
        {"Group1", 1, 31, 0, 12, 32, -1, "", "BGM1"},           // low priority: BGM, its channel
        {"Zone10", 1, 32, 0, 11, 33, -1, "", ""},               // a call without id
        {"Zone1", 1, 100, 7, 11, 101, 7, "Zone1", ""},          // a call: its id and the zone's name
        {"Zone1", 0, 100, 7, 10, 1, -1, "", ""},                // free
        {"ResetOut", 1, 70000, 3, 11, 1000, 3, "ResetOut", ""}, // severity stays within 1000
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resource);
        const std::size_t before = eventsOf(std::string("BuildingA.") + c.resource).size();
        a->postUpdateResourceTag("SYC1", c.resource, c.state, c.priority, c.callId, 1);
        drain();
        EXPECT_EQ(value("BuildingA", c.resource), c.cv);
        EXPECT_EQ(property("BuildingA", c.resource, nid::CallId), platform::Variant::fromI4(c.callIdProp));
        EXPECT_EQ(property("BuildingA", c.resource, nid::CallItemId),
                  platform::Variant::fromBstr(c.callItem));
        EXPECT_EQ(property("BuildingA", c.resource, nid::BgmChannel), platform::Variant::fromBstr(c.bgm));
        const auto fired = eventsOf(std::string("BuildingA.") + c.resource, before + 1);
        ASSERT_EQ(fired.size(), before + 1);
        EXPECT_EQ(fired.back().category, 2u);
        EXPECT_EQ(fired.back().severity, c.severity);
        EXPECT_EQ(attribute(fired.back(), 5550), platform::Variant::fromUI4(c.cv));
        EXPECT_EQ(attribute(fired.back(), 10010), platform::Variant::fromI4(c.callIdProp));
    }
    // The same report twice: no event, no write.
    a->postUpdateResourceTag("SYC1", "Zone1", 0, 100, 7, 1);
    drain();
    EXPECT_EQ(eventsOf("BuildingA.Zone1").size(), 2u);
}

TEST_F(NodeUpdateTest, ResourceReportOfTheInactiveControllerOnlyRecordsUnits) {
    CNode* a = node("BuildingA");
    a->postUpdateResourceTag("SYC1B", "Zone1", 1, 100, 7, 1);
    drain();
    EXPECT_TRUE(eventsOf("BuildingA.Zone1").empty());
    EXPECT_EQ(value("BuildingA", "Zone1"), 99u); // still the "Result" cell's first value
    // ... but the backup's Device recorded the state for the amplifier carrying the zone.
    SOCmnPointer<Unit> amp = modelUnit("SYC1B", "Amp1");
    ASSERT_TRUE(amp);
    EXPECT_EQ(amp->getResourceState("Zone1"), 1u);
}

TEST_F(NodeUpdateTest, FaultyAmplifierMakesItsZonesFaulty) {
    CNode* a = node("BuildingA");
    unitEvent("SYC1", "Amp1", -1, kUnitConnect);
    unitEvent("SYC1", "Amp1", 17, kAmpFailure);
    // Zone10's list ("Amp1,,Amp9") has an empty entry after Amp1, its first name; the walk goes on
    // past it (ZoneUnitListTest below).
    a->postUpdateResourceTag("SYC1", "Zone1,Zone10", 1, 100, 7, 1);
    drain();
    EXPECT_EQ(value("BuildingA", "Zone1"), 13u);
    EXPECT_EQ(value("BuildingA", "Zone10"), 13u);
    // Replaced by its spare, the amplifier makes no zone faulty.
    modelUnit("SYC1", "Amp1")->setSpareSwitch(1);
    a->postUpdateResourceTag("SYC1", "Zone1", 0, 100, 0, 1);
    drain();
    EXPECT_EQ(value("BuildingA", "Zone1"), 10u);
}

// An empty name in a zone-unit list (a stray comma) does not end the walk: the units before it
// still carry the zone.
class ZoneUnitListTest : public NodeUpdateTest {
protected:
    std::string extraDatapoints() const override {
        return R"(    <datapoint datapointtypeid="Zone" name="Zone11" zoneunits="Amp1,"/>
)";
    }
};

TEST_F(ZoneUnitListTest, EmptyNamesAreSkippedAndTheWalkGoesOn) {
    CNode* a = node("BuildingA");
    unitEvent("SYC1", "Amp1", -1, kUnitConnect);
    unitEvent("SYC1", "Amp1", 17, kAmpFailure);
    a->postUpdateResourceTag("SYC1", "Zone10,Zone11", 1, 100, 7, 1);
    drain();
    EXPECT_EQ(value("BuildingA", "Zone10"), 13u) << "Amp1,,Amp9";
    EXPECT_EQ(value("BuildingA", "Zone11"), 13u) << "Amp1,";
    // The report (IN USE) was recorded in the unit for both zones.
    EXPECT_EQ(modelUnit("SYC1", "Amp1")->getResourceState("Zone10"), 1u);
    EXPECT_EQ(modelUnit("SYC1", "Amp1")->getResourceState("Zone11"), 1u);
}

TEST_F(NodeUpdateTest, ResourceTagWithoutOneOfItsPropertiesStillUpdates) {
    CNode* a = node("BuildingA");
    SOCmnPointer<CTag> zone = tag("BuildingA", "Zone1");
    zone->removeAdditionalElement(zone->getProperty(nid::BgmChannel).get());
    int result = -1;
    onAppThread([&] { result = a->updateResourceTag("SYC1", "Zone10,Zone1", 1, 100, 7, 1); });
    EXPECT_EQ(result, 0);
    // Both names were handled, the other properties set.
    EXPECT_EQ(value("BuildingA", "Zone1"), 11u);
    EXPECT_EQ(value("BuildingA", "Zone10"), 11u);
    EXPECT_EQ(property("BuildingA", "Zone1", nid::CallId), platform::Variant::fromI4(7));
}

TEST_F(NodeUpdateTest, BgmChannelLookupMatchesWholeNames) {
    CNode* a = node("BuildingA");
    ASSERT_TRUE(tag("BuildingA", "BGM1")->applyBgmRouting("Zone10", true));
    SOCmnString channel = "x";
    a->getBgmChannelForResource(channel, "Zone1");
    EXPECT_TRUE(channel.isEmpty());
    a->getBgmChannelForResource(channel, "Zone10");
    EXPECT_EQ(channel, "BGM1");
}

TEST_F(NodeUpdateTest, WalkRefreshesUnitAndResourceTagsOfTheActiveController) {
    CComUnit* syc1 = unit("SYC1");
    syc1->setConnectionState(CComUnit::kRunning);
    drain();
    unitEvent("SYC1", "Amp1", 17, kAmpFailure);
    syc1->saveResourceStates("Zone1", 1, 100, 9);
    syc1->setUnitTagsChanged();
    syc1->setResourceTagsChanged();
    // One walk, on the application thread.
    onAppThread([this] { app->onTimeout(); });
    EXPECT_EQ(value("BuildingA", "Amp1"), 127u);
    EXPECT_EQ(value("BuildingA", "Zone1"), 13u); // Amp1 is faulty on the active controller
    EXPECT_EQ(property("BuildingA", "Zone1", nid::CallId), platform::Variant::fromI4(9));
}
