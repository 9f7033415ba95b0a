// Items per second from posting threads through an ActiveObject to its thread, beside a bare
// mutex-and-condition-variable queue that feeds one thread the same heap-allocated items.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "srv/core/ActiveObject.h"

namespace {

constexpr int kBatch = 20000; // items per iteration, split over the posting threads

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
    PlainQueue() : m_thread([this] { run(); }) {}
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

// One batch: the posters split kBatch items between them and the call returns when the consumer
// has run the last one.
template <class PostFn>
void runBatch(int posters, PostFn post) {
    std::atomic<int> count{0};
    platform::Event batchDone(platform::Event::Reset::Manual);
    const int perPoster = kBatch / posters;
    const int target = perPoster * posters;
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p) {
        threads.emplace_back([&] {
            for (int i = 0; i < perPoster; ++i) {
                auto* item = new CountItem(&count, target, &batchDone);
                post(item, i & 1);
                item->release();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    batchDone.wait();
}

void BM_ActiveObject(benchmark::State& state) {
    const int posters = static_cast<int>(state.range(0));
    auto* ao = new BenchActive;
    ao->start();
    for (auto _ : state)
        runBatch(posters, [ao](WorkItemBase* item, int low) { ao->addWorkItem(item, low); });
    ao->stop();
    ao->release();
    state.SetItemsProcessed(state.iterations() * (kBatch / posters) * posters);
}

void BM_Baseline_MutexCondvarQueue(benchmark::State& state) {
    const int posters = static_cast<int>(state.range(0));
    PlainQueue queue;
    for (auto _ : state)
        runBatch(posters, [&queue](WorkItemBase* item, int) { queue.post(item); });
    state.SetItemsProcessed(state.iterations() * (kBatch / posters) * posters);
}

BENCHMARK(BM_ActiveObject)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_MutexCondvarQueue)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
