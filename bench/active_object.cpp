// P7/active_object: items per second posted by one thread to an ActiveObject and run on its thread,
// beside a bare queue (one std::mutex, one std::condition_variable, one std::deque) that feeds one
// thread the same heap-allocated items. The two run batch by batch in turn, each batch timed on
// its own, so both see the same machine load. The posting thread is pinned to one core and both
// consumer threads to another, so both sides hand items across the same pair of cores (unpinned,
// the figure swings severalfold with where the scheduler puts the threads).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchCores.h"

#include "platform/Event.h"
#include "runtime/ActiveObject.h"

namespace {

constexpr int kBatch = 20000; // items per batch
constexpr int kBatches = 40;  // batches of each side

// Runs once on the consumer's thread and pins it.
class PinItem : public WorkItemBase {
public:
    PinItem(int core, platform::Event* done) : m_core(core), m_done(done) {}
    void execute() override {
        bench::pinThisThread({m_core});
        m_done->set();
    }
    std::uint32_t getId() const override { return 0; }

private:
    int m_core;
    platform::Event* m_done;
};

// Counts itself when it runs; the last item of a batch wakes the benchmark.
class CountItem : public WorkItemBase {
public:
    CountItem(std::atomic<int>* count, int target, platform::Event* batchDone)
        : m_count(count), m_target(target), m_batchDone(batchDone) {}
    void execute() override {
        if (m_count->fetch_add(1, std::memory_order_relaxed) + 1 == m_target)
            m_batchDone->set();
    }
    std::uint32_t getId() const override { return 0; }

private:
    std::atomic<int>* m_count;
    int m_target;
    platform::Event* m_batchDone;
};

class BenchActive : public ActiveObject {
public:
    BenchActive() : ActiveObject(1000000, 500, 500) {}

protected:
    ~BenchActive() override = default;
};

// The baseline: one consumer thread, one std::mutex, one std::condition_variable, one deque.
class PlainQueue {
public:
    explicit PlainQueue(int core)
        : m_thread([this, core] {
              bench::pinThisThread({core});
              run();
          }) {}
    ~PlainQueue() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_one();
        m_thread.join();
    }
    void post(WorkItemBase* item) {
        item->addRef();
        {
            std::lock_guard lock(m_mutex);
            m_items.push_back(item);
        }
        m_cv.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_cv.wait(lock, [this] { return m_stop || !m_items.empty(); });
            if (m_items.empty())
                return;
            WorkItemBase* item = m_items.front();
            m_items.pop_front();
            lock.unlock();
            item->execute();
            item->release();
            lock.lock();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<WorkItemBase*> m_items;
    bool m_stop = false;
    std::thread m_thread;
};

// One batch posted from this thread; returns the seconds until the consumer ran the last item.
template <class PostFn>
double runBatch(PostFn post) {
    std::atomic<int> count{0};
    platform::Event batchDone(platform::Event::Reset::Manual);
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
        auto* item = new CountItem(&count, kBatch, &batchDone);
        post(item);
        item->release();
    }
    batchDone.wait();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

void activeObject(benchmark::State& state) {
    const std::vector<int> cores = bench::twoCores();
    bench::AffinityRestorer restorer;
    bench::pinThisThread({cores[0]});
    auto* ao = new BenchActive;
    ao->start();
    {
        platform::Event pinned(platform::Event::Reset::Manual);
        auto* pin = new PinItem(cores[1], &pinned);
        ao->addWorkItem(pin, 0);
        pin->release();
        pinned.wait();
    }
    PlainQueue plain(cores[1]);
    double subjectSeconds = 0;
    double baselineSeconds = 0;
    for (auto _ : state) {
        const double s = runBatch([ao](WorkItemBase* item) { ao->addWorkItem(item, 0); });
        const double b = runBatch([&plain](WorkItemBase* item) { plain.post(item); });
        subjectSeconds += s;
        baselineSeconds += b;
        state.SetIterationTime(s + b);
    }
    ao->stop();
    ao->release();
    const double items = static_cast<double>(state.iterations()) * kBatch;
    const double value = items / subjectSeconds;
    const double baseline = items / baselineSeconds;
    state.counters["value"] = value;
    state.counters["baseline"] = baseline;
    state.counters["ratio"] = value / baseline;
    state.SetLabel("items/s");
    state.counters["poster_core"] = cores[0];
    state.counters["consumer_core"] = cores[1];
}

BENCHMARK(activeObject)
    ->Name("P7/active_object")
    ->Iterations(kBatches)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
