// The simulator's server side: clients that break the protocol or stop reading are disconnected
// without holding up the controller model or its other clients; the control verbs script the model.
#include "OiTcpTestSink.h"
#include "oi/ComError.h"
#include "oi/OiTcpLogOn.h"
#include "oi/OiTcpOpenInterface.h"
#include "oi/OiTcpProtocol.h"
#include "oi/OiTcpSocket.h"
#include "oi/sim/ControllerModel.h"
#include "oi/sim/Scenario.h"
#include "oi/sim/SimServer.h"
#include "oi/sim/SimServerControl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <thread>

namespace {

using nlohmann::json;
using oi::OiTcpLineReader;
using oi::OiTcpOpenInterface;
using oi::OiTcpSocket;
using oi::sim::ControllerModel;
using oi::sim::SimServer;
using oitcptest::RecordingSink;
using namespace std::string_literals;

oi::sim::Scenario scenario() {
    oi::sim::Scenario s = oi::sim::demoScenario();
    s.userName = "admin";
    s.password = "secret";
    return s;
}

struct Served {
    explicit Served(SimServer::Options options = {})
        : model(std::make_shared<ControllerModel>(scenario())), server(model, options) {
        std::string error;
        EXPECT_TRUE(server.start(&error)) << error;
    }
    std::shared_ptr<ControllerModel> model;
    SimServer server;
};

// Reads what the server sends until it closes the connection; false when it did not within the
// time-out.
bool readUntilClosed(OiTcpSocket& socket, int timeoutMs = 10000) {
    char buffer[65536];
    for (;;) {
        pollfd p{socket.fd(), POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) {
            return false;
        }
        const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            return true;
        }
    }
}

// Polls the condition until it holds; false when it did not within the time-out. For states that
// only the server's own threads change and that nothing signals to the test.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Logs a raw client on as the binding does: the challenge, then the proof of the password.
::testing::AssertionResult logOnRaw(OiTcpSocket& socket, OiTcpLineReader& reader) {
    std::string line;
    if (!socket.sendAll(
            oi::wire::toLine({{"id", 1}, {"call", "logOnChallenge"}, {"args", nlohmann::json::object()}}),
            5000) ||
        reader.next(line) != OiTcpLineReader::Result::Line)
        return ::testing::AssertionFailure() << "no answer to the challenge";
    const std::string nonce = oi::wire::parseLine(line)->at("result").get<std::string>();
    const std::string proof = oi::logon::proof("secret", nonce, "admin");
    if (!socket.sendAll(
            oi::wire::toLine(
                {{"id", 2},
                 {"call", "connect"},
                 {"args", {{"address", "127.0.0.1"}, {"port", 1}, {"user", "admin"}, {"proof", proof}}}}),
            5000) ||
        reader.next(line) != OiTcpLineReader::Result::Line)
        return ::testing::AssertionFailure() << "no answer to the log-on";
    if (oi::wire::parseLine(line)->at("hr") != 0)
        return ::testing::AssertionFailure() << line;
    return ::testing::AssertionSuccess();
}

struct BoundClient {
    explicit BoundClient(std::uint16_t port) {
        sink = std::make_shared<RecordingSink>();
        oi.registerClientInterface(sink);
        oi.connect("127.0.0.1", port, "admin", "secret");
    }
    OiTcpOpenInterface oi;
    std::shared_ptr<RecordingSink> sink;
};

TEST(OiTcpSimServer, LogOnNeedsAFreshNonceAndTheRightProof) {
    Served s;
    std::string error;
    OiTcpSocket raw = OiTcpSocket::connectTcp("127.0.0.1", s.server.port(), 5000, &error);
    ASSERT_TRUE(raw.valid()) << error;
    OiTcpLineReader reader(raw.fd(), oi::wire::kMaxLineBytes);
    std::uint64_t id = 0;
    const auto callRaw = [&](const char* call, json args) {
        std::string line;
        EXPECT_TRUE(
            raw.sendAll(oi::wire::toLine({{"id", ++id}, {"call", call}, {"args", std::move(args)}}), 5000));
        EXPECT_EQ(reader.next(line), OiTcpLineReader::Result::Line);
        return oi::wire::parseLine(line).value_or(json::object());
    };
    const auto logOnArgs = [](const std::string& proof) {
        return json{{"address", "127.0.0.1"}, {"port", 1}, {"user", "admin"}, {"proof", proof}};
    };
    const auto nonceAndProof = [&](const std::string& password) {
        const std::string nonce = callRaw("logOnChallenge", json::object()).at("result").get<std::string>();
        EXPECT_TRUE(oi::logon::isNonce(nonce)) << nonce;
        return std::pair(nonce, oi::logon::proof(password, nonce, "admin"));
    };

    // Without a challenge, with a wrong password, and with a proof for a nonce already used.
    EXPECT_EQ(callRaw("connect", logOnArgs(std::string(64, '0'))).value("error", ""),
              "OIERROR_BAD_CREDENTIALS");
    EXPECT_EQ(callRaw("connect", logOnArgs(nonceAndProof("wrong").second)).value("error", ""),
              "OIERROR_BAD_CREDENTIALS");
    const auto [nonce, proof] = nonceAndProof("secret");
    const auto [next, unused] = nonceAndProof("secret");
    EXPECT_NE(nonce, next) << "nonces repeat";
    EXPECT_EQ(callRaw("connect", logOnArgs(proof)).value("error", ""), "OIERROR_BAD_CREDENTIALS")
        << "a proof for an older nonce logged on";
    const std::string fresh = nonceAndProof("secret").second;
    EXPECT_EQ(callRaw("connect", logOnArgs(fresh)).value("hr", -1), 0);
    (void)unused;
}

TEST(OiTcpSimServer, ClientBreakingTheProtocolIsDisconnectedAndOthersAreServed) {
    Served s;
    const std::vector<std::string> bad = {
        "garbage\n",
        R"({"id":1,"call":"formatDisk","args":{}})"
        "\n",
        R"({"id":1,"call":"stopCall","args":{"callId":"7"}})"
        "\n",
        R"({"id":0,"call":"ackAllFaults","args":{}})"
        "\n",
        R"({"call":"ackAllFaults","args":{}})"
        "\n",
        std::string(oi::wire::kMaxLineBytes + 1, '{'),
        // A valid call with a NUL and more bytes behind it is no valid line.
        "{\"id\":1,\"call\":\"ackAllFaults\",\"args\":{}}\0junk\n"s,
    };
    for (const std::string& line : bad) {
        SCOPED_TRACE(line.substr(0, 60));
        std::string error;
        OiTcpSocket raw = OiTcpSocket::connectTcp("127.0.0.1", s.server.port(), 5000, &error);
        ASSERT_TRUE(raw.valid()) << error;
        raw.sendAll(line, 5000);
        EXPECT_TRUE(readUntilClosed(raw));
    }
    BoundClient good(s.server.port());
    EXPECT_EQ(good.oi.getNetworkControllerVersion(), "4.10.0001");
}

TEST(OiTcpSimServer, ClientThatStopsReadingIsDroppedWithoutHoldingUpOthers) {
    // The write time-out must stay well above what a reader that keeps up needs under a
    // sanitizer on a loaded machine, or the well-behaved client is dropped too.
    SimServer::Options options;
    options.ioTimeoutMs = 1500;
    Served s(options);

    std::string error;
    OiTcpSocket lazy = OiTcpSocket::connectTcp("127.0.0.1", s.server.port(), 5000, &error);
    ASSERT_TRUE(lazy.valid()) << error;
    OiTcpLineReader reader(lazy.fd(), oi::wire::kMaxLineBytes);
    ASSERT_TRUE(logOnRaw(lazy, reader));

    BoundClient other(s.server.port());
    // Far more than the lazy client's socket buffers hold; from here on it reads nothing.
    const std::string routing(64 * 1024, 'Z');
    for (int i = 0; i < 200; ++i) {
        s.model->injectBgmRouting("BGM1", oi::kVariantTrue, routing);
    }
    s.model->injectEvacAlarmState(oi::OIAS_ACTIVE);
    ASSERT_TRUE(other.sink->waitCount("evacAlarmState", 1, std::chrono::seconds(60)))
        << other.sink->count("bgmRouting") << " " << other.oi.lastBreakReason();
    EXPECT_EQ(other.sink->count("bgmRouting"), 200);
    // The lazy client must not read before the server has given up on it: reading would let the
    // stalled write complete, and a client that reads is rightly kept.
    EXPECT_TRUE(waitUntil([&] { return s.server.connectionCount() == 1; }))
        << s.server.connectionCount() << " clients still connected";
    EXPECT_TRUE(readUntilClosed(lazy));
    EXPECT_EQ(other.oi.getNetworkControllerVersion(), "4.10.0001");
}

TEST(OiTcpSimServer, StoppingTheServerBreaksItsClients) {
    auto s = std::make_unique<Served>();
    BoundClient client(s->server.port());
    s->server.stop();
    ASSERT_TRUE(client.sink->waitCount("connectionBroken", 1));
    try {
        client.oi.ackAllFaults();
        FAIL() << "no error";
    } catch (const oi::ComError& e) {
        EXPECT_EQ(e.description(), "OIERROR_NO_CONNECTION");
    }
}

TEST(OiTcpSimServer, ControlVerbsScriptTheModel) {
    Served s;
    const auto run = [&](const json& request) {
        return oi::sim::SimServerControl::execute(*s.model, request);
    };
    EXPECT_EQ(run({{"id", 1}, {"verb", "busy"}, {"call", "ackAllFaults"}, {"count", 2}}),
              json({{"id", 1}, {"ok", true}}));
    EXPECT_EQ(run({{"id", "t"}, {"verb", "fail"}, {"call", "resetAllFaults"}, {"error", "any text"}})["ok"],
              true);
    EXPECT_EQ(run({{"verb", "refuseLogons"}, {"count", 1}, {"error", "OIERROR_BAD_CREDENTIALS"}})["ok"],
              true);

    try {
        BoundClient refused(s.server.port());
        FAIL() << "log-on not refused";
    } catch (const oi::ComError& e) {
        EXPECT_EQ(e.description(), "OIERROR_BAD_CREDENTIALS");
    }
    BoundClient c(s.server.port());
    BoundClient* client = &c;
    for (int i = 0; i < 2; ++i) {
        try {
            client->oi.ackAllFaults();
            FAIL() << "not busy";
        } catch (const oi::ComError& e) {
            EXPECT_EQ(e.description(), "OIERROR_ALREADY_BUSY");
        }
    }
    EXPECT_EQ(client->oi.ackAllFaults(), S_OK);
    try {
        client->oi.resetAllFaults();
        FAIL() << "not failed";
    } catch (const oi::ComError& e) {
        EXPECT_EQ(e.description(), "any text");
    }

    EXPECT_EQ(run({{"verb", "inject"},
                   {"cb", "bgmRouting"},
                   {"args", {{"channel", "B"}, {"added", 1}, {"routing", "Z9"}}}})["ok"],
              true);
    EXPECT_EQ(run({{"verb", "inject"},
                   {"cb", "diagEvent"},
                   {"args",
                    {{"action", 0}, {"event", {{"type", "UNITMISSING"}, {"group", 2}, {"id", 99}}}}}})["ok"],
              true);
    ASSERT_TRUE(client->sink->waitCount("diagEvent", 1));
    const auto entries = client->sink->entries();
    EXPECT_EQ(entries[0].name, "bgmRouting");
    EXPECT_EQ(entries[0].args["added"], 1); // carried as given, not normalised
    EXPECT_EQ(entries[1].args["event"]["type"], oi::OIDET_UNITMISSING);

    const json calls = run({{"id", 9}, {"verb", "calls"}});
    ASSERT_TRUE(calls["ok"].get<bool>());
    EXPECT_EQ(calls.dump().find("secret"), std::string::npos) << "the password reached the call log";
    bool sawConnect = false;
    for (const auto& entry : calls["calls"]) {
        sawConnect = sawConnect || entry["call"] == "connect";
    }
    EXPECT_TRUE(sawConnect);

    EXPECT_EQ(run({{"verb", "drop"}})["ok"], true);
    ASSERT_TRUE(client->sink->waitCount("connectionBroken", 1));

    // Requests that cannot be carried out are answered with the reason.
    const std::vector<json> refused = {
        json::array(),
        {{"id", 1}},
        {{"verb", "explode"}},
        {{"id", {1}}, {"verb", "calls"}},
        {{"verb", "busy"}, {"call", "ackAllFaults"}},
        {{"verb", "busy"}, {"call", "ackAllFaults"}, {"count", 0}},
        {{"verb", "fail"}, {"call", "stopCall"}},
        {{"verb", "fail"}, {"call", "stopcall"}, {"error", "OIERROR_INTERNAL_ERROR"}},
        {{"verb", "busy"}, {"call", "getVersion"}, {"count", 1}},
        {{"verb", "inject"}, {"cb", "fireAlarm"}},
        {{"verb", "inject"}, {"cb", "callState"}, {"args", {{"callId", 1}}}},
        {{"verb", "inject"},
         {"cb", "diagEvent"},
         {"args", {{"action", 0}, {"event", {{"type", "NOSUCHTYPE"}}}}}},
        {{"verb", "omitReplayMarkers"}, {"fault", 1}},
    };
    for (const json& r : refused) {
        const json reply = run(r);
        EXPECT_FALSE(reply["ok"].get<bool>()) << r.dump();
        EXPECT_TRUE(reply["error"].is_string()) << r.dump();
    }
}

} // namespace

namespace {

TEST(OiTcpSimServer, ClientWithoutThreadsIsRefusedAloneAndOthersGoOn) {
    std::atomic<int> starts{0};
    SimServer::Options options;
    options.beforeThreadStart = [&] {
        const int n = ++starts;
        if (n == 3 || n == 5) { // the second client's writer, the third client's reader
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
    };
    Served s(options);
    BoundClient first(s.server.port());
    for (int refused = 1; refused <= 2; ++refused) {
        OiTcpOpenInterface second;
        EXPECT_THROW(second.connect("127.0.0.1", s.server.port(), "admin", "secret"), oi::ComError);
        EXPECT_TRUE(waitUntil([&] { return s.server.refusedCount() == static_cast<std::size_t>(refused); }));
    }
    EXPECT_EQ(first.oi.getNetworkControllerVersion(), "4.10.0001");
    BoundClient third(s.server.port());
    EXPECT_EQ(third.oi.getNetworkControllerVersion(), "4.10.0001");
    // The refused clients' connections end on their own threads; on a loaded machine the count
    // settles a moment after the third client was served.
    EXPECT_TRUE(waitUntil([&] { return s.server.connectionCount() == 2u; })) << s.server.connectionCount();
}

} // namespace

namespace {

TEST(OiTcpSimServer, StopEndsCallsHeldByScriptedWaits) {
    Served s;
    BoundClient client(s.server.port());
    s.model->scriptHang("ackAllFaults", 5);
    std::thread caller([&] { EXPECT_THROW(client.oi.ackAllFaults(), oi::ComError); });
    ASSERT_TRUE(waitUntil([&] { return s.model->waitingCalls() == 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    s.server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    caller.join();
}

} // namespace
