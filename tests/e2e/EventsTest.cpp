// Controller events reaching the operators' clients, end to end: diagnostic events on the unit
// tags, alarms, resource states, BGM routing and the controllers' connections, each injected at a
// simulator and seen by a client subscribed to every AE event and reading the tags.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e/EventsSystem.h"

using namespace e2e;
using nlohmann::json;

namespace {

// The value of a VT_* value object, or null.
json valueOf(const json& v) {
    return v.is_object() ? v.value("value", json()) : json();
}

// An operator expects an event within a second; unit tags follow at the application's next
// timeout walk (at most 500 ms away). A test host with every core busy may take many times that,
// so a wait allows the generous limit and ends as soon as what it waits for is there.
constexpr auto kPrompt = kGenerous;

class EventsTest : public EventsSystemSuite<EventsTest> {
protected:
    static void SetUpTestSuite() {
        s_system = new EventsSystem();
        // Amp1 starts without a fault of its own, so the injected one is the only one it shows;
        // the call station's input contact keeps the fault replay of SYC1 going.
        json& faults = s_system->scenarios["SYC1"]["faults"];
        json kept = json::array();
        for (const auto& f : faults)
            if (f.value("unit", "") != "Amp1")
                kept.push_back(f);
        faults = kept;
        s_started = s_system->start();
        // Both controllers of a device run once their replays ended: the unit tags were refreshed.
        s_started =
            s_started &&
            // The replayed input contact of the call station, shown once SYC1 runs (not the report
            // of the subscription's activation).
            s_system
                ->waitEvent(0,
                            [](const json& e) {
                                return e.value("source", "") == "BuildingA.CST1" &&
                                       e.value("message", "") != "OnSetActive";
                            })
                .has_value() &&
            s_system
                ->waitEvent(0,
                            [](const json& e) { return EventsSystem::is(e, "BuildingB.State", "Connected"); })
                .has_value();
    }
};

json diagEvent(int action, const char* type, int id, int state, const char* unit, int unitType) {
    return {
        {"action", action},
        {"event",
         {{"type", type},
          {"group", 2},
          {"id", id},
          {"state", state},
          {"originator",
           {{"type", 0x477003}, {"unitName", unit}, {"serialNumber", 301989889}, {"unitType", unitType}}}}}};
}

} // namespace

TEST_F(EventsTest, AmpFailureShowsOnTheUnitTagIsAcknowledgedAndClears) {
    const std::size_t mark = sys().eventMark();
    ASSERT_TRUE(sys().inject("SYC1", "diagEvent", diagEvent(0, "AMPFAILURE", 4711, 0, "Amp1", 2)));
    auto e = sys().waitEvent(
        mark, [](const json& ev) { return EventsSystem::is(ev, "BuildingA.Amp1", "AmpFailure"); }, kPrompt);
    ASSERT_TRUE(e) << sys().events->output() << sys().traceLinesWith("Amp1");
    EXPECT_EQ(e->value("category", 0), 7);
    EXPECT_EQ(e->value("severity", 0), 999);
    EXPECT_EQ(valueOf(EventsSystem::attribute(*e, 5550)), 27);
    EXPECT_EQ(valueOf(sys().read("BuildingA.Amp1")), 27);
    // The new fault is acknowledged at the controller on the unit's low queue.
    EXPECT_TRUE(eventually(
        [&] {
            for (const json& c : sys().calls("SYC1"))
                if (c.value("call", "") == "ackFault" && c["args"].value("eventId", 0) == 4711)
                    return true;
            return false;
        },
        kPrompt));

    const std::size_t resolved = sys().eventMark();
    ASSERT_TRUE(sys().inject("SYC1", "diagEvent", diagEvent(2, "AMPFAILURE", 4711, 2, "Amp1", 2)));
    EXPECT_TRUE(sys().waitEvent(
        resolved, [](const json& ev) { return EventsSystem::is(ev, "BuildingA.Amp1", "Connected"); },
        kPrompt));
    EXPECT_EQ(valueOf(sys().read("BuildingA.Amp1")), 0);
}

TEST_F(EventsTest, AlarmStatesGoThroughTheirRows) {
    struct Row {
        const char* cb;
        const char* tag;
    };
    for (const Row row :
         {Row{"evacAlarmState", "BuildingA.Emergency"}, Row{"faultAlarmState", "BuildingA.Fault"}}) {
        // active, acknowledged, inactive: the configured values 1, 2, 0.
        const struct {
            int state;
            const char* message;
            int cv;
        } steps[] = {{0, "active", 1}, {1, "acknowledged", 2}, {2, "inactive", 0}};
        for (const auto& step : steps) {
            const std::size_t mark = sys().eventMark();
            ASSERT_TRUE(sys().inject("SYC1", row.cb, {{"state", step.state}}));
            auto e = sys().waitEvent(
                mark, [&](const json& ev) { return EventsSystem::is(ev, row.tag, step.message); }, kPrompt);
            ASSERT_TRUE(e) << row.tag << " " << step.message;
            EXPECT_EQ(e->value("category", 0), 3);
            EXPECT_EQ(valueOf(EventsSystem::attribute(*e, 5550)), step.cv);
            EXPECT_EQ(valueOf(sys().read(row.tag)), step.cv);
        }
    }
}

TEST_F(EventsTest, ResourceStateInUseAndFree) {
    const std::size_t mark = sys().eventMark();
    ASSERT_TRUE(sys().inject("SYC1", "resourceState",
                             {{"resources", "Zone1"}, {"state", 1}, {"priority", 100}, {"callId", 7}}));
    auto e = sys().waitEvent(
        mark, [](const json& ev) { return EventsSystem::is(ev, "BuildingA.Zone1", "In use"); }, kPrompt);
    ASSERT_TRUE(e) << sys().events->output();
    EXPECT_EQ(e->value("category", 0), 2);
    EXPECT_EQ(e->value("severity", 0), 101);
    EXPECT_EQ(valueOf(EventsSystem::attribute(*e, 10010)), 7);
    EXPECT_EQ(valueOf(sys().property("BuildingA.Zone1", "Call ID")), 7);
    EXPECT_EQ(valueOf(sys().property("BuildingA.Zone1", "Call item ID")), "Zone1");

    const std::size_t freed = sys().eventMark();
    ASSERT_TRUE(sys().inject("SYC1", "resourceState",
                             {{"resources", "Zone1"}, {"state", 0}, {"priority", 100}, {"callId", 7}}));
    auto f = sys().waitEvent(
        freed, [](const json& ev) { return EventsSystem::is(ev, "BuildingA.Zone1", "Free"); }, kPrompt);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->value("severity", 0), 1);
    EXPECT_EQ(valueOf(sys().property("BuildingA.Zone1", "Call ID")), -1);
}

TEST_F(EventsTest, BgmRoutingShowsOnTheChannel) {
    ASSERT_TRUE(
        sys().inject("SYC1", "bgmRouting", {{"channel", "BGM1"}, {"added", -1}, {"routing", "Zone1"}}));
    EXPECT_TRUE(eventually(
        [&] {
            const json v = valueOf(sys().property("BuildingA.BGM1", "Routing"));
            return v.is_string() && ("," + v.get<std::string>() + ",").find(",Zone1,") != std::string::npos;
        },
        kPrompt));
}

TEST_F(EventsTest, ControllerConnectionOnTheStateTagAndStandbyOfTheBackup) {
    // SYC1 is BuildingA's active controller, so its backup shows stand-by.
    EXPECT_TRUE(eventually([&] { return valueOf(sys().read("BuildingA.SYC1B")) == 49; }, kPrompt));
    EXPECT_EQ(valueOf(sys().read("BuildingA.SYC1")), 0);

    const std::size_t mark = sys().eventMark();
    ASSERT_EQ(sys().control("SYC2", {{"verb", "drop"}}).value("ok", false), true);
    auto down = sys().waitEvent(
        mark, [](const json& ev) { return EventsSystem::is(ev, "BuildingB.State", "Disconnected"); },
        kPrompt);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->value("category", 0), 5);
    // The unit reconnects at its next timeout (5 s).
    EXPECT_TRUE(sys().waitEvent(
        mark, [](const json& ev) { return EventsSystem::is(ev, "BuildingB.State", "Connected"); },
        std::chrono::seconds(12)));
}
