// P3/config_load: seconds to load a config.xml of 100,000 datapoints the way the server starts:
// the first pass of the OPC manager (state cells, command tag) and the application's full pass
// that builds the connections, devices, tags, units and aliases. Beside it, a bare Expat parse of
// the same file (read from disk, every element reported to an empty handler). The two run batch by
// batch in turn, each timed on its own; setting up and tearing down the server is not timed.
#include <benchmark/benchmark.h>

#include <expat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "kit/SOAsSEntry.h"
#include "kit/SOCmnTrace.h"
#include "srv/core/CServerApp.h"
#include "srv/opc/OpcManager.h"

namespace {

constexpr int kDatapoints = 100000;
constexpr int kDevices = 100;
constexpr int kBatches = 3;

// The example configuration's shape: state cells per datapoint type, then controllers, devices
// with their datapoints (mostly resource tags, a tenth units) and aliases.
std::string makeConfig() {
    std::string x;
    x.reserve(12 << 20);
    x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<configuration30>\n";
    x += "  <initcomonstartup>true</initcomonstartup>\n  <ReconnectSyc WaitTimeSpan=\"30000\"/>\n"
         "  <ParallelReconnect WaitTimeSpan=\"10000\"/>\n  <identifier>\n";
    const char* const types[] = {"Call",
                                 "Zone",
                                 "Zone group",
                                 "Control output",
                                 "Fault",
                                 "Emergency",
                                 "Result",
                                 "NC Error",
                                 "Calvora",
                                 "Network controller",
                                 "Power amplifier",
                                 "Cobranet expander",
                                 "Call station",
                                 "Audio expander",
                                 "Fiber interface",
                                 "Multichannel interface",
                                 "Error"};
    char line[512];
    for (const char* type : types) {
        std::snprintf(line, sizeof line, "    <datapointtype name=\"%s\">\n", type);
        x += line;
        const int cells = std::string_view(type) == "Result" ? 1 : 40;
        for (int c = 0; c < cells; ++c) {
            std::snprintf(line, sizeof line, "      <cv cv=\"%d\" stateid=\"State %d\"/>\n", c, c);
            x += line;
        }
        x += "    </datapointtype>\n";
    }
    x += "  </identifier>\n  <addressspace nrcallitems=\"3\" callendfaultytoinactiveperiod=\"10000\" "
         "waitforlastexistingevent=\"5000\">\n";
    for (int d = 0; d < kDevices; ++d) {
        std::snprintf(line, sizeof line,
                      "    <communicationunit name=\"SYC%d\" ipaddress=\"127.0.0.1\" ipport=\"%d\" "
                      "username=\"operator\" password=\"calvora-sim\" backupsyc=\"false\"/>\n",
                      d, 7000 + d);
        x += line;
    }
    const char* const unitTypes[] = {"Power amplifier", "Call station", "Audio expander", "Fiber interface",
                                     "Multichannel interface"};
    const int perDevice = kDatapoints / kDevices;
    for (int d = 0; d < kDevices; ++d) {
        std::snprintf(line, sizeof line, "    <device name=\"Building%d\" communicationunitname=\"SYC%d\">\n",
                      d, d);
        x += line;
        std::snprintf(line, sizeof line,
                      "      <datapoint datapointtypeid=\"Network controller\" name=\"SYC%d\"/>\n", d);
        x += line;
        for (int i = 1; i < perDevice; ++i) {
            const int kind = i % 10;
            if (kind == 0) {
                std::snprintf(line, sizeof line,
                              "      <datapoint datapointtypeid=\"%s\" name=\"Unit%d_%d\"/>\n",
                              unitTypes[(i / 10) % 5], d, i);
            } else if (kind <= 5) {
                std::snprintf(line, sizeof line,
                              "      <datapoint datapointtypeid=\"Zone\" name=\"Zone%d_%d\" "
                              "zoneunits=\"Unit%d_%d\"/>\n",
                              d, i, d, i - kind);
            } else if (kind == 6) {
                std::snprintf(line, sizeof line,
                              "      <datapoint datapointtypeid=\"Zone group\" name=\"ZoneGroup%d_%d\"/>\n",
                              d, i);
            } else if (kind <= 8) {
                std::snprintf(line, sizeof line,
                              "      <datapoint datapointtypeid=\"Control output\" name=\"Out%d_%d\"/>\n", d,
                              i);
            } else {
                std::snprintf(line, sizeof line,
                              "      <datapoint datapointtypeid=\"BGM channel\" name=\"BGM%d_%d\"/>\n", d, i);
            }
            x += line;
        }
        std::snprintf(
            line, sizeof line,
            "      <inputalias name=\"Mic%d\" aliasid=\"Mic\" backupname=\"In%d\" unit=\"Unit%d_20\"/>\n"
            "      <outputalias name=\"Zone%d_1\" aliasid=\"Hall\" visible=\"true\" unit=\"Unit%d_0\"/>\n",
            d, d, d, d, d);
        x += line;
        x += "    </device>\n";
    }
    x += "  </addressspace>\n</configuration30>\n";
    return x;
}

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

// The server's two passes over the file; false when a step failed.
bool serverLoad(const std::string& file, double& seconds) {
    createKitGlobals();
    OpcManager* opc = OpcManager::createInstance();
    opc->m_serverKind = 1;
    opc->m_configFileName = file;
    opc->m_shutdownPauseHook = [](std::uint32_t) {};
    bool ok = opc->init() == 1;
    BenchApp* app = nullptr;
    seconds = timed([&] {
        ok = ok && opc->createNamespace() == 1;
        if (!ok)
            return;
        app = BenchApp::install();
        app->initCommandTables();
        app->setConfigurationFile(file);
        ok = app->load() == 1;
    });
    if (app) {
        app->stop();
        app->cleanup();
        CServerApp::deleteInstance();
    }
    opc->shutdown();
    opc->releaseServerRoots();
    opc->terminateEntry();
    OpcManager::destroyInstance();
    destroyKitGlobals();
    return ok;
}

void XMLCALL onStart(void* user, const char*, const char**) {
    ++*static_cast<long*>(user);
}
void XMLCALL onEnd(void*, const char*) {}

// The baseline: the file read and parsed by Expat, every element reported to an empty handler.
bool bareParse(const std::string& file, long& elements) {
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &elements);
    XML_SetElementHandler(parser, onStart, onEnd);
    const bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

void configLoad(benchmark::State& state) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("calvora-bench-config-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("CALVORA_REGISTRY", (dir / "registry").c_str(), 1);
    const std::string file = (dir / "config.xml").string();
    std::ofstream(file, std::ios::binary) << makeConfig();

    SOCmnTrace* trace = SOCmnTrace::createInstance();
    trace->setFileEnable(false);
    for (std::uint32_t level = 0; level < SOCmnTrace::kLevelCount; ++level)
        trace->setLevelMask(level, 0);

    double subjectSeconds = 0;
    double baselineSeconds = 0;
    for (auto _ : state) {
        double s = 0;
        if (!serverLoad(file, s)) {
            state.SkipWithError("the server did not load the configuration");
            break;
        }
        long elements = 0;
        const double b = timed([&] {
            if (!bareParse(file, elements))
                state.SkipWithError("Expat did not parse the configuration");
        });
        benchmark::DoNotOptimize(elements);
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
}

BENCHMARK(configLoad)
    ->Name("P3/config_load")
    ->Iterations(kBatches)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
