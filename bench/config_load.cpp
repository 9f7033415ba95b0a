// P3/config_load: seconds to load a config.xml of 100,000 datapoints the way the server starts:
// the first pass of the OPC manager (state cells, command tag) and the application's full pass
// that builds the connections, devices, tags, units and aliases. Beside it, a bare Expat parse of
// the same file, read and set up as the configuration reader does it: its size taken from the
// stream, then pieces of 64 KiB read straight into Expat's buffer, a namespace-aware parser salted
// from a sequence, with the element, text, namespace and document-type handlers (all empty). The two run
// batch by batch in turn, each timed on its own; setting up the server is not timed.
//
// P3/config_load runs with the trace off; P3/config_load_traced has the example configuration's
// trace elements in the file (error, warning and information masks 0xFF00000F, two files of
// 10,000,000 bytes in the working directory), as a server starts with them.
#include <benchmark/benchmark.h>

#include "BenchExpat.h"
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchConfig.h"
#include "kit/SOAsSEntry.h"
#include "kit/SOCmnTrace.h"
#include "platform/Variant.h"
#include "srv/app/CServerApp.h"
#include "srv/app/TraceSettings.h"
#include "srv/opc/OpcManager.h"

namespace {

constexpr int kBatches = 5;

class BenchApp : public CServerApp {
public:
    static BenchApp* install() {
        auto* app = new BenchApp();
        setInstance(app);
        return app;
    }
};

template <class Body>
double timed(Body&& body) {
    const auto begin = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

std::size_t rssBytes() {
    std::ifstream f("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    f >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The same data as a datapoint's data tag with its four properties, held plainly.
struct BareTag {
    std::string itemId;
    platform::Variant value;
    std::array<platform::Variant, 4> properties;
};

// What a load in a child process reports.
struct LoadReport {
    double seconds = -1;
    double rssPerDatapoint = 0;     // resident growth of the load, per datapoint
    double bareRssPerDatapoint = 0; // resident growth of one plain record per datapoint, after it
};

// The server's two passes over the file, in a child process of its own: the server loads its
// configuration once, into a fresh heap, and so does each measurement (a heap that has held and
// freed a whole configuration before allocates much slower). The child reports the seconds of the
// load and the resident bytes it left (then those of plain records of the same datapoints) through
// a pipe; false when a step failed. With traced, the trace is set up as the server's entry does,
// in dir, and the file's trace elements switch it on.
bool serverLoad(const std::string& file, const std::filesystem::path& dir, bool traced, LoadReport& result) {
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        ::close(fds[0]);
        if (traced) {
            if (::chdir(dir.c_str()) != 0)
                ::_exit(1);
            TraceSettings::createInstance();
            installTraceHandler();
            reloadTraceConfiguration();
        } else {
            SOCmnTrace* trace = SOCmnTrace::createInstance();
            trace->setFileEnable(false);
            for (std::uint32_t level = 0; level < SOCmnTrace::kLevelCount; ++level)
                trace->setLevelMask(level, 0);
        }
        createKitGlobals();
        OpcManager* opc = OpcManager::createInstance();
        opc->m_serverKind = 1;
        opc->m_configFileName = file;
        bool ok = opc->init() == 1;
        const std::size_t rss0 = rssBytes();
        const double s = timed([&] {
            ok = ok && opc->createNamespace() == 1;
            if (!ok)
                return;
            BenchApp* app = BenchApp::install();
            app->initCommandTables();
            app->setConfigurationFile(file);
            ok = app->load() == 1;
        });
        const std::size_t rss1 = rssBytes();
        std::vector<std::unique_ptr<BareTag>> records;
        records.reserve(bench::kDatapoints);
        const std::size_t rss2 = rssBytes();
        for (int i = 0; i < bench::kDatapoints; ++i)
            records.push_back(std::make_unique<BareTag>(
                BareTag{"Building" + std::to_string(i / 1000) + ".Zone" + std::to_string(i),
                        platform::Variant::fromUI4(0),
                        {}}));
        const std::size_t rss3 = rssBytes();
        benchmark::DoNotOptimize(records.data());
        LoadReport report;
        if (ok) {
            report.seconds = s;
            report.rssPerDatapoint = static_cast<double>(rss1 - rss0) / bench::kDatapoints;
            report.bareRssPerDatapoint = static_cast<double>(rss3 - rss2) / bench::kDatapoints;
        }
        const bool written = ::write(fds[1], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
        // Nothing is torn down: the process ends here, as the measurement needs nothing more.
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    LoadReport report;
    const bool read = ::read(fds[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    result = report;
    return read && report.seconds >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The baseline: the file read as the reader reads it (its size from the stream, then pieces of
// 64 KiB straight into Expat's buffer), every element reported to an empty handler.
bool bareParse(const std::string& file, long& elements) {
    XML_Parser parser = bench::makeReaderLikeParser(nullptr, &elements);
    const bool ok = bench::parseFileInPieces(parser, file.c_str());
    XML_ParserFree(parser);
    return ok;
}

void configLoad(benchmark::State& state, bool traced) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("calvora-bench-config-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("CALVORA_REGISTRY", (dir / "registry").c_str(), 1);
    const std::string file = (dir / "config.xml").string();
    std::ofstream(file, std::ios::binary) << bench::makeConfig(traced);

    double subjectSeconds = 0;
    double baselineSeconds = 0;
    double traceBytes = 0; // what the last load wrote to its trace files
    for (auto _ : state) {
        LoadReport report;
        if (!serverLoad(file, dir, traced, report)) {
            state.SkipWithError("the server did not load the configuration");
            break;
        }
        const double s = report.seconds;
        long elements = 0;
        const double b = timed([&] {
            if (!bareParse(file, elements))
                state.SkipWithError("Expat did not parse the configuration");
        });
        benchmark::DoNotOptimize(elements);
        traceBytes = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
            if (entry.path().extension() == ".trc") {
                traceBytes += static_cast<double>(entry.file_size(ec));
                std::filesystem::remove(entry.path(), ec);
            }
        subjectSeconds += s;
        baselineSeconds += b;
        state.SetIterationTime(s + b);
    }
    std::filesystem::remove_all(dir);
    const double n = static_cast<double>(state.iterations());
    if (n == 0 || baselineSeconds == 0)
        return;
    state.counters["value"] = subjectSeconds / n;
    state.counters["baseline"] = baselineSeconds / n;
    state.counters["ratio"] = subjectSeconds / baselineSeconds;
    state.SetLabel("s");
    if (traced)
        state.counters["trace_bytes"] = traceBytes;
}

// P2/config_memory: resident bytes per datapoint that loading the generated config.xml leaves (the
// tags with their properties, the nodes, units and aliases, and whatever the load's buffers left
// resident), beside plain records of the same datapoints (item id, value, four property values)
// made in the same process after it. Median of three loads.
void configMemory(benchmark::State& state) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("calvora-bench-memory-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("CALVORA_REGISTRY", (dir / "registry").c_str(), 1);
    const std::string file = (dir / "config.xml").string();
    std::ofstream(file, std::ios::binary) << bench::makeConfig(false);
    std::vector<LoadReport> reports;
    for (auto _ : state) {
        LoadReport report;
        if (!serverLoad(file, dir, false, report)) {
            state.SkipWithError("the server did not load the configuration");
            break;
        }
        reports.push_back(report);
    }
    std::filesystem::remove_all(dir);
    if (reports.empty())
        return;
    std::sort(reports.begin(), reports.end(),
              [](const LoadReport& a, const LoadReport& b) { return a.rssPerDatapoint < b.rssPerDatapoint; });
    const LoadReport& median = reports[reports.size() / 2];
    state.counters["value"] = median.rssPerDatapoint;
    state.counters["baseline"] = median.bareRssPerDatapoint;
    state.counters["ratio"] =
        median.bareRssPerDatapoint > 0 ? median.rssPerDatapoint / median.bareRssPerDatapoint : 0;
    state.SetLabel("resident bytes/datapoint");
}

BENCHMARK(configMemory)->Name("P2/config_memory")->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(configLoad, off, false)
    ->Name("P3/config_load")
    ->Iterations(kBatches)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(configLoad, traced, true)
    ->Name("P3/config_load_traced")
    ->Iterations(kBatches)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
