// Memory per configured data tag with its item properties, beside a bare record of the same data.
//
// The subject builds data tags the way config.xml's datapoint element does (a data tag of type
// "Zone", named, typed, added to its device node, then given the properties of its type: four for
// a zone), 1000 device nodes with 100 tags each. The baseline keeps the same data in a plain
// struct: the item id, the value and the four property values. The two are built in turns, one
// batch of 10,000 of each, and the growth of the heap (bytes in use by malloc, overhead included)
// and of the resident set is summed per side.
//
// Counters: value = heap bytes per tag, baseline = heap bytes per bare record, ratio, rss_value and
// rss_baseline (resident bytes per tag / per record).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "kit/SOAsSEntry.h"
#include "kit/SODaSEntry.h"
#include "kit/SODaSNameSpaceRoot.h"
#include "platform/Variant.h"
#include "srv/opc/CCreatorDA.h"
#include "srv/opc/CNode.h"
#include "srv/opc/CTag.h"

namespace {

constexpr int kNodes = 1000;
constexpr int kTagsPerNode = 100;
constexpr int kTags = kNodes * kTagsPerNode;
constexpr int kBatchNodes = 100; // 10,000 tags per batch

std::size_t heapInUse() {
    struct mallinfo2 mi = ::mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

std::size_t rssBytes() {
    std::ifstream f("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    f >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

struct Growth {
    std::size_t heap = 0;
    std::size_t rss = 0;
};

// Runs build() and adds its growth to g.
template <class F>
void measure(Growth& g, F&& build) {
    const std::size_t heap0 = heapInUse(), rss0 = rssBytes();
    build();
    g.heap += heapInUse() - heap0;
    g.rss += rssBytes() - rss0;
}

// The same data as a data tag with its four properties, held plainly.
struct BareTag {
    std::string itemId;
    platform::Variant value;
    std::array<platform::Variant, 4> properties;
};

std::string tagName(int node, int tag) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "Zone_%04d_%03d", node, tag);
    return buf;
}

std::string nodeName(int node) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "Device_%04d", node);
    return buf;
}

struct Kit {
    Kit() {
        ::setenv("CALVORA_REGISTRY", ("/tmp/tag_memory_registry_" + std::to_string(::getpid())).c_str(), 1);
        createKitGlobals();
        as = SOAsSEntry::getInstance();
        SOCmnPointer<SODaSEntry> da = as->getDAEntry();
        SOCmnPointer<CCreatorDA> creator(new CCreatorDA());
        da->setCreator(creator.get());
        as->initialize(SOAsSEntry::kAppTypeOutProc, "{BENCH-DA}", "{BENCH-AE}", nullptr, 0);
        root = da->getNameSpaceRoot();
    }
    ~Kit() {
        root.reset();
        as.reset();
        destroyKitGlobals();
    }
    SOCmnPointer<SOAsSEntry> as;
    SOCmnPointer<SODaSNameSpaceRoot> root;
};

void BM_TagMemory(benchmark::State& state) {
    Growth tags, bare;
    for (auto _ : state) {
        Kit kit;
        std::vector<SOCmnPointer<CNode>> nodes;
        std::vector<std::unique_ptr<BareTag>> records;
        // Node names and the vectors' storage are made outside the measured batches.
        std::vector<std::string> nodeNames;
        for (int n = 0; n < kNodes; ++n)
            nodeNames.push_back(nodeName(n));
        nodes.reserve(kNodes);
        records.reserve(kTags);
        tags = {};
        bare = {};
        for (int first = 0; first < kNodes; first += kBatchNodes) {
            measure(tags, [&] {
                for (int n = first; n < first + kBatchNodes; ++n) {
                    SOCmnPointer<CNode> node(new CNode());
                    node->setName(nodeNames[static_cast<std::size_t>(n)]);
                    kit.root->addBranch(node.get());
                    for (int t = 0; t < kTagsPerNode; ++t) {
                        SOCmnPointer<CTag> tag(new CTag());
                        tag->setName(tagName(n, t));
                        tag->setDatapointType("Zone");
                        node->addLeaf(tag.get());
                        tag->initProperties();
                    }
                    nodes.push_back(node);
                }
            });
            measure(bare, [&] {
                for (int n = first; n < first + kBatchNodes; ++n)
                    for (int t = 0; t < kTagsPerNode; ++t)
                        records.push_back(std::make_unique<BareTag>(
                            BareTag{nodeNames[static_cast<std::size_t>(n)] + "." + tagName(n, t),
                                    platform::Variant::fromUI4(0),
                                    {}}));
            });
        }
        benchmark::DoNotOptimize(records.data());
        state.PauseTiming();
        for (const SOCmnPointer<CNode>& node : nodes)
            kit.root->removeBranch(node.get());
        nodes.clear();
        records.clear();
        state.ResumeTiming();
    }
    const double value = static_cast<double>(tags.heap) / kTags;
    const double baseline = static_cast<double>(bare.heap) / kTags;
    state.counters["value"] = value;
    state.counters["baseline"] = baseline;
    state.counters["ratio"] = baseline > 0 ? value / baseline : 0;
    state.counters["rss_value"] = static_cast<double>(tags.rss) / kTags;
    state.counters["rss_baseline"] = static_cast<double>(bare.rss) / kTags;
    state.SetLabel("bytes/tag");
}

} // namespace

BENCHMARK(BM_TagMemory)->Name("P2/tag_memory")->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
