// The kit's sessions on a real socket, with the kit's small test server in this process: a
// session's first call waits in the start-up hooks while other sessions go on, a closed
// connection releases its clients up to the last-client notice, and the kit's data changes and
// shutdown request reach the client as the documented unsolicited lines.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "kit/KitBudget.h"
#include "kit/KitTestServer.h"
#include "kit/ipc/IpcClient.h"
#include "kit/ipc/KitIpcHandler.h"
#include "support/Sanitizer.h"

using namespace kittest;
using nlohmann::json;

namespace {

constexpr auto kGenerous = std::chrono::milliseconds(kGenerousMs);

// For a state that no event announces (an object destroyed on a kit thread): polled until it
// holds, within a generous time.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Unsolicited lines as they reach a client.
class Inbox {
public:
    void attach(kitipc::IpcClient& c) {
        c.setUnsolicitedHandler([this](const json& m) {
            std::lock_guard g(m_lock);
            m_lines.push_back(m);
            m_cv.notify_all();
        });
    }
    json waitFor(const std::string& event) {
        return waitFor([&](const json& l) { return l.value("event", "") == event; });
    }
    // The first line that `match` takes, or null when none comes in time.
    json waitFor(const std::function<bool(const json&)>& match) {
        std::unique_lock g(m_lock);
        json found;
        m_cv.wait_for(g, kGenerous, [&] {
            for (const auto& l : m_lines)
                if (match(l)) {
                    found = l;
                    return true;
                }
            return false;
        });
        return found;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<json> m_lines;
};

// The documented example of an unsolicited line.
json documentedEvent(const std::string& name) {
    std::ifstream in(std::string(CALVORA_SOURCE_DIR) + "/docs/protocol.md");
    std::string line;
    while (std::getline(in, line)) {
        json j = json::parse(line, nullptr, false);
        if (j.is_object() && j.value("event", "") == name)
            return j;
    }
    return json();
}

class KitIpcServerTest : public KitFixture {
protected:
    void SetUp() override {
        KitFixture::SetUp();
        sessions = std::make_unique<kitipc::KitIpcServer>((m_dir / "kit.sock").string());
        ASSERT_TRUE(sessions->start()) << sessions->lastError();
    }
    void TearDown() override {
        // Sessions end before the kit does, as in the server process.
        gates.nameSpace.event.set();
        gates.io.event.set();
        sessions.reset();
        KitFixture::TearDown();
    }
    std::unique_ptr<kitipc::IpcClient> connect() {
        auto c = std::make_unique<kitipc::IpcClient>();
        EXPECT_TRUE(c->connect(sessions->socketPath())) << c->lastError();
        return c;
    }
    // Opens a server object; its handle, or 0.
    std::uint32_t open(kitipc::IpcClient& c, const char* kind) {
        auto r = c.request({{"op", "open"}, {"server", kind}}, kGenerous);
        return r && (*r)["hr"] == S_OK ? (*r)["server"].get<std::uint32_t>() : 0;
    }

    std::unique_ptr<kitipc::KitIpcServer> sessions;
};

} // namespace

// A session whose first call comes during start-up waits in the hook like a COM call, on its
// own thread; other sessions are answered meanwhile; then the waiting one gets its answer.
TEST_F(KitIpcServerTest, FirstCallDuringStartupWaitsWithoutHoldingUpOtherSessions) {
    add(root().get(), new SODaSTag(), "T");
    gates.nameSpace.event.reset();
    auto early = connect();
    const std::uint32_t h = open(*early, "DA");
    ASSERT_NE(h, 0u);
    std::optional<json> browsed;
    std::thread t([&] {
        browsed = early->request({{"op", "browse"}, {"server", h}, {"type", "leaves"}}, kGenerous);
    });
    ASSERT_TRUE(gates.nameSpace.entered.wait(kGenerousMs));

    auto other = connect();
    const std::uint32_t h2 = open(*other, "DA");
    ASSERT_NE(h2, 0u);
    auto st = other->request({{"op", "status"}, {"server", h2}}, kGenerous);
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)["hr"], S_OK);
    EXPECT_EQ((*st)["status"]["vendor"], "Kit Test Vendor");
    // The early session is still waiting.
    EXPECT_FALSE(browsed.has_value());

    gates.nameSpace.event.set();
    t.join();
    ASSERT_TRUE(browsed);
    EXPECT_EQ((*browsed)["hr"], S_OK) << browsed->dump();
    ASSERT_EQ((*browsed)["elements"].size(), 1u);
    EXPECT_EQ((*browsed)["elements"][0]["name"], "T");
}

// Closing a connection releases the server objects it opened (DA and AE); the kit hears of
// the last client only when the last session has gone.
TEST_F(KitIpcServerTest, ClosedConnectionsReleaseTheirClientsUpToTheLastClientNotice) {
    const int before = g_liveServers.load(); // the entry's own objects
    auto a = connect();
    auto b = connect();
    ASSERT_NE(open(*a, "DA"), 0u);
    ASSERT_NE(open(*a, "AE"), 0u);
    ASSERT_NE(open(*b, "DA"), 0u);
    EXPECT_EQ(g_liveServers.load(), before + 3);

    a->close();
    ASSERT_TRUE(eventually([&] { return g_liveServers.load() == before + 1; }));
    EXPECT_EQ(handler->calls.load(), 0);

    b->close();
    ASSERT_TRUE(handler->gone.wait(kGenerousMs));
    EXPECT_EQ(handler->calls.load(), 1);
    EXPECT_TRUE(eventually([&] { return g_liveServers.load() == before; }));
}

// The kit's shutdown request reaches every connected client's server object as the documented
// line; data changes of a group arrive as documented too.
TEST_F(KitIpcServerTest, ShutdownRequestAndDataChangesArriveAsDocumented) {
    SOCmnPointer<SODaSTag> tag = add(root().get(), new SODaSTag(), "T");
    tag->updateValue(platform::Variant::fromI4(1), OPC_QUALITY_GOOD);
    auto c = connect();
    Inbox inbox;
    inbox.attach(*c);
    const std::uint32_t h = open(*c, "DA");
    ASSERT_NE(h, 0u);
    auto g =
        c->request({{"op", "addGroup"}, {"server", h}, {"active", true}, {"updateRate", 100}}, kGenerous);
    ASSERT_TRUE(g);
    ASSERT_EQ((*g)["hr"], S_OK);
    auto items = c->request({{"op", "addItems"}, {"server", h}, {"group", (*g)["group"]}, {"items", {"T"}}},
                            kGenerous);
    ASSERT_TRUE(items);
    ASSERT_EQ((*items)["hr"], S_OK);

    json change = inbox.waitFor("dataChange");
    ASSERT_TRUE(change.is_object());
    json doc = documentedEvent("dataChange");
    ASSERT_TRUE(doc.is_object());
    for (auto it = doc.begin(); it != doc.end(); ++it)
        EXPECT_TRUE(change.contains(it.key())) << it.key();
    EXPECT_EQ(change["server"], h);
    EXPECT_EQ(change["items"][0]["itemId"], "T");
    EXPECT_EQ(change["items"][0]["value"], (json{{"type", "VT_I4"}, {"value", 1}}));

    ASSERT_TRUE(da->sendShutdownRequest("Server shutdown"));
    json shutdown = inbox.waitFor("shutdown");
    doc = documentedEvent("shutdown");
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(shutdown, doc) << shutdown.dump();
}

// One client cannot take every thread of the process by opening server objects in a loop: past
// the session's limit, open is refused and the session goes on.
TEST_F(KitIpcServerTest, OpenBeyondTheSessionLimitIsRefused) {
    auto c = connect();
    int opened = 0;
    std::optional<json> refused;
    for (int i = 0; i < 100 && !refused; ++i) {
        auto r = c->request({{"op", "open"}, {"server", i % 2 ? "AE" : "DA"}}, kGenerous);
        ASSERT_TRUE(r);
        if ((*r)["hr"] == S_OK)
            ++opened;
        else
            refused = r;
    }
    EXPECT_EQ(opened, 64);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["hr"], E_OUTOFMEMORY);
    auto r = c->request({{"op", "release"}, {"server", 1}}, kGenerous);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["hr"], S_OK);
    EXPECT_NE(open(*c, "DA"), 0u);
}

// The server's budget holds over all sessions: an item or a subscription past it is refused with
// E_OUTOFMEMORY and the budget's text, the sessions are served on, and what one session gives
// back another may take.
TEST_F(KitIpcServerTest, TheServerWideBudgetRefusesPastItAndServesOn) {
    struct Budget {
        Budget() { KitBudget::instance().setLimits(3, 2); }
        ~Budget() {
            KitBudget::instance().setLimits(KitBudget::kDefaultMaxItems, KitBudget::kDefaultMaxSubscriptions);
        }
    } budget;
    add(root().get(), new SODaSTag(), "T")->updateValue(platform::Variant::fromI4(1), OPC_QUALITY_GOOD);
    auto a = connect();
    auto b = connect();
    auto addTwo = [](kitipc::IpcClient& c, std::uint32_t server) {
        auto g = c.request({{"op", "addGroup"}, {"server", server}, {"active", false}}, kGenerous);
        return c.request(
            {{"op", "addItems"}, {"server", server}, {"group", (*g)["group"]}, {"items", {"T", "T"}}},
            kGenerous);
    };
    const std::uint32_t da = open(*a, "DA"), db = open(*b, "DA");
    ASSERT_EQ((*addTwo(*a, da))["hr"], S_OK);
    auto past = addTwo(*b, db);
    ASSERT_TRUE(past);
    EXPECT_EQ((*past)["hr"], S_FALSE);
    EXPECT_EQ((*past)["items"][0]["hr"], S_OK);
    EXPECT_EQ((*past)["items"][1]["hr"], E_OUTOFMEMORY);
    EXPECT_EQ((*past).value("error", ""), "the server holds at most 3 items over all its clients");

    const std::uint32_t ae = open(*b, "AE");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ((*b->request({{"op", "subscribe"}, {"server", ae}}, kGenerous))["hr"], S_OK);
    auto sub = a->request({{"op", "subscribe"}, {"server", open(*a, "AE")}}, kGenerous);
    ASSERT_TRUE(sub);
    EXPECT_EQ((*sub)["hr"], E_OUTOFMEMORY);
    EXPECT_EQ((*sub).value("error", ""), "the server holds at most 2 AE subscriptions over all its clients");
    EXPECT_EQ((*a->request({{"op", "status"}, {"server", da}}, kGenerous))["hr"], S_OK);

    // b goes: its item and subscriptions are a's to take.
    b.reset();
    bool taken = false;
    for (int i = 0; i < 500 && !taken; ++i) {
        taken =
            KitBudget::instance().getSubscriptionCount() == 0 && KitBudget::instance().getItemCount() == 2;
        if (!taken)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(taken);
    auto again = a->request({{"op", "subscribe"}, {"server", open(*a, "AE")}}, kGenerous);
    EXPECT_EQ((*again)["hr"], S_OK);
}

// The lines that are written straight into their text (data changes, the completions of the
// asynchronous calls, read replies) are byte for byte what the JSON library makes of their
// content: the same key order, number forms and escaping as every other line.
TEST_F(KitIpcServerTest, LinesWrittenStraightAreTheLibrarysOwnForm) {
    add(root().get(), new SODaSTag(), "S")
        ->updateValue(platform::Variant::fromBstr("say \"hi\"\\\n\x01 S\xC3\xBC"
                                                  "d \xC3 cut"),
                      OPC_QUALITY_GOOD);
    add(root().get(), new SODaSTag(), "R")->updateValue(platform::Variant::fromR4(0.1f), OPC_QUALITY_GOOD);
    add(root().get(), new SODaSTag(), "B")->updateValue(platform::Variant::fromBool(true), OPC_QUALITY_GOOD);
    add(root().get(), new SODaSTag(), "D")
        ->updateValue(platform::Variant::fromDate(45000.25), OPC_QUALITY_GOOD);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sessions->socketPath().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string buffer;
    // The next line, or "" when none comes in time.
    auto nextLine = [&]() -> std::string {
        const auto deadline = std::chrono::steady_clock::now() + kGenerous;
        for (;;) {
            if (auto nl = buffer.find('\n'); nl != std::string::npos) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                return line;
            }
            pollfd p{fd, POLLIN, 0};
            if (std::chrono::steady_clock::now() >= deadline || ::poll(&p, 1, 50) < 0)
                return "";
            char chunk[4096];
            if (p.revents) {
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0)
                    return "";
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
        }
    };
    std::vector<std::string> lines;
    // Sends a request and collects every line up to its reply.
    auto request = [&](const json& req) -> json {
        EXPECT_TRUE(kitipc::sendAll(fd, req.dump() + "\n"));
        for (;;) {
            std::string line = nextLine();
            if (line.empty())
                return json();
            lines.push_back(line);
            json j = json::parse(line, nullptr, false);
            if (j.is_object() && j.contains("id") && j["id"] == req["id"])
                return j;
        }
    };
    // Whether a line of the event (and transaction) came, also before the reply to its request.
    auto waitEvent = [&](const std::string& event, std::uint32_t tx) {
        auto matches = [&](const std::string& line) {
            const json j = json::parse(line, nullptr, false);
            return j.is_object() && j.value("event", "") == event && j.value("transactionId", 0u) == tx;
        };
        if (std::any_of(lines.begin(), lines.end(), matches))
            return true;
        for (;;) {
            std::string line = nextLine();
            if (line.empty())
                return false;
            lines.push_back(line);
            if (matches(line))
                return true;
        }
    };

    ASSERT_EQ(request({{"id", 1}, {"op", "open"}, {"server", "DA"}})["hr"], S_OK);
    json g =
        request({{"id", 2}, {"op", "addGroup"}, {"server", 1}, {"updateRate", 100}, {"clientHandle", 9}});
    ASSERT_EQ(g["hr"], S_OK);
    const json items = request({{"id", 3},
                                {"op", "addItems"},
                                {"server", 1},
                                {"group", g["group"]},
                                {"items", {"S", "R", "B", "D", {{"itemId", "R"}, {"type", "VT_BSTR"}}}}});
    ASSERT_EQ(items["hr"], S_OK);
    ASSERT_TRUE(waitEvent("dataChange", 0));
    const json read = request({{"id", "r\"1\\"},
                               {"op", "read"},
                               {"server", 1},
                               {"items", {"S", "R", "B", "D", "nothing"}},
                               {"source", "cache"}});
    EXPECT_EQ(read["hr"], S_FALSE);
    ASSERT_EQ(read["values"].size(), 5u);
    EXPECT_EQ(read["values"][1]["value"], (json{{"type", "VT_R4"}, {"value", 0.1f}}));
    EXPECT_EQ(read["values"][4]["hr"], OPC_E_UNKNOWNITEMID);
    ASSERT_EQ(request({{"id", 4},
                       {"op", "asyncRead"},
                       {"server", 1},
                       {"group", g["group"]},
                       {"itemHandles", {1, 2, 99}},
                       {"transactionId", 7},
                       {"maxAge", 4294967295u}})["hr"],
              S_FALSE);
    ASSERT_TRUE(waitEvent("readComplete", 7));
    ASSERT_EQ(request({{"id", 5},
                       {"op", "refresh"},
                       {"server", 1},
                       {"group", g["group"]},
                       {"source", "cache"},
                       {"transactionId", 8}})["hr"],
              S_OK);
    ASSERT_TRUE(waitEvent("dataChange", 8));
    ASSERT_EQ(request({{"id", 6},
                       {"op", "asyncWrite"},
                       {"server", 1},
                       {"group", g["group"]},
                       {"items", {{{"itemHandle", 3}, {"value", {{"type", "VT_BOOL"}, {"value", false}}}}}},
                       {"transactionId", 9}})["hr"],
              S_OK);
    ASSERT_TRUE(waitEvent("writeComplete", 9));
    ::close(fd);

    std::size_t straight = 0;
    for (const std::string& line : lines) {
        const json j = json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << line;
        EXPECT_EQ(line, j.dump(-1, ' ', false, json::error_handler_t::replace));
        straight += j.contains("items") || j.contains("values");
    }
    EXPECT_GE(straight, 5u); // the first values, the read, readComplete, refresh, writeComplete
}

namespace {

// A request that must be answered; its reply.
json call(kitipc::IpcClient& c, json req) {
    auto r = c.request(std::move(req), kGenerous);
    EXPECT_TRUE(r.has_value());
    return r ? *r : json::object();
}

} // namespace

// A refused request changes nothing: every field is checked before the first change.
TEST_F(KitIpcServerTest, RefusedStateChangesLeaveTheGroupAndTheSubscriptionAsTheyWere) {
    auto c = connect();
    const std::uint32_t da = open(*c, "DA");
    const std::uint32_t ae = open(*c, "AE");
    const json g = call(*c, {{"op", "addGroup"}, {"server", da}, {"active", true}, {"updateRate", 500}});
    ASSERT_EQ(g["hr"], S_OK);
    const json bad = call(*c, {{"op", "setGroupState"},
                               {"server", da},
                               {"group", g["group"]},
                               {"active", false},
                               {"updateRate", 2000},
                               {"keepAlive", -1}});
    EXPECT_EQ(bad["hr"], E_INVALIDARG);
    EXPECT_NE(bad.value("error", ""), "");
    const json state = call(*c, {{"op", "getGroupState"}, {"server", da}, {"group", g["group"]}});
    EXPECT_EQ(state["state"]["active"], true);
    EXPECT_EQ(state["state"]["updateRate"], 500);

    const json sub = call(*c, {{"op", "subscribe"}, {"server", ae}});
    ASSERT_EQ(sub["hr"], S_OK);
    const json badAe = call(*c, {{"op", "setState"},
                                 {"server", ae},
                                 {"subscription", sub["subscription"]},
                                 {"bufferTime", 300},
                                 {"active", "yes"}});
    EXPECT_EQ(badAe["hr"], E_INVALIDARG);
    const json aeState =
        call(*c, {{"op", "getState"}, {"server", ae}, {"subscription", sub["subscription"]}});
    // As subscribed: inactive, no buffer time, the largest number of waiting events (0 asked).
    EXPECT_EQ(aeState["state"], (json{{"active", false}, {"bufferTime", 0}, {"maxSize", 10000}}));
}

// Every refusal says what was wrong, in words that fit the case.
TEST_F(KitIpcServerTest, RefusalsSayWhatWasWrong) {
    auto c = connect();
    const std::uint32_t ae = open(*c, "AE");
    const json sub = call(*c, {{"op", "subscribe"}, {"server", ae}});
    ASSERT_EQ(sub["hr"], S_OK);
    auto filter = [&](json f) {
        return call(
            *c, {{"op", "setFilter"}, {"server", ae}, {"subscription", sub["subscription"]}, {"filter", f}});
    };
    struct Case {
        json reply;
        std::string error;
    };
    const Case cases[] = {
        {filter({{"lowSeverity", 0}}), "filter.lowSeverity must be a number from 1 to 1000"},
        {filter({{"highSeverity", 1001}}), "filter.highSeverity must be a number from 1 to 1000"},
        {filter({{"lowSeverity", 600}, {"highSeverity", 500}}),
         "filter.lowSeverity must not be above filter.highSeverity"},
        {filter({{"eventTypes", 8}}),
         "filter.eventTypes must be a mask of 1 (simple), 2 (tracking) and 4 (condition), from 1 to 7"},
        {filter({{"sources", {"NoSuchSource"}}}),
         "filter.areas and filter.sources: a name without wildcards must name an existing area or source"},
        {call(*c, {{"op", "subscribe"}, {"server", ae}, {"filter", {{"areas", {"NoSuchArea"}}}}}),
         "filter.areas and filter.sources: a name without wildcards must name an existing area or source"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(k.reply.value("hr", 0), E_INVALIDARG) << k.reply.dump();
        EXPECT_EQ(k.reply.value("error", ""), k.error) << k.reply.dump();
    }
    EXPECT_EQ(filter({{"lowSeverity", 1}, {"highSeverity", 1000}, {"sources", {"T*"}}})["hr"], S_OK);

    // An id that is there but no whole number: the reply cannot carry it back.
    ASSERT_TRUE(c->sendRaw("{\"id\":1.5,\"op\":\"status\",\"server\":1}\n"));
    call(*c, {{"op", "status"}, {"server", ae}}); // its reply came after the one above
    EXPECT_EQ(c->serverError(), "field 'id' must be a whole number or a text");
}

// What real clients do with their groups after adding items: ask for another type per item
// (SetDatatypes), give the group a new client handle, and learn quality and time of every write.
TEST_F(KitIpcServerTest, DatatypesClientHandlesAndWriteCompletionsThroughTheSocket) {
    SOCmnPointer<SODaSTag> tag = add(root().get(), new SODaSTag(), "T");
    tag->setNativeDatatype(VT_I4);
    tag->setAccessRights(SODaSItemTag::kAccessRead | SODaSItemTag::kAccessWrite);
    tag->updateValue(platform::Variant::fromI4(5), OPC_QUALITY_GOOD);
    auto c = connect();
    Inbox inbox;
    inbox.attach(*c);
    const std::uint32_t da = open(*c, "DA");
    const json g = call(*c, {{"op", "addGroup"}, {"server", da}, {"updateRate", 100}, {"clientHandle", 7}});
    ASSERT_EQ(g["hr"], S_OK);
    const json group = g["group"];
    ASSERT_EQ(call(*c, {{"op", "addItems"}, {"server", da}, {"group", group}, {"items", {"T"}}})["hr"], S_OK);
    auto change = [&](const json& value, std::uint32_t clientHandle) {
        return inbox.waitFor([&](const json& l) {
            return l.value("event", "") == "dataChange" && l["clientHandle"] == clientHandle &&
                   l["items"].size() == 1 && l["items"][0]["value"] == value;
        });
    };
    EXPECT_TRUE(change({{"type", "VT_I4"}, {"value", 5}}, 7).is_object());

    const json types = call(*c, {{"op", "setDatatypes"},
                                 {"server", da},
                                 {"group", group},
                                 {"itemHandles", {1, 99}},
                                 {"types", {"VT_BSTR", "VT_I4"}}});
    EXPECT_EQ(types["hr"], S_FALSE);
    EXPECT_EQ(types["results"], (json{S_OK, OPC_E_INVALIDHANDLE}));
    EXPECT_EQ(call(*c, {{"op", "setDatatypes"},
                        {"server", da},
                        {"group", group},
                        {"itemHandles", {1}},
                        {"types", {}}})["hr"],
              E_INVALIDARG);
    const json state =
        call(*c, {{"op", "setGroupState"}, {"server", da}, {"group", group}, {"clientHandle", 42}});
    EXPECT_EQ(state["hr"], S_OK);
    EXPECT_EQ(call(*c, {{"op", "getGroupState"}, {"server", da}, {"group", group}})["state"]["clientHandle"],
              42);
    tag->updateValue(platform::Variant::fromI4(6), OPC_QUALITY_GOOD);
    EXPECT_TRUE(change({{"type", "VT_BSTR"}, {"value", "6"}}, 42).is_object());

    const json w = call(*c, {{"op", "asyncWrite"},
                             {"server", da},
                             {"group", group},
                             {"items", {{{"itemHandle", 1}, {"value", {{"type", "VT_I4"}, {"value", 8}}}}}},
                             {"transactionId", 3}});
    ASSERT_EQ(w["hr"], S_OK);
    const json done = inbox.waitFor([](const json& l) { return l.value("event", "") == "writeComplete"; });
    ASSERT_TRUE(done.is_object());
    EXPECT_EQ(done["clientHandle"], 42);
    ASSERT_EQ(done["items"].size(), 1u);
    EXPECT_EQ(done["items"][0]["hr"], S_OK);
    EXPECT_EQ(done["items"][0]["quality"], OPC_QUALITY_GOOD);
    EXPECT_GT(done["items"][0]["timeStamp"].get<std::uint64_t>(), 0u);
}

// AE refresh through the socket: its lines are marked, the last as such; a refresh with nothing
// to send still ends with its last line; a cancel with no refresh running, and an unknown
// subscription, are refused with their reason.
TEST_F(KitIpcServerTest, AeRefreshThroughTheSocket) {
    auto c = connect();
    Inbox inbox;
    inbox.attach(*c);
    const std::uint32_t ae = open(*c, "AE");
    const json sub = call(*c, {{"op", "subscribe"}, {"server", ae}});
    ASSERT_EQ(sub["hr"], S_OK);
    EXPECT_EQ(call(*c, {{"op", "refresh"}, {"server", ae}, {"subscription", sub["subscription"]}})["hr"],
              S_OK);
    const json line = inbox.waitFor("aeEvents");
    EXPECT_EQ(line, (json{{"event", "aeEvents"},
                          {"server", ae},
                          {"subscription", sub["subscription"]},
                          {"refresh", true},
                          {"lastRefresh", true},
                          {"events", json::array()}}));
    const json cancel =
        call(*c, {{"op", "cancelRefresh"}, {"server", ae}, {"subscription", sub["subscription"]}});
    EXPECT_EQ(cancel["hr"], E_FAIL);
    EXPECT_EQ(cancel["error"], "no refresh of this subscription is running");
    const json unknown = call(*c, {{"op", "refresh"}, {"server", ae}, {"subscription", 99}});
    EXPECT_EQ(unknown["hr"], E_INVALIDARG);
    EXPECT_EQ(unknown["error"], "no subscription with handle 99");
}

// Clients that open and release over and over while the idle close, after a millisecond without a
// server object, takes what it can: an open that is answered as done keeps its session; one that
// lost to the close is answered as refused (or not at all) and its object is let go again.
TEST_F(KitIpcServerTest, OpensRacingTheIdleCloseAreKeptOrRefusedNeverLost) {
    sessions.reset();
    kitipc::IpcLimits limits;
    limits.idleCloseMs = 1;
    sessions = std::make_unique<kitipc::KitIpcServer>((m_dir / "idle.sock").string(), limits);
    ASSERT_TRUE(sessions->start()) << sessions->lastError();
    constexpr int kClients = 4;
    constexpr int kRounds = testsupport::kSanitized ? 50 : 200;
    std::atomic<int> kept{0}, lost{0}, refused{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t)
        clients.emplace_back([&] {
            auto c = connect();
            for (int i = 0; i < kRounds; ++i) {
                if (!c->connected())
                    c = connect();
                auto r = c->request({{"op", "open"}, {"server", i % 2 ? "AE" : "DA"}}, kGenerous);
                if (!r || (*r)["hr"] != S_OK) {
                    refused += r && (*r)["hr"] == RPC_E_DISCONNECTED ? 1 : 0;
                    continue;
                }
                const json server = (*r)["server"];
                if (c->request({{"op", "status"}, {"server", server}}, kGenerous))
                    ++kept;
                else
                    ++lost;
                c->request({{"op", "release"}, {"server", server}}, kGenerous);
            }
        });
    for (auto& t : clients)
        t.join();
    // How many of each depends on the machine's pace; none may be lost.
    EXPECT_EQ(lost.load(), 0) << kept.load() << " kept, " << refused.load() << " refused";
}
