// P7/timer_queue: timers per second through a TimerQueue in steady state (driven without its
// thread, on a fake clock), beside a std::priority_queue with lazy cancellation doing the same
// work without an allocation per timer. Each millisecond of clock time adds timers with delays of up to one
// second, cancels every other one of an earlier millisecond and fires what is due, so some ten thousand
// timers stay queued. The two run batch by batch in turn, each batch timed on its own.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <queue>
#include <random>
#include <vector>

#include "platform/Clock.h"
#include "runtime/TimerQueue.h"

namespace {

constexpr int kAddsPerMs = 20;
constexpr int kCancelLagMs = 50;    // a timer is cancelled (or not) this long after it was added
constexpr int kStepsPerBatch = 500; // milliseconds of clock time per batch
constexpr int kBatches = 40;
constexpr std::uint32_t kMaxDelayMs = 1000;

struct Target {
    std::uint64_t fired = 0;
    void fire() { ++fired; }
};

// The delays of every step, the same for both sides.
std::vector<std::uint32_t> makeDelays(int count) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<std::uint32_t> dist(kCancelLagMs + 1, kMaxDelayMs);
    std::vector<std::uint32_t> delays(static_cast<std::size_t>(count));
    for (auto& d : delays)
        d = dist(rng);
    return delays;
}

// Drives one side: add(delay) -> id, cancel(id), fireDue(now) per millisecond step. The ids of the
// last kCancelLagMs steps wait in a ring, so cancelled timers are still queued when cancelled.
class Driver {
public:
    explicit Driver(const std::vector<std::uint32_t>& delays)
        : m_delays(delays), m_ring(static_cast<std::size_t>(kAddsPerMs * kCancelLagMs)) {}

    template <class Add, class Cancel, class Fire>
    void step(Add&& add, Cancel&& cancel, Fire&& fire) {
        for (int i = 0; i < kAddsPerMs; ++i) {
            std::uint32_t& slot = m_ring[m_ringPos];
            m_ringPos = (m_ringPos + 1) % m_ring.size();
            // Every other timer of kCancelLagMs ago is cancelled before it fires.
            if (slot != 0 && (m_ringPos & 1))
                cancel(slot);
            slot = add(m_delays[m_delayPos]);
            m_delayPos = (m_delayPos + 1) % m_delays.size();
        }
        fire();
    }

private:
    const std::vector<std::uint32_t>& m_delays;
    std::vector<std::uint32_t> m_ring;
    std::size_t m_ringPos = 0;
    std::size_t m_delayPos = 0;
};

// The baseline: a binary heap of plain entries; a cancel only marks the id in a flag ring (no
// allocation per timer: ids are handed out in turn, and far fewer than the ring's size are ever
// queued at once) and the entry is skipped when it comes to the top.
class PlainTimers {
public:
    std::uint32_t add(Target* target, void (Target::*fn)(), std::uint32_t delayMs) {
        const std::uint32_t id = ++m_nextId;
        m_heap.push({m_now + delayMs, m_sequence++, id, target, fn});
        m_cancelled[id & kRingMask] = 0;
        return id;
    }
    void cancel(std::uint32_t id) { m_cancelled[id & kRingMask] = 1; }
    void advance(std::uint64_t ms) { m_now += ms; }
    void runDue() {
        while (!m_heap.empty() && m_heap.top().due <= m_now) {
            const Entry e = m_heap.top();
            m_heap.pop();
            if (!m_cancelled[e.id & kRingMask])
                (e.target->*e.fn)();
        }
    }

private:
    struct Entry {
        std::uint64_t due;
        std::uint64_t sequence;
        std::uint32_t id;
        Target* target;
        void (Target::*fn)();
        bool operator>(const Entry& o) const {
            return due > o.due || (due == o.due && sequence > o.sequence);
        }
    };
    std::uint64_t m_now = 1000;
    std::uint64_t m_sequence = 0;
    std::uint32_t m_nextId = 0;
    // Ids queued at once stay below the adds of the longest delay (kMaxDelayMs * kAddsPerMs).
    static constexpr std::uint32_t kRingMask = (1u << 16) - 1;
    static_assert(kMaxDelayMs * kAddsPerMs < kRingMask);
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> m_heap;
    std::vector<std::uint8_t> m_cancelled = std::vector<std::uint8_t>(kRingMask + 1);
};

template <class Body>
double timed(Body&& body) {
    const auto begin = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

void timerQueue(benchmark::State& state) {
    const std::vector<std::uint32_t> delays = makeDelays(100003);
    Target target;
    platform::FakeClock clock(1000);
    TimerQueue queue(nullptr, clock);
    PlainTimers plain;
    Driver subject(delays);
    Driver base(delays);

    auto subjectBatch = [&] {
        for (int s = 0; s < kStepsPerBatch; ++s) {
            clock.advance(1);
            subject.step([&](std::uint32_t d) { return queue.addTimer(&target, &Target::fire, d); },
                         [&](std::uint32_t id) { queue.cancel(id); }, [&] { queue.runDue(); });
        }
    };
    auto baselineBatch = [&] {
        for (int s = 0; s < kStepsPerBatch; ++s) {
            plain.advance(1);
            base.step([&](std::uint32_t d) { return plain.add(&target, &Target::fire, d); },
                      [&](std::uint32_t id) { plain.cancel(id); }, [&] { plain.runDue(); });
        }
    };
    // Fill both to their steady state first.
    for (int warm = 0; warm < 3; ++warm) {
        subjectBatch();
        baselineBatch();
    }

    double subjectSeconds = 0;
    double baselineSeconds = 0;
    for (auto _ : state) {
        const double s = timed(subjectBatch);
        const double b = timed(baselineBatch);
        subjectSeconds += s;
        baselineSeconds += b;
        state.SetIterationTime(s + b);
    }
    benchmark::DoNotOptimize(target.fired);
    const double timers = static_cast<double>(state.iterations()) * kStepsPerBatch * kAddsPerMs;
    const double value = timers / subjectSeconds;
    const double baseline = timers / baselineSeconds;
    state.counters["value"] = value;
    state.counters["baseline"] = baseline;
    state.counters["ratio"] = value / baseline;
    state.SetLabel("timers/s");
}

BENCHMARK(timerQueue)
    ->Name("P7/timer_queue")
    ->Iterations(kBatches)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
