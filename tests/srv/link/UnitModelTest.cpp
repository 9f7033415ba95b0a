/*
 * Exercises the per-unit state list that Unit and UnitManager keep. Each test starts with one
 * device "SYC1" that has a fake node, the partner name "SYC1B" and five units of different types.
 * Events go in through UnitManager::updateUnit, mostly via the event helper, and the tests read
 * back the list of event types (head first) and the current state. The tests pin the ordering
 * rules: faults stack above the connection entry, acknowledged entries return to the top, and
 * reset, resolved or removed entries leave. A not-connect entry replaces the whole list, and the
 * disabled-expander and in-use markers stay on top. Further tests cover spare-switch flags,
 * disconnect handling, the "reevaluate" steps the recording environment collects, and names that
 * units pass on to their device.
 */
#include <gtest/gtest.h>

#include "kit/SOCmnException.h"
#include "srv/app/TraceSettings.h"
#include "srv/app/TraceTestSupport.h"
#include "srv/link/LinkTestSupport.h"
#include "srv/link/UnitManager.h"

using linktest::fakeNode;
using linktest::RecordingEnvironment;

namespace {

constexpr std::uint32_t kAmpFailure = 0x467005; // any fault type the model does not interpret
// A second fault type the model does not interpret, so that two faults can stack and their order
// can be checked.
constexpr std::uint32_t kOtherFault = 0x467006;

// Wraps a raw tick count in a FileTime, so each event can carry a distinct, ordered time.
platform::FileTime at(std::uint64_t v) {
    return platform::FileTime{v};
}

class UnitModelTest : public ::testing::Test {
protected:
    // The environment is given the manager, and the main name "SYC1" matches the device;
    // EmptyListRules shows that this makes unit "SYC1" the main controller's own unit and the
    // partner "SYC1B" the backup's.
    void SetUp() override {
        env.manager = manager.get();
        env.mainName = "SYC1";
        device = SOCmnPointer<Device>(kitNew<Device>("SYC1"));
        // The node matters: EmptyListRules shows that on a device without a node the list still
        // changes but the current state does not.
        device->setNode(fakeNode());
        device->setPartnerName("SYC1B");
        manager->add(device.get());
        amp = addUnit("Amp1", "Power amplifier");
        cex = addUnit("Cex1", "Cobranet expander");
        cst = addUnit("Cst1", "Call station");
        nc = addUnit("SYC1", "Network controller");
        partner = addUnit("SYC1B", "Network controller");
    }
    void TearDown() override { manager->removeAllDevices(); }

    // Sets the type from its display text and attaches the unit to the device; the returned
    // counted pointer lets the test read the unit directly.
    SOCmnPointer<Unit> addUnit(const char* name, const char* type) {
        SOCmnPointer<Unit> unit(kitNew<Unit>(name));
        unit->setUnitType(type);
        device->add(unit.get());
        return unit;
    }
    // Sends an event with empty originator texts to device "SYC1" and returns updateUnit's result
    // unchanged; the time defaults to 1 for tests that do not look at times.
    int event(const char* unit, std::int32_t id, std::uint32_t state, std::uint32_t type,
              std::uint32_t action, std::uint64_t time = 1) {
        return manager->updateUnit("SYC1", unit, id, state, type, "text", action, at(time), "", "", "", "");
    }
    // Collects event types in list order, head first, so one expectation can compare a whole
    // stack.
    static std::vector<std::uint32_t> types(const Unit& unit) {
        std::vector<std::uint32_t> out;
        for (const Unit::StateInfo& s : unit.getStates())
            out.push_back(s.eventType);
        return out;
    }

    RecordingEnvironment env;
    ScopedLinkEnvironment scopedEnv{env};
    SOCmnPointer<UnitManager> manager{kitNew<UnitManager>()};
    SOCmnPointer<Device> device;
    SOCmnPointer<Unit> amp, cex, cst, nc, partner;
};

TEST_F(UnitModelTest, FaultsStackOnTopOfTheConnectionEntryAndLeaveByTheirState) {
    // Each new fault lands on top: after times 100, 200 and 300 the list reads other fault, amp
    // failure, connect.
    ASSERT_EQ(1, event("Amp1", 10, 0, Unit::kUnitConnect, 0, 100));
    EXPECT_EQ(Unit::kUnitConnect, amp->getCurrentState());
    ASSERT_EQ(1, event("Amp1", 11, 0, kAmpFailure, 0, 200));
    ASSERT_EQ(1, event("Amp1", 12, 0, kOtherFault, 0, 300));
    EXPECT_EQ((std::vector<std::uint32_t>{kOtherFault, kAmpFailure, Unit::kUnitConnect}), types(*amp));
    EXPECT_EQ(kOtherFault, amp->getCurrentState());
    EXPECT_EQ(1, amp->hasNonConnectState());

    // Acknowledged: stays, and comes to the top again.
    event("Amp1", 11, 1, kAmpFailure, 1, 400);
    EXPECT_EQ((std::vector<std::uint32_t>{kAmpFailure, kOtherFault, Unit::kUnitConnect}), types(*amp));
    // Reset, resolved, or removed whatever its state: gone.
    event("Amp1", 11, 3, kAmpFailure, 3, 500); // RESET
    EXPECT_EQ((std::vector<std::uint32_t>{kOtherFault, Unit::kUnitConnect}), types(*amp));
    // With action kActionRemoved the entry leaves even though its state is 0.
    event("Amp1", 12, 0, kOtherFault, Unit::kActionRemoved, 600);
    EXPECT_EQ((std::vector<std::uint32_t>{Unit::kUnitConnect}), types(*amp));
    EXPECT_EQ(Unit::kUnitConnect, amp->getCurrentState());
    // With only the connection entry left, the unit reports no non-connect state.
    EXPECT_EQ(0, amp->hasNonConnectState());
}

TEST_F(UnitModelTest, ResolvedFaultHandsItsTimeToTheEntryBelow) {
    event("Amp1", 10, 0, Unit::kUnitConnect, 0, 100);
    event("Amp1", 11, 0, kAmpFailure, 0, 200);
    // The current time is the top entry's: the fault's 200, not the connect's 100.
    EXPECT_EQ(200u, amp->getCurrentStateTime().value);
    event("Amp1", 11, 2, kAmpFailure, 2, 300); // RESOLVED
    EXPECT_EQ(Unit::kUnitConnect, amp->getCurrentState());
    // After the fault resolves, the connect entry is current but shows 200, the resolved fault's
    // time, rather than its own 100.
    EXPECT_EQ(200u, amp->getCurrentStateTime().value);
}

TEST_F(UnitModelTest, NotConnectReplacesEverythingUnlessRemoved) {
    event("Amp1", 10, 0, Unit::kUnitConnect, 0);
    event("Amp1", 11, 0, kAmpFailure, 0);
    // A removed not-connect event leaves both earlier entries in place.
    event("Amp1", 12, 0, Unit::kUnitNotConnect, Unit::kActionRemoved);
    EXPECT_EQ((std::vector<std::uint32_t>{kAmpFailure, Unit::kUnitConnect}), types(*amp));
    // The same not-connect without the removed action replaces both entries.
    event("Amp1", 12, 0, Unit::kUnitNotConnect, 0);
    EXPECT_EQ((std::vector<std::uint32_t>{Unit::kUnitNotConnect}), types(*amp));
    EXPECT_EQ(Unit::kUnitNotConnect, amp->getCurrentState());
    // A connect replaces the not-connect entry; a removed connect changes nothing.
    event("Amp1", 13, 0, Unit::kUnitConnect, Unit::kActionRemoved);
    EXPECT_EQ(Unit::kUnitNotConnect, amp->getCurrentState());
    event("Amp1", 13, 0, Unit::kUnitConnect, 0);
    EXPECT_EQ((std::vector<std::uint32_t>{Unit::kUnitConnect}), types(*amp));
}

TEST_F(UnitModelTest, UnknownDeviceOrUnitAndEmptyNamesAreDropped) {
    // In turn: empty device name, empty unit name, unknown device, unknown unit; each returns 0
    // and Amp1's list stays empty.
    EXPECT_EQ(0, manager->updateUnit("", "Amp1", 1, 0, kAmpFailure, "", 0, at(1), "", "", "", ""));
    EXPECT_EQ(0, manager->updateUnit("SYC1", "", 1, 0, kAmpFailure, "", 0, at(1), "", "", "", ""));
    EXPECT_EQ(0, manager->updateUnit("SYC9", "Amp1", 1, 0, kAmpFailure, "", 0, at(1), "", "", "", ""));
    EXPECT_EQ(0, manager->updateUnit("SYC1", "Amp9", 1, 0, kAmpFailure, "", 0, at(1), "", "", "", ""));
    EXPECT_TRUE(amp->getStates().empty());
}

TEST_F(UnitModelTest, OnlySystemInputContactKeepsTheOriginatorTexts) {
    // A fault carrying all four originator texts stores none of them; only a kSystemInputContact
    // entry keeps them.
    manager->updateUnit("SYC1", "Amp1", 1, 0, kAmpFailure, "", 0, at(1), "U", "S", "I", "T");
    SOCmnString u, s, i, t;
    amp->getLastStateInfo(u, s, i, t);
    EXPECT_EQ("", u.str());
    manager->updateUnit("SYC1", "Amp1", 2, 0, Unit::kSystemInputContact, "", 0, at(1), "U", "S", "I", "T");
    amp->getLastStateInfo(u, s, i, t);
    EXPECT_EQ("U/S/I/T", u.str() + "/" + s.str() + "/" + i.str() + "/" + t.str());
}

TEST_F(UnitModelTest, TheTextsShownAreThoseOfTheCurrentEntry) {
    // Checks that getLastStateInfo and getSnapshot agree, then returns the four snapshot texts
    // joined by slashes, so "///" means all are empty.
    const auto texts = [](const Unit& unit) {
        const Unit::Snapshot snap = unit.getSnapshot();
        SOCmnString u, s, i, t;
        unit.getLastStateInfo(u, s, i, t);
        EXPECT_EQ(u.str() + s.str() + i.str() + t.str(), snap.unitName.str() + snap.serialNumber.str() +
                                                             snap.inputContactName.str() +
                                                             snap.unitTypeText.str());
        return snap.unitName.str() + "/" + snap.serialNumber.str() + "/" + snap.inputContactName.str() + "/" +
               snap.unitTypeText.str();
    };
    // A new contact is sent with state 0, any other action with state 2; the unit name and type
    // texts are the same in every call.
    const auto contact = [&](std::int32_t id, std::uint32_t action, const char* serial, const char* input) {
        manager->updateUnit("SYC1", "Cst1", id, action == Unit::kActionNew ? 0 : 2, Unit::kSystemInputContact,
                            "", action, at(1), "CST1", serial, input, "Call station");
    };
    // The controller replays the contact's event and then the unit's connection: the contact
    // stays current, and so do its texts.
    contact(20, Unit::kActionNew, "S1", "In1");
    // The connect event is later (time 2) yet does not replace the contact at the head.
    manager->updateUnit("SYC1", "Cst1", 21, 0, Unit::kUnitConnect, "", 0, at(2), "", "", "", "");
    EXPECT_EQ(Unit::kSystemInputContact, cst->getCurrentState());
    EXPECT_EQ("CST1/S1/In1/Call station", texts(*cst));
    // A second contact on top, then gone: the first one's texts come back.
    contact(22, Unit::kActionNew, "S1", "In2");
    EXPECT_EQ("CST1/S1/In2/Call station", texts(*cst));
    contact(22, Unit::kActionRemoved, "S1", "In2");
    EXPECT_EQ("CST1/S1/In1/Call station", texts(*cst));
    // Only the connection left: no originator texts.
    contact(20, Unit::kActionRemoved, "S1", "In1");
    EXPECT_EQ(Unit::kUnitConnect, cst->getCurrentState());
    EXPECT_EQ("///", texts(*cst));
}

TEST_F(UnitModelTest, EmptyListRules) {
    // Configured and updated once: units other than controllers show not connected, the main
    // controller's own unit too, the backup controller's unit stays not configured.
    for (Unit* u : {amp.get(), nc.get(), partner.get()})
        EXPECT_EQ(1, u->update());
    EXPECT_EQ(Unit::kUnitNotConnect, amp->getCurrentState());
    EXPECT_EQ(Unit::kUnitNotConnect, nc->getCurrentState());
    EXPECT_EQ(Unit::kUnitNotConfigured, partner->getCurrentState());

    // A device without node: the list changes, the current state does not.
    SOCmnPointer<Device> lone(kitNew<Device>("LONE"));
    manager->add(lone.get());
    SOCmnPointer<Unit> u(kitNew<Unit>("X"));
    u->setUnitType("Power amplifier");
    lone->add(u.get());
    EXPECT_EQ(0, manager->updateUnit("LONE", "X", 1, 0, kAmpFailure, "", 0, at(1), "", "", "", ""));
    EXPECT_EQ(1u, u->getStates().size());
    EXPECT_EQ(Unit::kUnitNotConfigured, u->getCurrentState());
}

TEST_F(UnitModelTest, CobranetExpanderDisabledMarkerStaysOnTop) {
    event("Cex1", 10, 0, Unit::kUnitConnect, 0);
    // On an expander, enable and disable both return 1 even when nothing changes; only a real
    // disable pushes the kCobranetDisabled marker.
    EXPECT_EQ(1, cex->enableCobranetExpander()); // enabled already: nothing
    EXPECT_EQ(1u, cex->getStates().size());
    EXPECT_EQ(1, cex->disableCobranetExpander());
    EXPECT_EQ(Unit::kCobranetDisabled, cex->getCurrentState());
    EXPECT_EQ(1, cex->disableCobranetExpander()); // disabled already: nothing
    EXPECT_EQ(2u, cex->getStates().size());

    // A fault that arrives later goes below the marker, not above it.
    event("Cex1", 11, 0, kAmpFailure, 0);
    EXPECT_EQ(Unit::kCobranetDisabled, cex->getCurrentState());
    EXPECT_EQ((std::vector<std::uint32_t>{Unit::kCobranetDisabled, kAmpFailure, Unit::kUnitConnect}),
              types(*cex));
    // Enabling removes only the marker, which leaves the fault current.
    EXPECT_EQ(1, cex->enableCobranetExpander());
    EXPECT_EQ(kAmpFailure, cex->getCurrentState());

    // On a unit that is not an expander, both calls return 0 and add nothing.
    EXPECT_EQ(0, amp->disableCobranetExpander());
    EXPECT_EQ(0, amp->enableCobranetExpander());
    EXPECT_TRUE(amp->getStates().empty());
}

TEST_F(UnitModelTest, DisabledExpanderWithoutEntriesFallsBackToNotConnected) {
    cex->disableCobranetExpander();
    EXPECT_EQ(Unit::kCobranetDisabled, cex->getCurrentState());
    // The controller goes: every entry, the marker too, is replaced while the unit still reads
    // disabled; the new entry takes the head of the empty list.
    event("Cex1", -1, 0, Unit::kUnitNotConnect, 0);
    EXPECT_EQ((std::vector<std::uint32_t>{Unit::kUnitNotConnect}), types(*cex));
    EXPECT_EQ(Unit::kUnitNotConnect, cex->getCurrentState());

    // Only the marker, then "Enable": an empty list, and not connected rather than disabled.
    cex->removeAllStates();
    cex->disableCobranetExpander();
    cex->enableCobranetExpander();
    EXPECT_TRUE(cex->getStates().empty());
    EXPECT_EQ(Unit::kUnitNotConnect, cex->getCurrentState());
}

TEST_F(UnitModelTest, CallStationInUseStaysOnTopUntilTheCallEnds) {
    event("Cst1", 10, 0, Unit::kUnitConnect, 0);
    // Same pattern as the expander marker: kInUse goes on top, a repeated set adds nothing (two
    // entries), and a later fault goes below it.
    EXPECT_EQ(1, cst->setCallStationInUse(1));
    EXPECT_EQ(Unit::kInUse, cst->getCurrentState());
    EXPECT_EQ(1, cst->setCallStationInUse(1));
    EXPECT_EQ(2u, cst->getStates().size());
    event("Cst1", 11, 0, kAmpFailure, 0);
    EXPECT_EQ(Unit::kInUse, cst->getCurrentState());
    EXPECT_EQ(1, cst->setCallStationInUse(0));
    EXPECT_EQ(kAmpFailure, cst->getCurrentState());
    // Only a call station accepts the in-use flag; isCallStation looks the unit up by name on the
    // device and returns 0 for unknown names.
    EXPECT_EQ(0, amp->setCallStationInUse(1));
    EXPECT_EQ(1, device->isCallStation("Cst1"));
    EXPECT_EQ(0, device->isCallStation("Amp1"));
    EXPECT_EQ(0, device->isCallStation("nobody"));
}

TEST_F(UnitModelTest, PairReevaluatesWhenAControllerUnitGoesMissingOrComesBack) {
    const std::uint32_t kMissing = Unit::kUnitMissing;
    const std::uint32_t kConnect = Unit::kUnitConnect;
    struct Case {
        std::uint32_t from, to, action;
        bool reevaluates;
    } cases[] = {
        {kMissing, kMissing, 4, true},     {kMissing, kConnect, 0, true},     {kMissing, kConnect, 3, true},
        {kMissing, kConnect, 7, true},     {kMissing, kConnect, 4, false},    {kConnect, kMissing, 0, true},
        {kConnect, kMissing, 6, false},    {kConnect, kConnect, 7, true},     {kConnect, kConnect, 4, false},
        {kConnect, kAmpFailure, 0, false}, {kAmpFailure, kConnect, 0, false},
    };
    // Each row first gives the controller unit the "from" state and updates it, then clears the
    // recorded steps. It then replaces the state with "to" under the row's action, so only the
    // second update's steps are checked. In the table, an amp-failure fault type on either side
    // never triggers re-evaluation, and action 4 triggers it only for missing to missing.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.from << " -> " << c.to << " action " << c.action);
        nc->removeAllStates();
        nc->addState(1, 0, c.from, "", 0, at(1), "", "", "", "");
        nc->update();
        env.clearSteps();
        nc->removeAllStates();
        nc->addState(2, 0, c.to, "", c.action, at(2), "", "", "", "");
        EXPECT_EQ(1, nc->update());
        EXPECT_EQ(c.reevaluates, env.has("reevaluate"));
    }
}

TEST_F(UnitModelTest, UpdateFlagsTheActiveControllersResourceTags) {
    // Only the name differs: "SYC1" matches the device's name, and "SYC1B" is the partner's.
    SOCmnPointer<CComUnit> active(kitNew<CComUnit>("SYC1"));
    SOCmnPointer<CComUnit> other(kitNew<CComUnit>("SYC1B"));
    env.active = other.get();
    amp->update();
    // With the partner as the environment's active unit, the flag stays clear.
    EXPECT_EQ(0, other->testAndClearResourceTagsChanged());
    env.active = active.get();
    amp->update();
    EXPECT_EQ(1, active->testAndClearResourceTagsChanged());
    // Cleared so the environment does not keep a pointer to a unit released at the end of the
    // test.
    env.active = nullptr;
}

TEST_F(UnitModelTest, BoosterSpareSwitchSetsOppositeFlags) {
    ScopedTraceCapture capture;
    // The last argument chooses which unit is switched: 0 sets Amp1 off and Cex1 on, 1 reverses
    // them, and each call is traced.
    EXPECT_EQ(1, manager->markBoosterSpareSwitch("SYC1", "Amp1", "Cex1", 0));
    EXPECT_EQ(0u, amp->getSpareSwitch());
    EXPECT_EQ(1u, cex->getSpareSwitch());
    EXPECT_TRUE(
        capture.handler().contains("markBoosterSpareSwitch:unit Amp1 spareSwitch: OFF -- spareUnit: Cex1 "
                                   "spareSwitch: ON"));
    EXPECT_EQ(1, manager->markBoosterSpareSwitch("SYC1", "Amp1", "Cex1", 1));
    EXPECT_EQ(1u, amp->getSpareSwitch());
    EXPECT_EQ(0u, cex->getSpareSwitch());
    // An empty spare name, an unknown device or an unknown spare unit returns 0; the unknown spare
    // is also traced.
    EXPECT_EQ(0, manager->markBoosterSpareSwitch("SYC1", "Amp1", "", 1));
    EXPECT_EQ(0, manager->markBoosterSpareSwitch("SYC9", "Amp1", "Cex1", 1));
    EXPECT_EQ(0, manager->markBoosterSpareSwitch("SYC1", "Amp1", "Nope", 1));
    EXPECT_TRUE(capture.handler().contains("markBoosterSpareSwitch:no unit Nope"));
}

TEST_F(UnitModelTest, DisconnectReducesEveryUnitButThePartnerController) {
    event("Amp1", 10, 0, Unit::kUnitConnect, 0);
    event("Amp1", 11, 0, kAmpFailure, 0);
    event("SYC1B", 12, 0, Unit::kUnitConnect, 0);
    manager->markBoosterSpareSwitch("SYC1", "Amp1", "Cex1", 1);
    // Every unit except the partner controller is reduced to a single not-connect entry, with its
    // spare switch cleared, even though Amp1 had two entries and a spare flag of 1.
    EXPECT_EQ(1, manager->removeAllUnitStates("SYC1"));
    for (Unit* u : {amp.get(), cex.get(), cst.get(), nc.get()}) {
        SCOPED_TRACE(u->getName().str());
        EXPECT_EQ((std::vector<std::uint32_t>{Unit::kUnitNotConnect}), types(*u));
        EXPECT_EQ(Unit::kUnitNotConnect, u->getCurrentState());
        EXPECT_EQ(0u, u->getSpareSwitch());
    }
    EXPECT_EQ((std::vector<std::uint32_t>{Unit::kUnitConnect}), types(*partner));
    // An empty or unknown device name returns 0.
    EXPECT_EQ(0, manager->removeAllUnitStates(""));
    EXPECT_EQ(0, manager->removeAllUnitStates("SYC9"));
}

TEST_F(UnitModelTest, NamesSetOnAUnitReachItsDevice) {
    // These names are stored on the device, so reading them through the unit returns the device's
    // value.
    nc->setResetControlOutput("CO1");
    nc->setResetControlOutputState("CO1State");
    cex->setAudioInput("AI1");
    EXPECT_EQ("CO1", device->getResetControlOutput().str());
    EXPECT_EQ("CO1State", device->getResetControlOutputState().str());
    EXPECT_EQ("AI1", device->getAudioInput().str());
    EXPECT_EQ("CO1", nc->getResetControlOutput().str());
    // Both calls return 1 and the last value wins; an unknown resource reads 0.
    EXPECT_EQ(1, amp->setResourceState("Z1", 3));
    EXPECT_EQ(1, amp->setResourceState("Z1", 1));
    EXPECT_EQ(1u, amp->getResourceState("Z1"));
    EXPECT_EQ(0u, amp->getResourceState("Z2"));
    // Unknown type names leave the type as it was.
    amp->setUnitType("power amplifier");
    EXPECT_EQ(Unit::kTypePowerAmplifier, amp->getUnitType());
}

} // namespace
