// Data changes per second delivered in process: tag value updates to a client of the kit (all
// items in one group, 20-character item ids), beside a bare queue that pushes the same updates
// through a mutex, a condition variable and a deque to a consumer thread that hands them to the
// same callback.
//
// One round: every tag gets a new value, then the client receives all changes in one callback.
// The callback holds its delivery thread until the next round, so each round's changes go out
// together in both paths; the kit's update period is met by a fake clock that moves 100 ms per
// round. Each iteration runs one round of the kit and one of the bare queue, each timed on its
// own, so both see the same machine load.
//
// The bare queue carries what the kit carries: each change goes out with its item's one shared id
// (KitSharedString, no copy per change), its value, quality and time stamp. Both sides run with
// the same thread placement, and each size is measured in two placements, side by side:
// - two_cores: every thread of the figure on the same two cores, the updating thread on one, the
//   thread that delivers the changes (the kit's delivery thread, the bare consumer) on the other.
//   Each round then wakes a thread across the two cores on both sides; that wake-up (about 100 us
//   on an idle machine) is a cost both sides share, so it pulls the ratio towards 1.
// - one_core: every thread of the figure on one core, so no round pays a cross-core wake-up and
//   the ratio shows the kit's own work against the bare queue's.
// Left to the scheduler, which core a woken thread sat on changed from run to run, and the ratio
// at 1,000 items swung between 0.2 and 1.7; hence the pinning.
//
// Counters: value = the kit's changes/s, baseline = the bare queue's changes/s, ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "kit/KitClient.h"
#include "kit/SOAsSEntry.h"
#include "kit/SODaSTag.h"
#include "platform/Clock.h"

#include "BenchCores.h"

namespace {

// A 20-character item id.
std::string itemName(int i) {
    return SOCmnString::sprintf("ZoneLoudspeaker%05d", i).str();
}

// The client's side of a round: counts the changes of the round, tells the bench when all have
// come, then holds its thread until the bench opens the next round.
class RoundGate {
public:
    explicit RoundGate(std::size_t items) : m_items(items) {}
    void onChanges(std::size_t n) {
        std::unique_lock<std::mutex> g(m_lock);
        m_received += n;
        if (m_received < m_items)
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
    const std::size_t m_items;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::size_t m_received = 0;
    std::uint64_t m_done = 0;
    std::uint64_t m_open = 0;
    bool m_closing = false;
};

// `core`: the core the delivering thread pins itself to at its first callback (the kit's delivery
// thread and the bare consumer alike), so that both sides hand each round across the same two
// cores the same way.
KitDataChangeCallback makeCallback(RoundGate& gate, int core) {
    return [&gate, core](std::uint32_t, const std::vector<KitDataChange>& ch) {
        thread_local int pinnedTo = -1;
        if (pinnedTo != core) {
            bench::pinThisThread({core});
            pinnedTo = core;
        }
        benchmark::DoNotOptimize(ch.data());
        gate.onChanges(ch.size());
    };
}

// The kit with the tags under the namespace root.
struct KitSetup {
    explicit KitSetup(int items) {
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
        for (int i = 0; i < items; ++i) {
            SOCmnPointer<SODaSTag> t(new SODaSTag());
            t->setName(itemName(i));
            root->addLeaf(t.get());
            t->updateValue(platform::Variant::fromI4(0));
            tags.push_back(t);
            ids.push_back(t->getName().str());
            sharedIds.emplace_back(ids.back());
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
    std::vector<KitSharedString> sharedIds; // the bare queue's: one per item, as a group item holds
};

// The same rounds through one bare queue and consumer thread per client.
class BareQueue {
public:
    BareQueue(RoundGate& gate, int core) : m_gate(gate), m_core(core), m_thread([this] { run(); }) {}
    ~BareQueue() {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    void push(std::uint32_t handle, const KitSharedString& id, std::int32_t v) {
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
        const KitSharedString* id;
        std::int32_t value;
    };
    void run() {
        KitDataChangeCallback cb = makeCallback(m_gate, m_core);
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
    const int m_core;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<Update> m_queue;
    bool m_stop = false;
    std::thread m_thread;
};

enum class Placement { kTwoCores, kOneCore };

// One client of the kit and one bare queue, served round by round in turns.
void inProc(benchmark::State& state, int items, Placement placement) {
    bench::AffinityRestorer restorer;
    std::vector<int> cores = bench::twoCores();
    if (placement == Placement::kOneCore)
        cores = {cores[1], cores[1]};
    bench::pinThisThread(cores); // before any thread of the figure starts
    KitSetup kit(items);
    RoundGate kitGate(static_cast<std::size_t>(items));
    std::unique_ptr<KitDaClient> client;
    KitDaClient::create(client);
    std::uint32_t group = 0, rate = 0;
    client->addGroup("g", true, 100, makeCallback(kitGate, cores[1]), group, rate);
    std::vector<KitGroupItemResult> res;
    client->addItems(group, kit.ids, res);
    std::uint64_t kitRound = 1; // round 1: the values sent when the items were added
    kitGate.waitDone(kitRound);

    RoundGate bareGate(static_cast<std::size_t>(items));
    auto bare = std::make_unique<BareQueue>(bareGate, cores[1]);
    // The updating thread (this one) on the other core (the same one in the one-core placement).
    bench::pinThisThread({cores[0]});
    std::uint64_t bareRound = 0;

    using Clock = std::chrono::steady_clock;
    Clock::duration kitTime{}, bareTime{};
    std::int32_t value = 0;
    for (auto _ : state) {
        ++value;
        auto t0 = Clock::now();
        for (auto& t : kit.tags)
            t->updateValue(platform::Variant::fromI4(value));
        kit.clock.advance(100);
        kitGate.open(kitRound);
        ++kitRound;
        kitGate.waitDone(kitRound);
        auto t1 = Clock::now();
        for (int i = 0; i < items; ++i)
            bare->push(static_cast<std::uint32_t>(i + 1), kit.sharedIds[static_cast<std::size_t>(i)], value);
        bareGate.open(bareRound);
        ++bareRound;
        bareGate.waitDone(bareRound);
        auto t2 = Clock::now();
        kitTime += t1 - t0;
        bareTime += t2 - t1;
    }
    kitGate.close();
    bareGate.close();
    client.reset();
    bare.reset();
    const double changes = static_cast<double>(state.iterations()) * items;
    const double kitRate = changes / std::chrono::duration<double>(kitTime).count();
    const double bareRate = changes / std::chrono::duration<double>(bareTime).count();
    state.counters["value"] = kitRate;
    state.counters["baseline"] = bareRate;
    state.counters["ratio"] = kitRate / bareRate;
    state.SetItemsProcessed(static_cast<std::int64_t>(2 * changes));
    state.SetLabel("changes/s");
}

} // namespace

int main(int argc, char** argv) {
    // Both placements of a size one after the other, each with its baseline in its own rounds.
    for (const auto& [items, rounds] : {std::pair{1000, 3000}, std::pair{10000, 300}}) {
        for (const auto& [placement, name] :
             {std::pair{Placement::kTwoCores, "two_cores"}, std::pair{Placement::kOneCore, "one_core"}}) {
            benchmark::RegisterBenchmark(("P1/inproc/" + std::to_string(items) + "/" + name).c_str(), inProc,
                                         items, placement)
                ->Iterations(rounds)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
