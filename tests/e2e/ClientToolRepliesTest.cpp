// calvora-opc against a stand-in server that answers with chosen lines: whatever a server sends,
// the tool names what it could not read and ends with its exit code, never with a crash.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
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
    {"read", R"({"hr":0,"values":[]})"},
    {"write", R"({"hr":0,"results":[0]})"},
    {"properties", R"({"hr":0,"properties":[]})"},
    {"addGroup", R"({"hr":0,"group":1,"revisedUpdateRate":1000})"},
    {"addItems", R"({"hr":0,"items":[{"hr":0,"itemHandle":1,"dataType":"VT_I4","accessRights":3}]})"},
    {"categories", R"({"hr":0,"categories":[{"id":1,"description":"Call Event","eventType":1}]})"},
    {"attributes", R"({"hr":0,"attributes":[{"id":5550,"description":"CV","dataType":"VT_I4"}]})"},
    {"subscribe", R"({"hr":0,"subscription":1})"},
    {"browseAreas", R"({"hr":0,"names":[]})"},
};

// A stand-in for the server on a Unix socket, for one client: each request gets the case's reply
// for its op (else the well-formed default) with the request's id put in; after the reply to
// `trigger` come the `unsolicited` lines, then the end of the connection (so that a tool that
// overlooks a line ends with 3 rather than waiting).
//
// Thread contract: built and destroyed on the test thread; it serves on a thread of its own,
// which the destructor ends and joins.
class FakeServer {
public:
    FakeServer(std::map<std::string, std::string> replies, std::string trigger,
               std::vector<std::string> unsolicited)
        : m_replies(std::move(replies)), m_trigger(std::move(trigger)),
          m_unsolicited(std::move(unsolicited)) {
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
        bool open = true;
        while (open && !m_stop) {
            pollfd c{fd, POLLIN, 0};
            if (::poll(&c, 1, 100) <= 0)
                continue;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t nl; open && (nl = buffer.find('\n')) != std::string::npos;) {
                const json req = json::parse(buffer.substr(0, nl), nullptr, false);
                buffer.erase(0, nl + 1);
                const std::string op = req.value("op", "");
                auto it = m_replies.find(op);
                std::string reply = it != m_replies.end()       ? it->second
                                    : kDefaultReplies.count(op) ? kDefaultReplies.at(op)
                                                                : R"({"hr":0})";
                // The id goes first, so that a reply of any shape keeps its own text.
                reply = R"({"id":)" + req.value("id", json(0)).dump() + (reply.size() > 2 ? "," : "") +
                        reply.substr(1) + "\n";
                if (op == m_trigger) {
                    for (const auto& line : m_unsolicited)
                        reply += line + "\n";
                    open = false;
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
    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

std::pair<int, std::string> runTool(const FakeServer& server, std::vector<std::string> args) {
    Subprocess::Options o;
    o.args = {testsupport::binPath("calvora-opc"), "--socket", server.socket()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    return testsupport::runToEnd(o, kGenerous);
}

} // namespace

// A reply or line that lacks what the tool reads, or holds it in another type: the tool says which
// reply and which field, and ends with 5.
TEST(ClientToolReplies, UnreadableRepliesAreNamedAndEndWithFive) {
    const std::string dataChange = R"({"event":"dataChange","server":1,"group":1)";
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    const std::string event = R"({"source":"Call_0","time":0,"message":"m","category":1,"severity":1)";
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
         {{"read", R"({"hr":0,"values":[{"itemId":"Call_0","quality":"good"}]})"}},
         "",
         {},
         "\"quality\""},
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
