// 100000 timers added, every other one cancelled, the rest fired, through TimerQueue (driven
// without its thread, on a fake clock) beside a std::priority_queue with lazy cancellation.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <queue>
#include <random>
#include <unordered_set>
#include <vector>

#include "platform/Clock.h"
#include "srv/core/TimerQueue.h"

namespace {

constexpr int kTimers = 100000;

struct Target {
    std::uint64_t fired = 0;
    void fire() { ++fired; }
};

std::vector<std::uint32_t> makeDelays() {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<std::uint32_t> dist(0, 600000);
    std::vector<std::uint32_t> delays(kTimers);
    for (auto& d : delays)
        d = dist(rng);
    return delays;
}

void BM_TimerQueue(benchmark::State& state) {
    const std::vector<std::uint32_t> delays = makeDelays();
    std::vector<std::uint32_t> ids(kTimers);
    Target target;
    for (auto _ : state) {
        platform::FakeClock clock(1000);
        TimerQueue queue(nullptr, clock);
        for (int i = 0; i < kTimers; ++i)
            ids[i] = queue.addTimer(&target, &Target::fire, delays[i]);
        for (int i = 0; i < kTimers; i += 2)
            queue.cancel(ids[i]);
        clock.advance(600001);
        queue.runDue();
    }
    benchmark::DoNotOptimize(target.fired);
    state.SetItemsProcessed(state.iterations() * kTimers);
}

// The baseline: a binary heap of plain entries; a cancel only marks the id and the entry is
// skipped when it comes to the top.
struct PlainEntry {
    std::uint64_t due;
    std::uint64_t sequence;
    std::uint32_t id;
    Target* target;
    void (Target::*fn)();
    bool operator>(const PlainEntry& o) const {
        return due > o.due || (due == o.due && sequence > o.sequence);
    }
};

void BM_Baseline_PriorityQueue(benchmark::State& state) {
    const std::vector<std::uint32_t> delays = makeDelays();
    std::vector<std::uint32_t> ids(kTimers);
    Target target;
    for (auto _ : state) {
        std::uint64_t now = 1000;
        std::uint32_t nextId = 0;
        std::priority_queue<PlainEntry, std::vector<PlainEntry>, std::greater<>> heap;
        std::unordered_set<std::uint32_t> queued;
        for (int i = 0; i < kTimers; ++i) {
            ids[i] = ++nextId;
            heap.push({now + delays[i], static_cast<std::uint64_t>(i), ids[i], &target, &Target::fire});
            queued.insert(ids[i]);
        }
        for (int i = 0; i < kTimers; i += 2)
            queued.erase(ids[i]);
        now += 600001;
        while (!heap.empty() && heap.top().due <= now) {
            PlainEntry e = heap.top();
            heap.pop();
            if (queued.erase(e.id))
                (e.target->*e.fn)();
        }
    }
    benchmark::DoNotOptimize(target.fired);
    state.SetItemsProcessed(state.iterations() * kTimers);
}

BENCHMARK(BM_TimerQueue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_PriorityQueue)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
