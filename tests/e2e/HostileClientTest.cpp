// Clients that send what they should not, against the real server: lines that are no request
// get an error reply and the session goes on; an overlong line or a client that does not read
// its replies is disconnected; a flood from one client neither stalls the others nor loses a
// reply. Through all of it the server answers a well-behaved client, and it ends cleanly.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "e2e/E2eSupport.h"

using nlohmann::json;
using namespace e2e;

namespace {

constexpr int kInvalidArg = -2147024809; // E_INVALIDARG
constexpr int kNotImpl = -2147467263;    // E_NOTIMPL

// Lines of the kit's client trace ("KitClient ... Client 3 connected") that end with `what`.
int clientTraceLines(const std::vector<std::string>& trace, const std::string& what) {
    int n = 0;
    for (const auto& line : trace)
        if (line.find("KitClient") != std::string::npos && line.find("Client ") != std::string::npos &&
            line.size() >= what.size() && line.compare(line.size() - what.size(), what.size(), what) == 0)
            ++n;
    return n;
}

class HostileClients : public ::testing::Test {
protected:
    void SetUp() override {
        server = staged.start();
        good = std::make_unique<LineSession>(staged.socket());
        ASSERT_TRUE(good->ok());
        ASSERT_EQ(good->call({{"id", 1}, {"op", "open"}, {"server", "DA"}}).value("hr", -1), 0);
    }
    void TearDown() override {
        // The server is still up and serves the well-behaved client.
        EXPECT_FALSE(server->wait(std::chrono::milliseconds(0)).has_value()) << server->output();
        EXPECT_TRUE(servesStatus(*good));
        // Once every client object is released, a stop has nobody to wait for: the server ends
        // at once and with 0, which also shows that no session thread was left stuck.
        EXPECT_EQ(good->call({{"id", 2}, {"op", "release"}, {"server", 1}}).value("hr", -1), 0);
        EXPECT_TRUE(eventually([&] {
            const std::vector<std::string> lines = staged.traceLines();
            return clientTraceLines(lines, " connected") == clientTraceLines(lines, " released");
        }));
        server->signal(SIGTERM);
        EXPECT_EQ(server->wait(kGenerous), std::optional<int>(0)) << server->output();
    }
    json open(LineSession& s) { return s.call({{"id", 1}, {"op", "open"}, {"server", "DA"}}); }

    StagedServer staged;
    std::unique_ptr<Subprocess> server;
    std::unique_ptr<LineSession> good;
};

} // namespace

TEST_F(HostileClients, LinesThatAreNoRequestGetAnErrorAndTheSessionGoesOn) {
    LineSession bad(staged.socket());
    ASSERT_TRUE(bad.ok());
    ASSERT_EQ(open(bad).value("hr", -1), 0);                                               // DA: 1
    ASSERT_EQ(bad.call({{"id", 2}, {"op", "open"}, {"server", "AE"}}).value("hr", -1), 0); // AE: 2
    struct Case {
        std::string line;
        int hr;
        json id;
        std::string errorHas = ""; // what the error must name
    };
    const Case cases[] = {
        {"garbage", kInvalidArg, nullptr},
        {"\xc3\x28\xff\xfe raw bytes", kInvalidArg, nullptr},
        {"{\"id\":3,\"op\":\"read\",\"server\":1,\"items\":[\"Call_\xff\"]}", kInvalidArg,
         nullptr},                                                                       // invalid UTF-8
        {R"({"id":4,"op":"read","server":1,"items":["\ud800"]})", kInvalidArg, nullptr}, // lone surrogate
        {std::string(100000, '[') + std::string(100000, ']'), kInvalidArg, nullptr},     // deep nesting
        {R"({"a":)" + std::string(65, '[') + std::string(65, ']') + "}", kInvalidArg, nullptr},
        {"[1,2]", kInvalidArg, nullptr},
        {"null", kInvalidArg, nullptr},
        {R"({"op":"status","server":1})", kInvalidArg, nullptr}, // no id
        {R"({"id":{"x":1},"op":"status","server":1})", kInvalidArg, nullptr},
        {R"({"id":5})", kInvalidArg, 5},
        {R"({"id":6,"op":7})", kInvalidArg, 6},
        {R"({"id":7,"op":"frobnicate"})", kNotImpl, 7},
        {R"({"id":8,"op":"read","server":1,"items":"Call_0"})", kInvalidArg, 8},
        {R"({"id":9,"op":"read","server":1,"items":[1,2]})", kInvalidArg, 9},
        {R"({"id":10,"op":"read","server":99,"items":["Call_0"]})", kInvalidArg, 10},
        {R"({"id":11,"op":"read","server":-1,"items":["Call_0"]})", kInvalidArg, 11},
        {R"({"id":12,"op":"open","server":"XY"})", kInvalidArg, 12},
        {R"({"id":13,"op":"write","server":1,"items":[{"itemId":"CMD","value":{"type":"VT_I4","value":1e300}}]})",
         kInvalidArg, 13},
        // A severity out of range, sent to the AE server object, is refused for that reason.
        {R"({"id":14,"op":"subscribe","server":2,"filter":{"lowSeverity":5000}})", kInvalidArg, 14,
         "filter.lowSeverity"},
        {R"({"id":15,"op":"subscribe","server":2,"filter":{"highSeverity":1001}})", kInvalidArg, 15,
         "filter.highSeverity"},
        {R"({"id":16,"op":"subscribe","server":1,"filter":{"lowSeverity":5}})", kInvalidArg, 16,
         "no AE server object with handle 1"},
        {R"({"id":"text id","op":"status","server":7})", kInvalidArg, "text id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 80));
        ASSERT_TRUE(bad.sendRaw(c.line + "\n"));
        json r = bad.reply();
        ASSERT_TRUE(r.is_object()) << "no reply";
        EXPECT_EQ(r["hr"], c.hr) << r.dump();
        EXPECT_EQ(r["id"], c.id) << r.dump();
        EXPECT_TRUE(r.contains("error") && r["error"].is_string()) << r.dump();
        EXPECT_NE(r.value("error", "").find(c.errorHas), std::string::npos) << r.dump();
    }
    // None of the refused subscriptions was made: the AE server object's first one gets handle 1.
    json sub = bad.call({{"id", 17}, {"op", "subscribe"}, {"server", 2}});
    EXPECT_EQ(sub.value("hr", -1), 0) << sub.dump();
    EXPECT_EQ(sub.value("subscription", 0), 1) << sub.dump();
    // A blank line is no request and gets no reply; the session still serves.
    ASSERT_TRUE(bad.sendRaw("\n  \r\n"));
    EXPECT_TRUE(servesStatus(bad));
    EXPECT_TRUE(servesStatus(*good));
}

TEST_F(HostileClients, OverlongLineAndAClientThatDoesNotReadAreDisconnected) {
    // A 2 MiB line: the connection ends, the server and the others go on.
    LineSession longLine(staged.socket());
    ASSERT_TRUE(longLine.ok());
    longLine.sendRaw("{\"id\":1,\"op\":\"" + std::string(2u << 20, 'a') + "\"}\n"); // may stop part-way
    EXPECT_TRUE(longLine.closedByServer());
    EXPECT_TRUE(servesStatus(*good));

    // A client that asks for large answers and never reads them: past 16 MiB of unread output
    // the server ends its session. (Unknown item ids of 9000 characters: each answer repeats
    // them, so little work makes much output.)
    LineSession deaf(staged.socket());
    ASSERT_TRUE(deaf.ok());
    ASSERT_EQ(open(deaf).value("hr", -1), 0);
    json items = json::array();
    for (int i = 0; i < 100; ++i)
        items.push_back("NoSuchItem" + std::to_string(i) + std::string(9000, 'x'));
    const std::string body = json{{"op", "read"}, {"server", 1}, {"items", items}}.dump(); // {"items":...}
    std::string requests;
    for (int i = 0; i < 30; ++i) // about 900 KiB of answer each, 27 MB in all
        requests += "{\"id\":" + std::to_string(100 + i) + "," + body.substr(1) + "\n";
    std::thread sender([&] { deaf.sendRaw(requests); });
    EXPECT_TRUE(servesStatus(*good));
    sender.join();
    EXPECT_TRUE(deaf.closedByServer());
    EXPECT_TRUE(servesStatus(*good));
}

TEST_F(HostileClients, FloodFromOneClientStallsNobodyAndLosesNoReply) {
    LineSession flood(staged.socket());
    ASSERT_TRUE(flood.ok());
    ASSERT_EQ(open(flood).value("hr", -1), 0);
    constexpr int kRequests = 5000;
    std::string requests;
    for (int i = 0; i < kRequests; ++i)
        requests +=
            json{{"id", 1000 + i}, {"op", "read"}, {"server", 1}, {"items", {"Call_0"}}}.dump() + "\n";
    // The flood is written while the flooder reads nothing; another client is served meanwhile.
    std::thread sender([&] { EXPECT_TRUE(flood.sendRaw(requests)); });
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(servesStatus(*good));
    sender.join();
    // Every request was answered, in order.
    for (int i = 0; i < kRequests; ++i) {
        json r = flood.reply();
        ASSERT_TRUE(r.is_object()) << "reply " << i << " missing";
        ASSERT_EQ(r["id"], 1000 + i);
        ASSERT_EQ(r["hr"], 0);
    }
}
