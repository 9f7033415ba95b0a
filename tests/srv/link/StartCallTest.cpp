// The call start and the reset call of a unit, against the in-process controller model: the whole
// configured system of the device tests is loaded, and SYC1 (and, for the reset call, SYC1B) run
// their threads on the model.
#include <gtest/gtest.h>

#include "oi/OiTypes.h"
#include "oi/OpenInterfaceFactory.h"
#include "oi/sim/SimNetwork.h"
#include "srv/app/NamedId.h"
#include "srv/link/LinkTestSupport.h"
#include "srv/opc/CCommandObject.h"
#include "srv/opc/DeviceFixture.h"

namespace {

using linktest::waitUntil;
using StartFuture = Future<ComUnitRes<unsigned long>>;

// Both controllers get the same contents under their own name; the routing and audio-input
// expectations below depend on these zones, the ZG1 group of Z1 and the control outputs Out1 and
// ResetOut.
oi::sim::Scenario controller(const char* name) {
    // The demo's units and fault: the replay of existing faults ends with its marker.
    oi::sim::Scenario s = oi::sim::demoScenario();
    s.name = name;
    s.userName = "op";
    s.password = "s3cret-pw";
    s.zones = {"Z1", "Z10", "Z3"};
    s.zoneGroups = {{"ZG1", {"Z1"}}};
    s.controlOutputs = {"Out1", "ResetOut"};
    s.bgmChannels = {{"BGM1", {}}, {"BGM2", {}}};
    return s;
}

// Only routing, audio input and messages vary; the tests expect the fixed values to reach the
// controller as priority 100, partial -1, chimes Ding and Dong, live speech 0 and repeat 2.
SOCmnPointer<CCommandObject> startCommand(const char* routing, const char* audioInput = "",
                                          const char* messages = "MSG1") {
    return SOCmnPointer<CCommandObject>(
        new CCommandObject(routing, 100, CCommandObject::kTrue, "Ding", "Dong", CCommandObject::kFalse,
                           audioInput, messages, 2, 0, 0, CCommandObject::kFalse, CCommandObject::kStart));
}

// Loads the two-building configuration, registers both controller models on the simulated network,
// starts only SYC1, waits until it runs and is BuildingA's active unit, and picks the first tag of
// the call datapoint type as the call tag.
class StartCallTest : public opctest::DeviceFixture {
protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        ASSERT_TRUE(load(opctest::twoBuildings()));
        // SYC1B is registered but not started here; its tests either start it themselves or depend
        // on it not running.
        syc1 = network.add("127.0.0.1", 1, controller("SYC1"));
        syc1b = network.add("127.0.0.1", 2, controller("SYC1B"));
        unit = app->findComUnit("SYC1");
        ASSERT_TRUE(unit);
        unit->start();
        ASSERT_TRUE(waitUntil([&] { return unit->getConnectionState() == CComUnit::kRunning; }));
        SOCmnPointer<CNode> a = node("BuildingA");
        ASSERT_TRUE(waitUntil([&] { return a->getActiveComUnit() == unit.get(); }));
        // The leaf list is walked over a snapshot and the chosen tag is add-refed, so the fixture
        // holds its own reference once the snapshot is gone.
        for (const auto& leaf : root()->getLeafList().snapshot()) {
            auto* t = dynamic_cast<CTag*>(leaf.get());
            if (t && t->getDatapointType() == kFirstDatapointType) {
                callTag = SOCmnPointer<CTag>::addRefed(t);
                break;
            }
        }
        ASSERT_TRUE(callTag) << "no call tag";
        // Clearing the log after the connection is up keeps any calls made while connecting out of
        // the counts the tests take.
        syc1->clearCallLog();
    }
    // Stops both units when set; backup is only set by the tests that fetch SYC1B.
    void TearDown() override {
        if (unit)
            unit->stop();
        if (backup)
            backup->stop();
        DeviceFixture::TearDown();
    }

    // Posts executeStartCall to the unit and waits until the future leaves pending; when posting
    // fails it returns a default result, equal to code 2 with value 0.
    ComUnitRes<unsigned long> start(CTag* tag, const SOCmnPointer<CCommandObject>& command) {
        SOCmnPointer<StartFuture> f = unit->postAsyncCall(&CComUnit::executeStartCall, 0, tag, command);
        EXPECT_TRUE(f);
        if (!f)
            return {};
        EXPECT_TRUE(waitUntil([&] { return f->getState() != FutureBase::kPending; }));
        return f->getResult();
    }
    // Same pattern for sendResetCall; -1 marks a failed post, apart from the 0 and 1 the call
    // itself returns.
    int resetCall(CComUnit& u) {
        SOCmnPointer<Future<int>> f = u.postAsyncCall(&CComUnit::sendResetCall, 0);
        EXPECT_TRUE(f);
        if (!f)
            return -1;
        EXPECT_TRUE(waitUntil([&] { return f->getState() != FutureBase::kPending; }));
        return f->getResult();
    }
    // Keeps the log records of one method, in the order the model logged them.
    static std::vector<oi::sim::CallRecord> calls(const oi::sim::ControllerModel& m,
                                                  const std::string& method) {
        std::vector<oi::sim::CallRecord> out;
        for (const auto& r : m.callLog())
            if (r.method == method)
                out.push_back(r);
        return out;
    }
    // Looks the property up by the name currently registered for the id, so after a rename a
    // property built under the old name is no longer found; an empty variant means there is no
    // such property.
    platform::Variant property(std::uint32_t id) {
        const SOCmnString name = namedId(id).getName();
        for (const auto& p : callTag->getPropertyObjects())
            if (p && p->getName() == name)
                return p->getCache()->getValue();
        return platform::Variant();
    }

    oi::sim::SimNetwork network;
    oi::sim::SimOpenInterfaceFactory factory{network};
    oi::ScopedOpenInterfaceFactory scopedFactory{factory};
    std::shared_ptr<oi::sim::ControllerModel> syc1;
    std::shared_ptr<oi::sim::ControllerModel> syc1b;
    SOCmnPointer<CComUnit> unit;
    SOCmnPointer<CComUnit> backup;
    SOCmnPointer<CTag> callTag;
};

TEST_F(StartCallTest, StartResolvesRoutingAndAudioInputAndWritesTheCallProperties) {
    const ComUnitRes<unsigned long> r = start(callTag.get(), startCommand("Hall,Out1,Z3", "Mic"));
    // The lambda after the assertion runs only when the check fails, to print the controller's
    // call log.
    ASSERT_EQ(r.getCode(), ComUnitResult::kSucceeded) << [&] {
        std::string log;
        for (const auto& c : syc1->callLog())
            log += c.method + c.args.dump() + c.error + "\n";
        return log;
    }();
    // A successful start carries the controller's call id as its value; that id must reach
    // startCreatedCall and nothing may be aborted.
    const auto id = static_cast<std::uint32_t>(r.getValue());
    ASSERT_NE(id, oi::kNoCallId);

    const auto created = calls(*syc1, "createCall");
    ASSERT_EQ(created.size(), 1u);
    const auto& a = created[0].args;
    EXPECT_EQ(a["routing"], "Z1,ZG1")
        << "the alias resolved, the control output and the other device's zone dropped";
    EXPECT_EQ(a["priority"], 100);
    EXPECT_EQ(a["partial"], -1);
    EXPECT_EQ(a["startChime"], "Ding");
    EXPECT_EQ(a["endChime"], "Dong");
    EXPECT_EQ(a["liveSpeech"], 0);
    EXPECT_EQ(a["audioInput"], "Mic1") << "the input alias resolved";
    EXPECT_EQ(a["messages"], "MSG1");
    EXPECT_EQ(a["repeat"], 2);
    const auto started = calls(*syc1, "startCreatedCall");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].args["callId"], id);
    EXPECT_TRUE(calls(*syc1, "abortCall").empty());

    // After success the unit maps the id to the tag's name, and the tag's properties show the
    // resolved values, the audio input as Mic1 rather than Mic.
    EXPECT_EQ(unit->findCallItem(id), callTag->getName()) << "the unit knows the call's owner";
    EXPECT_EQ(property(nid::Routing).bstr(), "Z1,ZG1");
    EXPECT_EQ(property(nid::Priority).i4(), 100);
    // For Partial only the variant type VT_I2 is checked.
    EXPECT_EQ(property(nid::Partial).vt(), VT_I2);
    EXPECT_EQ(property(nid::StartChime).bstr(), "Ding");
    EXPECT_EQ(property(nid::EndChime).bstr(), "Dong");
    EXPECT_EQ(property(nid::AudioInput).bstr(), "Mic1");
    EXPECT_EQ(property(nid::Messages).bstr(), "MSG1");
    EXPECT_EQ(property(nid::Repeat).i4(), 2);
}

TEST_F(StartCallTest, FailedStartsCreateNothingOrAbortWhatWasCreated) {
    // The routing is read first because whatever value it has must survive every failed start
    // below; a routing that is not a string counts as empty.
    const SOCmnString routingBefore =
        property(nid::Routing).vt() == VT_BSTR ? property(nid::Routing).bstr() : "";

    // The controller answers createCall with no call id: nothing to start or abort.
    syc1->scriptCreateCallId(oi::kNoCallId);
    ComUnitRes<unsigned long> r = start(callTag.get(), startCommand("Z1"));
    EXPECT_EQ(r, ComUnitRes<unsigned long>(ComUnitResult::kFailed, oi::kNoCallId));
    EXPECT_TRUE(calls(*syc1, "startCreatedCall").empty());
    EXPECT_TRUE(calls(*syc1, "abortCall").empty());

    // A routing of control outputs only still reaches the controller, empty; it refuses it.
    syc1->clearCallLog();
    r = start(callTag.get(), startCommand("Out1"));
    EXPECT_EQ(r, ComUnitRes<unsigned long>(ComUnitResult::kNotCarriedOut, oi::kNoCallId));
    ASSERT_EQ(calls(*syc1, "createCall").size(), 1u);
    EXPECT_EQ(calls(*syc1, "createCall")[0].args["routing"], "");
    EXPECT_TRUE(calls(*syc1, "startCreatedCall").empty());

    // The start refused: the created call is aborted and forgotten, no property is written.
    syc1->clearCallLog();
    syc1->scriptFailure("startCreatedCall", "OIERROR_INVALID_PARAMETERS");
    r = start(callTag.get(), startCommand("Z1"));
    EXPECT_EQ(r.getCode(), ComUnitResult::kNotCarriedOut);
    const auto id = static_cast<std::uint32_t>(r.getValue());
    ASSERT_NE(id, oi::kNoCallId);
    const auto aborted = calls(*syc1, "abortCall");
    ASSERT_EQ(aborted.size(), 1u);
    EXPECT_EQ(aborted[0].args["callId"], id);
    // An empty result for the id means the unit keeps no call item for the aborted call.
    EXPECT_TRUE(unit->findCallItem(id).isEmpty());
    const SOCmnString routingAfter =
        property(nid::Routing).vt() == VT_BSTR ? property(nid::Routing).bstr() : "";
    EXPECT_EQ(routingAfter, routingBefore);

    // A null tag or command: refused without a controller call.
    syc1->clearCallLog();
    EXPECT_EQ(start(nullptr, startCommand("Z1")),
              ComUnitRes<unsigned long>(ComUnitResult::kNotCarriedOut, oi::kNoCallId));
    EXPECT_EQ(start(callTag.get(), SOCmnPointer<CCommandObject>()),
              ComUnitRes<unsigned long>(ComUnitResult::kNotCarriedOut, oi::kNoCallId));
    EXPECT_TRUE(calls(*syc1, "createCall").empty());
}

TEST_F(StartCallTest, AStartTheControllerFailsIsAbortedAndWritesNoProperty) {
    // The first start sets the properties to Z1 and FIRST; the second fails with kFailed, not
    // kNotCarriedOut, and must still abort its call and leave those values in place.
    ASSERT_EQ(start(callTag.get(), startCommand("Z1", "", "FIRST")).getCode(), ComUnitResult::kSucceeded);
    syc1->clearCallLog();
    // Failed (not refused): the created call is aborted at the controller all the same.
    syc1->scriptFailure("startCreatedCall", "OIERROR_FUNCTION_NOT_SUPPORTED_BY_SERVER");
    const ComUnitRes<unsigned long> r = start(callTag.get(), startCommand("ZG1", "Mic", "SECOND"));
    EXPECT_EQ(r.getCode(), ComUnitResult::kFailed);
    const auto id = static_cast<std::uint32_t>(r.getValue());
    ASSERT_NE(id, oi::kNoCallId);
    const auto aborted = calls(*syc1, "abortCall");
    ASSERT_EQ(aborted.size(), 1u);
    EXPECT_EQ(aborted[0].args["callId"], id);
    EXPECT_EQ(property(nid::Routing).bstr(), "Z1") << "the properties still show the last started call";
    EXPECT_EQ(property(nid::Messages).bstr(), "FIRST");
}

TEST_F(StartCallTest, AStartSentButLeftWithoutAnswerIsUnanswered) {
    // The binding gives up on a controller that is silent beyond its I/O time-out, or whose
    // connection broke under the request, with OIERROR_NO_CONNECTION: the controller may have
    // carried the request out.
    for (const char* method : {"createCall", "startCreatedCall"}) {
        SCOPED_TRACE(method);
        syc1->clearCallLog();
        syc1->scriptFailure(method, "OIERROR_NO_CONNECTION");
        const ComUnitRes<unsigned long> r = start(callTag.get(), startCommand("Z1"));
        EXPECT_EQ(r.getCode(), ComUnitResult::kUnanswered);
        const bool created = std::string(method) == "startCreatedCall";
        EXPECT_EQ(r.getValue() != oi::kNoCallId, created);
        if (created) {
            // Created but not known to run: aborted and forgotten, as a refused start.
            EXPECT_EQ(calls(*syc1, "abortCall").size(), 1u);
            EXPECT_TRUE(unit->findCallItem(static_cast<std::uint32_t>(r.getValue())).isEmpty());
        }
        EXPECT_EQ(unit->getSubCallCount(), 0u);
    }
}

// SYC1B is not started here, so executeStartCall is called directly on the test thread instead of
// being posted; it must refuse with no call id, leave its model log empty and write no property to
// the call tag.
TEST_F(StartCallTest, AStartOnAUnitThatIsNotConnectedReachesNoController) {
    backup = app->findComUnit("SYC1B");
    ASSERT_TRUE(backup);
    ASSERT_NE(backup->getConnectionState(), CComUnit::kRunning);
    EXPECT_EQ(backup->executeStartCall(callTag.get(), startCommand("Z1")),
              ComUnitRes<unsigned long>(ComUnitResult::kNotCarriedOut, oi::kNoCallId));
    EXPECT_TRUE(syc1b->callLog().empty());
    EXPECT_EQ(backup->getSubCallCount(), 0u);
    EXPECT_TRUE(property(nid::Routing).isEmpty());
}

TEST_F(StartCallTest, ACallTagWithoutOneOfItsPropertiesGetsTheOthers) {
    // config.xml renamed Repeat after the tag was built: the tag has no property of that name.
    namedId(nid::Repeat).setName("Wiederholung");
    const ComUnitRes<unsigned long> r = start(callTag.get(), startCommand("Z1", "Mic"));
    // The usual name is put back right after the start and before the assertion, so an early
    // return cannot leave the rename for later tests.
    namedId(nid::Repeat).setName("Repeat");
    ASSERT_EQ(r.getCode(), ComUnitResult::kSucceeded);
    EXPECT_EQ(property(nid::Routing).bstr(), "Z1");
    EXPECT_EQ(property(nid::AudioInput).bstr(), "Mic1");
    EXPECT_EQ(property(nid::Messages).bstr(), "MSG1");
    EXPECT_TRUE(property(nid::Repeat).isEmpty());
}

TEST_F(StartCallTest, ResetCallGoesOutOnlyFromTheBackupUnitWithItsResetOutput) {
    // The main unit has no reset control output: an error line, no controller call.
    EXPECT_EQ(resetCall(*unit), 0);
    EXPECT_TRUE(traceLines->contains("sendResetCall: reset control output name not defined !"));
    EXPECT_TRUE(calls(*syc1, "createCall").empty());

    backup = app->findComUnit("SYC1B");
    ASSERT_TRUE(backup);
    // SYC1B's reset output name comes from the loaded configuration; the reset call routes to
    // exactly that name, with priority 100 and the 2-tone chime at both ends.
    ASSERT_FALSE(backup->getResetControlOutputName().isEmpty());
    backup->start();
    ASSERT_TRUE(waitUntil([&] { return backup->getConnectionState() == CComUnit::kRunning; }));
    syc1b->clearCallLog();
    // sendResetCall returns 1 when the reset call started and 0 otherwise, both when no output
    // name is set and when createCall is refused.
    EXPECT_EQ(resetCall(*backup), 1);
    const auto created = calls(*syc1b, "createCall");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].args["routing"], backup->getResetControlOutputName().str());
    EXPECT_EQ(created[0].args["priority"], 100);
    EXPECT_EQ(created[0].args["startChime"], "2-tone chime");
    EXPECT_EQ(created[0].args["endChime"], "2-tone chime");
    EXPECT_EQ(calls(*syc1b, "startCreatedCall").size(), 1u);
    EXPECT_EQ(backup->getSubCallCount(), 0u) << "the reset call belongs to no call item";

    syc1b->scriptFailure("createCall", "OIERROR_INVALID_PARAMETERS");
    EXPECT_EQ(resetCall(*backup), 0);
    // With createCall refused, the trace line shows callID -1 for the call that was never created.
    EXPECT_TRUE(traceLines->contains("started reset Call NOT OK,\tcallID: -1"));
}

} // namespace
