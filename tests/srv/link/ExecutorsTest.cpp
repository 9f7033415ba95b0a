// The unit-thread operations on calls, BGM and time, run on SYC1 against the controller model.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "oi/OiTypes.h"
#include "srv/app/NamedId.h"
#include "srv/opc/CCommandObject.h"
#include "srv/opc/SimSystemFixture.h"

namespace {

using linktest::waitUntil;

// Loads the simulated system and starts SYC1. It waits until BuildingA takes SYC1 as its active
// unit, then keeps the call tag that the operations use.
class ExecutorsTest : public opctest::SimSystemFixture {
protected:
    void SetUp() override {
        SimSystemFixture::SetUp();
        loadSystem();
        unit = run("SYC1");
        ASSERT_TRUE(unit);
        SOCmnPointer<CNode> a = node("BuildingA");
        ASSERT_TRUE(waitUntil([&] { return a->getActiveComUnit() == unit.get(); }));
        tag = callTag();
        ASSERT_TRUE(tag);
        // The unit's own calls after it started running are over before the operations go out.
        for (std::size_t seen = SIZE_MAX; seen != model(0).callLog().size();) {
            seen = model(0).callLog().size();
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        model(0).clearCallLog();
    }
    // Posts the member operation to the unit thread with 0 and the given arguments, then polls the
    // future until it is no longer pending and returns its result. If no future comes back, it
    // records a failure and returns a default R.
    template <class R, class... P, class... A>
    R runOnUnit(R (CComUnit::*op)(P...), const A&... args) {
        SOCmnPointer<Future<R>> f = unit->postAsyncCall(op, 0, args...);
        EXPECT_TRUE(f);
        if (!f)
            return R();
        EXPECT_TRUE(waitUntil([&] { return f->getState() != FutureBase::kPending; }));
        return f->getResult();
    }
    std::string routingProperty() {
        const SOCmnString name = namedId(nid::Routing).getName();
        for (const auto& p : tag->getPropertyObjects())
            if (p && p->getName() == name) {
                const platform::Variant v = p->getCache()->getValue();
                return v.vt() == VT_BSTR ? v.bstr() : std::string();
            }
        return "<none>";
    }
    // Starts a call on the call tag with this routing, priority 50 and message MSG1, expects
    // success, and returns the value of the result as the call id.
    unsigned long startCall(const char* routing) {
        SOCmnPointer<CCommandObject> c(new CCommandObject(routing, 50, CCommandObject::kFalse, "", "",
                                                          CCommandObject::kFalse, "", "MSG1", 0, 0, 0,
                                                          CCommandObject::kFalse, CCommandObject::kStart));
        const ComUnitRes<unsigned long> r = runOnUnit(&CComUnit::executeStartCall, tag.get(), c);
        EXPECT_EQ(r.getCode(), ComUnitResult::kSucceeded);
        return r.getValue();
    }

    SOCmnPointer<CComUnit> unit;
    SOCmnPointer<CTag> tag;
};

TEST_F(ExecutorsTest, RoutingOfARunningCallChangesByWholeNames) {
    const unsigned long id = startCall("Z10");
    ASSERT_EQ(routingProperty(), "Z10");
    model(0).clearCallLog();

    // Z1 is a name of its own, not a part of Z10; names are taken from the last to the first.
    EXPECT_EQ(runOnUnit(&CComUnit::_addToCall, tag.get(), SOCmnString("Z1,Hall"), id).getCode(), 0);
    ASSERT_EQ(calls(model(0), "addToCall").size(), 1u);
    EXPECT_EQ(calls(model(0), "addToCall")[0].args["routing"], "Z1,Z1,ZG1") << "Hall resolved";
    EXPECT_EQ(routingProperty(), "Z10,ZG1,Z1");

    EXPECT_EQ(runOnUnit(&CComUnit::_removeFromCall, tag.get(), SOCmnString("Z1"), id).getCode(), 0);
    EXPECT_EQ(routingProperty(), "Z10,ZG1") << "Z10 keeps its name";

    // A routing that resolves to nothing of this device: success without a controller call.
    model(0).clearCallLog();
    // Z3 and Out1 resolve to nothing on this device, and an empty removal has nothing to send.
    // Each still succeeds, with no controller call and no change to the routing.
    EXPECT_EQ(runOnUnit(&CComUnit::_addToCall, tag.get(), SOCmnString("Z3,Out1"), id).getCode(), 0);
    EXPECT_EQ(runOnUnit(&CComUnit::_removeFromCall, tag.get(), SOCmnString(""), id).getCode(), 0);
    EXPECT_TRUE(model(0).callLog().empty());
    EXPECT_EQ(routingProperty(), "Z10,ZG1");
}

TEST_F(ExecutorsTest, StopOrAbortOfAnUnknownCallForgetsIt) {
    // For both stop and abort, a sub-call the controller does not know gives kNotCarriedOut and is
    // dropped from the unit's call items.
    for (auto op : {&CComUnit::_stopCall, &CComUnit::_abortCall}) {
        unit->addSubCallInfo(4242, "Call_0");
        EXPECT_EQ(runOnUnit(op, 4242UL).getCode(), ComUnitResult::kNotCarriedOut);
        EXPECT_TRUE(unit->findCallItem(4242).isEmpty());
    }
    // A call the controller knows stops.
    const unsigned long id = startCall("Z1");
    EXPECT_EQ(runOnUnit(&CComUnit::_stopCall, id).getCode(), ComUnitResult::kSucceeded);
}

TEST_F(ExecutorsTest, BgmOperationsResolveOrSkipTheirRouting) {
    // Volume: the routing as given, and none at all is no call.
    EXPECT_EQ(runOnUnit(&CComUnit::_setBgmVolume, SOCmnString(""), 30L).getCode(), 0);
    EXPECT_EQ(runOnUnit(&CComUnit::_incrementBgmVolume, SOCmnString("")).getCode(), 0);
    EXPECT_EQ(runOnUnit(&CComUnit::_decrementBgmVolume, SOCmnString("")).getCode(), 0);
    EXPECT_TRUE(model(0).callLog().empty());
    runOnUnit(&CComUnit::_setBgmVolume, SOCmnString("Z1"), 30L);
    ASSERT_EQ(calls(model(0), "setBgmVolume").size(), 1u);
    EXPECT_EQ(calls(model(0), "setBgmVolume")[0].args["routing"], "Z1");

    // Add and remove skip an empty resolved routing; set sends it (it clears the channel).
    model(0).clearCallLog();
    EXPECT_EQ(runOnUnit(&CComUnit::_addBgmRouting, SOCmnString("BGM1"), SOCmnString("Z3")).getCode(), 0);
    EXPECT_EQ(runOnUnit(&CComUnit::_removeBgmRouting, SOCmnString("BGM1"), SOCmnString("Out1")).getCode(), 0);
    EXPECT_TRUE(model(0).callLog().empty());
    // Z3 resolves to nothing, yet set still sends the empty routing to the controller, unlike add
    // and remove.
    runOnUnit(&CComUnit::_setBgmRouting, SOCmnString("BGM1"), SOCmnString("Z3"));
    ASSERT_EQ(calls(model(0), "setBgmRouting").size(), 1u);
    EXPECT_EQ(calls(model(0), "setBgmRouting")[0].args["routing"], "");
    runOnUnit(&CComUnit::_addBgmRouting, SOCmnString("BGM1"), SOCmnString("Lobby"));
    ASSERT_EQ(calls(model(0), "addBgmRouting").size(), 1u);
    EXPECT_EQ(calls(model(0), "addBgmRouting")[0].args["routing"], "Z10") << "the alias resolved";
}

TEST_F(ExecutorsTest, SetTimeIsTracedBeforeTheControllerAnswers) {
    // The controller is scripted to refuse setTime. Both parts of the trace line must appear even
    // though the operation is not carried out.
    model(0).scriptFailure("setTime", "OIERROR_INVALID_PARAMETERS");
    EXPECT_EQ(runOnUnit(&CComUnit::_setTime).getCode(), ComUnitResult::kNotCarriedOut);
    EXPECT_TRUE(traceLines->contains("Set time to: ["));
    EXPECT_TRUE(traceLines->contains("] on unit: [SYC1]"));
}

} // namespace
