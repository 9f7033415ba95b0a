// P1/socket: data changes per second delivered to a client process over the session socket.
//
// The kit runs in this process with 100,000 tags; a client process (forked at start, before any
// thread exists) connects to the kit's session server, opens a DA server object and adds every
// tag to one of ten active 100 ms groups of 10,000 items. One batch: every tag takes a new value,
// the (fake) clock moves one update period and the delivery thread is woken; the batch ends when
// the client has read and decoded all 100,000 changes. The baseline, interleaved batch by batch:
// the same client reads and decodes lines of the same shape and size, written by a bare thread
// of this process to the same kind of socket with nothing in between (no kit, no encoding).
//
// Counters (docs: CONTRACTS.md): value = the kit's changes/s, baseline = the raw stream's
// changes/s, ratio = value / baseline.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/SOAsSEntry.h"
#include "kit/SODaSServer.h"
#include "kit/SODaSTag.h"
#include "kit/ipc/IpcCodec.h"
#include "kit/ipc/IpcServer.h"
#include "kit/ipc/KitIpcHandler.h"
#include "platform/Clock.h"

using nlohmann::json;

namespace {

constexpr int kGroups = 10;
constexpr int kItemsPerGroup = 10000;
constexpr int kItems = kGroups * kItemsPerGroup;
constexpr std::uint32_t kUpdateRate = 100;

std::string itemId(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "PaSig_%06d", i);
    return buf;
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

bool writeControl(int fd, std::string_view text) {
    return kitipc::sendAll(fd, text);
}

// ---- the client process -----------------------------------------------------------------------

// Decodes the data-change lines of the protocol as a client does: every field of every item is
// read (texts as views, numbers converted), nothing allocated per item.
class ChangeDecoder {
public:
    // The number of items of a dataChange line; -1 for any other line (a reply).
    long decode(std::string_view line) {
        m_p = line.data();
        m_end = line.data() + line.size();
        m_ok = true;
        bool isChange = false;
        long items = 0;
        expect('{');
        while (m_ok && !peek('}')) {
            std::string_view key = str();
            expect(':');
            if (key == "event") {
                isChange = str() == "dataChange";
            } else if (key == "items") {
                expect('[');
                while (m_ok && !peek(']')) {
                    item();
                    ++items;
                    if (!peek(']'))
                        expect(',');
                }
                expect(']');
            } else {
                skipValue();
            }
            if (!peek('}'))
                expect(',');
        }
        return m_ok && isChange ? items : -1;
    }
    std::uint64_t checksum() const { return m_sum; }

private:
    void item() {
        expect('{');
        while (m_ok && !peek('}')) {
            std::string_view key = str();
            expect(':');
            if (key == "value") {
                expect('{');
                while (m_ok && !peek('}')) {
                    std::string_view k = str();
                    expect(':');
                    if (k == "type")
                        m_sum += str().size();
                    else
                        scalar();
                    if (!peek('}'))
                        expect(',');
                }
                expect('}');
            } else if (key == "itemId") {
                m_sum += str().size();
            } else {
                scalar();
            }
            if (!peek('}'))
                expect(',');
        }
        expect('}');
    }
    void scalar() {
        if (m_p >= m_end) {
            m_ok = false;
            return;
        }
        if (*m_p == '"') {
            m_sum += str().size();
        } else if (*m_p == 't' || *m_p == 'f' || *m_p == 'n') {
            while (m_p < m_end && std::isalpha(static_cast<unsigned char>(*m_p)))
                ++m_p;
        } else {
            // Whole numbers (handles, qualities, times, most values) as integers; the rest as
            // doubles.
            std::int64_t i = 0;
            auto r = std::from_chars(m_p, m_end, i);
            if (r.ec == std::errc() &&
                (r.ptr == m_end || (*r.ptr != '.' && *r.ptr != 'e' && *r.ptr != 'E'))) {
                m_p = r.ptr;
                m_sum += static_cast<std::uint64_t>(i);
                return;
            }
            double d = 0;
            r = std::from_chars(m_p, m_end, d);
            if (r.ec != std::errc())
                m_ok = false;
            m_p = r.ptr;
            m_sum += static_cast<std::uint64_t>(d);
        }
    }
    void skipValue() {
        if (m_p < m_end && (*m_p == '{' || *m_p == '[')) {
            int depth = 0;
            bool inStr = false;
            for (; m_p < m_end; ++m_p) {
                char c = *m_p;
                if (inStr) {
                    if (c == '\\')
                        ++m_p;
                    else if (c == '"')
                        inStr = false;
                } else if (c == '"') {
                    inStr = true;
                } else if (c == '{' || c == '[') {
                    ++depth;
                } else if ((c == '}' || c == ']') && --depth == 0) {
                    ++m_p;
                    return;
                }
            }
            m_ok = false;
            return;
        }
        scalar();
    }
    std::string_view str() {
        if (!expect('"'))
            return {};
        const char* b = m_p;
        while (m_p < m_end && *m_p != '"')
            m_p += *m_p == '\\' ? 2 : 1;
        if (m_p >= m_end) {
            m_ok = false;
            return {};
        }
        return std::string_view(b, static_cast<std::size_t>(m_p++ - b));
    }
    bool peek(char c) const { return m_p < m_end && *m_p == c; }
    bool expect(char c) {
        if (m_p < m_end && *m_p == c) {
            ++m_p;
            return true;
        }
        m_ok = false;
        return false;
    }

    const char* m_p = nullptr;
    const char* m_end = nullptr;
    bool m_ok = true;
    std::uint64_t m_sum = 0;
};

// One stream the client reads: splits lines, decodes them, and tells the bench (one byte on the
// control socket) whenever another kItems changes have come.
struct Stream {
    int fd = -1;
    char tag = 0;
    std::string buf;
    std::size_t start = 0;
    std::size_t scanned = 0; // no line end before this
    std::uint64_t changes = 0;
    std::vector<std::string> replies; // reply lines, while the setup waits for them

    // Reads what is there; false when the stream has ended.
    bool pump(ChangeDecoder& dec, int control) {
        char chunk[1 << 18];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            return true;
        if (n <= 0)
            return false;
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = buf.find('\n', std::max(start, scanned))) != std::string::npos) {
            std::string_view line(buf.data() + start, nl - start);
            start = nl + 1;
            const long items = dec.decode(line);
            if (items < 0) {
                replies.emplace_back(line);
                continue;
            }
            const std::uint64_t before = changes / kItems;
            changes += static_cast<std::uint64_t>(items);
            for (std::uint64_t b = before; b < changes / kItems; ++b)
                if (!writeControl(control, std::string_view(&tag, 1)))
                    return false;
        }
        buf.erase(0, start);
        start = 0;
        scanned = buf.size();
        return true;
    }
};

// Sends a request on the kit's stream and waits for its reply, decoding what comes meanwhile.
json request(Stream& s, ChangeDecoder& dec, int control, const json& req) {
    if (!kitipc::sendAll(s.fd, req.dump() + "\n"))
        return json();
    while (s.replies.empty())
        if (!s.pump(dec, control))
            return json();
    json reply = json::parse(s.replies.front(), nullptr, false);
    s.replies.erase(s.replies.begin());
    return reply;
}

bool setUpKitSession(Stream& s, ChangeDecoder& dec, int control) {
    json r = request(s, dec, control, json{{"id", 1}, {"op", "open"}, {"server", "DA"}});
    if (r.value("hr", -1) != 0)
        return false;
    const int server = r["server"].get<int>();
    for (int g = 0; g < kGroups; ++g) {
        r = request(s, dec, control,
                    json{{"id", 2},
                         {"op", "addGroup"},
                         {"server", server},
                         {"name", "g" + std::to_string(g)},
                         {"active", true},
                         {"updateRate", kUpdateRate}});
        if (r.value("hr", -1) != 0)
            return false;
        json ids = json::array();
        for (int i = 0; i < kItemsPerGroup; ++i)
            ids.push_back(itemId(g * kItemsPerGroup + i));
        r = request(
            s, dec, control,
            json{{"id", 3}, {"op", "addItems"}, {"server", server}, {"group", r["group"]}, {"items", ids}});
        if (r.value("hr", -1) != 0)
            return false;
    }
    return true;
}

// The client process: "kit <path>\n" and "raw <path>\n" on the control socket connect its two
// streams; it ends when the control socket closes.
[[noreturn]] void clientProcess(int control) {
    ChangeDecoder dec;
    Stream kit, raw;
    kit.tag = 'k';
    raw.tag = 'r';
    std::string cmd;
    for (;;) {
        pollfd fds[3] = {{control, POLLIN, 0}, {kit.fd, POLLIN, 0}, {raw.fd, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0 && errno != EINTR)
            break;
        if (fds[0].revents) {
            char c[256];
            ssize_t n = ::read(control, c, sizeof c);
            if (n <= 0)
                break;
            cmd.append(c, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = cmd.find('\n')) != std::string::npos) {
                const std::string line = cmd.substr(0, nl);
                cmd.erase(0, nl + 1);
                Stream& s = line.rfind("kit ", 0) == 0 ? kit : raw;
                s.fd = connectTo(line.substr(4));
                if (s.fd < 0 || (&s == &kit && !setUpKitSession(kit, dec, control)))
                    writeControl(control, "!");
            }
        }
        if (fds[1].revents && !kit.pump(dec, control))
            break;
        if (fds[2].revents && !raw.pump(dec, control))
            break;
    }
    ::_exit(dec.checksum() == 0 ? 1 : 0);
}

// ---- the bench process ------------------------------------------------------------------------

int g_control = -1;
pid_t g_child = -1;

std::string benchDir() {
    static const std::string dir = [] {
        std::string d =
            (std::filesystem::temp_directory_path() / ("socket_changes_" + std::to_string(::getpid())))
                .string();
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

// Waits for the client's signal `tag`; false on an error signal or a client gone.
bool waitFor(char tag) {
    char c = 0;
    for (;;) {
        ssize_t n = ::read(g_control, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        return n == 1 && c == tag;
    }
}

// The kit with kItems tags, its session server, and a fake clock that the bench moves one update
// period per batch.
struct KitSide {
    KitSide() {
        ::setenv("CALVORA_REGISTRY", (benchDir() + "/registry").c_str(), 1);
        platform::setClock(&clock);
        createKitGlobals();
        as = SOAsSEntry::getInstance();
        as->initialize(SOAsSEntry::kAppTypeOutProc, "{BENCH-SOCK-DA}", "{BENCH-SOCK-AE}", nullptr, 0);
        da = as->getDAEntry();
        da->setScanRate(kUpdateRate);
        as->start();
        SOCmnPointer<SODaSNameSpaceRoot> root = da->getNameSpaceRoot();
        tags.reserve(kItems);
        for (int i = 0; i < kItems; ++i) {
            SOCmnPointer<SODaSTag> t(new SODaSTag());
            t->setName(SOCmnString(itemId(i)));
            t->setNativeDatatype(VT_I4);
            root->addLeaf(t.get());
            t->updateValue(platform::Variant::fromI4(0));
            tags.push_back(t);
        }
        sessions = std::make_unique<kitipc::KitIpcServer>(benchDir() + "/kit.sock");
        started = sessions->start();
    }
    ~KitSide() {
        sessions.reset();
        tags.clear();
        da.reset();
        as.reset();
        destroyKitGlobals();
        platform::setClock(nullptr);
    }
    // One period: every tag changes, then the clock moves on and the delivery is woken.
    void changeAll(std::int32_t value) {
        const platform::Variant v = platform::Variant::fromI4(value);
        for (auto& t : tags)
            t->updateValue(v);
        clock.advance(kUpdateRate);
        for (const SOCmnPointer<SOSrvServer>& s : da->getServers())
            if (auto* d = dynamic_cast<SODaSServer*>(s.get()))
                d->wakeForGroup();
    }

    platform::FakeClock clock;
    SOCmnPointer<SOAsSEntry> as;
    SOCmnPointer<SODaSEntry> da;
    std::vector<SOCmnPointer<SODaSTag>> tags;
    std::unique_ptr<kitipc::KitIpcServer> sessions;
    bool started = false;
};

// Writes one period's lines, as they would come from the kit, to the client's raw stream.
class RawStream {
public:
    RawStream() {
        m_path = benchDir() + "/raw.sock";
        m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", m_path.c_str());
        m_ok = ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(m_listen, 1) == 0;
        const platform::FileTime now = platform::fileTimeNow();
        for (int g = 0; g < kGroups; ++g) {
            json items = json::array();
            for (int i = 0; i < kItemsPerGroup; ++i) {
                KitDataChange c;
                c.itemHandle = static_cast<std::uint32_t>(i + 1);
                c.itemId = itemId(g * kItemsPerGroup + i);
                c.value = platform::Variant::fromI4(12345);
                c.quality = OPC_QUALITY_GOOD;
                c.timeStamp = now;
                items.push_back(kitipc::encodeDataChange(c));
            }
            m_lines += kitipc::toLine(json{{"event", "dataChange"},
                                           {"server", 1},
                                           {"group", g + 1},
                                           {"clientHandle", 0},
                                           {"transactionId", 0},
                                           {"items", std::move(items)}});
        }
    }
    ~RawStream() {
        if (m_fd >= 0)
            ::close(m_fd);
        ::close(m_listen);
        ::unlink(m_path.c_str());
    }
    bool connect() {
        if (!m_ok || !writeControl(g_control, "raw " + m_path + "\n"))
            return false;
        m_fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        return m_fd >= 0;
    }
    bool sendPeriod() { return kitipc::sendAll(m_fd, m_lines); }

private:
    std::string m_path;
    std::string m_lines;
    int m_listen = -1;
    int m_fd = -1;
    bool m_ok = false;
};

void BM_SocketChanges(benchmark::State& state) {
    KitSide kit;
    if (!kit.started) {
        state.SkipWithError("the kit's session server did not start");
        return;
    }
    RawStream raw;
    if (!raw.connect()) {
        state.SkipWithError("no raw stream");
        return;
    }
    // The client's session, and the first values of every item.
    if (!writeControl(g_control, "kit " + kit.sessions->socketPath() + "\n") || !waitFor('k')) {
        state.SkipWithError("the client could not set up its session");
        return;
    }
    using Clock = std::chrono::steady_clock;
    Clock::duration kitTime{}, rawTime{};
    std::int32_t value = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        kit.changeAll(++value);
        if (!waitFor('k')) {
            state.SkipWithError("the client lost the kit's session");
            return;
        }
        auto t1 = Clock::now();
        if (!raw.sendPeriod() || !waitFor('r')) {
            state.SkipWithError("the client lost the raw stream");
            return;
        }
        auto t2 = Clock::now();
        kitTime += t1 - t0;
        rawTime += t2 - t1;
    }
    const double changes = static_cast<double>(state.iterations()) * kItems;
    const double value_ = changes / std::chrono::duration<double>(kitTime).count();
    const double baseline = changes / std::chrono::duration<double>(rawTime).count();
    state.counters["value"] = value_;
    state.counters["baseline"] = baseline;
    state.counters["ratio"] = value_ / baseline;
    state.SetLabel("changes/s");
}

} // namespace

BENCHMARK(BM_SocketChanges)->Name("P1/socket")->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The client process is forked before any thread exists.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 1;
    g_child = ::fork();
    if (g_child < 0)
        return 1;
    if (g_child == 0) {
        ::close(sv[0]);
        clientProcess(sv[1]);
    }
    ::close(sv[1]);
    g_control = sv[0];

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    ::close(g_control);
    int status = 0;
    ::waitpid(g_child, &status, 0);
    std::error_code ec;
    std::filesystem::remove_all(benchDir(), ec);
    return 0;
}
