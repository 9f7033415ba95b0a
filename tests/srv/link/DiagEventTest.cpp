// Diagnostic events through the event sink into the unit model: the connection-state gate, the
// automatic acknowledgement and reset of faults, the replay markers, originators (the controller
// itself, a unit, none, a system input contact), call stations and booster spare switches.
#include "oi/DiagEvent.h"
#include "../opc/NodeUpdateFixture.h"
#include "srv/link/CCalvoraOI.h"

using namespace nodetest;

namespace {

// Builds an originator for a named unit with a fixed serial number and no control input name. The
// type defaults to a power amplifier, so tests that pass no type model an amplifier.
oi::EventOriginatorData unitOriginator(const char* name, std::int32_t type = oi::OIUT_POWERAMPLIFIER) {
    return oi::EventOriginatorData{oi::OIEOT_UNIT, name, 0x12000001, type, std::nullopt};
}

// Fills the group, type, id, state and a fixed timestamp, and moves the originator in;
// std::nullopt gives an event with no originator. Tests that need other fields, such as call
// outputs, the spare switch unit or a different timestamp, set them on the returned value.
oi::DiagEventData event(std::int32_t group, std::uint32_t type, std::int32_t id, std::int32_t state,
                        std::optional<oi::EventOriginatorData> originator) {
    oi::DiagEventData d;
    d.group = group;
    d.type = type;
    d.id = id;
    d.state = state;
    d.timestamp = 46000.5; // 2025-12-09 12:00 local
    d.originator = std::move(originator);
    return d;
}

class DiagEventTest : public NodeUpdateFixture {
protected:
    // SYC1 is made running before the sink gets it, because the sink drops events from a unit that
    // is not connected (see DroppedWhileDisconnected).
    void SetUp() override {
        NodeUpdateFixture::SetUp();
        unit("SYC1")->setConnectionState(CComUnit::kRunning);
        sink = std::make_shared<CCalvoraOI>();
        sink->setCommunicationUnit(unit("SYC1"));
    }
    void TearDown() override {
        // Detaches the unit before the base fixture tears the system down, so the sink holds no
        // unit pointer past the test.
        sink->setCommunicationUnit(nullptr);
        NodeUpdateFixture::TearDown();
    }
    // Casts the plain action number to the sink's action enum and wraps the data in the event
    // object that raw_diagEvent takes; the first argument is always 0 here.
    HRESULT send(std::int32_t action, const oi::DiagEventData& d) {
        return sink->raw_diagEvent(0, static_cast<oi::TOIDiagEventAction>(action),
                                   oi::makeDiagEventObject(d));
    }
    // The expected values in these tests are event type codes, so a model unit's current state is
    // the type of the event that currently decides it.
    std::uint32_t stateOf(const char* device, const char* name) {
        return modelUnit(device, name)->getCurrentState();
    }
    // Queue 1 of SYC1 is the low queue. Most tests compare its length before and after a send, but
    // DroppedWhileDisconnected expects it to be empty.
    std::uint32_t lowQueue() { return unit("SYC1")->getQueueLength(1); }

    std::shared_ptr<CCalvoraOI> sink;
};

} // namespace

TEST_F(DiagEventTest, FaultsAreAcknowledgedAndResetOnTheLowQueue) {
    struct Case {
        std::int32_t action;
        std::int32_t state;
        std::uint32_t queued; // items added to the low queue
    };
    // The rows run in order on the same fault id 17, and each queued value is the growth for that
    // row alone. New, existing and resolved each add one item; removed, acknowledged and reset add
    // none.
    const Case cases[] = {
        {oi::OIDEA_NEW, oi::OIDES_NEW, 1},
        {oi::OIDEA_EXISTING, oi::OIDES_NEW, 1},
        {oi::OIDEA_REMOVED, oi::OIDES_NEW, 0},
        {oi::OIDEA_RESOLVED, oi::OIDES_RESOLVED, 1},
        {oi::OIDEA_ACKNOWLEDGED, oi::OIDES_ACKNOWLEDGED, 0},
        {oi::OIDEA_RESET, oi::OIDES_RESET, 0},
    };
    for (const Case& c : cases) {
        // Tags any failure with the action number, so a failing row can be found in the output.
        SCOPED_TRACE(c.action);
        const std::uint32_t before = lowQueue();
        EXPECT_EQ(send(c.action, event(oi::OIEG_FAULTEVENTGROUP, oi::OIDET_AMPFAILURE, 17, c.state,
                                       unitOriginator("Amp1"))),
                  S_OK);
        EXPECT_EQ(lowQueue() - before, c.queued);
    }
    // After all six events, the unit reports its tags changed. Reading the flag also clears it.
    EXPECT_EQ(unit("SYC1")->testAndClearUnitTagsChanged(), 1);
}

// A connect event gives Amp1 its state, and a fault then overrides it. Resolving the fault brings
// back the connect state rather than leaving the fault or a zero state.
TEST_F(DiagEventTest, FaultBecomesTheUnitsStateUntilResolved) {
    send(oi::OIDEA_NEW,
         event(oi::OIEG_GENERALEVENTGROUP, oi::OIDET_UNITCONNECT, 1, 0, unitOriginator("Amp1")));
    EXPECT_EQ(stateOf("SYC1", "Amp1"), oi::OIDET_UNITCONNECT);
    send(oi::OIDEA_NEW, event(oi::OIEG_FAULTEVENTGROUP, oi::OIDET_AMPFAILURE, 17, 0, unitOriginator("Amp1")));
    EXPECT_EQ(stateOf("SYC1", "Amp1"), oi::OIDET_AMPFAILURE);
    send(oi::OIDEA_RESOLVED,
         event(oi::OIEG_FAULTEVENTGROUP, oi::OIDET_AMPFAILURE, 17, 2, unitOriginator("Amp1")));
    EXPECT_EQ(stateOf("SYC1", "Amp1"), oi::OIDET_UNITCONNECT);
}

TEST_F(DiagEventTest, DroppedWhileDisconnected) {
    // Only the connection state differs from the other tests. The sink still answers S_OK, but
    // neither the model nor the low queue changes.
    unit("SYC1")->setConnectionState(CComUnit::kDisconnected);
    const std::uint32_t before = stateOf("SYC1", "Amp1");
    EXPECT_EQ(send(oi::OIDEA_NEW,
                   event(oi::OIEG_FAULTEVENTGROUP, oi::OIDET_AMPFAILURE, 17, 0, unitOriginator("Amp1"))),
              S_OK);
    EXPECT_EQ(stateOf("SYC1", "Amp1"), before);
    EXPECT_EQ(lowQueue(), 0u);
}

TEST_F(DiagEventTest, ReplayMarkersReachTheUnit) {
    CComUnit* syc1 = unit("SYC1");
    // Pairs the general and fault replay markers, so each check covers both markers at once.
    const auto markers = [&] {
        return std::make_pair(syc1->hasLastExistingGeneralEvent(), syc1->hasLastExistingFaultEvent());
    };
    // The call group has no marker, and an existing event that is not the last is none.
    send(oi::OIDEA_EXISTING_LAST,
         event(oi::OIEG_CALLEVENTGROUP, oi::OIDET_CALLEND, 4, 0, unitOriginator("Amp1")));
    send(oi::OIDEA_EXISTING,
         event(oi::OIEG_GENERALEVENTGROUP, oi::OIDET_NCSTARTUP, 1, 0, unitOriginator("Amp1")));
    send(oi::OIDEA_EXISTING,
         event(oi::OIEG_FAULTEVENTGROUP, oi::OIDET_AMPFAILURE, 5, 1, unitOriginator("Amp1")));
    EXPECT_EQ(markers(), std::make_pair(0, 0));
    // A general event the sink ignores still gives its marker.
    send(oi::OIDEA_EXISTING_LAST,
         event(oi::OIEG_GENERALEVENTGROUP, oi::OIDET_NCSTARTUP, 2, 0, unitOriginator("Amp1")));
    EXPECT_EQ(markers(), std::make_pair(1, 0));
    send(oi::OIDEA_EXISTING_LAST,
         event(oi::OIEG_FAULTEVENTGROUP, oi::OIDET_AMPFAILURE, 3, 1, unitOriginator("Amp1")));
    EXPECT_EQ(markers(), std::make_pair(1, 1));
    // A lost connection forgets them: the next replay must end again.
    syc1->setConnectionState(CComUnit::kDisconnected);
    EXPECT_EQ(markers(), std::make_pair(0, 0));
}

TEST_F(DiagEventTest, ControllerItselfConnectsInBothDevicesOfThePair) {
    // The controller as its own originator has an empty name and the network-controller type. Its
    // connect event lands on unit SYC1 in the models of both SYC1 and SYC1B, and it marks SYC1B's
    // tags changed.
    oi::EventOriginatorData self{oi::OIEOT_NETWORKCONTROLLER, "", 1, oi::OIUT_NETWORKCONTROLLER,
                                 std::nullopt};
    send(oi::OIDEA_NEW, event(oi::OIEG_GENERALEVENTGROUP, oi::OIDET_UNITCONNECT, 5, 0, self));
    EXPECT_EQ(stateOf("SYC1", "SYC1"), oi::OIDET_UNITCONNECT);
    EXPECT_EQ(stateOf("SYC1B", "SYC1"), oi::OIDET_UNITCONNECT);
    EXPECT_EQ(unit("SYC1B")->testAndClearUnitTagsChanged(), 1);
}

TEST_F(DiagEventTest, EventWithoutOriginatorIsTheControllersOwn) {
    // With no originator, the fault is applied to SYC1 in both device models and is only traced.
    // No sink exception is raised.
    send(oi::OIDEA_NEW, event(oi::OIEG_FAULTEVENTGROUP, oi::OIDET_MEMORYERROR, 6, 0, std::nullopt));
    EXPECT_EQ(unit("SYC1")->getSinkException(), 0);
    EXPECT_EQ(stateOf("SYC1", "SYC1"), oi::OIDET_MEMORYERROR);
    EXPECT_EQ(stateOf("SYC1B", "SYC1"), oi::OIDET_MEMORYERROR);
    EXPECT_TRUE(traceLines->contains("event without originator from SYC1"));
}

TEST_F(DiagEventTest, SystemInputContactTexts) {
    struct Case {
        const char* input;
        const char* contact;
    };
    // The unit's name is dropped from the input's name only when it really starts with it.
    for (const Case c : {Case{"Amp1IN1", "IN1"}, Case{"IN2", "IN2"}}) {
        oi::EventOriginatorData o = unitOriginator("Amp1");
        o.serialNumber = 0x0A0000FF;
        o.controlInputName = c.input;
        send(oi::OIDEA_NEW, event(oi::OIEG_FAULTEVENTGROUP, oi::OIDET_SYSTEMINPUTCONTACT, 8, 0, o));
        SOCmnString name, serial, contact, type;
        modelUnit("SYC1", "Amp1")->getLastStateInfo(name, serial, contact, type);
        EXPECT_EQ(name, "Amp1");
        EXPECT_EQ(serial, "0a0000ff");
        EXPECT_EQ(contact, c.contact);
        EXPECT_EQ(type, "0a");
    }
}

TEST_F(DiagEventTest, TimeAtOrBefore1601IsZero) {
    oi::DiagEventData d = event(oi::OIEG_FAULTEVENTGROUP, oi::OIDET_AMPFAILURE, 9, 0, unitOriginator("Amp1"));
    // Replaces the fixed timestamp with one far enough back that the unit's state time must read
    // as zero.
    d.timestamp = -109205.0;
    send(oi::OIDEA_NEW, d);
    EXPECT_TRUE(modelUnit("SYC1", "Amp1")->getCurrentStateTime().isZero());
}

TEST_F(DiagEventTest, CallStationCallsInBothGenerations) {
    // CST1 is connected first, so that the end of each call returns it to the connect state. The
    // loop runs once with the named call start and end types and once with a second pair of raw
    // type codes. During each call the state is 4, and the routing and priority come from the
    // event's outputs and priority.
    send(oi::OIDEA_NEW,
         event(oi::OIEG_GENERALEVENTGROUP, oi::OIDET_UNITCONNECT, 1, 0, unitOriginator("CST1", 0)));
    for (std::uint32_t start : {std::uint32_t{oi::OIDET_CALLSTART}, 0x467107u}) {
        const std::uint32_t end = start == oi::OIDET_CALLSTART ? std::uint32_t{oi::OIDET_CALLEND} : 0x467106u;
        oi::DiagEventData d = event(oi::OIEG_CALLEVENTGROUP, start, 10, 0,
                                    oi::EventOriginatorData{oi::OIEOT_CONTROLINPUT, "CST1", 1, 0, "CST1PTT"});
        d.audioInputName = "Mic1";
        d.outputNames = "Zone1";
        d.callPriority = 200;
        EXPECT_EQ(send(oi::OIDEA_NEW, d), S_OK);
        EXPECT_EQ(stateOf("SYC1", "CST1"), 4u);
        EXPECT_EQ(modelUnit("SYC1", "CST1")->getLastCallRouting(), "Zone1");
        EXPECT_EQ(modelUnit("SYC1", "CST1")->getLastCallPriority(), 200);
        d.type = end;
        EXPECT_EQ(send(oi::OIDEA_NEW, d), S_OK);
        EXPECT_EQ(stateOf("SYC1", "CST1"), oi::OIDET_UNITCONNECT);
    }
    // A call event of a unit that is no call station changes nothing.
    oi::DiagEventData other = event(oi::OIEG_CALLEVENTGROUP, oi::OIDET_CALLSTART, 11, 0,
                                    oi::EventOriginatorData{oi::OIEOT_CONTROLINPUT, "Amp1", 1, 2, "Amp1IN"});
    EXPECT_EQ(send(oi::OIDEA_NEW, other), S_OK);
    EXPECT_EQ(unit("SYC1")->getSinkException(), 0);
}

TEST_F(DiagEventTest, BoosterSpareSwitch) {
    oi::DiagEventData d =
        event(oi::OIEG_GENERALEVENTGROUP, oi::OIDET_BOOSTERSPARESWITCH, 12, 0, unitOriginator("Amp1"));
    // A switch marks the originator as switched and the named spare as not; a return swaps the two
    // values. An updated event then leaves them as they are.
    d.spareSwitchUnitName = "Amp2";
    send(oi::OIDEA_NEW, d);
    EXPECT_EQ(modelUnit("SYC1", "Amp1")->getSpareSwitch(), 1u);
    EXPECT_EQ(modelUnit("SYC1", "Amp2")->getSpareSwitch(), 0u);
    d.type = oi::OIDET_BOOSTERSPARESWITCHRETURN;
    send(oi::OIDEA_NEW, d);
    EXPECT_EQ(modelUnit("SYC1", "Amp1")->getSpareSwitch(), 0u);
    EXPECT_EQ(modelUnit("SYC1", "Amp2")->getSpareSwitch(), 1u);
    // Only new and replayed general events count.
    d.type = oi::OIDET_BOOSTERSPARESWITCH;
    send(oi::OIDEA_UPDATED, d);
    EXPECT_EQ(modelUnit("SYC1", "Amp1")->getSpareSwitch(), 0u);
}
