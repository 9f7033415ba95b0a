// A crowd of clients against the real server: 1,000 connections opened at once. The server takes
// as many sessions as its limit allows and turns the others away with the documented error line;
// the sessions it took are served on, a slot that frees is taken again, and the server's thread
// count stays within its bound however many server objects the sessions open.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "e2e/E2eSupport.h"
#include "support/ProcessStatus.h"

using nlohmann::json;
using namespace e2e;
using testsupport::cpuTicksOf;
using testsupport::threadsOf;

namespace {

constexpr int kOutOfMemory = -2147024882; // E_OUTOFMEMORY
constexpr std::size_t kCap = 40;          // low, so that the test needs few descriptors and threads
constexpr int kClients = 1000;
constexpr int kObjectsPerSession = 8;

// Lines of the kit's client trace ("KitClient ... Client 3 connected") that end with `what`.
int clientTraceLines(const StagedServer& staged, const std::string& what) {
    int n = 0;
    for (const auto& line : staged.traceLines())
        if (line.find("KitClient") != std::string::npos && line.size() >= what.size() &&
            line.compare(line.size() - what.size(), what.size(), what) == 0)
            ++n;
    return n;
}

std::string refusalLine() {
    return "session refused: the server serves at most " + std::to_string(kCap) + " sessions at a time";
}

} // namespace

TEST(SessionLimit, AThousandClientsAtOnceAreRefusedPastTheLimitAndTheOthersAreServed) {
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < kClients + 200) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, kClients + 200);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    ASSERT_GE(files.rlim_cur, static_cast<rlim_t>(kClients + 100)) << "too few descriptors for the test";

    StagedServer staged;
    Subprocess::Options o = staged.serverOptions({});
    o.env["CALVORA_MAX_SESSIONS"] = std::to_string(kCap);
    Subprocess server(o);
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.waitForLine("calvora-proxy: serving", kGenerous)) << server.output();
    const int idleThreads = threadsOf(server.pid());
    ASSERT_GT(idleThreads, 0);

    // Every client connects and asks for a server object at once, from several threads.
    std::vector<std::unique_ptr<LineSession>> clients(kClients);
    {
        std::vector<std::thread> crowd;
        constexpr int kThreads = 8;
        for (int t = 0; t < kThreads; ++t)
            crowd.emplace_back([&, t] {
                for (int i = t; i < kClients; i += kThreads) {
                    clients[i] = std::make_unique<LineSession>(staged.socket());
                    if (clients[i]->ok())
                        clients[i]->send({{"id", 1}, {"op", "open"}, {"server", "DA"}});
                }
            });
        for (auto& t : crowd)
            t.join();
    }
    std::vector<LineSession*> served;
    int refused = 0;
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(clients[i]->ok()) << "connect failed";
        json first = clients[i]->reply();
        ASSERT_TRUE(first.is_object()) << "no line";
        if (first["id"] == 1) {
            EXPECT_EQ(first["hr"], 0) << first.dump();
            served.push_back(clients[i].get());
            continue;
        }
        // The refusal: one line, then the end of the connection.
        EXPECT_EQ(first["id"], nullptr) << first.dump();
        EXPECT_EQ(first["hr"], kOutOfMemory) << first.dump();
        EXPECT_EQ(first.value("error", ""), refusalLine()) << first.dump();
        EXPECT_TRUE(clients[i]->closedByServer());
        ++refused;
    }
    EXPECT_EQ(served.size(), kCap);
    EXPECT_EQ(refused, kClients - static_cast<int>(kCap));

    // The sessions within the limit are served, also with many server objects each; their
    // threads do not grow with the objects: each session costs at most three.
    for (LineSession* s : served)
        for (int k = 2; k <= kObjectsPerSession; ++k)
            ASSERT_EQ(s->call({{"id", k}, {"op", "open"}, {"server", k % 2 ? "AE" : "DA"}}).value("hr", -1),
                      0);
    for (LineSession* s : served)
        EXPECT_TRUE(servesStatus(*s));
    const int busyThreads = threadsOf(server.pid());
    EXPECT_LE(busyThreads, idleThreads + 3 * static_cast<int>(kCap))
        << "idle " << idleThreads << ", with " << kCap << " sessions of " << kObjectsPerSession << " objects";

    // At the limit a newcomer is refused; once a session has ended, its slot is taken again.
    {
        LineSession late(staged.socket());
        ASSERT_TRUE(late.ok());
        json r = late.reply();
        EXPECT_EQ(r.value("error", ""), refusalLine()) << r.dump();
        // The command-line client says why and ends as for a server it cannot reach.
        auto [code, out] = staged.client({"status"});
        EXPECT_EQ(code, 3) << out;
        EXPECT_NE(out.find("calvora-opc: " + refusalLine()), std::string::npos) << out;
    }
    clients.erase(std::find_if(clients.begin(), clients.end(),
                               [&](const auto& c) { return c.get() == served.back(); }));
    served.pop_back();
    EXPECT_TRUE(eventually([&] {
        LineSession again(staged.socket());
        json r = again.call({{"id", 1}, {"op", "open"}, {"server", "DA"}});
        return r.is_object() && r["id"] == 1 && r["hr"] == 0;
    }));
    EXPECT_TRUE(staged.traceHolds("session limit reached"));

    // Once every session has let go of its objects, the server ends at once.
    clients.clear();
    EXPECT_TRUE(eventually(
        [&] { return clientTraceLines(staged, " connected") == clientTraceLines(staged, " released"); }));
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(kGenerous), std::optional<int>(0)) << server.output();
}

// With few descriptors the server takes no more sessions than they leave room for (some are kept
// for its own connections), answers every other client with the refusal, says so in its trace and
// does not spin; the sessions it took are served on.
TEST(SessionLimit, ScarceDescriptorsCapTheSessionsAndEveryClientGetsAnAnswer) {
    constexpr int kCrowd = 100;
    StagedServer staged;
    Subprocess::Options o = staged.serverOptions({});
    o.args.insert(o.args.begin(), {"/usr/bin/prlimit", "--nofile=64"});
    Subprocess server(o);
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.waitForLine("calvora-proxy: serving", kGenerous)) << server.output();

    std::vector<std::unique_ptr<LineSession>> clients;
    for (int i = 0; i < kCrowd; ++i) {
        clients.push_back(std::make_unique<LineSession>(staged.socket()));
        ASSERT_TRUE(clients.back()->ok());
        clients.back()->send({{"id", 1}, {"op", "open"}, {"server", "DA"}});
    }
    std::vector<LineSession*> served;
    for (int i = 0; i < kCrowd; ++i) {
        SCOPED_TRACE(i);
        const json first = clients[i]->reply(std::chrono::seconds(5));
        ASSERT_TRUE(first.is_object()) << "neither an answer nor a refusal";
        if (first["id"] == 1) {
            EXPECT_EQ(first["hr"], 0) << first.dump();
            served.push_back(clients[i].get());
        } else {
            EXPECT_EQ(first["hr"], kOutOfMemory) << first.dump();
            EXPECT_TRUE(clients[i]->closedByServer());
        }
    }
    EXPECT_GT(served.size(), 0u);
    EXPECT_LT(served.size(), 64u - 32u);
    EXPECT_TRUE(staged.traceHolds("the descriptor limit leaves room for"));

    // The refused keep connecting: the server answers each and stays all but idle meanwhile.
    const long before = cpuTicksOf(server.pid());
    for (int round = 0; round < 20; ++round) {
        LineSession late(staged.socket());
        ASSERT_TRUE(late.ok());
        EXPECT_EQ(late.reply(std::chrono::seconds(5)).value("hr", 0), kOutOfMemory);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    const long spent = cpuTicksOf(server.pid()) - before;
    EXPECT_LT(spent, ::sysconf(_SC_CLK_TCK) / 4) << "CPU ticks in about half a second";
    for (LineSession* s : served)
        EXPECT_TRUE(servesStatus(*s));

    clients.clear();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(kGenerous), std::optional<int>(0)) << server.output();
}
