// The units' supervision end to end, against real simulators (the fault matrix's staging): a device
// whose active backup dies while its main controller runs goes back to the main controller, and a
// controller that falls silent with its connection open (its process stopped, so its kernel still
// answers TCP) is noticed by the unit's connection check and treated as a lost connection; a call
// started on a silent controller ends in End Faulty once its start goes unanswered or is dropped
// from the unit's queue with the connection.
//
// The connection check is shortened to 500 ms here; a unit still checks only at its 5 s wait, and
// a silent controller is given up after the Open Interface's 10 s I/O time-out, so noticing it
// takes up to 15 s.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "e2e/FaultMatrixSupport.h"

namespace e2e {
namespace {

// Trace lines that switch the active unit to exactly that unit ("SYC1" is not "SYC1B").
std::size_t switchesTo(const MatrixSystem& sys, const std::string& unit) {
    const std::string needle = "Switch ComUnit to: " + unit;
    std::size_t n = 0;
    for (const std::string& line : sys.traceLines()) {
        const std::size_t at = line.find(needle);
        if (at == std::string::npos)
            continue;
        const std::size_t end = at + needle.size();
        n += end == line.size() || !std::isalnum(static_cast<unsigned char>(line[end])) ? 1 : 0;
    }
    return n;
}

std::size_t callsOf(MatrixSystem& sys, const std::string& unit, const std::string& method) {
    std::size_t n = 0;
    for (const auto& c : sys.calls(unit))
        n += c.value("call", "") == method ? 1 : 0;
    return n;
}
std::size_t createCalls(MatrixSystem& sys, const std::string& unit) {
    return callsOf(sys, unit, "createCall");
}

// A call on that routing plays, is stopped and ends with its Call Events in order.
void playsAndEnds(MatrixSystem& sys, const std::string& item, const std::string& routing) {
    sys.startCall(item, routing);
    ASSERT_TRUE(sys.callShows(item, "Messages"));
    sys.stopCall(item);
    ASSERT_TRUE(sys.callEnded(item));
    sys.expectCallEventsInOrder(item);
}

TEST(UnitSupervision, ADeviceOnADeadBackupGoesBackToItsRunningMainController) {
    MatrixSystem sys;
    ASSERT_TRUE(sys.start()) << sys.proxy->output();

    sys.killController("SYC1");
    ASSERT_TRUE(eventually([&] { return switchesTo(sys, "SYC1B") == 1; }));
    sys.startController("SYC1");
    ASSERT_GE(sys.runningAgain("SYC1", 2, MatrixClock::now()).count(), 0) << "SYC1 never ran again";
    EXPECT_EQ(switchesTo(sys, "SYC1"), 0u) << "with as many usable units the backup stays active";

    sys.killController("SYC1B");
    ASSERT_TRUE(eventually([&] { return sys.traceCount(MatrixSystem::lost("SYC1B")) == 1; }));
    EXPECT_TRUE(eventually([&] { return switchesTo(sys, "SYC1") == 1; }))
        << "BuildingA stayed on the dead backup";
    EXPECT_EQ(sys.traceCount("Switch ComUnit from: SYC1B"), 1u);

    // Commands to BuildingA reach SYC1 again.
    const std::size_t before = createCalls(sys, "SYC1");
    playsAndEnds(sys, "Call_0", "Zone1");
    EXPECT_EQ(createCalls(sys, "SYC1"), before + 1);
    sys.finish();
}

TEST(UnitSupervision, ASilentControllerIsNoticedWhileIdleAndTreatedAsALostConnection) {
    MatrixSystem sys;
    sys.stoppableControllers = true;
    // The connection check at every wait of the unit.
    sys.server.setConfig("<ConnectionCheck", "WaitTimeSpan", "500");
    ASSERT_TRUE(sys.start()) << sys.proxy->output();

    Subprocess& syc2 = *sys.controllers.at("SYC2");
    syc2.signal(SIGSTOP);
    const auto stopped = MatrixClock::now();
    ASSERT_TRUE(eventually([&] { return sys.traceCount(MatrixSystem::lost("SYC2")) == 1; },
                           std::chrono::seconds(40)));
    const auto noticed = std::chrono::duration_cast<std::chrono::milliseconds>(MatrixClock::now() - stopped);
    EXPECT_LT(noticed, std::chrono::seconds(30));
    RecordProperty("noticedMs", static_cast<int>(noticed.count()));
    // The check's version query met the I/O time-out, and the binding reported the break it met:
    // one error line for the loss, the check's or the binding's, whichever came first.
    const auto lossLines = [&] {
        return sys.traceCount("Network controler SYC2 does not answer") +
               sys.traceCount("raw_connectionBroken: comUnit='SYC2'");
    };
    EXPECT_EQ(lossLines(), 1u);

    // The controller goes on: the unit logs on again and a call on BuildingB plays.
    syc2.signal(SIGCONT);
    const auto took = sys.runningAgain("SYC2", 2, MatrixClock::now());
    EXPECT_GE(took.count(), 0) << "SYC2 never ran again";
    EXPECT_EQ(lossLines(), 1u) << "the loss was traced again after it was handled";
    playsAndEnds(sys, "Call_1", "Zone3");

    // Silent again with a Start on its way: whether the request goes out and is never answered, or
    // still waits in the unit's queue behind a connection check when the unit gives the controller
    // up, the call may or may not play there for all the client knows, and ends in End Faulty (held
    // for the staged second), never in End.
    syc2.signal(SIGSTOP);
    sys.startCall("Call_2", "Zone3");
    std::vector<std::string> seen;
    const bool ended = eventually([&] {
        seen = sys.callEvents("Call_2");
        return !seen.empty() && seen.back() == "Inactive" &&
               std::find(seen.begin(), seen.end(), "End Faulty") != seen.end();
    });
    std::string shown;
    for (const std::string& s : seen)
        shown += "'" + s + "' ";
    EXPECT_TRUE(ended) << shown;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "End"), 0) << shown;
    sys.expectCallEventsInOrder("Call_2");

    syc2.signal(SIGCONT);
    EXPECT_GE(sys.runningAgain("SYC2", 3, MatrixClock::now()).count(), 0) << "SYC2 never ran again";
    sys.finish();
}

} // namespace
} // namespace e2e
