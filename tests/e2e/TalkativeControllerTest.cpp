// A controller that keeps sending callbacks but answers no call (a relay before it that passes the
// callbacks and loses the replies looks the same to the server): the simulator holds back its reply
// to startCreatedCall (`hang`) while a thread of the test has it report its alarm state every
// 100 ms. The unit must give the call up after the Open Interface's 10 s I/O time-out as a lost
// connection, whatever arrives meanwhile: the Start that went out and the Start still waiting in the
// unit's queue both end faulty, the unit logs on again, and SIGTERM ends the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/FaultMatrixSupport.h"

namespace e2e {
namespace {

// Has one simulator raise evacAlarmState every 100 ms, over a control connection of its own, until
// stopped.
class CallbackStream {
public:
    explicit CallbackStream(std::string controlPath)
        : m_thread([this, path = std::move(controlPath)] { run(path); }) {}
    ~CallbackStream() { stop(); }
    CallbackStream(const CallbackStream&) = delete;
    CallbackStream& operator=(const CallbackStream&) = delete;

    void stop() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    // Callbacks the simulator took so far.
    int sent() {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }

private:
    void run(const std::string& path) {
        LineSession control(path);
        std::unique_lock lock(m_mutex);
        for (int id = 1; control.ok() && !m_stop; ++id) {
            lock.unlock();
            const nlohmann::json request{
                {"id", id}, {"verb", "inject"}, {"cb", "evacAlarmState"}, {"args", {{"state", id % 2}}}};
            const bool taken = control.send(request) && control.line().has_value();
            lock.lock();
            if (!taken)
                return;
            ++m_sent;
            m_cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return m_stop; });
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false; // m_mutex
    int m_sent = 0;      // m_mutex
    std::thread m_thread;
};

std::size_t startsReceived(MatrixSystem& sys, const std::string& unit) {
    std::size_t n = 0;
    for (const auto& c : sys.calls(unit))
        n += c.value("call", "") == "startCreatedCall" ? 1 : 0;
    return n;
}

// SYC2 holds back its reply to the next startCreatedCall and streams callbacks; a Start on Zone3
// (BuildingB, SYC2) has gone out.
void startIntoTheSilence(MatrixSystem& sys, CallbackStream& stream, const std::string& item) {
    sys.script("SYC2", {{"verb", "hang"}, {"call", "startCreatedCall"}});
    ASSERT_TRUE(eventually([&] { return stream.sent() > 0; }));
    sys.startCall(item, "Zone3");
    ASSERT_TRUE(eventually([&] { return startsReceived(sys, "SYC2") == 1; }));
}

TEST(TalkativeController, StartsLeftUnansweredWhileCallbacksFlowEndFaulty) {
    MatrixSystem sys;
    ASSERT_TRUE(sys.start()) << sys.proxy->output();
    CallbackStream stream(sys.controlPath("SYC2"));
    const auto since = MatrixClock::now();
    startIntoTheSilence(sys, stream, "Call_2");
    // A second Start waits in SYC2's queue behind the first.
    sys.startCall("Call_3", "Zone3");

    for (const std::string item : {"Call_2", "Call_3"}) {
        std::vector<std::string> seen;
        const bool ended = eventually([&] {
            seen = sys.callEvents(item);
            return !seen.empty() && seen.back() == "Inactive" &&
                   std::find(seen.begin(), seen.end(), "End Faulty") != seen.end();
        });
        std::string shown;
        for (const std::string& s : seen)
            shown += "'" + s + "' ";
        EXPECT_TRUE(ended) << item << ": " << shown;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "End"), 0) << item << ": " << shown;
        sys.expectCallEventsInOrder(item);
    }
    EXPECT_EQ(sys.traceCount(MatrixSystem::lost("SYC2")), 1u);
    EXPECT_GE(sys.runningAgain("SYC2", 2, since).count(), 0) << "SYC2 never ran again";
    EXPECT_GT(stream.sent(), 0);
    stream.stop();
    sys.finish();
}

TEST(TalkativeController, SigtermEndsTheServerWhileACallWaitsAndCallbacksFlow) {
    MatrixSystem sys;
    ASSERT_TRUE(sys.start()) << sys.proxy->output();
    CallbackStream stream(sys.controlPath("SYC2"));
    startIntoTheSilence(sys, stream, "Call_2");
    // The unit thread waits in the call; its stop waits for it no longer than the I/O time-out.
    sys.finish();
}

} // namespace
} // namespace e2e
