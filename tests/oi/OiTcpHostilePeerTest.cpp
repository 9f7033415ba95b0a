// The TCP binding against controllers that misbehave: lines that break the protocol, a peer that
// closes, never answers or stops reading. Each must end in one connectionBroken and
// OIERROR_NO_CONNECTION for later calls, never in a crash or a hang.
#include "OiTcpTestSink.h"
#include "oi/ComError.h"
#include "oi/OiTcpLogOn.h"
#include "oi/OiTcpOpenInterface.h"
#include "oi/OiTcpProtocol.h"
#include "oi/OiTcpSocket.h"
#include "oi/sim/SimServerListener.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace {

using oi::ComError;
using oi::OiTcpLineReader;
using oi::OiTcpOpenInterface;
using oi::OiTcpSocket;
using oitcptest::RecordingSink;
using namespace std::string_literals;

// A controller on a free loopback port that accepts one client, answers its log-on challenge with a
// fixed nonce and its log-on with success (whatever the proof) and
// then follows a script. Afterwards it reads until the client closes, unless told to stop reading.
class FakePeer {
public:
    using Script = std::function<void(FakePeer& peer, OiTcpLineReader& reader)>;

    explicit FakePeer(Script script) : m_script(std::move(script)) {
        std::string error;
        if (!m_listener.openTcp("127.0.0.1", 0, &error)) {
            ADD_FAILURE() << error;
        }
        m_thread = std::thread([this] { run(); });
    }
    ~FakePeer() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
            m_socket.shutdownBoth();
        }
        m_cv.notify_all();
        m_listener.wake();
        m_thread.join();
    }

    static constexpr const char* kNonce = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

    std::uint16_t port() const { return m_listener.tcpPort(); }
    // The log-on lines as received, and the proof the client sent (valid once connect returned).
    const std::string& received() const { return m_received; }
    const std::string& proof() const { return m_proof; }

    // False once the client has gone.
    bool send(const std::string& bytes) {
        std::lock_guard lock(m_mutex);
        return m_socket.sendAll(bytes, 10000);
    }
    // Keeps the connection open without reading from it until the peer is destroyed.
    void stopReading() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_stop; });
    }
    void closeConnection() {
        std::lock_guard lock(m_mutex);
        m_socket.shutdownBoth();
    }

private:
    void run() {
        oi::sim::SimServerListener::Accepted accepted{oi::sim::SimServerListener::Source::Tcp, OiTcpSocket()};
        oi::sim::SimServerListener::Wait wait;
        while ((wait = m_listener.acceptNext(-1, accepted)) == oi::sim::SimServerListener::Wait::Idle) {
        }
        if (wait != oi::sim::SimServerListener::Wait::Accepted) {
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            m_socket = std::move(accepted.socket);
            if (m_stop) {
                return;
            }
        }
        OiTcpLineReader reader(m_socket.fd(), oi::wire::kMaxLineBytes);
        std::string line;
        if (reader.next(line) != OiTcpLineReader::Result::Line) {
            return;
        }
        const auto challenge = oi::wire::parseLine(line);
        if (!challenge || challenge->value("call", "") != "logOnChallenge") {
            ADD_FAILURE() << "first line is not a log-on challenge: " << line;
            return;
        }
        m_received += line;
        send(oi::wire::toLine({{"id", challenge->at("id")}, {"hr", 0}, {"result", kNonce}}));
        if (reader.next(line) != OiTcpLineReader::Result::Line) {
            return;
        }
        const auto logOn = oi::wire::parseLine(line);
        if (!logOn || logOn->value("call", "") != "connect") {
            ADD_FAILURE() << "second line is not a log-on: " << line;
            return;
        }
        m_received += line;
        m_proof = logOn->at("args").value("proof", "");
        send(oi::wire::toLine({{"id", logOn->at("id")}, {"hr", 0}}));
        m_script(*this, reader);
        while (reader.next(line) == OiTcpLineReader::Result::Line) {
        }
    }

    Script m_script;
    oi::sim::SimServerListener m_listener;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::string m_received;
    std::string m_proof;
    OiTcpSocket m_socket;
    std::thread m_thread;
};

struct Client {
    explicit Client(OiTcpOpenInterface::Options options = {}) : oi(options) {
        sink = std::make_shared<RecordingSink>();
        oi.registerClientInterface(sink);
    }
    void connect(std::uint16_t port) { oi.connect("127.0.0.1", port, "admin", "secret"); }
    OiTcpOpenInterface oi;
    std::shared_ptr<RecordingSink> sink;
};

std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const ComError& e) {
        EXPECT_LT(e.error(), 0);
        return e.description();
    }
    return "(no error)";
}

// After a break: later calls fail without a connection, and nothing is reported twice.
void expectBrokenOnce(Client& c) {
    ASSERT_TRUE(c.sink->waitCount("connectionBroken", 1));
    EXPECT_EQ(errorOf([&] { c.oi.ackAllFaults(); }), "OIERROR_NO_CONNECTION");
    EXPECT_EQ(errorOf([&] { c.oi.getNetworkControllerVersion(); }), "OIERROR_NO_CONNECTION");
    EXPECT_EQ(errorOf([&] { c.oi.disconnect(); }), "OIERROR_NO_CONNECTION");
    EXPECT_EQ(c.sink->count("connectionBroken"), 1);
    EXPECT_FALSE(c.oi.lastBreakReason().empty());
}

struct HostileLine {
    const char* name;
    std::string bytes;
};

// Keeps the test names readable (the bytes may be a megabyte long).
void PrintTo(const HostileLine& line, std::ostream* os) {
    *os << line.name;
}

std::vector<HostileLine> hostileLines() {
    std::string deep = "{\"cb\":\"evacAlarmState\",\"args\":{\"state\":" + std::string(20, '[') + "0" +
                       std::string(20, ']') + "}}\n";
    return {
        {"NotJson", "hello controller\n"},
        {"JsonArray", "[1,2,3]\n"},
        {"EmptyLine", "\n"},
        {"UnknownCallback", R"({"cb":"fireAlarm","args":{}})"
                            "\n"},
        {"ConnectionBrokenAsLine", R"({"cb":"connectionBroken","args":{}})"
                                   "\n"},
        {"MissingArgument", R"({"cb":"callState","args":{"callId":1}})"
                            "\n"},
        {"ExtraArgument", R"({"cb":"evacAlarmState","args":{"state":0,"zone":"Z1"}})"
                          "\n"},
        {"TextForNumber", R"({"cb":"callState","args":{"callId":"1","state":0}})"
                          "\n"},
        {"NegativeCallId", R"({"cb":"callState","args":{"callId":-1,"state":0}})"
                           "\n"},
        {"StateOutOfRange", R"({"cb":"callState","args":{"callId":1,"state":4294967296}})"
                            "\n"},
        {"FlagOutOfRange", R"({"cb":"bgmRouting","args":{"channel":"B","added":70000,"routing":"Z1"}})"
                           "\n"},
        {"FractionalNumber", R"({"cb":"evacAlarmState","args":{"state":0.5}})"
                             "\n"},
        {"DiagEventWithoutId",
         R"({"cb":"diagEvent","args":{"source":0,"action":0,"event":{"type":1,"group":2}}})"
         "\n"},
        {"DiagEventUnknownProperty",
         R"({"cb":"diagEvent","args":{"source":0,"action":0,"event":{"type":1,"group":2,"id":1,"colour":"red"}}})"
         "\n"},
        {"OriginatorNotObject",
         R"({"cb":"diagEvent","args":{"source":0,"action":0,"event":{"type":1,"group":2,"id":1,"originator":5}}})"
         "\n"},
        {"ReplyToNoCall", R"({"id":4711,"hr":0})"
                          "\n"},
        {"ReplyAndCallback", R"({"id":4711,"cb":"evacAlarmState","args":{"state":0}})"
                             "\n"},
        {"InvalidUtf8",
         "{\"cb\":\"bgmRouting\",\"args\":{\"channel\":\"\xff\xfe\",\"added\":-1,\"routing\":\"Z1\"}}\n"},
        {"TooDeep", deep},
        {"NulBytes", std::string("{\"cb\":\0\0\0}\n", 11)},
        // The JSON parser would stop at the NUL and take the valid callback before it.
        {"NulAfterValidCallback", "{\"cb\":\"evacAlarmState\",\"args\":{\"state\":1}}\0junk\n"s},
        {"OversizedLine", std::string(oi::wire::kMaxLineBytes + 1, 'a')},
        {"OversizedJsonText", "{\"cb\":\"bgmRouting\",\"args\":{\"channel\":\"" +
                                  std::string(oi::wire::kMaxLineBytes, 'x') +
                                  "\",\"added\":-1,\"routing\":\"\"}}\n"},
    };
}

class HostileLineTest : public ::testing::TestWithParam<HostileLine> {};

TEST_P(HostileLineTest, EndsTheConnectionOnceAfterTheValidLinesBeforeIt) {
    const HostileLine hostile = GetParam();
    FakePeer peer([&](FakePeer& p, OiTcpLineReader&) {
        p.send(R"({"cb":"evacAlarmState","args":{"state":0}})"
               "\n");
        p.send(hostile.bytes);
        // Must never reach the sink: the connection ended at the line before.
        p.send(R"({"cb":"evacAlarmState","args":{"state":2}})"
               "\n");
    });
    Client c;
    c.connect(peer.port());
    expectBrokenOnce(c);
    const auto entries = c.sink->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "evacAlarmState");
    EXPECT_EQ(entries[0].args["state"], 0);
    EXPECT_EQ(entries[1].name, "connectionBroken");
}

std::string hostileLineName(const ::testing::TestParamInfo<HostileLine>& param) {
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(OiTcp, HostileLineTest, ::testing::ValuesIn(hostileLines()), hostileLineName);

TEST(OiTcpHostilePeer, MalformedReplyToAPendingCallFailsTheCallAndTheConnection) {
    const std::vector<std::string> replies = {
        R"({"hr":0,"result":"NC 1"})",                      // no id
        R"({"id":%d,"hr":0})",                              // no result for a call that returns one
        R"({"id":%d,"hr":0,"result":7})",                   // result of the wrong type
        R"({"id":%d,"hr":-2147467259})",                    // failure without description
        R"({"id":%d,"hr":2147483648,"result":"NC 1"})",     // HRESULT out of range
        R"({"id":%d,"hr":0,"result":"NC 1","extra":true})", // unknown member
    };
    for (const std::string& pattern : replies) {
        SCOPED_TRACE(pattern);
        FakePeer peer([&](FakePeer& p, OiTcpLineReader& reader) {
            std::string line;
            if (reader.next(line) != OiTcpLineReader::Result::Line) {
                return;
            }
            const auto call = oi::wire::parseLine(line);
            std::string reply = pattern;
            if (const auto at = reply.find("%d"); at != std::string::npos) {
                reply.replace(at, 2, std::to_string(call->at("id").get<int>()));
            }
            p.send(reply + "\n");
        });
        Client c;
        c.connect(peer.port());
        EXPECT_EQ(errorOf([&] { c.oi.getNetworkControllerVersion(); }), "OIERROR_NO_CONNECTION");
        expectBrokenOnce(c);
    }
}

TEST(OiTcpHostilePeer, FailedReplyCarriesTheControllersHresultAndText) {
    FakePeer peer([](FakePeer& p, OiTcpLineReader& reader) {
        std::string line;
        while (reader.next(line) == OiTcpLineReader::Result::Line) {
            const auto call = oi::wire::parseLine(line);
            p.send(
                oi::wire::toLine({{"id", call->at("id")}, {"hr", -2147024809}, {"error", "any other text"}}));
        }
    });
    Client c;
    c.connect(peer.port());
    try {
        c.oi.stopCall(3);
        FAIL() << "no error";
    } catch (const ComError& e) {
        EXPECT_EQ(e.error(), E_INVALIDARG);
        EXPECT_EQ(e.description(), "any other text");
    }
    EXPECT_EQ(c.sink->count("connectionBroken"), 0);
}

TEST(OiTcpHostilePeer, PeerClosingGivesBrokenOnceAndANewConnectWorks) {
    FakePeer peer([](FakePeer& p, OiTcpLineReader&) { p.closeConnection(); });
    Client c;
    c.connect(peer.port());
    expectBrokenOnce(c);

    FakePeer second([](FakePeer& p, OiTcpLineReader& reader) {
        std::string line;
        while (reader.next(line) == OiTcpLineReader::Result::Line) {
            const auto call = oi::wire::parseLine(line);
            p.send(oi::wire::toLine({{"id", call->at("id")}, {"hr", 0}, {"result", "NC 2"}}));
        }
    });
    c.connect(second.port());
    EXPECT_EQ(c.oi.getNetworkControllerVersion(), "NC 2");
    EXPECT_EQ(c.sink->count("connectionBroken"), 1);
}

TEST(OiTcpHostilePeer, PeerThatNeverAnswersIsTreatedAsLost) {
    FakePeer peer([](FakePeer&, OiTcpLineReader&) {}); // reads everything, answers nothing
    OiTcpOpenInterface::Options options;
    options.ioTimeoutMs = 200;
    Client c(options);
    c.connect(peer.port());
    EXPECT_EQ(errorOf([&] { c.oi.resetAllFaults(); }), "OIERROR_NO_CONNECTION");
    expectBrokenOnce(c);
}

TEST(OiTcpHostilePeer, LogOnProvesThePasswordWithoutSendingIt) {
    FakePeer peer([](FakePeer&, OiTcpLineReader&) {});
    Client c;
    c.connect(peer.port());
    EXPECT_EQ(peer.received().find("secret"), std::string::npos) << peer.received();
    EXPECT_EQ(peer.proof(), oi::logon::proof("secret", FakePeer::kNonce, "admin"));
    EXPECT_TRUE(oi::logon::proofMatches("secret", FakePeer::kNonce, "admin", peer.proof()));
    EXPECT_FALSE(oi::logon::proofMatches("secreT", FakePeer::kNonce, "admin", peer.proof()));
    EXPECT_FALSE(oi::logon::proofMatches("secret", FakePeer::kNonce, "admim", peer.proof()));
}

// A controller that talks before it answers: a callback every 20 ms for streamMs, then the reply
// to the call, unless the client has gone by then.
FakePeer::Script talkBeforeTheReply(int streamMs, const char* result = nullptr) {
    return [=](FakePeer& p, OiTcpLineReader& reader) {
        std::string line;
        if (reader.next(line) != OiTcpLineReader::Result::Line) {
            return;
        }
        const auto call = oi::wire::parseLine(line);
        for (int i = 0; i < streamMs / 20; ++i) {
            if (!p.send(oi::wire::toLine({{"cb", "faultAlarmState"}, {"args", {{"state", i % 2}}}}))) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        nlohmann::json reply{{"id", call->at("id")}, {"hr", 0}};
        if (result) {
            reply["result"] = result;
        }
        p.send(oi::wire::toLine(reply));
    };
}

TEST(OiTcpHostilePeer, AReplayLongerThanTheTimeOutBeforeTheReplyIsReadToTheEnd) {
    // A controller that replays its state for six times the time-out before it answers a
    // subscription: there the time-out measures silence, and the replay is never silent for that
    // long.
    FakePeer peer(talkBeforeTheReply(600));
    OiTcpOpenInterface::Options options;
    options.ioTimeoutMs = 100;
    Client c(options);
    c.connect(peer.port());
    EXPECT_EQ(c.oi.setSubscription(oi::kVariantTrue, oi::OIEG_FAULTEVENTGROUP), S_OK);
    EXPECT_EQ(c.sink->count("faultAlarmState"), 30);
    EXPECT_EQ(c.sink->count("connectionBroken"), 0);
}

// A controller (or a relay before it) that keeps sending callbacks but holds back the reply: a call
// gives up after its I/O time-out, a subscription after the replay time-out, each as a lost
// connection. Before, every callback started the wait again, and the caller waited as long as the
// stream lasted (here 1.5 s, then the reply came and the call passed as answered).
TEST(OiTcpHostilePeer, CallbacksDoNotHoldACallPastItsTimeOut) {
    struct Case {
        const char* name;
        std::function<void(OiTcpOpenInterface&)> call;
        const char* result; // of the reply that comes too late
    };
    const Case cases[] = {
        {"a command", [](OiTcpOpenInterface& oi) { oi.resetAllFaults(); }, nullptr},
        {"a version query", [](OiTcpOpenInterface& oi) { oi.getNetworkControllerVersion(); }, "NC 1"},
        {"a subscription beyond the replay time-out",
         [](OiTcpOpenInterface& oi) { oi.setSubscription(oi::kVariantTrue, oi::OIEG_GENERALEVENTGROUP); },
         nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FakePeer peer(talkBeforeTheReply(1500, k.result));
        OiTcpOpenInterface::Options options;
        options.ioTimeoutMs = 100;
        options.replayTimeoutMs = 300;
        Client c(options);
        c.connect(peer.port());
        EXPECT_EQ(errorOf([&] { k.call(c.oi); }), "OIERROR_NO_CONNECTION");
        expectBrokenOnce(c);
        EXPECT_GT(c.sink->count("faultAlarmState"), 0) << "the callbacks before the time-out arrive";
    }
}

TEST(OiTcpHostilePeer, PeerThatStopsReadingIsTreatedAsLost) {
    FakePeer peer([](FakePeer& p, OiTcpLineReader&) { p.stopReading(); });
    OiTcpOpenInterface::Options options;
    options.ioTimeoutMs = 200;
    Client c(options);
    c.connect(peer.port());
    // Far more than the socket buffers hold: the write cannot complete.
    const std::string names(16u << 20, 'Z');
    EXPECT_EQ(errorOf([&] { c.oi.setSubscriptionResources(oi::kVariantTrue, names); }),
              "OIERROR_NO_CONNECTION");
    expectBrokenOnce(c);
}

TEST(OiTcpHostilePeer, NoControllerListeningGivesUnableToConnectAndNoBreak) {
    std::uint16_t port = 0;
    {
        oi::sim::SimServerListener closed;
        std::string error;
        ASSERT_TRUE(closed.openTcp("127.0.0.1", 0, &error)) << error;
        port = closed.tcpPort();
    }
    Client c;
    EXPECT_EQ(errorOf([&] { c.connect(port); }), "OIERROR_UNABLE_TO_MAKE_CONNECTION");
    EXPECT_EQ(errorOf([&] { c.oi.ackAllFaults(); }), "OIERROR_NO_CONNECTION");
    EXPECT_EQ(c.sink->count("connectionBroken"), 0);
}

TEST(OiTcpHostilePeer, CallFromInsideACallbackIsRefusedInsteadOfDeadlocking) {
    FakePeer peer([](FakePeer& p, OiTcpLineReader& reader) {
        std::string line;
        while (reader.next(line) == OiTcpLineReader::Result::Line) {
            const auto call = oi::wire::parseLine(line);
            p.send(oi::wire::toLine({{"id", call->at("id")}, {"hr", 0}}));
            if (call->at("call") == "resetEvacAlarm") {
                p.send(R"({"cb":"evacAlarmState","args":{"state":2}})"
                       "\n");
            }
        }
    });
    Client c;
    std::string insideError;
    c.sink->hook = [&](const std::string& name) {
        if (name == "evacAlarmState") {
            insideError = errorOf([&] { c.oi.ackEvacAlarm(); });
        }
    };
    c.connect(peer.port());
    EXPECT_EQ(c.oi.resetEvacAlarm(), S_OK);
    ASSERT_TRUE(c.sink->waitCount("evacAlarmState", 1));
    EXPECT_EQ(c.oi.ackEvacAlarm(), S_OK); // the connection is unharmed
    EXPECT_EQ(insideError, "OIERROR_INTERNAL_ERROR");
    EXPECT_EQ(c.sink->count("connectionBroken"), 0);
}

TEST(OiTcpHostilePeer, SinkMayDeregisterFromInsideACallback) {
    FakePeer peer([](FakePeer& p, OiTcpLineReader&) {
        p.send(R"({"cb":"evacAlarmState","args":{"state":0}})"
               "\n");
        p.send(R"({"cb":"evacAlarmState","args":{"state":1}})"
               "\n");
        p.closeConnection();
    });
    Client c;
    HRESULT inside = E_FAIL;
    c.sink->hook = [&](const std::string&) { inside = c.oi.deregisterClientInterface(); };
    c.connect(peer.port());
    ASSERT_TRUE(c.sink->waitCount("evacAlarmState", 1));
    // The break after it is not reported: nobody is registered any more.
    EXPECT_EQ(errorOf([&] { c.oi.disconnect(); }), "OIERROR_NO_CONNECTION");
    EXPECT_EQ(inside, S_OK);
    EXPECT_EQ(c.sink->entries().size(), 1u);
}

// The binding's reports as they are made, on the fake clock.
struct ReportedLines {
    OiTcpOpenInterface::Options options() {
        OiTcpOpenInterface::Options o;
        o.report = [this](const std::string& text) {
            std::lock_guard lock(mutex);
            lines.push_back(text);
        };
        return o;
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return lines;
    }
    platform::FakeClock clock;
    platform::ScopedClock scopedClock{clock};
    std::mutex mutex;
    std::vector<std::string> lines;
};

// What the binding has to drop is reported, one line each and at most one per interval (the
// others counted into the next): a malformed replay marker must not vanish without a word.
TEST(OiTcpHostilePeer, DroppedLinesAndCallbacksAreReportedRateLimited) {
    ReportedLines lines;
    platform::FakeClock& clock = lines.clock;
    const OiTcpOpenInterface::Options options = lines.options();
    const auto reported = [&] { return lines.all(); };
    const std::string marker =
        R"({"cb":"diagEvent","args":{"source":0,"action":5,"event":{"type":1,"group":2,"id":1,"colour":"red"}}})";
    Client c(options);
    // Set before any reader runs: the sink cannot take an evacAlarmState.
    c.sink->hook = [](const std::string& name) {
        if (name == "evacAlarmState")
            throw std::runtime_error("sink failed");
    };
    std::uint16_t firstPort = 0;
    {
        FakePeer peer([&](FakePeer& p, OiTcpLineReader&) { p.send(marker + "\n"); });
        firstPort = peer.port();
        c.connect(peer.port());
        ASSERT_TRUE(c.sink->waitCount("connectionBroken", 1));
    }
    ASSERT_EQ(reported().size(), 1u);
    EXPECT_EQ(reported()[0], "controller 127.0.0.1:" + std::to_string(firstPort) +
                                 ": the controller sent an unknown or malformed callback; the connection "
                                 "ends; the line: " +
                                 marker);

    // Within the interval: counted, not reported.
    {
        FakePeer peer([&](FakePeer& p, OiTcpLineReader&) { p.send(marker + "\n"); });
        c.connect(peer.port());
        ASSERT_TRUE(c.sink->waitCount("connectionBroken", 2));
    }
    EXPECT_EQ(reported().size(), 1u);

    // A callback the sink cannot take, after the interval.
    clock.advance(OiTcpOpenInterface::kReportIntervalMs);
    FakePeer peer([&](FakePeer& p, OiTcpLineReader&) {
        p.send(R"({"cb":"evacAlarmState","args":{"state":2}})"
               "\n");
    });
    c.connect(peer.port());
    for (int i = 0; i < 1000 && reported().size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(reported().size(), 2u);
    EXPECT_EQ(reported()[1], "controller 127.0.0.1:" + std::to_string(peer.port()) +
                                 ": the callback evacAlarmState could not be delivered: sink failed (1 more "
                                 "not reported since the last report)");
}

// A burst of dropped lines and then quiet: how many went unreported is told all the same, by the
// first call to the controller once the interval has passed, and by the binding's end.
TEST(OiTcpHostilePeer, ReportsLeftOutAreCountedWithoutAFurtherReport) {
    ReportedLines lines;
    platform::FakeClock& clock = lines.clock;
    const OiTcpOpenInterface::Options options = lines.options();
    const auto reported = [&] { return lines.all(); };
    auto c = std::make_unique<Client>(options);
    // Each controller sends one line that ends its connection.
    std::uint16_t lastPort = 0;
    const auto burst = [&](int breaks) {
        FakePeer peer([](FakePeer& p, OiTcpLineReader&) { p.send("{\"cb\":\"nonsense\"}\n"); });
        lastPort = peer.port();
        c->connect(peer.port());
        ASSERT_TRUE(c->sink->waitCount("connectionBroken", breaks));
    };
    for (int i = 1; i <= 3; ++i)
        burst(i);
    ASSERT_EQ(reported().size(), 1u);
    EXPECT_EQ(errorOf([&] { c->oi.getNetworkControllerVersion(); }), "OIERROR_NO_CONNECTION");
    EXPECT_EQ(reported().size(), 1u) << "told within the interval";

    clock.advance(OiTcpOpenInterface::kReportIntervalMs);
    EXPECT_EQ(errorOf([&] { c->oi.getNetworkControllerVersion(); }), "OIERROR_NO_CONNECTION");
    ASSERT_EQ(reported().size(), 2u);
    EXPECT_EQ(reported()[1], "controller 127.0.0.1:" + std::to_string(lastPort) +
                                 ": 2 more not reported since the last report");
    EXPECT_EQ(errorOf([&] { c->oi.getNetworkControllerVersion(); }), "OIERROR_NO_CONNECTION");
    EXPECT_EQ(reported().size(), 2u) << "told twice";

    // The binding ends within the interval: what it left out is told at its end.
    burst(4);
    EXPECT_EQ(reported().size(), 2u);
    c.reset();
    ASSERT_EQ(reported().size(), 3u);
    EXPECT_EQ(reported()[2], "controller 127.0.0.1:" + std::to_string(lastPort) +
                                 ": 1 more not reported since the last report");
}

// A report goes to the trace as a C string, one line each: a control byte in the quoted line must
// neither end the report early (a NUL) nor break it, so the rest of the quote and the count of the
// reports left out still reach the trace. The controller's own backslashes are escaped too, so that
// the quote can be read back: its four characters \x00 are not a NUL. The quote takes at most
// kReportExcerptBytes of the report, and never ends inside an escape.
TEST(OiTcpHostilePeer, ControlBytesOfARefusedLineAreQuotedEscapedWithTheRestOfTheReport) {
    struct Case {
        const char* name;
        std::string line;   // as sent, without its newline
        std::string quoted; // as the report shows it
    };
    const std::string nul(1, '\0');
    const std::vector<Case> cases = {
        {"Nul", "ab" + nul + "cd", R"(ab\x00cd)"},
        {"CarriageReturnEscapeDelete", "a\rb\x1b[2Jc\x7f", R"(a\rb\x1B[2Jc\x7F)"},
        {"Tab", "a\tb", R"(a\tb)"},
        {"C1ControlAmongUtf8", "\xc3\xa4\xc2\x85\xc2\xa0z", "\xc3\xa4\\u0085\xc2\xa0z"},
        {"OnlyNuls", std::string(300, '\0'),
         [] {
             std::string q;
             for (int i = 0; i < 50; ++i)
                 q += R"(\x00)";
             return q + "...";
         }()},
        // 1 + 49 escapes of four bytes fill 197 of the 200; the next escape would pass the limit.
        {"CutBeforeAnEscape", "a" + std::string(300, '\x01'),
         [] {
             std::string q = "a";
             for (int i = 0; i < 49; ++i)
                 q += R"(\x01)";
             return q + "...";
         }()},
        {"BackslashesAmongEscapes", R"(ab\x00cd)" + nul + "\\", R"(ab\\x00cd\x00\\)"},
        // 1 + 99 escaped backslashes fill 199 bytes; half of the next one would be no escape.
        {"Backslashes", "a" + std::string(300, '\\'),
         [] {
             std::string q = "a";
             for (int i = 0; i < 99; ++i)
                 q += R"(\\)";
             return q + "...";
         }()},
        // 1 + 49 escapes fill 197 bytes, an escaped backslash 199; the second one would pass 200.
        {"CutBeforeAnEscapedBackslash", "a" + std::string(49, '\x01') + R"(\\z)",
         [] {
             std::string q = "a";
             for (int i = 0; i < 49; ++i)
                 q += R"(\x01)";
             return q + R"(\\)" + "...";
         }()},
    };
    ReportedLines lines;
    Client c(lines.options());
    int breaks = 0;
    // One controller that sends bytes and so ends its connection; its port.
    const auto refused = [&](const std::string& bytes) {
        FakePeer peer([&](FakePeer& p, OiTcpLineReader&) { p.send(bytes); });
        c.connect(peer.port());
        EXPECT_TRUE(c.sink->waitCount("connectionBroken", ++breaks));
        return peer.port();
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A report, and one left out within its interval: the next report carries the count.
        lines.clock.advance(OiTcpOpenInterface::kReportIntervalMs);
        refused("{\"cb\":\"nonsense\"}\n");
        refused("{\"cb\":\"nonsense\"}\n");
        lines.clock.advance(OiTcpOpenInterface::kReportIntervalMs);
        const std::uint16_t port = refused(k.line + "\n");
        const std::vector<std::string> all = lines.all();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(std::string(all.back().c_str()),
                  "controller 127.0.0.1:" + std::to_string(port) +
                      ": the controller sent a line that is not a JSON object within the limits; the "
                      "connection ends; the line: " +
                      k.quoted + " (1 more not reported since the last report)");
    }
}

TEST(OiTcpHostilePeer, DestroyingTheBindingWhileTheControllerFloodsCallbacksEndsCleanly) {
    FakePeer peer([](FakePeer& p, OiTcpLineReader&) {
        for (int i = 0; i < 2000; ++i) {
            p.send(R"({"cb":"callState","args":{"callId":1,"state":2}})"
                   "\n");
        }
    });
    auto c = std::make_unique<Client>();
    c->connect(peer.port());
    ASSERT_TRUE(c->sink->waitCount("callState", 1));
    auto sink = c->sink;
    c.reset(); // closes in order and joins the reader
    EXPECT_EQ(sink->count("connectionBroken"), 0);
}

} // namespace
