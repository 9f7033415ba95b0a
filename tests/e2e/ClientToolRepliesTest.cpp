// calvora-opc against a stand-in server that answers with chosen lines: whatever a server sends,
// the tool names what it could not read and ends with its exit code, never with a crash.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Subprocess.h"

using nlohmann::json;
using testsupport::Subprocess;
using testsupport::TempDir;

namespace {

constexpr auto kGenerous = std::chrono::seconds(30);

// The well-formed reply (without its id) to each request of the tool.
const std::map<std::string, std::string> kDefaultReplies = {
    {"open", R"({"hr":0,"server":1})"},
    {"status", R"({"hr":0,"status":{"vendor":"V","majorVersion":1,"minorVersion":2,"buildNumber":3,)"
               R"("serverState":1,"startTime":0,"currentTime":0,"details":[]}})"},
    {"browse", R"({"hr":0,"elements":[]})"},
    {"read", R"({"hr":0,"values":[{"itemId":"Call_0","value":{"type":"VT_I4","value":0},"quality":192,)"
             R"("timeStamp":0,"hr":0}]})"},
    {"write", R"({"hr":0,"results":[0]})"},
    {"properties", R"({"hr":0,"properties":[]})"},
    {"addGroup", R"({"hr":0,"group":1,"revisedUpdateRate":1000})"},
    {"addItems", R"({"hr":0,"items":[{"hr":0,"itemHandle":1,"dataType":"VT_I4","accessRights":3}]})"},
    {"categories", R"({"hr":0,"categories":[{"id":1,"description":"Call Event","eventType":1}]})"},
    {"attributes", R"({"hr":0,"attributes":[{"id":5550,"description":"CV","dataType":"VT_I4"}]})"},
    {"subscribe", R"({"hr":0,"subscription":1})"},
    {"browseAreas", R"({"hr":0,"names":[]})"},
};

// What a stand-in sends for a request in place of its reply line: given the request's id (as JSON
// text) and the reply after its opening brace (`"hr":0,"server":1}`), the line to send (without
// its '\n'), or nullopt for none at all.
using Edit = std::function<std::optional<std::string>(const std::string& id, const std::string& rest)>;

// A stand-in for the server on a Unix socket, for one client: each request gets the case's reply
// for its op (else the well-formed default) with the request's id put in, or what `edits` makes
// of that; after the reply to `trigger` come the `unsolicited` lines. The connection then stays
// open, as a server's would: a tool that overlooks a line waits (and the test fails at its
// limit) instead of ending as if the server had gone.
//
// Thread contract: built and destroyed on the test thread; it serves on a thread of its own,
// which the destructor ends and joins.
class FakeServer {
public:
    FakeServer(std::map<std::string, std::string> replies, std::string trigger,
               std::vector<std::string> unsolicited, std::map<std::string, Edit> edits = {})
        : m_replies(std::move(replies)), m_trigger(std::move(trigger)), m_unsolicited(std::move(unsolicited)),
          m_edits(std::move(edits)) {
        m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket().c_str(), sizeof addr.sun_path - 1);
        const bool ok = m_listen >= 0 &&
                        ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                        ::listen(m_listen, 4) == 0;
        EXPECT_TRUE(ok) << std::strerror(errno);
        if (ok)
            m_thread = std::thread([this] { serve(); });
    }
    ~FakeServer() {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listen);
    }
    std::string socket() const { return m_dir.file("s.sock"); }

private:
    void serve() {
        pollfd p{m_listen, POLLIN, 0};
        while (!m_stop && ::poll(&p, 1, 100) == 0) {
        }
        const int fd = m_stop ? -1 : ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        std::string buffer;
        char chunk[4096];
        while (!m_stop) {
            pollfd c{fd, POLLIN, 0};
            if (::poll(&c, 1, 100) <= 0)
                continue;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
                const json req = json::parse(buffer.substr(0, nl), nullptr, false);
                buffer.erase(0, nl + 1);
                const std::string op = req.value("op", "");
                auto it = m_replies.find(op);
                std::string reply = it != m_replies.end()       ? it->second
                                    : kDefaultReplies.count(op) ? kDefaultReplies.at(op)
                                                                : R"({"hr":0})";
                // The id goes first, so that a reply of any shape keeps its own text.
                const std::string id = req.value("id", json(0)).dump();
                const std::optional<std::string> line =
                    m_edits.count(op) ? m_edits.at(op)(id, reply.substr(1))
                                      : R"({"id":)" + id + (reply.size() > 2 ? "," : "") + reply.substr(1);
                reply = line ? *line + "\n" : std::string();
                if (op == m_trigger) {
                    for (const auto& l : m_unsolicited)
                        reply += l + "\n";
                }
                ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    TempDir m_dir;
    std::map<std::string, std::string> m_replies;
    std::string m_trigger;
    std::vector<std::string> m_unsolicited;
    std::map<std::string, Edit> m_edits;
    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// `replyMs`: the tool's wait for each reply (CALVORA_OPC_REPLY_MS); by default its own.
// `deadline`: how long the run may take before the test gives up on it.
std::pair<int, std::string> runTool(const FakeServer& server, std::vector<std::string> args,
                                    const std::optional<std::string>& replyMs = std::nullopt,
                                    std::chrono::milliseconds deadline = kGenerous) {
    Subprocess::Options o;
    o.args = {testsupport::binPath("calvora-opc"), "--socket", server.socket()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    if (replyMs)
        o.env["CALVORA_OPC_REPLY_MS"] = *replyMs;
    return testsupport::runToEnd(o, deadline);
}

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args)
        out += a + " ";
    return out;
}

} // namespace

// A reply or line that lacks what the tool reads, or holds it in another type: the tool says which
// reply and which field, and ends with 5.
TEST(ClientToolReplies, UnreadableRepliesAreNamedAndEndWithFive) {
    const std::string dataChange = R"({"event":"dataChange","server":1,"group":1)";
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    const std::string event = R"({"source":"Call_0","time":0,"message":"m","category":1,"severity":1)";
    const std::string good =
        R"({"itemId":"Call_0","value":{"type":"VT_I4","value":0},"quality":192,"timeStamp":0,"hr":0})";
    const std::string otherItem =
        R"({"itemId":"Call_1","value":{"type":"VT_I4","value":0},"quality":192,"timeStamp":0,"hr":0})";
    const std::string noCategory =
        R"({"source":"Call_0","time":0,"message":"m","severity":1,"attributes":[]})";
    const std::string noSource = R"({"time":0,"message":"m","category":1,"severity":1,"attributes":[]})";
    const std::string textTime =
        R"({"source":"Call_0","time":"now","message":"m","category":1,"severity":1,"attributes":[]})";
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> replies;
        std::string trigger;
        std::vector<std::string> unsolicited;
        std::string names; // what the message must quote
    };
    const Case cases[] = {
        // The open reply of a server object.
        {{"status"}, {{"open", R"({"hr":0})"}}, "", {}, "\"server\""},
        {{"status"}, {{"open", R"({"hr":0,"server":"1"})"}}, "", {}, "\"server\""},
        {{"status"}, {{"open", R"({"server":1})"}}, "", {}, "\"hr\""},
        {{"status"}, {{"open", R"({"hr":"0","server":1})"}}, "", {}, "\"hr\""},
        {{"status"}, {{"open", R"({"hr":4294967296,"server":1})"}}, "", {}, "\"hr\""},
        {{"status"}, {{"open", R"({"hr":18446744073709551615,"server":1})"}}, "", {}, "\"hr\""},
        // Replies of the verbs.
        {{"status"}, {{"status", R"({"hr":0})"}}, "", {}, "\"status\""},
        {{"status"}, {{"status", R"({"hr":0,"status":{"vendor":7}})"}}, "", {}, "\"vendor\""},
        {{"status"}, {{"status", R"({"hr":0,"status":{"details":[3]}})"}}, "", {}, "\"details\""},
        {{"read", "Call_0"}, {{"read", R"({"values":[]})"}}, "", {}, "\"hr\""},
        {{"read", "Call_0"}, {{"read", R"({"hr":0})"}}, "", {}, "\"values\""},
        {{"read", "Call_0"}, {{"read", R"({"hr":0,"values":[1]})"}}, "", {}, "\"values\""},
        {{"read", "Call_0"},
         {{"read", R"({"hr":0,"values":[{"itemId":"Call_0","value":{"type":5,"value":1}}]})"}},
         "",
         {},
         "\"type\""},
        {{"read", "Call_0"},
         {{"read",
           R"({"hr":0,"values":[{"itemId":"Call_0","value":{"type":"VT_EMPTY","value":null},"quality":"good"}]})"}},
         "",
         {},
         "\"quality\""},
        // Replies read only in part: entries missing or too many, fields left out or of another type.
        {{"read", "Call_0", "Call_1"},
         {{"read", R"({"hr":0,"values":[]})"}},
         "",
         {},
         "holds 0 entries for 2"},
        {{"read", "Call_0", "Call_1"},
         {{"read", R"({"hr":1,"values":[)" + good + "]}"}},
         "",
         {},
         "\"values\""},
        {{"--json", "read", "Call_0", "Call_1"},
         {{"read", R"({"hr":0,"values":[)" + good + "," + good + "," + good + "," + good + "]}"}},
         "",
         {},
         "holds 4 entries for 2"},
        {{"read", "Call_0"},
         {{"read", R"({"hr":0,"values":[{"itemId":"Call_0","value":{"type":"VT_I4","value":1},"hr":0}]})"}},
         "",
         {},
         "\"quality\" is missing"},
        {{"--json", "read", "Call_0"},
         {{"read",
           R"({"hr":0,"values":[{"itemId":"Call_0","value":null,"quality":192,"timeStamp":"today"}]})"}},
         "",
         {},
         "\"timeStamp\""},
        {{"read", "Call_0"}, {{"read", R"({"hr":0,"values":[{"quality":192}]})"}}, "", {}, "\"itemId\""},
        // Every entry carries a value (VT_EMPTY while there is none): one left out would print as an
        // empty text does.
        {{"read", "Call_0"},
         {{"read", R"({"hr":0,"values":[{"itemId":"Call_0","quality":192,"timeStamp":0,"hr":0}]})"}},
         "",
         {},
         "\"value\" is missing"},
        {{"--json", "read", "Call_0"},
         {{"read", R"({"hr":0,"values":[{"itemId":"Call_0","quality":192,"timeStamp":0,"hr":0}]})"}},
         "",
         {},
         "\"value\" is missing"},
        // The entries answer the items in the order asked: one for another item would put its value
        // beside the wrong id.
        {{"read", "Call_0"},
         {{"read", R"({"hr":0,"values":[)" + otherItem + "]}"}},
         "",
         {},
         "\"itemId\" of the value for \"Call_0\" names another item"},
        {{"read", "Call_0", "Call_1"},
         {{"read", R"({"hr":0,"values":[)" + otherItem + "," + good + "]}"}},
         "",
         {},
         "\"itemId\" of the value for \"Call_0\" names another item"},
        {{"status"}, {{"status", R"({"hr":0,"status":{}})"}}, "", {}, "\"vendor\" is missing"},
        {{"--json", "status"}, {{"status", R"({"hr":0,"status":{}})"}}, "", {}, "\"vendor\" is missing"},
        {{"status"},
         {{"status", R"({"hr":0,"status":{"vendor":"V","majorVersion":1,"minorVersion":2,"buildNumber":3,)"
                     R"("serverState":1,"startTime":-1,"currentTime":0}})"}},
         "",
         {},
         "\"startTime\""},
        {{"status"},
         {{"status",
           R"({"hr":0,"status":{"vendor":"V","majorVersion":1,"minorVersion":2,"serverState":1}})"}},
         "",
         {},
         "\"buildNumber\""},
        {{"browse"}, {{"browse", R"({"hr":0,"elements":[{"name":"CMD"}]})"}}, "", {}, "\"itemId\""},
        {{"write", "CMD", "x"}, {{"write", R"({"hr":0,"results":[0,0]})"}}, "", {}, "\"results\" holds 2"},
        {{"props", "Call_0"},
         {{"properties", R"({"hr":0,"properties":[{"description":"D"}]})"}},
         "",
         {},
         "\"id\""},
        {{"watch", "Call_0", "Call_1"}, {}, "", {}, "\"items\" holds 1 entries for 2"},
        {{"events"},
         {},
         "subscribe",
         {R"({"event":"aeEvents","events":[)" + noCategory + "]}"},
         "\"category\""},
        {{"events"}, {}, "subscribe", {R"({"event":"aeEvents","events":[)" + noSource + "]}"}, "\"source\""},
        {{"--json", "events"},
         {},
         "subscribe",
         {R"({"event":"aeEvents","events":[)" + textTime + "]}"},
         "\"time\""},
        {{"browse"}, {{"browse", R"({"hr":0,"elements":"CMD"})"}}, "", {}, "\"elements\""},
        {{"props", "Call_0"}, {{"properties", R"({"hr":0,"properties":[{"id":"x"}]})"}}, "", {}, "\"id\""},
        {{"props", "Call_0"}, {{"properties", R"({"hr":0,"properties":[7]})"}}, "", {}, "\"properties\""},
        {{"write", "CMD", "x"}, {{"write", R"({"hr":0,"results":"x"})"}}, "", {}, "\"results\""},
        {{"sources"}, {{"browseAreas", R"({"hr":0,"names":[1]})"}}, "", {}, "\"names\""},
        // Subscriptions: their replies and the lines that follow them.
        {{"watch", "Call_0"}, {{"addGroup", R"({"hr":0})"}}, "", {}, "\"group\""},
        {{"watch", "Call_0"}, {{"addItems", R"({"hr":0,"items":"Call_0"})"}}, "", {}, "\"items\""},
        {{"watch", "Call_0"}, {}, "addItems", {dataChange + "}"}, "\"items\""},
        {{"watch", "Call_0"},
         {},
         "addItems",
         {dataChange + R"(,"items":[{"itemId":"Call_0","value":5}]})"},
         "\"value\""},
        {{"watch", "Call_0"},
         {},
         "addItems",
         {dataChange + R"(,"items":[{"itemId":"Call_0","quality":192,"timeStamp":0,"hr":0}]})"},
         "\"value\" is missing"},
        {{"events"}, {{"categories", R"({"hr":0,"categories":{"id":1}})"}}, "", {}, "\"categories\""},
        {{"events"}, {{"attributes", R"({"hr":0})"}}, "", {}, "\"attributes\""},
        {{"events"}, {{"subscribe", R"({"hr":0,"subscription":"one"})"}}, "", {}, "\"subscription\""},
        {{"events"}, {}, "subscribe", {R"({"event":"aeEvents","server":1,"subscription":1})"}, "\"events\""},
        {{"events"},
         {},
         "subscribe",
         {R"({"event":"aeEvents","events":[)" + event + "}]}"},
         "\"attributes\""},
        {{"events"},
         {},
         "subscribe",
         {R"({"event":"aeEvents","events":[)" + event + R"(,"attributes":[{"id":5550,"value":[]}]}]})"},
         "\"value\""},
        {{"--json", "events"}, {}, "subscribe", {R"({"event":"aeEvents","events":[5]})"}, "\"events\""},
        // Nesting deep enough that copying or printing it level by level would overflow the stack.
        {{"--json", "read", "Call_0"},
         {{"read", R"({"hr":0,"values":[{"value":)" + deep + "}]}"}},
         "",
         {},
         "more than 64 deep"},
        {{"--json", "watch", "Call_0"},
         {},
         "addItems",
         {dataChange + R"(,"items":[)" + deep + "]}"},
         "64 deep"},
        {{"events", "--refresh"},
         {},
         "refresh",
         {R"({"event":"aeEvents","lastRefresh":"yes","events":[]})"},
         "\"lastRefresh\""},
    };
    for (const auto& c : cases) {
        FakeServer server(c.replies, c.trigger, c.unsolicited);
        auto [code, out] = runTool(server, c.args);
        std::string what;
        for (const auto& a : c.args)
            what += a + " ";
        what += "-> " + c.names;
        EXPECT_EQ(code, 5) << what << "\n" << out;
        const auto at = out.find("calvora-opc: cannot read the server's ");
        EXPECT_NE(at, std::string::npos) << what << "\n" << out;
        if (at != std::string::npos) {
            EXPECT_NE(out.find(c.names, at), std::string::npos) << what << "\n" << out;
        }
    }
}

// The stand-in serves well-formed replies as the tool reads them: the table above fails for what
// it sends, not for the stand-in.
TEST(ClientToolReplies, WellFormedRepliesAreRead) {
    const std::string value =
        R"({"itemId":"Call_0","value":{"type":"VT_I4","value":4},"quality":192,"hr":0})";
    FakeServer read({{"read", R"({"hr":0,"values":[)" + value + "]}"}}, "", {});
    auto [code, out] = runTool(read, {"read", "Call_0"});
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out, "Call_0\t4\t0xC0\t-\n");

    FakeServer watch({}, "addItems", {R"({"event":"dataChange","items":[)" + value + "]}"});
    std::tie(code, out) = runTool(watch, {"watch", "Call_0", "--count", "1"});
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out, "Call_0\t4\t0xC0\t-\n");
}

// A line that answers no request of the tool, in place of the reply each verb waits for: the
// tool ends at once with 5, naming what it could not read, never waits for a reply that
// cannot come. Every verb, and each request of the verbs that make several; a test of its own
// for each, as every one starts the tool once for each kind of line.
namespace {

struct NoRequestVerb {
    std::vector<std::string> args;
    std::string op; // the request whose reply is replaced
};

class LinesThatAnswerNoRequest : public ::testing::TestWithParam<NoRequestVerb> {};

const NoRequestVerb kNoRequestVerbs[] = {
    {{"status"}, "open"},
    {{"status"}, "status"},
    {{"browse"}, "browse"},
    {{"browse", "--flat"}, "browse"},
    {{"read", "Call_0"}, "read"},
    {{"write", "CMD", "x"}, "write"},
    {{"props", "Call_0"}, "properties"},
    {{"watch", "Call_0"}, "addGroup"},
    {{"watch", "Call_0"}, "addItems"},
    {{"events"}, "categories"},
    {{"events"}, "subscribe"},
    {{"events", "--refresh"}, "refresh"},
    {{"areas"}, "browseAreas"},
    {{"sources"}, "browseAreas"},
};

} // namespace

TEST_P(LinesThatAnswerNoRequest, EndTheVerbWithFive) {
    const NoRequestVerb& v = GetParam();
    using namespace std::string_literals;
    const auto whole = [](const std::string& id, const std::string& rest) {
        return R"({"id":)" + id + "," + rest;
    };
    struct Kind {
        const char* what;
        Edit edit;
        const char* says;
    };
    const Kind kinds[] = {
        {"cut off", [&](auto& id, auto& rest) { return whole(id, rest.substr(0, rest.size() - 1)); },
         "a line of the server is no JSON"},
        {"an array", [&](auto& id, auto& rest) { return "[" + whole(id, rest) + "]"; }, "is no JSON object"},
        {"empty", [](auto&, auto&) { return std::string(); }, "a line of the server is no JSON"},
        {"without id", [](auto&, auto& rest) { return "{" + rest; }, "has neither \"id\" nor \"event\""},
        {"another id", [&](auto&, auto& rest) { return whole("4242", rest); }, "answers no request"},
        {"a text id", [&](auto& id, auto& rest) { return whole("\"" + id + "\"", rest); }, "no whole number"},
        {"a fractional id", [&](auto& id, auto& rest) { return whole(id + ".5", rest); }, "no whole number"},
        {"a NUL", [&](auto& id, auto& rest) { return whole(id, rest) + "\0"s; }, "holds a NUL byte"},
        {"not UTF-8",
         [&](auto& id, auto& rest) {
             return whole(id, R"("note":"S)"
                              "\xfc"
                              R"(d",)" +
                                  rest);
         },
         "is not UTF-8 text"},
    };
    for (const auto& k : kinds) {
        FakeServer server({}, "", {}, {{v.op, k.edit}});
        auto [code, out] = runTool(server, v.args);
        const std::string what = joined(v.args) + "-> " + v.op + " reply " + k.what;
        EXPECT_EQ(code, 5) << what << "\n" << out;
        const std::string says = "calvora-opc: cannot read the server's reply to \"" + v.op + "\": ";
        const auto at = out.find(says);
        ASSERT_NE(at, std::string::npos) << what << "\n" << out;
        EXPECT_NE(out.find(k.says, at), std::string::npos) << what << "\n" << out;
    }
}

INSTANTIATE_TEST_SUITE_P(ClientToolReplies, LinesThatAnswerNoRequest, ::testing::ValuesIn(kNoRequestVerbs),
                         [](const ::testing::TestParamInfo<NoRequestVerb>& verb) {
                             std::string name;
                             for (const std::string& a : verb.param.args)
                                 for (char c : a)
                                     if (std::isalnum(static_cast<unsigned char>(c)))
                                         name += c;
                             return name + "_" + verb.param.op;
                         });

// The same lines while watch and events wait for changes and events.
TEST(ClientToolReplies, UnreadableLinesWhileWatchAndEventsWaitEndThemWithFive) {
    using namespace std::string_literals;
    const std::string change =
        R"({"event":"dataChange","server":1,"group":1,"items":[{"itemId":"Call_0","value":)"
        R"({"type":"VT_I4","value":1},"quality":192,"timeStamp":0,"hr":0}]})";
    const std::string events = R"({"event":"aeEvents","server":1,"subscription":1,"events":[]})";
    struct Line {
        std::string line;
        const char* says;
    };
    for (const auto& [args, trigger, good] :
         {std::tuple{std::vector<std::string>{"watch", "Call_0"}, "addItems", change},
          std::tuple{std::vector<std::string>{"events"}, "subscribe", events}}) {
        const Line lines[] = {
            {good.substr(0, good.size() - 1), "a line of the server is no JSON"},
            {"[" + good + "]", "is no JSON object"},
            {"", "a line of the server is no JSON"},
            {"{" + good.substr(good.find(',') + 1), "has neither \"id\" nor \"event\""},
            {R"({"id":3,"hr":0})", "answers no request"},
            {R"({"id":"x",)" + good.substr(1), "no whole number"},
            {good + "\0"s, "holds a NUL byte"},
            {R"({"note":"S)"
             "\xfc"
             R"(d",)" +
                 good.substr(1),
             "is not UTF-8 text"},
        };
        for (const auto& l : lines) {
            FakeServer server({}, trigger, {l.line});
            auto [code, out] = runTool(server, args);
            const std::string what = joined(args) + "-> " + l.says;
            EXPECT_EQ(code, 5) << what << "\n" << out;
            const auto at = out.find("calvora-opc: cannot read the server's line: ");
            ASSERT_NE(at, std::string::npos) << what << "\n" << out;
            EXPECT_NE(out.find(l.says, at), std::string::npos) << what << "\n" << out;
        }
    }
}

// A reply that does not come ends every verb after the reply wait, with 3 and a message that
// names the request and the wait; the wait is the environment's (here 100 ms), and a value out
// of its range is a usage error.
TEST(ClientToolReplies, AReplyThatDoesNotComeEndsEveryVerbAfterTheWait) {
    const Edit silence = [](auto&, auto&) { return std::nullopt; };
    struct Case {
        std::vector<std::string> args;
        std::string op;
    };
    const Case cases[] = {
        {{"status"}, "open"},
        {{"status"}, "status"},
        {{"browse"}, "browse"},
        {{"read", "Call_0"}, "read"},
        {{"write", "CMD", "x"}, "write"},
        {{"props", "Call_0"}, "properties"},
        {{"watch", "Call_0"}, "addItems"},
        {{"events"}, "attributes"},
        {{"events", "--refresh"}, "refresh"},
        {{"areas"}, "browseAreas"},
        {{"sources"}, "browseAreas"},
    };
    for (const auto& c : cases) {
        FakeServer server({}, "", {}, {{c.op, silence}});
        const auto start = std::chrono::steady_clock::now();
        auto [code, out] = runTool(server, c.args, "100");
        const auto took = std::chrono::steady_clock::now() - start;
        const std::string what = joined(c.args) + "-> no reply to " + c.op;
        EXPECT_EQ(code, 3) << what << "\n" << out;
        EXPECT_NE(
            out.find("calvora-opc: no reply to \"" + c.op + "\" came within 100 ms (CALVORA_OPC_REPLY_MS)"),
            std::string::npos)
            << what << "\n"
            << out;
        EXPECT_LT(took, kGenerous / 2) << what;
    }

    FakeServer server({}, "", {});
    for (const char* bad : {"0", "86400001", "1s", "", "-5"}) {
        auto [code, out] = runTool(server, {"status"}, bad);
        EXPECT_EQ(code, 2) << bad << "\n" << out;
        EXPECT_NE(out.find("calvora-opc: CALVORA_OPC_REPLY_MS is \"" + std::string(bad) +
                           "\": it takes a wait for each reply of 1 to 86400000 ms"),
                  std::string::npos)
            << out;
    }
}

// The server delivers no line longer than its 16 MiB of unsent output (and what its socket takes
// at once): such a line is read whole, while one past the tool's bound of 32 MiB ends the run with
// 5 as soon as the bound is passed, without holding more of it.
TEST(ClientToolReplies, ALineIsReadUpToItsBound) {
    struct Case {
        std::size_t pad;
        int code;
        const char* says;
    };
    const Case cases[] = {
        {(16u << 20) + (1u << 20), 0, "Vendor: V"},
        {32u << 20, 5,
         "cannot read the server's reply to \"status\": a line of the server is longer than 33554432 bytes"},
    };
    for (const auto& c : cases) {
        const std::string status = kDefaultReplies.at("status");
        FakeServer server({{"status", status.substr(0, status.size() - 1) + R"(,"pad":")" +
                                          std::string(c.pad, 'x') + "\"}"}},
                          "", {});
        // Lines of 17 and 32 MiB, written and read whole: under a sanitizer on a busy machine that
        // takes longer than the runs of short lines, though never the tool's 60 s reply wait.
        auto [code, out] = runTool(server, {"status"}, std::nullopt, 4 * kGenerous);
        EXPECT_EQ(code, c.code) << c.pad << "\n" << out.substr(0, 2000);
        EXPECT_NE(out.find(c.says), std::string::npos) << c.pad << "\n" << out.substr(0, 2000);
    }
}
