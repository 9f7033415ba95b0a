// A Start command written to the command tag until the controller has its call: from the client's
// write of the command text to CMD until createCall and startCreatedCall have both reached the
// in-process controller model (stamped as the model returns from startCreatedCall). The example
// system of examples/ runs whole in this process: kit, OPC manager, application, units and their
// controller models.
//
// The baseline, batch by batch in the same run: the same two calls made directly on an in-process
// Open Interface to a controller model of its own, i.e. what the controller's side costs without
// the server. The call of each sample is ended (and, for the server, its call item back to
// Inactive) before the next sample; that time is not counted.
//
// Counters: p50 and p99 in ms, value = p99, baseline = the direct round trip's p99, ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>
#include <vector>

#include "LatencySystem.h"

namespace {

using latency::Clock;

constexpr int kBatch = 10;       // samples of each side per iteration
constexpr int kIterations = 100; // 1000 samples of each side

// One Start through the server; ms until the model took startCreatedCall.
double startThroughServer(latency::LatencySystem& sys) {
    latency::ModelStamps& st = sys.stamps();
    std::uint64_t before = 0;
    {
        std::lock_guard<std::mutex> g(st.lock);
        before = st.starts;
    }
    const std::size_t mark = sys.events().mark();
    const Clock::time_point t0 = Clock::now();
    if (FAILED(sys.writeCommand("CMD", latency::kStartCommand)))
        throw std::runtime_error("the Start command was refused");
    Clock::time_point reached;
    std::uint32_t callId = 0;
    {
        std::unique_lock<std::mutex> lk(st.lock);
        st.changed.waitFor(
            lk, [&] { return st.starts > before; }, "startCreatedCall at the controller");
        reached = st.lastStart;
        callId = st.lastCallId;
    }
    // End the call at the controller and let the call item go back to Inactive.
    sys.events().waitFor(
        mark, [](const KitAeEvent& e) { return latency::isCallEvent(e, "Messages"); },
        "the call's Messages event");
    const std::size_t endMark = sys.events().mark();
    if (!sys.model(0).finishCall(callId))
        throw std::runtime_error("the started call is not on the main controller");
    sys.events().waitFor(
        endMark, [](const KitAeEvent& e) { return latency::isCallEvent(e, "Inactive"); },
        "the call's Inactive event");
    return latency::msBetween(t0, reached);
}

// The same two calls made directly on an Open Interface; ms for both.
double startDirect(latency::BareController& bare) {
    const Clock::time_point t0 = Clock::now();
    const std::uint32_t id =
        bare.oi().createCall("Zone1", 100, oi::kVariantFalse, "", "", oi::kVariantFalse, "", "Evacuation", 0);
    bare.oi().startCreatedCall(id);
    const double ms = latency::msBetween(t0, Clock::now());
    bare.oi().stopCall(id);
    bare.model().waitDelivered(10000);
    return ms;
}

void startCommand(benchmark::State& state) {
    try {
        latency::LatencySystem sys;
        std::unique_ptr<latency::BareController> bare = sys.bareController();
        std::vector<double> server, direct;
        for (auto _ : state) {
            for (int i = 0; i < kBatch; ++i)
                server.push_back(startThroughServer(sys));
            for (int i = 0; i < kBatch; ++i)
                direct.push_back(startDirect(*bare));
        }
        const double p50 = latency::percentile(server, 50);
        const double p99 = latency::percentile(server, 99);
        const double baseline = latency::percentile(direct, 99);
        state.counters["p50"] = p50;
        state.counters["p99"] = p99;
        state.counters["value"] = p99;
        state.counters["baseline"] = baseline;
        state.counters["ratio"] = baseline > 0 ? p99 / baseline : 0;
        state.SetLabel("ms");
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

BENCHMARK(startCommand)->Name("P4/start_command")->Iterations(kIterations)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
