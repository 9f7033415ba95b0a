// Data changes per second from tag value updates to subscribed in-process clients (1000 items in
// one group per client), beside a baseline that pushes the same updates through a bare
// mutex-and-condition-variable queue per client to the same callbacks.
//
// One round: 1000 tag updates, then every client receives its 1000 changes in one callback. The
// callback holds its delivery thread until the next round's updates are done, so each round's
// changes go out together in both paths; the kit's update period is met by a fake clock that
// moves 100 ms per round. Counter "changes/s" counts delivered changes (1000 x clients per
// round); the kit's runs also report "vs_baseline", their rate over the baseline's of the same
// client count in this run (above 1: the kit is faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kit/KitClient.h"
#include "kit/SOAsSEntry.h"
#include "kit/SODaSTag.h"
#include "platform/Clock.h"

namespace {

constexpr int kItems = 1000;
std::map<int, double> g_baselineRate; // clients -> changes per second

// The client's side of a round: counts the changes of the round, tells the bench when all have
// come, then holds its thread until the bench opens the next round.
class RoundGate {
public:
    void onChanges(std::size_t n) {
        std::unique_lock<std::mutex> g(m_lock);
        m_received += n;
        if (m_received < static_cast<std::size_t>(kItems))
            return;
        m_received = 0;
        ++m_done;
        m_cv.notify_all();
        const std::uint64_t round = m_done;
        m_cv.wait(g, [&] { return m_open >= round || m_closing; });
    }
    void waitDone(std::uint64_t round) {
        std::unique_lock<std::mutex> g(m_lock);
        m_cv.wait(g, [&] { return m_done >= round; });
    }
    void open(std::uint64_t round) {
        std::lock_guard<std::mutex> g(m_lock);
        m_open = round;
        m_cv.notify_all();
    }
    void close() {
        std::lock_guard<std::mutex> g(m_lock);
        m_closing = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::size_t m_received = 0;
    std::uint64_t m_done = 0;
    std::uint64_t m_open = 0;
    bool m_closing = false;
};

KitDataChangeCallback makeCallback(RoundGate& gate) {
    return [&gate](std::uint32_t, const std::vector<KitDataChange>& ch) {
        benchmark::DoNotOptimize(ch.data());
        gate.onChanges(ch.size());
    };
}

// The kit with kItems tags under the namespace root.
struct KitSetup {
    KitSetup() {
        ::setenv("CALVORA_REGISTRY", ("/tmp/kit_notify_registry_" + std::to_string(::getpid())).c_str(), 1);
        platform::setClock(&clock);
        createKitGlobals();
        as = SOAsSEntry::getInstance();
        as->initialize(SOAsSEntry::kAppTypeOutProc, "{BENCH-DA}", "{BENCH-AE}", nullptr, 0);
        SOCmnPointer<SODaSEntry> da = as->getDAEntry();
        if (!da)
            return;
        da->setScanRate(100);
        as->start();
        SOCmnPointer<SODaSNameSpaceRoot> root = da->getNameSpaceRoot();
        for (int i = 0; i < kItems; ++i) {
            SOCmnPointer<SODaSTag> t(new SODaSTag());
            t->setName(SOCmnString::sprintf("T%04d", i));
            root->addLeaf(t.get());
            t->updateValue(platform::Variant::fromI4(0));
            tags.push_back(t);
            ids.push_back(t->getName().str());
        }
    }
    ~KitSetup() {
        tags.clear();
        as.reset();
        destroyKitGlobals();
        platform::setClock(nullptr);
    }
    platform::FakeClock clock;
    SOCmnPointer<SOAsSEntry> as;
    std::vector<SOCmnPointer<SODaSTag>> tags;
    std::vector<std::string> ids;
};

void BM_KitNotify(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    KitSetup kit;
    std::vector<std::unique_ptr<RoundGate>> gates;
    std::vector<std::unique_ptr<KitDaClient>> cs;
    for (int c = 0; c < clients; ++c) {
        gates.push_back(std::make_unique<RoundGate>());
        std::unique_ptr<KitDaClient> client;
        KitDaClient::create(client);
        std::uint32_t g = 0, rate = 0;
        client->addGroup("g", true, 100, makeCallback(*gates.back()), g, rate);
        std::vector<KitGroupItemResult> res;
        client->addItems(g, kit.ids, res);
        cs.push_back(std::move(client));
    }
    std::uint64_t round = 1; // round 1: the values sent when the items were added
    for (auto& g : gates)
        g->waitDone(round);
    std::int32_t value = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        ++value;
        for (auto& t : kit.tags)
            t->updateValue(platform::Variant::fromI4(value));
        kit.clock.advance(100);
        for (auto& g : gates)
            g->open(round);
        ++round;
        for (auto& g : gates)
            g->waitDone(round);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& g : gates)
        g->close();
    cs.clear();
    const double changes = static_cast<double>(state.iterations()) * kItems * clients;
    state.counters["changes/s"] = benchmark::Counter(changes, benchmark::Counter::kIsRate);
    state.SetItemsProcessed(static_cast<std::int64_t>(changes));
    auto base = g_baselineRate.find(clients);
    if (base != g_baselineRate.end() && seconds > 0 && base->second > 0)
        state.counters["vs_baseline"] = (changes / seconds) / base->second;
}

// The same rounds through one bare queue and consumer thread per client.
class BareQueue {
public:
    explicit BareQueue(RoundGate& gate) : m_gate(gate), m_thread([this] { run(); }) {}
    ~BareQueue() {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    void push(std::uint32_t handle, const std::string& id, std::int32_t v) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> g(m_lock);
            wake = m_queue.empty();
            m_queue.push_back(Update{handle, &id, v});
        }
        if (wake)
            m_cv.notify_one();
    }

private:
    struct Update {
        std::uint32_t handle;
        const std::string* id;
        std::int32_t value;
    };
    void run() {
        KitDataChangeCallback cb = makeCallback(m_gate);
        for (;;) {
            std::deque<Update> batch;
            {
                std::unique_lock<std::mutex> g(m_lock);
                m_cv.wait(g, [&] { return m_stop || !m_queue.empty(); });
                if (m_stop)
                    return;
                batch.swap(m_queue);
            }
            std::vector<KitDataChange> changes;
            changes.reserve(batch.size());
            const platform::FileTime now = platform::fileTimeNow();
            for (const Update& u : batch)
                changes.push_back(KitDataChange{u.handle, u.handle, *u.id, platform::Variant::fromI4(u.value),
                                                OPC_QUALITY_GOOD, now});
            cb(1, changes);
        }
    }
    RoundGate& m_gate;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<Update> m_queue;
    bool m_stop = false;
    std::thread m_thread;
};

void BM_BaselineQueue(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    std::vector<std::string> ids;
    for (int i = 0; i < kItems; ++i)
        ids.push_back(SOCmnString::sprintf("T%04d", i).str());
    std::vector<std::unique_ptr<RoundGate>> gates;
    std::vector<std::unique_ptr<BareQueue>> queues;
    for (int c = 0; c < clients; ++c) {
        gates.push_back(std::make_unique<RoundGate>());
        queues.push_back(std::make_unique<BareQueue>(*gates.back()));
    }
    std::uint64_t round = 0;
    std::int32_t value = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        ++value;
        for (int i = 0; i < kItems; ++i)
            for (auto& q : queues)
                q->push(static_cast<std::uint32_t>(i + 1), ids[static_cast<std::size_t>(i)], value);
        for (auto& g : gates)
            g->open(round);
        ++round;
        for (auto& g : gates)
            g->waitDone(round);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& g : gates)
        g->close();
    queues.clear();
    const double changes = static_cast<double>(state.iterations()) * kItems * clients;
    state.counters["changes/s"] = benchmark::Counter(changes, benchmark::Counter::kIsRate);
    state.SetItemsProcessed(static_cast<std::int64_t>(changes));
    if (seconds > 0)
        g_baselineRate[clients] = changes / seconds; // the last (reported) run stays
}

} // namespace

// Baselines first, so the kit's runs can report their ratio against them.
BENCHMARK(BM_BaselineQueue)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KitNotify)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
