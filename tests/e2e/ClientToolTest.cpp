// calvora-opc against a running server: every verb with its text and JSON output and the exit
// codes scripts rely on; several clients at once; a client killed while it is subscribed; the
// shutdown request at the server's end.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <regex>

#include "e2e/E2eSupport.h"
#include "srv/app/ControllerStates.h"

using nlohmann::json;
using namespace e2e;

namespace {

// One started server for the verbs: each test runs clients against it.
class ClientTool : public ServerSuite<ClientTool> {
protected:
    static std::pair<int, std::string> run(std::vector<std::string> args) {
        return s_staged->client(std::move(args));
    }
};

const std::regex kIsoTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");

bool hasLine(const std::string& out, const std::string& line) {
    auto lines = splitLines(out);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace

TEST_F(ClientTool, StatusAndBrowse) {
    auto [code, out] = run({"status"});
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(hasLine(out, "Vendor: Keltra Security Systems")) << out;
    EXPECT_TRUE(hasLine(out, "Version: 4.513.0")) << out;
    EXPECT_TRUE(hasLine(out, "State: running")) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(std::string("Start time: ") + R"(\d{4}-)"))) << out;
    EXPECT_TRUE(std::regex_search(out, kIsoTime)) << out;

    // --json may also follow the verb.
    std::tie(code, out) = run({"status", "--json"});
    EXPECT_EQ(code, 0) << out;
    auto st = jsonLines(out);
    ASSERT_EQ(st.size(), 1u) << out;
    EXPECT_EQ(st[0]["vendor"], "Keltra Security Systems");
    EXPECT_EQ(st[0]["serverState"], 1);

    std::tie(code, out) = run({"browse"});
    EXPECT_EQ(code, 0) << out;
    for (const char* id : {"CMD", "Call_0", "Call_1", "Call_2", "Error", "Calvora"})
        EXPECT_TRUE(hasLine(out, id)) << id << "\n" << out;

    std::tie(code, out) = run({"browse", "--flat", "--filter", "Call_*"});
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(splitLines(out), (std::vector<std::string>{"Call_0", "Call_1", "Call_2"}));

    std::tie(code, out) = run({"--json", "browse", "--flat", "--filter", "Call_1"});
    EXPECT_EQ(code, 0) << out;
    auto elems = jsonLines(out);
    ASSERT_EQ(elems.size(), 1u) << out;
    EXPECT_EQ(elems[0]["itemId"], "Call_1");

    // A branch that is not there is named.
    std::tie(code, out) = run({"browse", "NoSuchBranch"});
    EXPECT_EQ(code, 1) << out;
    EXPECT_TRUE(hasLine(out, "calvora-opc: branch NoSuchBranch: 0xC0040007 OPC_E_UNKNOWNITEMID")) << out;

    // sources prints what events --source takes: the events of the source it names.
    std::tie(code, out) = run({"sources", "BuildingB", "--filter", "Zone3"});
    EXPECT_EQ(code, 0) << out;
    ASSERT_EQ(splitLines(out), std::vector<std::string>{"BuildingB.Zone3"}) << out;
    std::tie(code, out) = run({"events", "--refresh", "--source", splitLines(out)[0]});
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(splitLines(out).size(), 1u) << out;
    EXPECT_NE(out.find("\tBuildingB.Zone3\t"), std::string::npos) << out;
}

TEST_F(ClientTool, ReadWriteAndProperties) {
    auto [code, out] = run({"read", "Call_0", "Calvora"});
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"((^|\n)Call_0\t0\t0xC0\t)" + std::string("\\d{4}-"))))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"((^|\n)Calvora\t\d+\t0xC0\t)"))) << out;

    // An unknown item still lets the others be read; the run ends with 1, naming it (not with
    // the S_FALSE of the whole read).
    std::tie(code, out) = run({"read", "Nope", "Call_0"});
    EXPECT_EQ(code, 1) << out;
    EXPECT_TRUE(hasLine(out, "Nope\t0xC0040007 OPC_E_UNKNOWNITEMID")) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"((^|\n)Call_0\t0\t0xC0\t)"))) << out;
    EXPECT_TRUE(hasLine(out, "calvora-opc: could not read Nope")) << out;
    EXPECT_EQ(out.find("S_FALSE"), std::string::npos) << out;

    std::tie(code, out) = run({"--json", "read", "Call_1"});
    EXPECT_EQ(code, 0) << out;
    auto values = jsonLines(out);
    ASSERT_EQ(values.size(), 1u) << out;
    EXPECT_EQ(values[0]["itemId"], "Call_1");
    EXPECT_EQ(values[0]["quality"], 192);

    // The command tag takes command XML as text only.
    std::tie(code, out) = run({"write", "CMD", "5", "--type", "i4"});
    EXPECT_EQ(code, 1) << out;
    EXPECT_TRUE(hasLine(out, "0xC0040004 OPC_E_BADTYPE")) << out;
    std::tie(code, out) = run({"--json", "write", "Nope", "x"});
    EXPECT_EQ(code, 1) << out;
    auto written = jsonLines(out);
    ASSERT_EQ(written.size(), 1u) << out;
    EXPECT_EQ(written[0]["name"], "OPC_E_UNKNOWNITEMID");

    // VALUE "-" takes the command text from standard input; a text that is no command is E_FAIL.
    Subprocess::Options o = s_staged->clientOptions({"write", "CMD", "-"});
    o.closeStdin = false;
    Subprocess w(o);
    w.writeStdin("this is no command\n");
    EXPECT_EQ(w.wait(kGenerous), std::optional<int>(1)) << w.output();
    EXPECT_TRUE(hasLine(w.output(), "0x80004005 E_FAIL")) << w.output();

    // props: id, name, value. A call item's command properties are not readable by design: they
    // say so and fail nothing. Time stamps read as read's do.
    std::tie(code, out) = run({"props", "Call_0"});
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(hasLine(out, "5001\tDatapoint Type\t5001")) << out;
    EXPECT_TRUE(hasLine(out, "10000\tRouting\t(not readable) 0xC0040006 OPC_E_BADRIGHTS")) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"((^|\n)4\tItem Timestamp\t)" + std::string("\\d{4}-"))))
        << out;
    EXPECT_EQ(out.find("S_FALSE"), std::string::npos) << out;

    // A failure names what failed.
    std::tie(code, out) = run({"props", "Nope"});
    EXPECT_EQ(code, 1) << out;
    EXPECT_TRUE(hasLine(out, "calvora-opc: Nope: 0xC0040007 OPC_E_UNKNOWNITEMID")) << out;
}

TEST_F(ClientTool, WatchAndEvents) {
    auto [code, out] = run({"watch", "Call_0", "Call_1", "--count", "2", "--rate", "100"});
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"((^|\n)Call_0\t0\t0xC0\t)"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"((^|\n)Call_1\t0\t0xC0\t)"))) << out;

    // --count counts changed items and events, however the server batches them.
    for (const auto& args : {std::vector<std::string>{"watch", "Call_0", "Call_1", "Call_2", "--count", "1"},
                             std::vector<std::string>{"events", "--count", "1"},
                             std::vector<std::string>{"--json", "events", "--count", "2"}}) {
        const std::size_t want = args.back() == "1" ? 1 : 2;
        std::tie(code, out) = run(args);
        EXPECT_EQ(code, 0) << args[0] << "\n" << out;
        EXPECT_EQ(splitLines(out).size(), want) << args[0] << "\n" << out;
    }

    std::tie(code, out) = run({"watch", "Nope", "--count", "1"});
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find("Nope: 0xC0040007 OPC_E_UNKNOWNITEMID"), std::string::npos) << out;

    // Activating the subscription sends the current state of every call item as an event.
    std::tie(code, out) =
        run({"events", "--category", "1", "--source", "Call_*", "--severity", "1-1000", "--count", "3"});
    EXPECT_EQ(code, 0) << out;
    // Categories and attributes by their names; --json keeps the numbers.
    for (const char* source : {"Call_0", "Call_1", "Call_2"})
        EXPECT_TRUE(std::regex_search(
            out, std::regex(std::string(R"(\tCall Event\t)") + source + R"(\t\d+\t[^\t]*\tCV=\d+)")))
            << source << "\n"
            << out;

    std::tie(code, out) = run({"--json", "events", "--source", "Call_2", "--count", "1"});
    EXPECT_EQ(code, 0) << out;
    auto ev = jsonLines(out);
    ASSERT_EQ(ev.size(), 1u) << out;
    EXPECT_EQ(ev[0]["source"], "Call_2");
    EXPECT_EQ(ev[0]["category"], 1);
    EXPECT_EQ(ev[0]["attributes"][0]["id"], 5550);

    // A refresh gives the current state of every source that passes the filter, then ends by itself.
    // A category may be given by its name, as the output shows it.
    std::tie(code, out) = run({"events", "--refresh", "--category", "Call Event", "--source", "Call_*"});
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(splitLines(out).size(), 3u) << out;
    for (const char* source : {"Call_0", "Call_1", "Call_2"})
        EXPECT_TRUE(std::regex_search(
            out, std::regex(std::string(R"(\tCall Event\t)") + source + R"(\t\d+\t[^\t]*\tCV=\d+)")))
            << source << "\n"
            << out;
    std::tie(code, out) = run({"events", "--refresh", "--source", "NoSuch*"});
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out, "");

    // A name the server does not have is a usage error that lists the names it has.
    std::tie(code, out) = run({"events", "--category", "No Event"});
    EXPECT_EQ(code, 2) << out;
    EXPECT_TRUE(std::regex_search(
        out, std::regex(R"((^|\n)calvora-opc: --category: the server has no category "No Event"; )"
                        R"(its categories are [^\n]*Call Event)")))
        << out;

    // A subscription that nothing passes ends at its timeout, with success.
    std::tie(code, out) = run({"events", "--source", "NoSuch*", "--timeout", "1"});
    EXPECT_EQ(code, 0) << out;
}

// A rate below the server's minimum is revised, not refused: the watch goes on at the server's
// rate and says so. An unknown item among others is named and the others are watched; the run
// then ends with 1, as read ends, without a line for the S_FALSE of the whole call.
TEST_F(ClientTool, WatchGoesOnAtTheRevisedRateAndWithTheItemsThatExist) {
    auto [code, out] = run({"watch", "Call_0", "--rate", "50", "--count", "1"});
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(hasLine(out, "calvora-opc: the server revised the update rate from 50 ms to 100 ms")) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"((^|\n)Call_0\t0\t0xC0\t)"))) << out;
    EXPECT_EQ(out.find("OPC_S_UNSUPPORTEDRATE"), std::string::npos) << out;

    std::tie(code, out) = run({"watch", "Call_0", "Nope", "Call_1", "--count", "2"});
    EXPECT_EQ(code, 1) << out;
    EXPECT_TRUE(hasLine(out, "calvora-opc: Nope: 0xC0040007 OPC_E_UNKNOWNITEMID")) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"((^|\n)Call_0\t0\t0xC0\t)"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"((^|\n)Call_1\t0\t0xC0\t)"))) << out;
    EXPECT_TRUE(hasLine(out, "calvora-opc: could not watch Nope")) << out;
    EXPECT_EQ(out.find("S_FALSE"), std::string::npos) << out;
}

TEST_F(ClientTool, UsageAndConnectionErrors) {
    struct Case {
        std::vector<std::string> args;
        int code;
        bool bySocket;
    };
    const Case cases[] = {
        {{}, 2, true},
        {{"frobnicate"}, 2, true},
        {{"read"}, 2, true},
        {{"write", "CMD"}, 2, true},
        {{"write", "CMD", "x", "--type", "r8"}, 2, true},
        {{"write", "CMD", "12abc", "--type", "i4"}, 2, true},
        {{"write", "CMD", "4294967296", "--type", "ui4"}, 2, true},
        {{"events", "--severity", "9-1"}, 2, true},
        {{"events", "--severity", "0-10"}, 2, true}, // the server takes severities from 1
        {{"write", "BGM1",
          "<command name=\"Route\" routing=\"S\xfc"
          "d\"/>"},
         2,
         true}, // Latin-1
        {{"read", "Call_\xff"}, 2, true},
        {{"--progid", "Keltra.CalvoraProxy30.DA", "status"}, 2, true}, // both --socket and --progid
        {{"--socket", "/nonexistent/calvora.sock", "status"}, 3, false},
        {{"--progid", "No.Such.Server", "status"}, 3, false},
    };
    for (const auto& c : cases) {
        auto [code, out] = s_staged->client(c.args, c.bySocket);
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        EXPECT_EQ(code, c.code) << joined << "\n" << out;
    }
    // Bytes that are not UTF-8 are refused, never sent as other text.
    auto [latin1, said] = s_staged->client({"write", "CMD",
                                            "S\xfc"
                                            "d"});
    EXPECT_EQ(latin1, 2);
    EXPECT_TRUE(std::regex_search(
        said,
        std::regex(
            R"((^|\n)calvora-opc: argument \d+ is not UTF-8 text; convert it first \(for example with iconv\)\n)")))
        << said;
    // The message says where it looked and how to register.
    auto [code, out] = s_staged->client({"--progid", "No.Such.Server", "status"}, false);
    EXPECT_NE(out.find("\"No.Such.Server\" is not registered in " + s_staged->registry), std::string::npos)
        << out;
    EXPECT_NE(out.find("run 'calvora-proxy -regserver'"), std::string::npos) << out;
}

// What a person meets on a mistake: the word that is wrong, what would be right, and every line
// on standard error marked as the tool's own.
TEST_F(ClientTool, UsageMessagesNameTheMistake) {
    const std::string verbs =
        "calvora-opc: the commands are status, browse, read, write, props, watch, events, areas, sources";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines; // each must be in the output
        bool suggests;
    };
    const Case cases[] = {
        {{"stauts"}, {"calvora-opc: unknown command 'stauts'; did you mean 'status'?", verbs}, true},
        {{"--json", "evnets", "--count", "1"},
         {"calvora-opc: unknown command 'evnets'; did you mean 'events'?"},
         true},
        {{"frobnicate"}, {"calvora-opc: unknown command 'frobnicate'", verbs}, false},
        {{},
         {"calvora-opc: no command given; the commands are status, browse, read, write, props, watch, "
          "events, areas, sources"},
         false},
        {{"read"},
         {"calvora-opc: read: ITEM is required",
          "calvora-opc: 'calvora-opc read --help' describes the arguments and options"},
         false},
        {{"watch", "Call_0", "--bogus"},
         {"calvora-opc: watch: The following argument was not expected: --bogus"},
         false},
        {{"write", "CMD", "x", "--type", "r8"}, {}, false},
        {{"events", "--severity", "9-1"},
         {"calvora-opc: --severity takes LO-HI with 1 <= LO <= HI <= 1000"},
         false},

    };
    for (const auto& c : cases) {
        auto [code, out] = run(c.args);
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        EXPECT_EQ(code, 2) << joined << "\n" << out;
        for (const auto& l : c.lines)
            EXPECT_TRUE(hasLine(out, l)) << joined << ": " << l << "\n" << out;
        EXPECT_EQ(out.find("did you mean") != std::string::npos, c.suggests) << joined << "\n" << out;
        for (const auto& l : splitLines(out))
            EXPECT_EQ(l.rfind("calvora-opc: ", 0), 0u) << joined << ": " << l;
    }
}

// The help of the tool describes each command's output, and each command's help lists every
// option it takes (the common ones included) with its default.
TEST_F(ClientTool, HelpDescribesOptionsDefaultsAndColumns) {
    auto [code, out] = run({"--help"});
    EXPECT_EQ(code, 0) << out;
    for (const char* text :
         {"ITEM VALUE QUALITY TIME", "TIME CATEGORY SOURCE SEVERITY MESSAGE", "ID DESCRIPTION VALUE",
          "Version: MAJOR.MINOR.BUILD", "One item id per line", "Exit codes: 0 success",
          "5 the server\nsent a reply or line the tool could not read",
          "reply did not come within the reply wait", "Reply wait: each reply may take 60 s",
          "CALVORA_OPC_REPLY_MS sets another wait, 1 to 86400000 ms", "130 stopped by Ctrl-C"})
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;

    struct Case {
        std::string verb;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"watch",
         {"--rate MS", "(default: 1000)", "no faster than", "every 100 ms: a lower rate is revised to 100",
          "--count N", "End after N changed items (default: 0, no limit)", "--timeout S",
          "End after S seconds (default: 0, no limit)", "--socket PATH", "--progid PROGID",
          "(default: Keltra.CalvoraProxy30.DA)", "--json", "ITEM VALUE QUALITY TIME", "stopped (Ctrl-C)"}},
        {"events",
         {"--severity LO-HI", "(default: 1-1000)", "--count N", "--timeout S",
          "(default: Keltra.CalvoraProxy30.AE)", "TIME CATEGORY SOURCE SEVERITY MESSAGE",
          "--category ID|NAME", "as sources prints it"}},
        {"sources", {"as events --source takes it"}},
        {"write", {"--type TYPE", "(default: bstr)", "- to read it from standard input", "--socket PATH"}},
        {"browse", {"--flat", "--filter PATTERN", "(default: the root)", "--json"}},
    };
    for (const auto& c : cases) {
        std::tie(code, out) = run({c.verb, "--help"});
        EXPECT_EQ(code, 0) << c.verb << "\n" << out;
        for (const auto& t : c.texts)
            EXPECT_NE(out.find(t), std::string::npos) << c.verb << ": " << t << "\n" << out;
    }

    // The controllers' states are named as status prints them (README, docs/server.md), each on a
    // line of its own.
    const std::vector<std::string> helps[] = {{"--help"}, {"status", "--help"}};
    for (const auto& help : helps) {
        std::tie(code, out) = run(help);
        EXPECT_EQ(code, 0) << help[0] << "\n" << out;
        std::vector<std::string> lines = splitLines(out);
        for (std::string& l : lines)
            l.erase(0, l.find_first_not_of(' '));
        for (const char* state : {controllerstate::kNotStarted, controllerstate::kDisconnected,
                                  controllerstate::kConnected, controllerstate::kRunning})
            EXPECT_NE(std::find(lines.begin(), lines.end(), state), lines.end())
                << help[0] << ": " << state << "\n"
                << out;
    }

    for (const char* tool : {"calvora-opc", "calvora-ncsim"}) {
        Subprocess::Options o;
        o.args = {testsupport::binPath(tool), "--version"};
        Subprocess v(o);
        EXPECT_EQ(v.wait(kGenerous), std::optional<int>(0)) << tool << "\n" << v.output();
        EXPECT_TRUE(std::regex_match(v.output(), std::regex(std::string(tool) + R"( \d+\.\d+\.\d+\n)")))
            << v.output();
    }
}

// The controllers are contacted only once a client activates an AE subscription; status says so,
// one line per controller, and then shows how far each connection got (nothing listens here).
TEST(ClientSessions, StatusShowsWhetherTheControllersAreContacted) {
    StagedServer staged;
    auto server = staged.start();
    auto [code, out] = staged.client({"status"});
    EXPECT_EQ(code, 0) << out;
    for (const char* unit : {"SYC1", "SYC1B", "SYC2"})
        EXPECT_TRUE(
            hasLine(out, std::string("Controller ") + unit +
                             ": not started: contacted once a client activates an event subscription"))
            << out;

    std::tie(code, out) = staged.client({"events", "--count", "1"});
    EXPECT_EQ(code, 0) << out;
    std::tie(code, out) = staged.client({"status"});
    EXPECT_EQ(code, 0) << out;
    for (const char* unit : {"SYC1", "SYC1B", "SYC2"})
        EXPECT_TRUE(hasLine(out, std::string("Controller ") + unit + ": disconnected")) << out;

    std::tie(code, out) = staged.client({"--json", "status"});
    auto st = jsonLines(out);
    ASSERT_EQ(st.size(), 1u) << out;
    EXPECT_EQ(st[0]["details"][0], (json{{"name", "Controller SYC1"}, {"state", "disconnected"}})) << out;
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(kGenerous), std::optional<int>(0)) << server->output();
}

// Several clients at once; one killed while subscribed leaves the others served; at the end the
// server's shutdown request reaches the clients still subscribed, which end with 4. This is the
// test that meets the server's pause after it has sent the request (10 s).
TEST(ClientSessions, KilledClientLeavesOthersServedAndShutdownEndsTheRestWithFour) {
    StagedServer staged;
    auto server = staged.start();

    Subprocess killed(staged.clientOptions({"events"}));
    Subprocess events(staged.clientOptions({"events", "--json"}));
    Subprocess watch(staged.clientOptions({"watch", "Call_0", "Call_2"}));
    ASSERT_TRUE(killed.waitForLine("Call_2", kGenerous)) << killed.output();
    ASSERT_TRUE(events.waitForLine("\"source\":\"Call_2\"", kGenerous)) << events.output();
    ASSERT_TRUE(watch.waitForLine("Call_2", kGenerous)) << watch.output();

    killed.signal(SIGKILL);
    EXPECT_EQ(killed.wait(kGenerous), std::optional<int>(128 + SIGKILL));

    // The others are still served: the subscribed ones through their sessions, new ones too.
    auto [code, out] = staged.client({"read", "Call_0"});
    EXPECT_EQ(code, 0) << out;
    LineSession probe(staged.socket());
    ASSERT_TRUE(probe.ok());
    ASSERT_EQ(probe.call({{"id", 1}, {"op", "open"}, {"server", "DA"}}).value("hr", -1), 0);
    EXPECT_TRUE(servesStatus(probe));

    const auto start = std::chrono::steady_clock::now();
    server->signal(SIGTERM);
    EXPECT_EQ(events.wait(kGenerous), std::optional<int>(4)) << events.output();
    EXPECT_TRUE(events.waitForLine("the server is shutting down: Server shutdown", kGenerous))
        << events.output();
    EXPECT_EQ(watch.wait(kGenerous), std::optional<int>(4)) << watch.output();
    json shutdown = probe.event("shutdown");
    EXPECT_EQ(shutdown, (json{{"event", "shutdown"}, {"server", 1}, {"reason", "Server shutdown"}}));
    EXPECT_EQ(server->wait(std::chrono::seconds(60)), std::optional<int>(0)) << server->output();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    RecordProperty("shutdownMs", static_cast<int>(took.count()));
}

// A server that goes away without its shutdown request (killed) ends a watching client with 3,
// never leaves it waiting.
TEST(ClientSessions, ServerThatDiesEndsAWatchingClientWithThree) {
    StagedServer staged;
    auto server = staged.start();
    Subprocess watch(staged.clientOptions({"watch", "Call_0"}));
    ASSERT_TRUE(watch.waitForLine("Call_0", kGenerous)) << watch.output();
    server->signal(SIGKILL);
    EXPECT_EQ(watch.wait(kGenerous), std::optional<int>(3)) << watch.output();
    EXPECT_TRUE(watch.waitForLine("the connection to the server ended", kGenerous)) << watch.output();
}
