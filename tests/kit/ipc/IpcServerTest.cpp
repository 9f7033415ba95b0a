// The session server on its own, with an echo handler: framing, limits and hostile clients.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/KitBudget.h"
#include "kit/ipc/IpcClient.h"
#include "kit/ipc/IpcServer.h"
#include "platform/Event.h"
#include "platform/HResult.h"
#include "platform/Memory.h"
#include "support/Sanitizer.h"
#include "support/Subprocess.h"

using namespace kitipc;
using nlohmann::json;

namespace {

class EchoHandler : public IpcHandler {
public:
    std::atomic<int> opened{0}, closed{0};
    void onOpen(IpcSession&) override { ++opened; }
    json onRequest(IpcSession& s, const json& req) override {
        if (req.value("op", "") == "spam") {
            // Unsolicited output that the client never reads.
            std::string big(64 * 1024, 'x');
            for (int i = 0; i < 1024 && s.send(json{{"event", "spam"}, {"data", big}}); ++i) {
            }
        }
        // `lines` unsolicited lines of 64 KiB, then the reply.
        if (req.value("op", "") == "queue") {
            std::string big(64 * 1024, 'x');
            for (int i = 0; i < req.value("lines", 0); ++i)
                s.send(json{{"event", "queued"}, {"data", big}});
            queued.set();
        }
        // One line of `bytes` bytes in all (its '\n' not counted): the reply, or unsolicited.
        if (req.value("op", "") == "big" || req.value("op", "") == "bigEvent") {
            json line{{"id", req.value("id", json())}, {"hr", 0}, {"data", ""}};
            if (req.value("op", "") == "bigEvent")
                line = json{{"event", "big"}, {"data", ""}};
            const std::size_t frame = line.dump().size();
            line["data"] = std::string(req.value("bytes", frame) - frame, 'x');
            if (req.value("op", "") == "big")
                return line;
            s.send(line);
        }
        return json{{"id", req.contains("id") ? req["id"] : json()}, {"hr", 0}, {"echo", req}};
    }
    void onClose(IpcSession&) override {
        ++closed;
        closedEvent.set();
    }
    platform::Event closedEvent{platform::Event::Reset::Manual};
    platform::Event queued{platform::Event::Reset::Manual};
};

struct Fixture : ::testing::Test {
    testsupport::TempDir dir;
    EchoHandler handler;
    IpcServer server{dir.file("s.sock"), handler};
    void SetUp() override { ASSERT_TRUE(server.start()) << server.lastError(); }

    bool stillServes() {
        IpcClient c;
        if (!c.connect(server.socketPath()))
            return false;
        auto r = c.request(json{{"op", "ping"}}, std::chrono::seconds(10));
        return r && (*r)["hr"] == 0;
    }
};

// A raw client socket connected to the server, or -1.
int connectRaw(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// Waits until the server has read every byte sent on fd so far, so that what comes next reaches
// it in a read of its own; false once the server has ended the connection instead.
bool waitUntilRead(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0)
            return false;
        if (queued == 0)
            return true;
        pollfd p{fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 1) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0)
            return false;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
    }
}

// Sends text in pieces cut at the given offsets (ascending), each read by the server before the
// next goes out, then ends the sending side. Stops early when the server has ended the connection.
void sendInPieces(int fd, std::string_view text, const std::vector<std::size_t>& cuts) {
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : text.size();
        for (; from < to;) {
            const ssize_t n = ::send(fd, text.data() + from, to - from, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return; // the server has ended the connection
            from += static_cast<std::size_t>(n);
        }
        if (i < cuts.size() && !waitUntilRead(fd))
            return;
    }
    ::shutdown(fd, SHUT_WR);
}

// Every line the server sends until it ends the connection (empty after 60 s of silence).
std::vector<json> readUntilEnd(int fd) {
    std::string in;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0)
            break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        in.append(buf, static_cast<std::size_t>(n));
    }
    std::vector<json> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = in.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(json::parse(in.substr(start, nl - start), nullptr, false));
    return lines;
}

} // namespace

TEST_F(Fixture, SocketIsOwnerAndGroupOnly) {
    struct stat st;
    ASSERT_EQ(::stat(server.socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(Fixture, SecondServerOnTheSameSocketIsRefusedAndAStaleFileReplaced) {
    EchoHandler h2;
    IpcServer other(server.socketPath(), h2);
    EXPECT_FALSE(other.start());
    EXPECT_NE(other.lastError().find("another server"), std::string::npos);
    server.stop();
    // A socket file left behind by a server that is gone.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", server.socketPath().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
    EXPECT_TRUE(other.start()) << other.lastError();
    other.stop();
}

// A server that stops removes its own socket file only: one made by a server that took the name
// over in the meantime stays, and that server goes on serving.
TEST_F(Fixture, StopLeavesASocketFileThatIsNotItsOwn) {
    ASSERT_EQ(::unlink(server.socketPath().c_str()), 0);
    EchoHandler h2;
    IpcServer next(server.socketPath(), h2);
    ASSERT_TRUE(next.start()) << next.lastError();
    server.stop();
    IpcClient c;
    ASSERT_TRUE(c.connect(next.socketPath())) << c.lastError();
    auto r = c.request(json{{"op", "ping"}}, std::chrono::seconds(10));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["hr"], 0);
    next.stop();
    EXPECT_NE(::access(next.socketPath().c_str(), F_OK), 0);
}

TEST_F(Fixture, BadLinesGetAnErrorReplyAndTheSessionGoesOn) {
    IpcClient c;
    ASSERT_TRUE(c.connect(server.socketPath()));
    std::string deep(10000, '[');
    for (const std::string& bad : {std::string("garbage\n"), std::string("[1,2]\n"), std::string("\"x\"\n"),
                                   std::string("{\"op\":\"\xff\xfe\"}\n"), deep + "\n"})
        ASSERT_TRUE(c.sendRaw(bad));
    auto r = c.request(json{{"op", "ping"}}, std::chrono::seconds(10));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["hr"], 0);
    EXPECT_TRUE(stillServes());
}

// A NUL would end the JSON for the parser, and bytes that are not UTF-8 would arrive as other
// text: such a line is refused as a whole (nothing before the NUL is carried out), and the
// session goes on.
TEST_F(Fixture, LineWithANulOrWithoutUtf8IsRefusedAsAWhole) {
    using namespace std::string_literals;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", server.socketPath().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string lines = "{\"id\":5,\"op\":\"status\",\"server\":1}\0junk\n"s +
                              "{\"id\":6,\"op\":\"write\",\"value\":\"S\xfc"
                              "d\"}\n" + // Latin-1
                              "{\"id\":7,\"op\":\"ping\"}\n";
    ASSERT_EQ(::send(fd, lines.data(), lines.size(), 0), static_cast<ssize_t>(lines.size()));
    std::string in;
    char buf[4096];
    while (std::count(in.begin(), in.end(), '\n') < 3) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        in.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::vector<json> replies;
    std::size_t start = 0;
    for (std::size_t nl; (nl = in.find('\n', start)) != std::string::npos; start = nl + 1)
        replies.push_back(json::parse(in.substr(start, nl - start)));
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(
        replies[0],
        (json{{"id", nullptr}, {"hr", E_INVALIDARG}, {"error", "a request line must not hold a NUL byte"}}));
    EXPECT_EQ(replies[1],
              (json{{"id", nullptr}, {"hr", E_INVALIDARG}, {"error", "a request line must be valid UTF-8"}}));
    EXPECT_EQ(replies[2]["id"], 7);
    EXPECT_EQ(replies[2]["hr"], 0);
}

TEST_F(Fixture, OverlongLineDisconnectsOnlyThatClient) {
    IpcClient bad;
    ASSERT_TRUE(bad.connect(server.socketPath()));
    std::string line = "{\"op\":\"" + std::string(2u << 20, 'a') + "\"}\n";
    bad.sendRaw(line); // may fail part-way once the server has closed the connection
    EXPECT_FALSE(bad.request(json{{"op", "ping"}}, std::chrono::seconds(10)).has_value());
    EXPECT_TRUE(stillServes());
}

// A request line may be as long as the line limit, not counting the '\n' or "\r\n" that ends
// it; one byte more ends the session, and nothing sent after it is answered. The same bytes get
// the same answer however they arrive: a CR read while its LF is still on its way is the end of
// the line too, not a byte over the limit.
TEST_F(Fixture, LineAtTheLimitIsAnsweredAndOneByteOverEndsTheSessionHoweverItArrives) {
    const std::size_t limit = IpcLimits{}.maxLineBytes;
    const std::string head = "{\"id\":1,\"op\":\"ping\",\"pad\":\"";
    const std::string next = "{\"id\":2,\"op\":\"ping\"}\n";
    // Where the pieces are cut, from where the line's ending begins and where it ends.
    using Cuts = std::vector<std::size_t> (*)(std::size_t endingAt, std::size_t end);
    const struct {
        const char* name;
        Cuts cuts;
    } splits[] = {
        {"in one piece", [](std::size_t, std::size_t) { return std::vector<std::size_t>{}; }},
        {"the ending apart",
         [](std::size_t endingAt, std::size_t) { return std::vector<std::size_t>{endingAt}; }},
        {"the LF apart", [](std::size_t, std::size_t end) { return std::vector<std::size_t>{end - 1}; }},
        {"byte by byte near the end",
         [](std::size_t, std::size_t end) {
             return std::vector<std::size_t>{end - 4, end - 3, end - 2, end - 1};
         }},
    };
    for (const std::size_t length : {limit, limit + 1})
        for (const std::string ending : {"\n", "\r\n"})
            for (const auto& split : splits) {
                const bool within = length <= limit;
                SCOPED_TRACE(std::to_string(length) + " bytes, ended by " +
                             (ending == "\n" ? "LF" : "CR LF") + ", " + split.name);
                std::string line = head;
                line.append(length - head.size() - 2, 'a');
                line += "\"}";
                ASSERT_EQ(line.size(), length);
                const std::string text = line + ending + next;
                const std::vector<std::size_t> cuts = split.cuts(line.size(), line.size() + ending.size());
                const int fd = connectRaw(server.socketPath());
                ASSERT_GE(fd, 0);
                sendInPieces(fd, text, cuts);
                const std::vector<json> replies = readUntilEnd(fd);
                ::close(fd);
                std::vector<json> ids;
                for (const json& r : replies)
                    ids.push_back(r.is_object() ? r.value("id", json()) : json("not a JSON object"));
                const std::vector<json> answered = within ? std::vector<json>{1, 2} : std::vector<json>{};
                EXPECT_EQ(ids, answered);
            }
    EXPECT_TRUE(stillServes());
}

TEST(OutboundLimit, ClientThatDoesNotReadIsDisconnectedAtTheOutboundLimit) {
    // A limit of 1 MiB rather than the default 16: the same behaviour, with a sixteenth of the
    // output to make, so that a loaded machine under a sanitizer reaches it quickly too.
    testsupport::TempDir dir;
    EchoHandler handler;
    IpcLimits limits;
    limits.maxOutboundBytes = 1u << 20;
    IpcServer server(dir.file("s.sock"), handler, limits);
    ASSERT_TRUE(server.start()) << server.lastError();
    // A raw socket that sends one request and never reads.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", server.socketPath().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req = "{\"id\":1,\"op\":\"spam\"}\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    // The server ends the session by itself; then its onClose has run.
    EXPECT_TRUE(handler.closedEvent.wait(30000));
    EXPECT_EQ(handler.closed.load(), 1);
    ::close(fd);
    IpcClient c;
    ASSERT_TRUE(c.connect(server.socketPath()));
    auto r = c.request(json{{"op", "ping"}}, std::chrono::seconds(30));
    EXPECT_TRUE(r && (*r)["hr"] == 0);
}

// The outbound limit is for a client that does not read: one reply longer than it goes out whole
// to a client that reads, and only a line longer than a client reads is held back. Limits of
// 64 KiB and 1 MiB rather than 16 and 32 MiB: the same behaviour with lines quick to make.
TEST(OutboundLimit, OneLongReplyGoesOutWholeAndOneLongerThanAClientReadsGetsAnErrorReply) {
    testsupport::TempDir dir;
    EchoHandler handler;
    IpcLimits limits;
    limits.maxOutboundBytes = 64u << 10;
    limits.maxSentLineBytes = 1u << 20;
    IpcServer server(dir.file("s.sock"), handler, limits);
    ASSERT_TRUE(server.start()) << server.lastError();
    IpcClient c;
    ASSERT_TRUE(c.connect(server.socketPath()));
    struct Case {
        std::size_t bytes;
        bool whole; // else the error reply
    };
    for (const Case& k : {Case{64u << 10, true}, Case{(64u << 10) + 1, true}, Case{512u << 10, true},
                          Case{1u << 20, true}, Case{(1u << 20) + 1, false}, Case{4u << 20, false}}) {
        SCOPED_TRACE(k.bytes);
        auto r = c.request(json{{"op", "big"}, {"bytes", k.bytes}}, std::chrono::seconds(60));
        ASSERT_TRUE(r) << "the session ended";
        if (k.whole) {
            EXPECT_EQ((*r)["hr"], 0);
            EXPECT_EQ(r->dump().size(), k.bytes);
        } else {
            EXPECT_EQ((*r)["hr"], E_OUTOFMEMORY);
            EXPECT_EQ((*r)["error"],
                      "the reply is " + std::to_string(k.bytes) +
                          " bytes long, more than the 1048576 bytes a client reads in one line");
        }
    }
    // The session goes on.
    auto r = c.request(json{{"op", "ping"}}, std::chrono::seconds(60));
    EXPECT_TRUE(r && (*r)["hr"] == 0);
    EXPECT_EQ(handler.closed.load(), 0);
}

// An unsolicited line longer than a client reads is not sent, not even in part: the session ends
// with the lines before it whole.
TEST(OutboundLimit, UnsolicitedLineLongerThanAClientReadsEndsTheSessionWithoutAPart) {
    testsupport::TempDir dir;
    EchoHandler handler;
    IpcLimits limits;
    limits.maxSentLineBytes = 1u << 20;
    IpcServer server(dir.file("s.sock"), handler, limits);
    ASSERT_TRUE(server.start()) << server.lastError();
    int fd = connectRaw(server.socketPath());
    ASSERT_GE(fd, 0);
    const std::string req = "{\"id\":1,\"op\":\"ping\"}\n{\"id\":2,\"op\":\"bigEvent\",\"bytes\":1048577}\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string in;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) != 0;) {
        if (n > 0)
            in.append(buf, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    }
    ::close(fd);
    ASSERT_FALSE(in.empty());
    EXPECT_EQ(in.back(), '\n') << "a line was cut";
    EXPECT_EQ(std::count(in.begin(), in.end(), '\n'), 1) << "only the reply to the ping";
    EXPECT_TRUE(handler.closedEvent.wait(30000));
}

// The process's resident size in bytes.
std::size_t residentBytes() {
    std::ifstream in("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// What a slow client had queued (8 MiB) goes back to the system once it has read it all.
TEST_F(Fixture, WhatASlowClientHadQueuedGoesBackOnceItHasReadIt) {
    platform::fixHeapThresholds(); // as the server does at its start
    KitBudget& budget = KitBudget::instance();
    int fd = connectRaw(server.socketPath());
    ASSERT_GE(fd, 0);
    const std::size_t residentBefore = residentBytes();
    const std::size_t releasesBefore = budget.getReleaseCount();
    const std::string req = "{\"id\":1,\"op\":\"queue\",\"lines\":128}\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    ASSERT_TRUE(handler.queued.wait(30000));
    EXPECT_EQ(budget.getOutboundWaitCount(), 1u);
    EXPECT_EQ(budget.getReleaseCount(), releasesBefore) << "handed back while the client had not read";
    // Read up to the reply, which comes after every queued line.
    std::string in;
    char buf[65536];
    while (in.find("\"hr\"") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_TRUE(n > 0 || (n < 0 && errno == EINTR)) << "the session ended";
        if (n > 0)
            in.append(buf, static_cast<std::size_t>(n));
        if (in.size() > (1u << 20))
            in.erase(0, in.size() - 64);
    }
    for (int ms = 0; ms < 30000 && budget.getReleaseCount() == releasesBefore; ++ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(budget.getReleaseCount(), releasesBefore + 1) << "no hand-back once the queue had drained";
    EXPECT_EQ(budget.getOutboundWaitCount(), 0u);
    // Freed memory sits in quarantine under a sanitizer: the resident size says nothing there.
    if (!testsupport::kSanitized) {
        EXPECT_LT(residentBytes(), residentBefore + (4u << 20)) << residentBefore << " bytes before";
    }
    ::close(fd);
}

// Sessions that queue much, read it, or go away with it unread, all at once: every outbound wait
// ends, whichever way its session's queue empties.
TEST_F(Fixture, OutboundWaitsStayBalancedWhileSessionsQueueReadAndLeaveAtOnce) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 4;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                int fd = connectRaw(server.socketPath());
                if (fd < 0)
                    return;
                const std::string req = "{\"id\":1,\"op\":\"queue\",\"lines\":24}\n";
                (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
                if ((t + round) % 2 == 0) {
                    char buf[65536];
                    std::string tail;
                    while (tail.find("\"hr\"") == std::string::npos) {
                        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                        if (n <= 0)
                            break;
                        tail = tail.substr(tail.size() > 8 ? tail.size() - 8 : 0) +
                               std::string(buf, static_cast<std::size_t>(n));
                    }
                }
                ::close(fd); // unread, or read: either way the queue goes
            }
        });
    for (auto& th : threads)
        th.join();
    server.stop();
    EXPECT_EQ(KitBudget::instance().getOutboundWaitCount(), 0u);
}

TEST_F(Fixture, FloodFromOneClientDoesNotStallAnother) {
    IpcClient flood;
    ASSERT_TRUE(flood.connect(server.socketPath()));
    std::string many;
    for (int i = 0; i < 20000; ++i)
        many += "{\"op\":\"x\",\"id\":" + std::to_string(100000 + i) + "}\n";
    std::thread t([&] { flood.sendRaw(many); });
    EXPECT_TRUE(stillServes());
    t.join();
}

// One client, many threads: each request gets its own reply while others are sent, answered and
// given up at once; a reply to a request given up (its wait ran out) is dropped, never handed to
// another request nor kept.
TEST_F(Fixture, RequestsFromManyThreadsGetTheirOwnRepliesWhileOthersAreGivenUp) {
    IpcClient c;
    ASSERT_TRUE(c.connect(server.socketPath()));
    std::atomic<int> wrong{0}, answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const int n = t * 1000 + i;
                // Every fourth request is given up at once: its reply comes after the wait.
                const auto wait =
                    i % 4 == 0 ? std::chrono::milliseconds(0) : std::chrono::milliseconds(30000);
                auto r = c.request(json{{"op", "ping"}, {"n", n}}, wait);
                if (r && (*r)["echo"].value("n", -1) != n)
                    ++wrong;
                if (r && i % 4 != 0)
                    ++answered;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(answered.load(), 8 * 150);
    EXPECT_TRUE(c.connected());
    auto r = c.request(json{{"op", "ping"}}, std::chrono::seconds(10));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["hr"], 0);
}

TEST_F(Fixture, StopEndsEverySessionOnce) {
    IpcClient a, b;
    ASSERT_TRUE(a.connect(server.socketPath()));
    ASSERT_TRUE(b.connect(server.socketPath()));
    ASSERT_TRUE(a.request(json{{"op", "x"}}));
    ASSERT_TRUE(b.request(json{{"op", "x"}}));
    server.stop();
    EXPECT_EQ(handler.opened.load(), 2);
    EXPECT_EQ(handler.closed.load(), 2);
    EXPECT_FALSE(a.request(json{{"op", "x"}}, std::chrono::seconds(5)).has_value());
}

// Past the session limit a connection gets the refusal line and its end; the sessions within it
// are served on, and a slot that frees is taken again.
TEST(SessionLimit, RefusedPastTheLimitUntilASlotFrees) {
    testsupport::TempDir dir;
    EchoHandler handler;
    IpcLimits limits;
    limits.maxSessions = 2;
    IpcServer server(dir.file("s.sock"), handler, limits);
    ASSERT_TRUE(server.start()) << server.lastError();
    auto a = std::make_unique<IpcClient>();
    IpcClient b, c;
    ASSERT_TRUE(a->connect(server.socketPath()));
    ASSERT_TRUE(b.connect(server.socketPath()));
    ASSERT_TRUE(a->request(json{{"op", "x"}}));
    ASSERT_TRUE(b.request(json{{"op", "x"}}));

    ASSERT_TRUE(c.connect(server.socketPath())); // the kernel takes it; the server turns it away
    EXPECT_FALSE(c.request(json{{"op", "x"}}, std::chrono::seconds(10)).has_value());
    for (int i = 0; i < 1000 && c.connected(); ++i) // the reader has taken the line once it has ended
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(c.connected());
    EXPECT_EQ(c.serverError(), sessionLimitReply(2)["error"]);
    EXPECT_EQ(c.serverError(), "session refused: the server serves at most 2 sessions at a time");
    EXPECT_EQ(server.refusedCount(), 1u);
    EXPECT_EQ(handler.opened.load(), 2) << "a refused connection is no session";
    EXPECT_TRUE(b.request(json{{"op", "x"}}));

    a.reset();
    ASSERT_TRUE(handler.closedEvent.wait(10000));
    bool served = false;
    for (int i = 0; i < 200 && !served; ++i) { // the ended session is counted out as it finishes
        IpcClient d;
        served = d.connect(server.socketPath()) && d.request(json{{"op", "x"}}, std::chrono::seconds(10));
        if (!served)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(served);
    EXPECT_EQ(handler.opened.load(), 3);
}

TEST(JsonNesting, CountsOnlyOutsideStrings) {
    EXPECT_EQ(jsonNestingDepth(R"({"a":[1,{"b":"[[[["}]})", 10), 3);
    EXPECT_EQ(jsonNestingDepth("[[[[", 3), -1);
    EXPECT_EQ(jsonNestingDepth(R"("\"[")", 3), 0);
}

// A connection that holds nothing is closed with its reason once the idle time has passed; one
// whose handler says it holds something is served on, and is closed once it holds nothing again.
TEST(IdleClose, AConnectionHoldingNothingIsClosedAfterTheIdleTime) {
    struct HoldingHandler : EchoHandler {
        json onRequest(IpcSession& s, const json& req) override {
            if (req.contains("hold") && !s.setHolding(req["hold"].get<bool>()))
                return json{{"id", req["id"]}, {"hr", RPC_E_DISCONNECTED}}; // closed as idle already
            return EchoHandler::onRequest(s, req);
        }
    };
    testsupport::TempDir dir;
    HoldingHandler handler;
    IpcLimits limits;
    limits.idleCloseMs = 150;
    IpcServer server(dir.file("s.sock"), handler, limits);
    ASSERT_TRUE(server.start()) << server.lastError();
    IpcClient idle;
    ASSERT_TRUE(idle.connect(server.socketPath()));
    // Its hold must come within the idle time: on a machine too busy for that, the session is
    // rightly closed as idle first, and the client comes again.
    std::unique_ptr<IpcClient> holding;
    int sessions = 1;
    do {
        holding = std::make_unique<IpcClient>();
        ASSERT_TRUE(holding->connect(server.socketPath()));
        ++sessions;
        const auto held = holding->request(json{{"op", "x"}, {"hold", true}});
        if (held && (*held)["hr"] == 0)
            break;
    } while (sessions < 100);
    for (int i = 0; i < 1000 && idle.connected(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(idle.connected());
    EXPECT_EQ(idle.serverError(), "connection closed: it held no server object for 150 ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // past the idle time, holding
    EXPECT_TRUE(holding->request(json{{"op", "x"}}));
    ASSERT_TRUE(holding->request(json{{"op", "x"}, {"hold", false}}));
    for (int i = 0; i < 1000 && holding->connected(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(holding->connected());
    EXPECT_EQ(handler.opened.load(), sessions);
}

// The idle close and an open that completes while the close is under way: once the close has
// decided, the open must not be answered as done, for the close then takes the session away. The
// seam holds the close between its decision and its message until the open has been answered.
TEST(IdleClose, AnOpenAnsweredDuringTheCloseIsNeitherLostNorAnsweredAsDone) {
    struct OpeningHandler : EchoHandler {
        platform::Event chosen{platform::Event::Reset::Manual}, answered{platform::Event::Reset::Manual};
        json onRequest(IpcSession& s, const json& req) override {
            if (req.value("op", "") != "open")
                return EchoHandler::onRequest(s, req);
            EXPECT_TRUE(chosen.wait(10000));
            // The reply goes out before the close may go on, as the last line the client reads
            // before the close would.
            const bool held = s.setHolding(true);
            s.send(json{{"id", req["id"]}, {"hr", held ? S_OK : RPC_E_DISCONNECTED}});
            answered.set();
            return nullptr;
        }
    };
    testsupport::TempDir dir;
    OpeningHandler handler;
    IpcLimits limits;
    limits.idleCloseMs = 50;
    IpcServer server(dir.file("s.sock"), handler, limits);
    server.setIdleCloseHook([&](IpcSession&) {
        handler.chosen.set();
        EXPECT_TRUE(handler.answered.wait(10000));
    });
    ASSERT_TRUE(server.start()) << server.lastError();
    IpcClient c;
    ASSERT_TRUE(c.connect(server.socketPath()));
    auto opened = c.request(json{{"op", "open"}}, std::chrono::seconds(30));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ((*opened)["hr"], RPC_E_DISCONNECTED) << "the open was answered as done";
    for (int i = 0; i < 3000 && c.connected(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(c.connected());
    EXPECT_EQ(c.serverError(), "connection closed: it held no server object for 50 ms");
}
