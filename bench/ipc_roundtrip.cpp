// Read round trips per second over the session socket: one client sends a cache read of 1 or
// of 100 items and waits for its reply, again and again, against the kit's session server (the
// kit in this process with 100 tags). The baseline, in the same run: the same request lines
// answered with the same reply lines by a bare socket server that parses nothing and asks no kit,
// so it shows what the socket and the client cost alone.
//
// Both runs use the same client: it writes the request line, reads one reply line and parses it.
// Counter "roundtrips/s" counts replies; the kit's runs also report "vs_baseline", their rate over
// the baseline's of the same item count in this run (below 1: the share of the time that goes to
// the server's own work).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/SOAsSEntry.h"
#include "kit/SODaSTag.h"
#include "kit/ipc/KitIpcHandler.h"

using nlohmann::json;

namespace {

constexpr int kTags = 100;
std::map<int, double> g_baselineRate; // items per request -> round trips per second

std::string benchDir() {
    static const std::string dir = [] {
        std::string d =
            (std::filesystem::temp_directory_path() / ("ipc_roundtrip_" + std::to_string(::getpid())))
                .string();
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

int connectTo(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Reads '\n'-ended lines from a socket.
class LineReader {
public:
    explicit LineReader(int fd) : m_fd(fd) {}
    bool next(std::string& line) {
        for (;;) {
            auto nl = m_buf.find('\n', m_start);
            if (nl != std::string::npos) {
                line.assign(m_buf, m_start, nl - m_start);
                m_start = nl + 1;
                if (m_start == m_buf.size()) {
                    m_buf.clear();
                    m_start = 0;
                }
                return true;
            }
            char chunk[65536];
            ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            m_buf.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int m_fd;
    std::string m_buf;
    std::size_t m_start = 0;
};

// The client of both runs.
class Client {
public:
    explicit Client(const std::string& path) : m_fd(connectTo(path)), m_reader(m_fd) {}
    ~Client() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    // One round trip; the parsed reply.
    json roundTrip(const std::string& requestLine) {
        if (!kitipc::sendAll(m_fd, requestLine) || !m_reader.next(m_line))
            return json();
        return json::parse(m_line, nullptr, false);
    }

private:
    int m_fd;
    LineReader m_reader;
    std::string m_line;
};

// The kit with kTags tags under the namespace root, and its session server.
struct KitSide {
    KitSide() {
        ::setenv("CALVORA_REGISTRY", (benchDir() + "/registry").c_str(), 1);
        createKitGlobals();
        as = SOAsSEntry::getInstance();
        as->initialize(SOAsSEntry::kAppTypeOutProc, "{BENCH-IPC-DA}", "{BENCH-IPC-AE}", nullptr, 0);
        SOCmnPointer<SODaSEntry> da = as->getDAEntry();
        da->setScanRate(100);
        as->start();
        SOCmnPointer<SODaSNameSpaceRoot> root = da->getNameSpaceRoot();
        for (int i = 0; i < kTags; ++i) {
            SOCmnPointer<SODaSTag> t(new SODaSTag());
            t->setName(SOCmnString::sprintf("T%03d", i));
            root->addLeaf(t.get());
            t->updateValue(platform::Variant::fromI4(i), OPC_QUALITY_GOOD);
            tags.push_back(t);
        }
        sessions = std::make_unique<kitipc::KitIpcServer>(benchDir() + "/kit.sock");
        started = sessions->start();
    }
    ~KitSide() {
        sessions.reset();
        tags.clear();
        as.reset();
        destroyKitGlobals();
    }
    SOCmnPointer<SOAsSEntry> as;
    std::vector<SOCmnPointer<SODaSTag>> tags;
    std::unique_ptr<kitipc::KitIpcServer> sessions;
    bool started = false;
};

std::unique_ptr<KitSide> g_kit; // made by the first run, ended by main

KitSide& kit() {
    if (!g_kit)
        g_kit = std::make_unique<KitSide>();
    return *g_kit;
}

// Answers every line it reads with `reply`, on one connection, until the client leaves.
class BareServer {
public:
    explicit BareServer(std::string reply) : m_reply(std::move(reply) + "\n") {
        m_path = benchDir() + "/bare.sock";
        ::unlink(m_path.c_str());
        m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", m_path.c_str());
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 1) != 0)
            return;
        m_thread = std::thread([this] { serve(); });
    }
    ~BareServer() {
        ::shutdown(m_listen, SHUT_RDWR); // ends an accept that no client came to
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listen);
        ::unlink(m_path.c_str());
    }
    const std::string& path() const { return m_path; }

private:
    void serve() {
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        LineReader reader(fd);
        std::string line;
        while (reader.next(line))
            if (!kitipc::sendAll(fd, m_reply))
                break;
        ::close(fd);
    }

    std::string m_reply;
    std::string m_path;
    int m_listen = -1;
    std::thread m_thread;
};

// The request of `items` items, as one line, and a DA server object to send it to.
std::string readRequest(int items) {
    json ids = json::array();
    for (int i = 0; i < items; ++i)
        ids.push_back(SOCmnString::sprintf("T%03d", i % kTags).str());
    return json{{"id", 7}, {"op", "read"}, {"server", 1}, {"items", ids}, {"source", "cache"}}.dump() + "\n";
}

// The reply the kit gives to the request (taken from the kit itself, so both runs carry the same
// lines).
std::string kitReply(const std::string& request) {
    Client c(kit().sessions->socketPath());
    c.roundTrip(json{{"id", 1}, {"op", "open"}, {"server", "DA"}}.dump() + "\n");
    return c.roundTrip(request).dump();
}

void BM_BareSocketEcho(benchmark::State& state) {
    const int items = static_cast<int>(state.range(0));
    if (!kit().started) {
        state.SkipWithError("the kit's session server did not start");
        return;
    }
    const std::string request = readRequest(items);
    BareServer server(kitReply(request));
    {
        Client c(server.path());
        if (!c.ok()) {
            state.SkipWithError("no bare server");
            return;
        }
        for (auto _ : state) {
            json r = c.roundTrip(request);
            if (r["values"].size() != static_cast<std::size_t>(items)) {
                state.SkipWithError("short reply");
                break;
            }
            benchmark::DoNotOptimize(r);
        }
    }
    state.counters["roundtrips/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["items/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * items, benchmark::Counter::kIsRate);
    state.SetLabel("baseline");
}

void BM_KitSessionRead(benchmark::State& state) {
    const int items = static_cast<int>(state.range(0));
    if (!kit().started) {
        state.SkipWithError("the kit's session server did not start");
        return;
    }
    const std::string request = readRequest(items);
    Client c(kit().sessions->socketPath());
    if (!c.ok() ||
        c.roundTrip(json{{"id", 1}, {"op", "open"}, {"server", "DA"}}.dump() + "\n").value("hr", -1) != 0) {
        state.SkipWithError("cannot open a DA server object");
        return;
    }
    for (auto _ : state) {
        json r = c.roundTrip(request);
        if (r["values"].size() != static_cast<std::size_t>(items)) {
            state.SkipWithError("short reply");
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    state.counters["roundtrips/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["items/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * items, benchmark::Counter::kIsRate);
}

// The kit's rate over the baseline's, once both have run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(::isatty(1) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> out = runs;
        for (Run& r : out) {
            if (r.error_occurred || r.real_accumulated_time <= 0)
                continue;
            const int items = std::atoi(r.run_name.args.c_str());
            const double rate = static_cast<double>(r.iterations) / r.real_accumulated_time;
            if (r.run_name.function_name == "BM_BareSocketEcho")
                g_baselineRate[items] = rate;
            else if (g_baselineRate.count(items))
                r.counters["vs_baseline"] = rate / g_baselineRate[items];
        }
        ConsoleReporter::ReportRuns(out);
    }
};

} // namespace

BENCHMARK(BM_BareSocketEcho)->Arg(1)->Arg(100)->UseRealTime();
BENCHMARK(BM_KitSessionRead)->Arg(1)->Arg(100)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    g_kit.reset();
    std::error_code ec;
    std::filesystem::remove_all(benchDir(), ec);
    return 0;
}
