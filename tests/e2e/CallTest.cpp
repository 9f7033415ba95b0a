// Call items against the real server and simulated controllers: a call state reported for a call
// id that the server never started is traced and leaves the call tags as they are.
#include <gtest/gtest.h>

#include <string>

#include "e2e/EventsSystem.h"

using namespace e2e;
using nlohmann::json;

namespace {

class CallTest : public EventsSystemSuite<CallTest> {
protected:
    static void SetUpTestSuite() {
        s_system = new EventsSystem();
        s_started = s_system->start();
        // SYC1 runs once its replay ended: its unit tags were refreshed.
        s_started =
            s_started &&
            s_system->waitEvent(0, [](const json& e) { return e.value("source", "") == "BuildingA.CST1"; })
                .has_value();
    }
};

} // namespace

TEST_F(CallTest, AStateReportForAnUnknownCallIdIsTracedAndChangesNoTag) {
    const std::vector<std::string> calls = {"Call_0", "Call_1", "Call_2"};
    std::vector<json> before;
    for (const std::string& c : calls)
        before.push_back(sys().read(c));
    const std::size_t mark = sys().eventMark();

    for (int state : {0, 5, 6}) {
        ASSERT_TRUE(sys().inject("SYC1", "callState", {{"callId", 4242}, {"state", state}}));
    }
    EXPECT_TRUE(eventually([&] {
        return sys().server.traceHolds(
                   "raw_callState: on SYC1 callID='4242' state='(0-START)' - id not found") &&
               sys().server.traceHolds(
                   "raw_callState: on SYC1 callID='4242' state='(6-ABORT)' - id not found");
    })) << sys().proxy->output();

    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(sys().read(calls[i]), before[i]) << calls[i];
    for (const json& e : sys().eventsSince(mark))
        EXPECT_EQ(e.value("source", "").rfind("Call_", 0), std::string::npos) << e.dump();
    // The call manager was never asked, so no call item could change: the server holds no call of
    // that id.
    EXPECT_FALSE(sys().server.traceHolds("update: comUnit='SYC1'"));
}
