// Command XML against the real server with the example configuration: the command lists on
// CMD's properties, a Start for Call_0 reaching the dispatch, and texts the server refuses, each
// followed by a request that must be answered at once.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "e2e/E2eSupport.h"

using nlohmann::json;
using namespace e2e;

namespace {

// The tests reach the server only through s_staged, which all tests of this suite share, so what
// one test writes can still be in the trace for the next.
class CommandE2e : public ServerSuite<CommandE2e> {
protected:
    // `calvora-opc write ITEM -` with the text on standard input: exit code and output.
    static std::pair<std::optional<int>, std::string> writeFromStdin(const std::string& item,
                                                                     const std::string& text) {
        Subprocess::Options o = s_staged->clientOptions({"write", item, "-"});
        // Standard input stays open so the text can be written after the client has started.
        o.closeStdin = false;
        Subprocess w(o);
        w.writeStdin(text);
        // The exit code is optional: it stays empty when the client has not finished within
        // kGenerous, and then it equals neither 0 nor 1 in the checks below.
        auto code = w.wait(kGenerous);
        return {code, w.output()};
    }
};

// A property's value is an object whose own "value" string holds the text; anything else gives an
// empty string, so the command scan below then finds no command.
std::string valueOf(const json& property) {
    const json& v = property.value("value", json());
    return v.is_object() ? v.value("value", std::string()) : std::string();
}

} // namespace

TEST_F(CommandE2e, CommandListsOnTheCommandTag) {
    auto [code, out] = s_staged->client({"--json", "props", "CMD"});
    EXPECT_EQ(code, 0) << out;
    std::vector<std::uint32_t> ids;
    std::string call;
    for (const json& p : jsonLines(out)) {
        const std::uint32_t id = p.value("id", 0u);
        if (id < 5000)
            continue; // the standard item properties
        ids.push_back(id);
        if (id == 5001) {
            EXPECT_EQ(p.value("description", ""), "Call");
            call = valueOf(p);
        }
    }
    // The listing order is not ascending: 5008 is absent and 5013 to 5017 come out of order, so
    // this pins exactly the order in which the server lists them.
    const std::vector<std::uint32_t> order = {5001, 5002, 5003, 5004, 5005, 5006, 5007, 5009, 5010,
                                              5011, 5012, 5015, 5014, 5017, 5016, 5013, 5018};
    EXPECT_EQ(ids, order) << out;

    // The "Call" list: Start with its nine parameters, Stop, Abort, Reset call, Add to, Remove from.
    std::vector<std::string> commands;
    std::size_t pos = 0;
    while ((pos = call.find("<nsPV:Command Name='", pos)) != std::string::npos) {
        // 20 is the length of the searched prefix, so pos lands on the first character of the
        // name, which runs up to the next quote.
        pos += 20;
        commands.push_back(call.substr(pos, call.find('\'', pos) - pos));
    }
    EXPECT_EQ(commands,
              (std::vector<std::string>{"Start", "Stop", "Abort", "Reset call", "Add to", "Remove from"}))
        << call;
    // If there is no Stop, find gives npos and substr keeps the whole list, so parameters of later
    // commands would be counted too.
    const std::string startPart = call.substr(0, call.find("<nsPV:Command Name='Stop'"));
    std::size_t parameters = 0;
    // Stepping past each hit makes the next search start after it, so each parameter is counted
    // once.
    for (pos = 0; (pos = startPart.find("<nsPV:Parameter Name=", pos)) != std::string::npos; ++pos)
        ++parameters;
    EXPECT_EQ(parameters, 9u) << startPart;
}

TEST_F(CommandE2e, StartForACallReachesTheDispatch) {
    const std::string start = R"(<?xml version="1.0" encoding="UTF-8"?>
<command name="Start" adresse="Call_0">
  <parameter Name="Routing">Zone 1,Zone 2</parameter>
  <parameter Name="Priority">100</parameter>
</command>
)";
    auto [code, out] = writeFromStdin("CMD", start);
    EXPECT_EQ(code, std::optional<int>(0)) << out;
    // The dispatch is traced after the client has exited, so the trace is polled until it holds
    // the line.
    EXPECT_TRUE(eventually([] {
        return s_staged->traceHolds("DoCommand: command 1 for [Call_0] written to CMD");
    })) << "the parsed command reaches DoCommand for Call_0";
    EXPECT_TRUE(s_staged->traceHolds("Routing: Zone 1,Zone 2"));
}

TEST_F(CommandE2e, RefusedTextsFailAndTheServerGoesOnServing) {
    // One session, opened once, serves every read in the loop, so each read also shows that the
    // connection survived the refused write before it.
    LineSession session(s_staged->socket());
    ASSERT_TRUE(session.ok());
    ASSERT_EQ(session.call({{"id", 1}, {"op", "open"}, {"server", "DA"}}).value("hr", -1), 0);

    // The 100 KiB case is a well-formed command, and only its padding sets it apart.
    const std::pair<const char*, std::string> texts[] = {
        {"malformed", R"(<command name="Stop" adresse="Call_0">)"},
        {"unknown command", R"(<command name="Jump" adresse="Call_0"/>)"},
        {"document type", R"(<!DOCTYPE command [<!ENTITY x SYSTEM "file:///etc/passwd">]>)"
                          R"(<command name="Stop" adresse="Call_0">&x;</command>)"},
        {"100 KiB", R"(<command name="Stop" adresse="Call_0"/>)" + std::string(100 * 1024, ' ')},
        {"unknown address", R"(<command name="Stop" adresse="Call_99"/>)"},
    };
    int id = 10;
    for (const auto& [what, text] : texts) {
        SCOPED_TRACE(what);
        auto [code, out] = writeFromStdin("CMD", text);
        EXPECT_EQ(code, std::optional<int>(1)) << out;
        EXPECT_NE(out.find("0x80004005 E_FAIL"), std::string::npos) << out;
        // The next request, a read of CMD, goes through the same request thread.
        const auto sent = std::chrono::steady_clock::now();
        json r = session.call(
            {{"id", ++id}, {"op", "read"}, {"server", 1}, {"items", {"CMD"}}, {"source", "device"}});
        const auto took = std::chrono::steady_clock::now() - sent;
        ASSERT_TRUE(r.is_object()) << "no answer";
        EXPECT_EQ(r.value("hr", -1), 0) << r.dump();
        EXPECT_EQ(r["values"][0]["value"]["value"], "0") << r.dump();
        // An answer within five seconds shows that the refused write did not block the request
        // thread.
        EXPECT_LT(took, std::chrono::seconds(5)) << "answered at once";
    }
    // The trace must show no second command for Call_0, so that none of the refused texts was
    // dispatched.
    EXPECT_FALSE(s_staged->traceHolds("DoCommand: command 2 for [Call_0]"))
        << "nothing refused was dispatched";
}
