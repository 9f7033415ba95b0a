// The event sink's callbacks on a configured system: resource reports (with the backup
// controller's reset output), alarms, call states, BGM routing, a broken connection, a sink
// without unit and the exception that marks the unit.
#include "../opc/NodeUpdateFixture.h"
#include "oi/DiagEvent.h"
#include "srv/link/CCalvoraOI.h"
#include "srv/link/ResourceState.h"

using namespace nodetest;

namespace {

class EventSinkTest : public NodeUpdateFixture {
protected:
    std::shared_ptr<CCalvoraOI> sinkOf(const char* unitName) {
        auto sink = std::make_shared<CCalvoraOI>();
        sink->setCommunicationUnit(unit(unitName));
        m_sinks.push_back(sink);
        return sink;
    }
    void TearDown() override {
        for (auto& s : m_sinks)
            s->setCommunicationUnit(nullptr);
        m_sinks.clear();
        NodeUpdateFixture::TearDown();
    }
    bool saved(const char* unitName, const char* resource, ResourceStateValue& v) {
        return unit(unitName)->findResourceState(resource, v);
    }

private:
    std::vector<std::shared_ptr<CCalvoraOI>> m_sinks;
};

} // namespace

TEST_F(EventSinkTest, ResourceReportIsSavedAndShown) {
    auto sink = sinkOf("SYC1");
    EXPECT_EQ(sink->raw_resourceState("Zone1,,Zone10", oi::OIRS_INUSE, 100, 7), S_OK);
    drain();
    ResourceStateValue v;
    ASSERT_TRUE(saved("SYC1", "Zone1", v));
    EXPECT_EQ(v.callId, 7u);
    EXPECT_TRUE(saved("SYC1", "Zone10", v));
    EXPECT_FALSE(saved("SYC1", "", v));
    EXPECT_EQ(value("BuildingA", "Zone1"), 11u);
    EXPECT_EQ(value("BuildingA", "Zone10"), 11u);
    // The walk will refresh the resource tags of the unit.
    EXPECT_EQ(unit("SYC1")->testAndClearResourceTagsChanged(), 1);
}

TEST_F(EventSinkTest, BackupControllersResetOutputStandsForTheMain) {
    auto sink = sinkOf("SYC1B");
    ResourceStateValue v;
    // Only the whole name counts.
    EXPECT_EQ(sink->raw_resourceState("ResetOut2,Zone1", oi::OIRS_INUSE, 100, 3), S_OK);
    EXPECT_FALSE(saved("SYC1", "ResetOut", v));
    EXPECT_EQ(sink->raw_resourceState("Zone1,ResetOut", oi::OIRS_INUSE, 100, 3), S_OK);
    drain();
    ASSERT_TRUE(saved("SYC1", "ResetOut", v));
    EXPECT_EQ(v.calculatedState, 1u);
    EXPECT_FALSE(saved("SYC1", "Zone1", v));
    // SYC1 is the active controller: its update of the reset output shows; the backup's own
    // report of Zone1 does not.
    EXPECT_EQ(value("BuildingA", "ResetOut"), 11u);
    EXPECT_EQ(value("BuildingA", "Zone1"), 99u);
    EXPECT_EQ(unit("SYC1")->testAndClearResourceTagsChanged(), 1);
}

TEST_F(EventSinkTest, CallbacksOfAUnitWithoutNodeOrSinkWithoutUnit) {
    auto noNode = sinkOf("SYC9");
    EXPECT_EQ(noNode->raw_resourceState("Zone1", oi::OIRS_INUSE, 100, 7), S_FALSE);
    EXPECT_EQ(noNode->raw_faultAlarmState(oi::OIAS_ACTIVE), S_FALSE);
    EXPECT_EQ(noNode->raw_evacAlarmState(oi::OIAS_ACTIVE), S_FALSE);
    EXPECT_EQ(noNode->raw_bgmRouting("BGM1", oi::kVariantTrue, "Zone1"), S_FALSE);
    ResourceStateValue v;
    EXPECT_FALSE(saved("SYC9", "Zone1", v));

    CCalvoraOI orphan;
    EXPECT_EQ(orphan.raw_resourceState("Zone1", oi::OIRS_INUSE, 100, 7), S_OK);
    EXPECT_EQ(orphan.raw_connectionBroken(), S_OK);
    EXPECT_EQ(orphan.getConnectionBrokenCount(), 0u);
    EXPECT_EQ(orphan.raw_diagEvent(0, oi::OIDEA_NEW, nullptr), S_OK);
}

TEST_F(EventSinkTest, AlarmCallbacksPostTheAlarmTags) {
    auto sink = sinkOf("SYC1");
    EXPECT_EQ(sink->raw_evacAlarmState(oi::OIAS_ACTIVE), S_OK);
    EXPECT_EQ(sink->raw_faultAlarmState(oi::OIAS_ACKNOWLEDGED), S_OK);
    drain();
    EXPECT_EQ(value("BuildingA", "Emergency"), 1u);
    EXPECT_EQ(value("BuildingA", "Fault"), 2u);
}

TEST_F(EventSinkTest, BgmRoutingThroughTheSink) {
    auto sink = sinkOf("SYC1");
    EXPECT_EQ(sink->raw_bgmRouting("BGM1", oi::kVariantTrue, "Zone1,Zone10"), S_OK);
    EXPECT_EQ(sink->raw_bgmRouting("BGM1", 1, "Zone10"), S_OK); // only -1 adds
    EXPECT_EQ(tag("BuildingA", "BGM1")->getBgmRouting(), "Zone1");
    EXPECT_EQ(property("BuildingA", "BGM1", nid::Routing), platform::Variant::fromBstr("Zone1"));
    // A zone is no channel, an unknown name nothing at all.
    EXPECT_EQ(sink->raw_bgmRouting("Zone1", oi::kVariantTrue, "Zone10"), S_OK);
    EXPECT_EQ(sink->raw_bgmRouting("NoSuch", oi::kVariantTrue, "Zone10"), S_OK);
    EXPECT_TRUE(tag("BuildingA", "Zone1")->getBgmRouting().isEmpty());
}

TEST_F(EventSinkTest, CallStateForAnUnknownCallOrNoCallState) {
    auto sink = sinkOf("SYC1");
    EXPECT_EQ(sink->raw_callState(42, oi::OICS_START), S_FALSE);
    EXPECT_TRUE(traceLines->contains("raw_callState: on SYC1 callID='42' state='(0-START)' - id not found"));
    EXPECT_EQ(sink->raw_callState(42, static_cast<oi::TOICallState>(1)), S_FALSE);
    EXPECT_EQ(sink->raw_callState(42, static_cast<oi::TOICallState>(4)), S_FALSE);
    unit("SYC1")->addSubCallInfo(42, "Call_0");
    sink->raw_callState(42, oi::OICS_MESSAGES);
    EXPECT_TRUE(
        traceLines->contains("raw_callState: on SYC1 callItem='Call_0' callID='42' state='(2-MESSAGES)'"));
}

TEST_F(EventSinkTest, ConnectionBrokenIsCountedAndHandedToTheUnit) {
    auto sink = sinkOf("SYC2");
    EXPECT_EQ(sink->raw_connectionBroken(), S_OK);
    EXPECT_EQ(sink->raw_connectionBroken(), S_OK);
    EXPECT_EQ(sink->getConnectionBrokenCount(), 2u);
    EXPECT_TRUE(traceLines->contains("raw_connectionBroken: comUnit='SYC2' count='2'"));
    // The unit suspends its queue at once.
    EXPECT_EQ(unit("SYC2")->isPaused(), 1);
}

TEST_F(EventSinkTest, ExceptionInACallbackMarksTheUnit) {
    unit("SYC1")->setConnectionState(CComUnit::kRunning);
    unit("SYC1")->getNode(); // the call station of the Device is CST1
    auto sink = sinkOf("SYC1");
    // A call start of a call station whose event lacks the audio input: the property read fails.
    oi::DiagEventData d;
    d.type = oi::OIDET_CALLSTART;
    d.group = oi::OIEG_CALLEVENTGROUP;
    d.id = 3;
    d.originator =
        oi::EventOriginatorData{oi::OIEOT_CONTROLINPUT, "CST1", 1, oi::OIUT_CALLSTATION, "CST1PTT"};
    d.outputNames = "Zone1";
    d.callPriority = 100;
    EXPECT_EQ(unit("SYC1")->getSinkException(), 0);
    EXPECT_EQ(sink->raw_diagEvent(0, oi::OIDEA_NEW, oi::makeDiagEventObject(d)), S_FALSE);
    EXPECT_EQ(unit("SYC1")->getSinkException(), 1);
    EXPECT_TRUE(traceLines->contains("raw_diagEvent: Exception in callback for ComUnit: SYC1 Exception: "));
}
