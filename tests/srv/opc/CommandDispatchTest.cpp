// Commands dispatched by their target's place and code, seen at the controllers (the in-process
// controller model) and in the unit model.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "kit/SOCmnException.h"
#include "srv/link/CallManager.h"
#include "srv/link/Unit.h"
#include "srv/opc/CCommandObject.h"
#include "srv/opc/CXmlParseCMD.h"
#include "srv/opc/SimSystemFixture.h"

namespace opctest {
namespace {

using linktest::waitUntil;

// Builds a command in which only the code, routing, volume, event id and force flag vary; every
// other constructor argument is fixed, including "MSG1".
SOCmnPointer<CCommandObject> command(std::uint32_t code, const char* routing = "", std::int32_t volume = 0,
                                     std::int32_t eventId = 0,
                                     CCommandObject::Bool16 force = CCommandObject::kFalse) {
    return SOCmnPointer<CCommandObject>(new CCommandObject(routing, 100, CCommandObject::kFalse, "", "",
                                                           CCommandObject::kFalse, "", "MSG1", 0, volume,
                                                           eventId, force, code));
}

// Runs BuildingA's controller SYC1 and sends commands through the call tag, targeting tags of
// BuildingA, then reads what the controller model logged.
class CommandDispatchTest : public SimSystemFixture {
protected:
    void SetUp() override {
        SimSystemFixture::SetUp();
        // BuildingA also has a tag named like BuildingB's controller.
        std::string body = twoBuildings();
        const std::string anchor = R"(<datapoint datapointtypeid="Power amplifier" name="Amp2"/>)";
        // Inserts the extra datapoint right after the Amp2 datapoint; the anchor text must occur
        // in twoBuildings().
        body.replace(body.find(anchor), anchor.size(),
                     anchor + R"(<datapoint datapointtypeid="Network controller" name="SYC2"/>)");
        loadSystem(body);
        syc1 = run("SYC1");
        ASSERT_TRUE(syc1);
        a = node("BuildingA");
        // Commands are only checked once SYC1 is BuildingA's active unit.
        ASSERT_TRUE(waitUntil([&] { return a->getActiveComUnit() == syc1.get(); }));
        cmd = callTag(); // any tag takes the write; only its name is traced
        ASSERT_TRUE(cmd);
        // The unit's own calls after it started running are over before a command goes out.
        for (std::size_t seen = SIZE_MAX; seen != model(0).callLog().size();) {
            seen = model(0).callLog().size();
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        // Cleared so that each test sees only what its own commands cause.
        model(0).clearCallLog();
    }
    SOCmnPointer<CTag> tagOf(const char* name) {
        // A missing name fails the test through EXPECT but still returns the null pointer, so the
        // caller dispatches to null.
        SOCmnPointer<CTag> t = a->findChildTag(name);
        EXPECT_TRUE(t) << name;
        return t;
    }
    void dispatch(CAliasTag* target, const SOCmnPointer<CCommandObject>& c) {
        // The call tag performs DoCommand, but the target tag decides where the command goes.
        cmd->DoCommand(target, c.get());
    }
    // Waits for the controller's answer to what was dispatched, or a short while for nothing.
    std::vector<std::string> methodsAfter(std::size_t expected) {
        // Waits up to 5 s for the expected count, or 100 ms when none is expected so that a wrong
        // call still has time to arrive; returns every logged method, even beyond the count.
        waitUntil([&] { return model(0).callLog().size() >= expected; },
                  std::chrono::milliseconds(expected ? 5000 : 100));
        std::vector<std::string> out;
        for (const auto& r : model(0).callLog())
            out.push_back(r.method);
        return out;
    }

    SOCmnPointer<CComUnit> syc1;
    SOCmnPointer<CNode> a;
    SOCmnPointer<CTag> cmd;
};

// Device commands go to the active controller as the method given by the target's type and the
// code; a zone gets none of these codes.
TEST_F(CommandDispatchTest, DeviceCommandsReachTheActiveController) {
    const struct {
        const char* target;
        std::uint32_t code;
        // key names the one logged argument that is checked, with value as its expected content.
        const char* method; // "" = nothing reaches the controller
        const char* key;
        nlohmann::json value;
    } cases[] = {
        {"BGM1", CCommandObject::kSetRouting, "setBgmRouting", "routing", "Z1,ZG1"}, // "Hall" resolved
        {"BGM1", CCommandObject::kAddRouting, "addBgmRouting", "channel", "BGM1"},
        {"BGM1", CCommandObject::kRemoveRouting, "removeBgmRouting", "routing", "Z1,ZG1"},
        {"Fault", CCommandObject::kAcknowledge, "ackAllFaults", nullptr, nullptr},
        {"Emergency", CCommandObject::kAcknowledge, "ackEvacAlarm", nullptr, nullptr},
        {"Fault", CCommandObject::kReset, "resetAllFaults", nullptr, nullptr},
        {"Emergency", CCommandObject::kReset, "resetEvacAlarm", nullptr, nullptr},
        {"Fault", CCommandObject::kResetFault, "resetFault", "eventId", 7},
        {"Fault", CCommandObject::kResolveFault, "resolveFault", "eventId", 7},
        {"Z1", CCommandObject::kAcknowledge, "", nullptr, nullptr},
        {"Z1", CCommandObject::kReset, "", nullptr, nullptr},
        {"Z1", CCommandObject::kStart, "", nullptr, nullptr},
        {"Z1", CCommandObject::kSetTime, "", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " code " + std::to_string(c.code));
        model(0).clearCallLog();
        // Each dispatch carries routing "Hall", volume 0 and event id 7, which is why both fault
        // rows expect eventId 7.
        dispatch(tagOf(c.target).get(), command(c.code, "Hall", 0, 7));
        // A row with a method waits for one logged call; an empty method waits 100 ms and expects
        // none.
        const std::vector<std::string> got = methodsAfter(*c.method ? 1 : 0);
        if (!*c.method) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], c.method);
        if (c.key) {
            EXPECT_EQ(model(0).callLog()[0].args[c.key], c.value);
        }
    }
    // Both trace texts must occur somewhere across all rows: a command issued and the unexpected
    // code path.
    EXPECT_TRUE(traceLines->contains("DoCommand:  1 command issued on: "));
    EXPECT_TRUE(traceLines->contains("unexpected code path"));
}

// Volume commands take the routing the controller reported for the channel and ignore the routing
// in the command.
TEST_F(CommandDispatchTest, VolumeTakesTheChannelsReportedRouting) {
    SOCmnPointer<CTag> bgm = tagOf("BGM1");
    // Waits until the tag reflects the controller's report, since the command reads the routing
    // from the tag.
    ASSERT_TRUE(waitUntil([&] { return bgm->getBgmRouting() == "Z1"; }))
        << "the controller reports BGM1 on Z1";
    model(0).clearCallLog();
    dispatch(bgm.get(), command(CCommandObject::kSetVolume, "ignored", 55));
    ASSERT_EQ(methodsAfter(1).size(), 1u);
    EXPECT_EQ(model(0).callLog()[0].args["routing"], "Z1");
    EXPECT_EQ(model(0).callLog()[0].args["volume"], 55);
    // A channel with no routing: nothing to change.
    model(0).clearCallLog();
    dispatch(tagOf("BGM2").get(), command(CCommandObject::kIncrementVolume));
    EXPECT_TRUE(methodsAfter(0).empty());
}

// With a call tag as target, Set time goes to the system and Start creates and starts a call,
// while Acknowledge is traced as an unexpected path.
TEST_F(CommandDispatchTest, RootCommandsGoToCallItemsAndTheSystem) {
    SOCmnPointer<CTag> call = callTag();
    dispatch(call.get(), command(CCommandObject::kSetTime));
    ASSERT_TRUE(waitUntil([&] { return !calls(model(0), "setTime").empty(); }));
    EXPECT_TRUE(traceLines->contains("Set time to: ["));

    model(0).clearCallLog();
    dispatch(call.get(), command(CCommandObject::kStart, "Z1"));
    ASSERT_TRUE(waitUntil([&] { return !calls(model(0), "startCreatedCall").empty(); }));
    // The Start command's routing reaches the createCall request.
    EXPECT_EQ(calls(model(0), "createCall")[0].args["routing"], "Z1");
    EXPECT_TRUE(traceLines->contains("DoCommand: start command on "));

    dispatch(call.get(), command(CCommandObject::kAcknowledge));
    EXPECT_TRUE(traceLines->contains("DoCommand: Unexpected code path for Node: "));
}

// Reset call on a running call changes nothing unless ForceReset is set.
TEST_F(CommandDispatchTest, ResetCallDropsTheCallOnlyWhenForced) {
    SOCmnPointer<CTag> call = callTag();
    dispatch(call.get(), command(CCommandObject::kStart, "Z1"));
    ASSERT_TRUE(waitUntil([&] { return !calls(model(0), "startCreatedCall").empty(); }));
    SOCmnPointer<CallItem> item =
        SOCmnPointer<CallItem>::addRefed(app->getCallManager()->getCallItem(call->getName()));
    ASSERT_TRUE(item);
    ASSERT_TRUE(waitUntil([&] { return item->getState() == eMessages; }));

    // Not forced, and the call is not End Faulty: nothing happens.
    dispatch(call.get(), command(CCommandObject::kResetCall));
    // Gives a wrong reaction 100 ms to show before the state is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(item->getState(), eMessages);
    EXPECT_EQ(item->getSubCallCount(), 1u);

    // ForceReset true arrives as -1 (non-zero): the item drops its call without telling the
    // controller.
    model(0).clearCallLog();
    dispatch(call.get(), command(CCommandObject::kResetCall, "", 0, 0, CCommandObject::kTrue));
    EXPECT_TRUE(waitUntil([&] { return item->getState() == eInactive && item->getSubCallCount() == 0; }));
    EXPECT_TRUE(traceLines->contains("reset call: removed all subcalls on: " + call->getName().str()));
    EXPECT_TRUE(methodsAfter(0).empty());
}

// Booleans parsed from command text reach the controller as -1 or 0, and ForceReset parsed from
// text decides Reset call.
TEST_F(CommandDispatchTest, CommandTextCarriesItsBooleansAndForceResetIntoTheDispatch) {
    const auto parsed = [](const std::string& text) {
        // Parses the text and turns it into a command object; a parse failure fails the test.
        SOCmnPointer<CXmlParseCMD> parser(kitNew<CXmlParseCMD>());
        EXPECT_EQ(parser->parseCommand(text, "test"), S_OK) << text;
        return SOCmnPointer<CCommandObject>(parser->createCommandObject());
    };
    const auto param = [](const char* name, const char* value) {
        return std::string("<parameter Name=\"") + name + "\">" + value + "</parameter>";
    };
    SOCmnPointer<CTag> call = callTag();
    dispatch(call.get(), parsed("<command name=\"Start\">" + param("Routing", "Z1") +
                                param("Partial", " True ") + param("LiveSpeech", "FALSE") + "</command>"));
    ASSERT_TRUE(waitUntil([&] { return !calls(model(0), "startCreatedCall").empty(); }));
    const auto created = calls(model(0), "createCall");
    ASSERT_EQ(created.size(), 1u);
    const auto& args = created[0].args;
    EXPECT_EQ(args["partial"], -1);
    EXPECT_EQ(args["liveSpeech"], 0);
    SOCmnPointer<CallItem> item =
        SOCmnPointer<CallItem>::addRefed(app->getCallManager()->getCallItem(call->getName()));
    ASSERT_TRUE(item);
    ASSERT_TRUE(waitUntil([&] { return item->getState() == eMessages; }));

    // ForceReset "false" leaves the running call alone; "1" drops it.
    dispatch(call.get(),
             parsed("<command name=\"Reset call\">" + param("ForceReset", "false") + "</command>"));
    // Checked right after the dispatch, without a wait.
    EXPECT_EQ(item->getState(), eMessages);
    EXPECT_EQ(item->getSubCallCount(), 1u);
    dispatch(call.get(), parsed("<command name=\"Reset call\">" + param("ForceReset", "1") + "</command>"));
    EXPECT_TRUE(waitUntil([&] { return item->getState() == eInactive && item->getSubCallCount() == 0; }));
}

// A null target, a tag with no parent and a node with no unit pair are all dropped without a
// controller call.
TEST_F(CommandDispatchTest, NullParentlessAndPairlessTargetsDoNothing) {
    dispatch(nullptr, command(CCommandObject::kAcknowledge));
    SOCmnPointer<CTag> loose(new CTag());
    loose->setName("Loose");
    dispatch(loose.get(), command(CCommandObject::kAcknowledge));
    // The first two are dropped before the node trace line is written.
    EXPECT_FALSE(traceLines->contains("DoCommand: node is :[")) << "nothing traced for these";

    SOCmnPointer<CNode> ghost(new CNode());
    ghost->setName("Ghost");
    // A node added under the root has no unit pair, and its fault tag is the target.
    ASSERT_TRUE(root()->addBranch(ghost.get()));
    dispatch(ghost->getFaultTag().get(), command(CCommandObject::kAcknowledge));
    EXPECT_TRUE(traceLines->contains("DoCommand: no unit pair for device [Ghost]"));
    EXPECT_TRUE(methodsAfter(0).empty());
}

// Reconnect acts only when the target names the controller its own device runs on.
TEST_F(CommandDispatchTest, ReconnectOnlyOnTheDevicesOwnController) {
    SOCmnPointer<CComUnit> syc2 = run("SYC2");
    ASSERT_TRUE(syc2);
    model(2).clearCallLog();
    // BuildingA's tag named like BuildingB's controller must not reconnect it.
    dispatch(tagOf("SYC2").get(), command(CCommandObject::kReconnect));
    dispatch(tagOf("Z1").get(), command(CCommandObject::kReconnect));
    // Gives a wrong disconnect 100 ms to show before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(calls(model(2), "disconnect").empty());
    EXPECT_TRUE(calls(model(0), "disconnect").empty());

    // SYC1's own tag makes its controller model disconnect and connect again.
    dispatch(tagOf("SYC1").get(), command(CCommandObject::kReconnect));
    EXPECT_TRUE(waitUntil(
        [&] { return !calls(model(0), "disconnect").empty() && !calls(model(0), "connect").empty(); }));
}

// Enable and Disable change a CobraNet expander's state only on the active controller, and only
// when the state differs.
TEST_F(CommandDispatchTest, EnableAndDisableChangeOnlyTheActiveControllersUnit) {
    constexpr std::uint32_t kDisabled = 2;
    // Rows run in order on the same unit; the first sets where it starts.
    setUnitState("SYC1", "CNX1", Unit::kUnitConnect);
    setUnitState("SYC1B", "CNX1", Unit::kUnitConnect);
    setUnitState("SYC1", "Amp1", Unit::kUnitConnect);
    const struct {
        const char* unit;
        std::uint32_t code;
        bool changes;
    } matrix[] = {
        {"CNX1", CCommandObject::kEnable, false}, // not disabled
        {"CNX1", CCommandObject::kDisable, true},
        {"CNX1", CCommandObject::kDisable, false}, // already disabled
        {"CNX1", CCommandObject::kEnable, true},
        {"Amp1", CCommandObject::kDisable, false}, // no CobraNet expander
    };
    for (const auto& row : matrix) {
        SCOPED_TRACE(std::string(row.unit) + " code " + std::to_string(row.code));
        // The state is read right after the dispatch without a wait, so the change must already be
        // visible when DoCommand returns.
        const std::uint32_t before = unit("SYC1", row.unit)->getCurrentState();
        dispatch(tagOf(row.unit).get(), command(row.code));
        const std::uint32_t now = unit("SYC1", row.unit)->getCurrentState();
        EXPECT_EQ(now != before, row.changes) << now;
        if (row.changes) {
            // A change must end in kDisabled exactly when the row disables.
            EXPECT_EQ(now == kDisabled, row.code == CCommandObject::kDisable);
        }
    }
    EXPECT_EQ(unit("SYC1B", "CNX1")->getCurrentState(), Unit::kUnitConnect) << "the backup's copy stays";
}

} // namespace
} // namespace opctest
