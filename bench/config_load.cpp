// P3/config_load: seconds to load a config.xml of 100,000 datapoints the way the server starts:
// the first pass of the OPC manager (state cells, command tag) and the application's full pass
// that builds the connections, devices, tags, units and aliases. Beside it, a bare Expat parse of
// the same file (read from disk, every element reported to an empty handler). The two run batch by
// batch in turn, each timed on its own; setting up the server is not timed.
#include <benchmark/benchmark.h>

#include <expat.h>
#include <sys/wait.h>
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
constexpr int kBatches = 5;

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

// The server's two passes over the file, in a child process of its own: the server loads its
// configuration once, into a fresh heap, and so does each measurement (a heap that has held and
// freed a whole configuration before allocates much slower). The child reports the seconds of the
// load through a pipe; false when a step failed.
bool serverLoad(const std::string& file, double& seconds) {
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        ::close(fds[0]);
        SOCmnTrace* trace = SOCmnTrace::createInstance();
        trace->setFileEnable(false);
        for (std::uint32_t level = 0; level < SOCmnTrace::kLevelCount; ++level)
            trace->setLevelMask(level, 0);
        createKitGlobals();
        OpcManager* opc = OpcManager::createInstance();
        opc->m_serverKind = 1;
        opc->m_configFileName = file;
        bool ok = opc->init() == 1;
        const double s = timed([&] {
            ok = ok && opc->createNamespace() == 1;
            if (!ok)
                return;
            BenchApp* app = BenchApp::install();
            app->initCommandTables();
            app->setConfigurationFile(file);
            ok = app->load() == 1;
        });
        const double report = ok ? s : -1;
        const bool written = ::write(fds[1], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
        // Nothing is torn down: the process ends here, as the measurement needs nothing more.
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    double report = -1;
    const bool read = ::read(fds[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    seconds = report;
    return read && report >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
