// Posting of node updates to the application thread: order, items posted before the thread runs
// and after it stopped, and an update that throws.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "OpcFixture.h"
#include "runtime/WorkItem.h"
#include "support/TestServerApp.h"

namespace {

// Records the values it was given, in order; 13 throws.
struct Recorder {
    std::mutex lock;
    std::vector<std::uint32_t> seen;
    int take(std::uint32_t v) {
        if (v == 13)
            throw std::runtime_error("bad update");
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(v);
        return 1;
    }
    std::vector<std::uint32_t> values() {
        std::lock_guard<std::mutex> g(lock);
        return seen;
    }
};

bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opctest::kGenerousMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

TEST(NodeUpdatePosting, AnUpdateThatThrowsIsTracedAndTheThreadGoesOn) {
    SOCmnTrace* trace = SOCmnTrace::createInstance();
    trace->setFileEnable(false);
    trace->setLevelMask(SOCmnTrace::kLevelError, 0xFF00000F);
    SOCmnPointer<opctest::TraceLines> lines(new opctest::TraceLines());
    trace->setTraceHandler(lines.get());

    TestServerApp* app = TestServerApp::install();
    Recorder recorder;
    // Posted before the thread runs: they wait and run in order once it has started.
    for (std::uint32_t v : {1u, 13u, 2u})
        app->postUpdate(v, &recorder, &Recorder::take, false);
    app->start();
    EXPECT_TRUE(waitFor([&] { return recorder.values().size() == 2; }));
    EXPECT_EQ(recorder.values(), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_TRUE(lines->contains("exception in posted item"));
    EXPECT_TRUE(lines->contains("bad update"));

    // After the thread stopped an update is still accepted, but never runs.
    app->ActiveObject::stop();
    EXPECT_TRUE(app->postUpdate(3, &recorder, &Recorder::take, false));
    EXPECT_EQ(app->getQueueLength(0), 1u);
    CServerApp::deleteInstance();
    EXPECT_EQ(recorder.values(), (std::vector<std::uint32_t>{1, 2}));

    trace->setTraceHandler(nullptr);
    trace->setLevelMask(SOCmnTrace::kLevelError, 0);
}
