// Events from the controller until an AE client has them, in the example system of examples/ run
// whole in this process (kit, OPC manager, application, units and their controller models; the
// AE client is the kit's in-process client, timed in its event callback).
//
// P5/fault_event: a fault raised at the controller model (MEMORYERROR on a unit of BuildingA)
//   until the unit's Unit Event reaches the client. Unit tags are published by the application
//   thread's walk, which runs when its queue has been idle for 500 ms; a new fault also posts the
//   fault alarm's update to that queue, so the Unit Event follows about 500 ms later wherever the
//   fault falls in the period. The faults are raised after a random pause all the same, so that
//   no sample depends on the phase of the walk. They alternate between two units: the resolution
//   of the previous fault (not counted) rides on the same walk as the next sample.
// P6/call_event: a call state reported by the controller model (END of a running call, which the
//   model delivers as END and INACTIVE) until the Call Event "End" reaches the client. The call is
//   started by a Start command beforehand; that part is not counted.
//
// The baseline of both, batch by batch in the same run: the same happening on a controller model
// of its own until its callback reaches a bare sink on an in-process Open Interface, i.e. the
// controller model's own delivery without the server.
//
// The bare side's first round of each batch is a warm-up and not counted: its model thread has
// slept through the whole server batch, and the baseline is the model's delivery, not the wake-up
// of an idle thread. Every sample of the server's side counts.
//
// Counters: p50 and p99 in ms, value = p99, baseline = the bare delivery's p99, ratio.
#include <benchmark/benchmark.h>

#include <exception>
#include <random>
#include <thread>
#include <vector>

#include "LatencySystem.h"

namespace {

using latency::Clock;

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void report(benchmark::State& state, std::vector<double>& server, std::vector<double>& bare) {
    const double p50 = latency::percentile(server, 50);
    const double p99 = latency::percentile(server, 99);
    const double baseline = latency::percentile(bare, 99);
    state.counters["p50"] = p50;
    state.counters["p99"] = p99;
    state.counters["value"] = p99;
    state.counters["baseline"] = baseline;
    state.counters["ratio"] = baseline > 0 ? p99 / baseline : 0;
    state.SetLabel("ms");
}

// ---- P5 -----------------------------------------------------------------------------------------

constexpr int kFaultBatch = 4;
constexpr int kFaultIterations = 10; // 40 samples of each side, about 20 s
const char* const kFaultUnits[2] = {"AEX1", "FIB1"};

oi::sim::ScenarioFault memoryError(const char* unit) {
    oi::sim::ScenarioFault f;
    f.type = oi::OIDET_MEMORYERROR;
    f.unit = unit;
    return f;
}

double faultDirect(latency::BareController& bare) {
    const std::uint64_t seen = bare.diagEvents();
    const Clock::time_point t0 = Clock::now();
    const std::int32_t id = bare.model().raiseFault(memoryError("AEX1"));
    const double ms = latency::msBetween(t0, bare.waitDiagEvents(seen));
    bare.model().resolveFaultAtController(id);
    bare.model().waitDelivered(10000);
    return ms;
}

void faultEvent(benchmark::State& state) {
    try {
        latency::LatencySystem sys;
        std::unique_ptr<latency::BareController> bare = sys.bareController();
        std::mt19937 random(20);
        std::uniform_int_distribution<int> pauseMs(0, static_cast<int>(CServerApp::kWaitTimeoutMs));
        std::vector<double> server, direct;
        std::int32_t open = 0; // the previous sample's fault, still to be resolved
        int next = 0;
        for (auto _ : state) {
            for (int i = 0; i < kFaultBatch; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs(random)));
                const char* unit = kFaultUnits[next];
                next ^= 1;
                const std::size_t mark = sys.events().mark();
                if (open)
                    sys.model(0).resolveFaultAtController(open);
                const Clock::time_point t0 = Clock::now();
                open = sys.model(0).raiseFault(memoryError(unit));
                const std::string tail = std::string(".") + unit;
                const Clock::time_point at = sys.events().waitFor(
                    mark,
                    [&](const KitAeEvent& e) {
                        return endsWith(e.source, tail) && e.message == "MemoryError";
                    },
                    "the fault's Unit Event");
                server.push_back(latency::msBetween(t0, at));
            }
            faultDirect(*bare); // warm-up, not counted
            for (int i = 0; i < kFaultBatch; ++i)
                direct.push_back(faultDirect(*bare));
        }
        report(state, server, direct);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// ---- P6 -----------------------------------------------------------------------------------------

constexpr int kCallBatch = 10;
constexpr int kCallIterations = 50; // 500 samples of each side

double callEndThroughServer(latency::LatencySystem& sys) {
    latency::ModelStamps& st = sys.stamps();
    std::uint64_t before = 0;
    {
        std::lock_guard<std::mutex> g(st.lock);
        before = st.starts;
    }
    const std::size_t mark = sys.events().mark();
    if (FAILED(sys.writeCommand("CMD", latency::kStartCommand)))
        throw std::runtime_error("the Start command was refused");
    std::uint32_t callId = 0;
    {
        std::unique_lock<std::mutex> lk(st.lock);
        st.changed.waitFor(
            lk, [&] { return st.starts > before; }, "startCreatedCall at the controller");
        callId = st.lastCallId;
    }
    sys.events().waitFor(
        mark, [](const KitAeEvent& e) { return latency::isCallEvent(e, "Messages"); },
        "the call's Messages event");
    const std::size_t endMark = sys.events().mark();
    const Clock::time_point t0 = Clock::now();
    if (!sys.model(0).finishCall(callId))
        throw std::runtime_error("the started call is not on the main controller");
    const Clock::time_point at = sys.events().waitFor(
        endMark, [](const KitAeEvent& e) { return latency::isCallEvent(e, "End"); }, "the call's End event");
    sys.events().waitFor(
        endMark, [](const KitAeEvent& e) { return latency::isCallEvent(e, "Inactive"); },
        "the call's Inactive event");
    return latency::msBetween(t0, at);
}

double callEndDirect(latency::BareController& bare) {
    const std::uint32_t id =
        bare.oi().createCall("Zone1", 100, oi::kVariantFalse, "", "", oi::kVariantFalse, "", "Evacuation", 0);
    const std::uint64_t started = bare.callStates();
    bare.oi().startCreatedCall(id);
    // As on the server's side: the call's START and MESSAGES have just arrived when it ends.
    while (bare.callStates() < started + 2)
        bare.waitCallStates(bare.callStates());
    const std::uint64_t seen = bare.callStates();
    const Clock::time_point t0 = Clock::now();
    bare.model().finishCall(id);
    const Clock::time_point at = bare.waitCallStates(seen);
    bare.model().waitDelivered(10000);
    return latency::msBetween(t0, at);
}

void callEvent(benchmark::State& state) {
    try {
        latency::LatencySystem sys;
        std::unique_ptr<latency::BareController> bare = sys.bareController();
        std::vector<double> server, direct;
        for (auto _ : state) {
            for (int i = 0; i < kCallBatch; ++i)
                server.push_back(callEndThroughServer(sys));
            callEndDirect(*bare); // warm-up, not counted
            for (int i = 0; i < kCallBatch; ++i)
                direct.push_back(callEndDirect(*bare));
        }
        report(state, server, direct);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

BENCHMARK(faultEvent)->Name("P5/fault_event")->Iterations(kFaultIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(callEvent)->Name("P6/call_event")->Iterations(kCallIterations)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
