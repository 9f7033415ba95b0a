// calvora-ncsim against hostile and careless clients: descriptors used up, crowds that never log
// on, huge calls before the log-on, a half-closed connection, out-of-range injections and an error
// description with a NUL in it. Each runs against a real simulator process in a few seconds.
#include "e2e/NcsimSupport.h"
#include "oi/OiTcpLogOn.h"
#include "srv/link/OiCallExecution.h"
#include "srv/link/OiVocabulary.h"
#include "support/ProcessStatus.h"
#include "support/Sanitizer.h"

#include <fstream>
#include <sys/socket.h>
#include <sys/time.h>

namespace {

// Under a sanitizer the freed memory sits in a quarantine (so resident memory says nothing about
// what the simulator keeps) and a 1 MiB line costs a hundred times as much: the big-call test then
// sends a tenth of the calls and leaves the memory bound to the plain build.
using testsupport::cpuTicksOf;
using testsupport::kSanitized;
using testsupport::residentKiB;

using namespace ncsimtest;
using nlohmann::json;
using oi::OiTcpLineReader;
using oi::OiTcpSocket;

oi::OiTcpSocket raw(const Ncsim& sim) {
    std::string error;
    return OiTcpSocket::connectTcp("127.0.0.1", sim.port(), 5000, &error);
}

void setReceiveTimeout(int fd, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Logs on, trying again while the simulator is still recovering; true once it worked.
bool logsOnWithin(Client& c, const Ncsim& sim, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            c.connect(sim);
            return true;
        } catch (const oi::ComError&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return false;
}

TEST(NcsimHostile, UsedUpDescriptorsNeitherSpinNorStopTheRecovery) {
    if (kSanitized) {
        // The sanitizer runtime needs descriptors of its own (it probes memory through a pipe):
        // with none left it reports false errors and ends the process. The plain build runs this.
        GTEST_SKIP() << "descriptor exhaustion is checked in the build without sanitizers";
    }
    Ncsim sim(defaultScenario(), {}, {"/usr/bin/prlimit", "--nofile=40"});
    ASSERT_NE(sim.port(), 0);
    std::vector<OiTcpSocket> crowd;
    for (int i = 0; i < 80; ++i) {
        crowd.push_back(raw(sim)); // the backlog takes them all; the simulator runs out of descriptors
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = cpuTicksOf(sim.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const long used = cpuTicksOf(sim.pid()) - before;
    EXPECT_LE(used, 20) << "the acceptor spins while accept fails"; // ticks of 10 ms: at most 0.2 s of 0.7 s

    crowd.clear();
    Client c;
    ASSERT_TRUE(logsOnWithin(c, sim, std::chrono::seconds(30)));
    EXPECT_EQ(c.oi.getNetworkControllerVersion(), "4.10.0001");
}

TEST(NcsimHostile, FiveHundredClientsThatNeverLogOnAreCappedAndTimedOut) {
    // A log-on time long beside the crowd's arrival, which a loaded sanitizer build stretches past
    // a second or two: slots freed by the time-out before the crowd is in let more of it in.
    Ncsim sim(defaultScenario(), {"--max-clients", "50", "--logon-timeout-ms", "5000"});
    const long rssBefore = residentKiB(sim.pid());
    std::vector<OiTcpSocket> crowd;
    for (int i = 0; i < 500; ++i) {
        crowd.push_back(raw(sim));
        ASSERT_TRUE(crowd.back().valid()) << i;
    }
    int refused = 0;
    int timedOut = 0;
    for (auto& s : crowd) {
        setReceiveTimeout(s.fd(), 15000);
        OiTcpLineReader reader(s.fd(), 4096);
        std::string line;
        const auto first = reader.next(line);
        if (first == OiTcpLineReader::Result::Line) {
            EXPECT_NE(line.find("\"refused\":\"too many clients: 50 connected\""), std::string::npos) << line;
            ++refused;
            EXPECT_EQ(reader.next(line), OiTcpLineReader::Result::Closed);
        } else {
            EXPECT_EQ(first, OiTcpLineReader::Result::Closed); // the log-on time-out, not our 15 s
            ++timedOut;
        }
    }
    // Every one was closed, refused at once or after its log-on time; a slow (sanitizer) build may
    // see slots freed by the time-out before the crowd has all arrived.
    EXPECT_EQ(refused + timedOut, 500);
    EXPECT_GE(refused, kSanitized ? 250 : 400);
    // A sanitizer's shadow memory per thread and per allocation makes the same work cost more.
    EXPECT_LT(residentKiB(sim.pid()) - rssBefore, (kSanitized ? 128 : 64) * 1024);
    crowd.clear();

    Client c; // served again as soon as the crowd is gone
    EXPECT_TRUE(logsOnWithin(c, sim, std::chrono::seconds(5)));
}

TEST(NcsimHostile, HugeCallsBeforeTheLogOnLeaveNoTrace) {
    Ncsim sim(defaultScenario(), {"--logon-timeout-ms", "0"});
    OiTcpSocket s = raw(sim);
    ASSERT_TRUE(s.valid());
    const std::string routing(oi::wire::kMaxLineBytes - 400, 'Z');
    auto callLine = [&](int id) {
        return oi::wire::toLine({{"id", id},
                                 {"call", "createCall"},
                                 {"args",
                                  {{"routing", routing},
                                   {"priority", 1},
                                   {"partial", 0},
                                   {"startChime", ""},
                                   {"endChime", ""},
                                   {"liveSpeech", 0},
                                   {"audioInput", ""},
                                   {"messages", ""},
                                   {"repeat", 0}}}});
    };
    // The keys are written in order, so the id comes last: the lines differ only in their tail.
    const std::string line = callLine(1);
    const std::string head = line.substr(0, line.rfind("\"id\":1}"));
    OiTcpLineReader reader(s.fd(), 4096);
    std::string reply;
    auto exchange = [&](int from, int to) {
        std::thread sender([&] {
            for (int id = from; id < to; ++id) {
                ASSERT_TRUE(s.sendAll(head + "\"id\":" + std::to_string(id) + "}\n", 10000));
            }
        });
        for (int id = from; id < to; ++id) {
            ASSERT_EQ(reader.next(reply), OiTcpLineReader::Result::Line);
            EXPECT_NE(reply.find("OIERROR_NO_CONNECTION"), std::string::npos) << reply;
        }
        sender.join();
    };
    const int calls = kSanitized ? 60 : 600;
    exchange(1, 21); // settles the allocator
    const long rssBefore = residentKiB(sim.pid());
    exchange(21, calls + 1);
    const long grown = residentKiB(sim.pid()) - rssBefore;
    if (!kSanitized) {
        EXPECT_LT(grown, 8 * 1024) << "KiB";
    }

    const json log = sim.ok({{"verb", "calls"}});
    int created = 0;
    for (const json& call : log["calls"]) {
        created += call["call"] == "createCall" ? 1 : 0;
    }
    EXPECT_EQ(created, calls);
    const json& last = log["calls"].back();
    EXPECT_EQ(last["call"], "createCall");
    EXPECT_TRUE(last["args"].empty());
    EXPECT_GT(last["size"].get<std::size_t>(), routing.size());
    EXPECT_LT(log.dump().size(), 200u * 1024);

    // The scripts meant for the server are still there for it.
    sim.ok({{"verb", "busy"}, {"call", "ackAllFaults"}, {"count", 1}});
    for (int id = calls + 1; id < calls + 11; ++id) {
        s.sendAll(oi::wire::toLine({{"id", id}, {"call", "ackAllFaults"}, {"args", json::object()}}), 5000);
        ASSERT_EQ(reader.next(reply), OiTcpLineReader::Result::Line);
    }
    Client c;
    c.connect(sim);
    EXPECT_EQ(errorOf([&] { c.oi.ackAllFaults(); }), "OIERROR_ALREADY_BUSY");
}

TEST(NcsimHostile, HalfClosedClientStillGetsItsReplies) {
    Ncsim sim;
    OiTcpSocket s = raw(sim);
    ASSERT_TRUE(s.valid());
    setReceiveTimeout(s.fd(), 5000);
    OiTcpLineReader reader(s.fd(), 4096);
    std::string line;
    ASSERT_TRUE(
        s.sendAll(oi::wire::toLine({{"id", 1}, {"call", "logOnChallenge"}, {"args", json::object()}}), 5000));
    ASSERT_EQ(reader.next(line), OiTcpLineReader::Result::Line);
    const std::string proof =
        oi::logon::proof(kPassword, json::parse(line).at("result").get<std::string>(), kUser);
    const std::string lines =
        oi::wire::toLine(
            {{"id", 1},
             {"call", "connect"},
             {"args", {{"address", "127.0.0.1"}, {"port", sim.port()}, {"user", kUser}, {"proof", proof}}}}) +
        oi::wire::toLine({{"id", 2}, {"call", "getNetworkControllerVersion"}, {"args", json::object()}});
    ASSERT_TRUE(s.sendAll(lines, 5000));
    ::shutdown(s.fd(), SHUT_WR);
    ASSERT_EQ(reader.next(line), OiTcpLineReader::Result::Line);
    EXPECT_EQ(json::parse(line), (json{{"id", 1}, {"hr", 0}}));
    ASSERT_EQ(reader.next(line), OiTcpLineReader::Result::Line);
    EXPECT_EQ(json::parse(line), (json{{"id", 2}, {"hr", 0}, {"result", "4.10.0001"}}));
    EXPECT_EQ(reader.next(line), OiTcpLineReader::Result::Closed);
}

TEST(NcsimHostile, OutOfRangeInjectionsAreRefusedNotWrapped) {
    Ncsim sim;
    Client c;
    c.connect(sim);
    const json event = {{"type", "UNITMISSING"}, {"group", 2}, {"id", 9}, {"state", 0}};
    auto eventWith = [&](const char* key, json value) {
        json e = event;
        e[key] = std::move(value);
        return e;
    };
    const std::vector<json> bad = {
        {{"cb", "evacAlarmState"}, {"args", {{"state", 4294967296LL}}}},
        {{"cb", "callState"}, {"args", {{"callId", -1}, {"state", 0}}}},
        {{"cb", "resourceState"},
         {"args", {{"resources", "Z1"}, {"state", 1}, {"priority", 2147483648LL}, {"callId", 1}}}},
        {{"cb", "bgmRouting"}, {"args", {{"channel", "BGM1"}, {"added", 65536}, {"routing", "Z1"}}}},
        {{"cb", "diagEvent"}, {"args", {{"action", 4294967297LL}, {"event", event}}}},
        {{"cb", "diagEvent"}, {"args", {{"action", 0}, {"event", eventWith("group", 4294967298LL)}}}},
        {{"cb", "diagEvent"}, {"args", {{"action", 0}, {"event", eventWith("id", -4294967296LL)}}}},
        {{"cb", "diagEvent"}, {"args", {{"action", 0}, {"event", eventWith("type", -1)}}}},
    };
    for (json req : bad) {
        req["verb"] = "inject";
        const json r = sim.control(req);
        EXPECT_FALSE(r.value("ok", true)) << req.dump();
    }
    sim.ok({{"verb", "inject"}, {"cb", "evacAlarmState"}, {"args", {{"state", 1}}}});
    ASSERT_TRUE(c.sink->waitCount("evacAlarmState", 1));
    const auto entries = c.sink->entries();
    ASSERT_EQ(entries.size(), 1u); // nothing of the refused ones arrived
    EXPECT_EQ(entries[0].args["state"], 1);
}

TEST(NcsimHostile, NulInAnErrorDescriptionIsPartOfTheText) {
    Ncsim sim;
    Client c;
    c.connect(sim);
    const std::string withNul("OIERROR_ALREADY_BUSY\0tail", 25);
    sim.ok({{"verb", "fail"}, {"call", "ackAllFaults"}, {"error", withNul}, {"count", 3}});
    EXPECT_EQ(errorOf([&] { c.oi.ackAllFaults(); }), withNul);

    // The server's call execution reads it as some other failure: one attempt, not twenty.
    int attempts = 0;
    std::int32_t lastError = 0;
    const OiCallOutcome outcome = executeOiCall(
        2,
        [&] {
            ++attempts;
            c.oi.ackAllFaults();
        },
        lastError, [](std::uint32_t) {});
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(outcome.detail, kDetailGeneralFailure);
    EXPECT_EQ(lastError, kOiErrorOther);
}

// The parser would take a NUL for the end of the line and carry out what stands before it.
TEST(NcsimHostile, ControlLineWithANulIsRefusedAsAWhole) {
    using namespace std::string_literals;
    Ncsim sim;
    const json r = sim.controlRaw("{\"id\":1,\"verb\":\"refuseLogons\",\"count\":5}\0junk\n"s);
    EXPECT_EQ(r.value("ok", true), false) << r.dump();
    EXPECT_EQ(r.value("error", ""), "a request line must not hold a NUL byte");
    Client c;
    EXPECT_NO_THROW(c.connect(sim)) << "the log-on was not refused: the request was not carried out";
}

} // namespace
