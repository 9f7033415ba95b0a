// Every shell example of docs/commands.md, run as printed by /bin/sh and in the order of the page
// against the example system (its controllers on free ports): each must succeed, a write with
// S_OK, and where the page tells what an example does, the items must show it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/ExampleSystem.h"

namespace {

using e2e::Subprocess;

// The commands of the page's ```sh blocks, in order: one per line, a here-document with the line
// that opens it. Blank lines and comments are left out.
std::vector<std::string> pageCommands() {
    std::ifstream in(std::string(CALVORA_SOURCE_DIR) + "/docs/commands.md");
    std::vector<std::string> out;
    std::string line;
    bool inBlock = false;
    std::string hereEnd; // the delimiter of an open here-document
    while (std::getline(in, line)) {
        if (!inBlock) {
            inBlock = line == "```sh";
        } else if (!hereEnd.empty()) {
            out.back() += "\n" + line;
            if (line == hereEnd)
                hereEnd.clear();
        } else if (line == "```") {
            inBlock = false;
        } else if (!line.empty() && line[0] != '#') {
            out.push_back(line);
            const auto here = line.find("<<'");
            if (here != std::string::npos)
                hereEnd = line.substr(here + 3, line.find('\'', here + 3) - here - 3);
        }
    }
    return out;
}

// What the page says an example does: the values an item then takes, in this order (AE events
// of the item, attribute CV), a text the example's output holds, a text the trace then holds once
// more than before, a call that the device's active controller then gets.
struct Outcome {
    const char* example; // a text of exactly one command of the page
    std::map<std::string, std::vector<int>> values;
    const char* output = nullptr;
    const char* traced = nullptr;
    // A call that a controller of BuildingA then receives once more, and a text of its arguments.
    const char* called = nullptr;
    const char* arguments = "";
};

const std::vector<Outcome>& outcomes() {
    static const std::vector<Outcome> table = {
        {"<<'EOF'\n<command name=\"Start\" adresse=\"Call_0\">",
         {{"Call_0", {1, 3}}, {"BuildingB.Zone3", {1}}, {"BuildingB.Zone4", {1}}}},
        {"$OPC props CMD", {}, "5005\tFault\t<nsPV:Commands "},
        {"<command name=\"Start\" adresse=\"Call_1\">",
         {{"Call_1", {3}}},
         nullptr,
         nullptr,
         "createCall",
         "\"audioInput\":\"CST1Mic\""},
        {"name=\"Stop\" adresse=\"Call_0\"",
         {{"Call_0", {7, 0}}, {"BuildingB.Zone3", {0}}, {"BuildingB.Zone4", {0}}}},
        {"name=\"Abort\" adresse=\"Call_1\"", {{"Call_1", {8}}}},
        {"name=\"Reset call\" adresse=\"Call_1\"", {{"Call_1", {0}}}},
        {"name=\"Acknowledge\"", {}, nullptr, nullptr, "ackAllFaults"},
        {"name=\"Reset\" adresse=\"BuildingA.Emergency\"", {}, nullptr, nullptr, "resetEvacAlarm"},
        {"$OPC props BuildingA.BGM1", {}, "10000\tRouting\tZoneGroup1,Zone2"},
        {"name=\"Set volume\"",
         {},
         nullptr,
         nullptr,
         "setBgmVolume",
         "\"routing\":\"ZoneGroup1,Zone2\",\"volume\":40"},
        {"name=\"Reset fault\"", {}, nullptr, nullptr, "resetFault", "\"eventId\":9"},
        {"name=\"Resolve fault\"", {}, nullptr, nullptr, "resolveFault", "\"eventId\":9"},
        // The device fails over to its backup while SYC1 logs off, and a Reconnect of the backup
        // takes it back.
        {"name=\"Reconnect\" adresse=\"BuildingA.SYC1\"/>",
         {{"BuildingA.SYC1B", {0}}},
         nullptr,
         "setConnectionState: SYC1: 2 -> 3"},
        {"name=\"Reconnect\" adresse=\"BuildingA.SYC1B\"",
         {{"BuildingA.SYC1B", {49}}},
         nullptr,
         "setConnectionState: SYC1B: 2 -> 3"},
        {"name=\"Disable\"", {{"BuildingA.CNX1", {48}}}},
        {"name=\"Enable\"", {{"BuildingA.CNX1", {0}}}},
    };
    return table;
}

// The values of `item` in the events of `lines` from `from` on, in the order they came.
std::vector<int> valuesOf(const std::vector<std::string>& lines, std::size_t from, const std::string& item) {
    std::vector<int> out;
    for (std::size_t i = from; i < lines.size(); ++i) {
        const nlohmann::json e = nlohmann::json::parse(lines[i], nullptr, false);
        if (!e.is_object() || e.value("source", "") != item)
            continue;
        for (const auto& a : e.value("attributes", nlohmann::json::array()))
            if (a.value("id", 0) == 5550)
                out.push_back(a["value"].value("value", -1));
    }
    return out;
}

// How many calls named `method` whose arguments hold `arguments` the controllers of BuildingA got.
std::size_t callsTo(e2e::ExampleSystem& sys, const std::string& method, const std::string& arguments) {
    std::size_t n = 0;
    for (const char* unit : {"SYC1", "SYC1B"})
        for (const nlohmann::json& c : sys.calls(unit))
            n += c.value("call", "") == method &&
                         c.value("args", nlohmann::json()).dump().find(arguments) != std::string::npos
                     ? 1
                     : 0;
    return n;
}

// Whether `want` is found in `got` in order, other values between allowed.
bool inOrder(const std::vector<int>& got, const std::vector<int>& want) {
    std::size_t next = 0;
    for (int v : got)
        if (next < want.size() && v == want[next])
            ++next;
    return next == want.size();
}

} // namespace

TEST(CommandsDoc, EveryExampleRunsAsPrintedAndDoesWhatThePageSays) {
    const std::vector<std::string> commands = pageCommands();
    ASSERT_GT(commands.size(), 25u);
    // The page sets $OPC itself, for the socket of scripts/run; here it is this server's.
    ASSERT_EQ(commands[0].rfind("OPC=\"build/bin/calvora-opc --socket ", 0), 0u) << commands[0];
    for (const Outcome& o : outcomes()) {
        std::size_t n = 0;
        for (const std::string& c : commands)
            n += c.find(o.example) != std::string::npos ? 1 : 0;
        EXPECT_EQ(n, 1u) << "examples holding: " << o.example;
    }

    e2e::ExampleSystem sys;
    ASSERT_TRUE(sys.startControllers());
    sys.proxy = sys.server.start();

    auto run = [&](const std::string& command) {
        Subprocess::Options o;
        o.args = {"/bin/sh", "-c", command};
        o.env["OPC"] = testsupport::binPath("calvora-opc") + " --socket " + sys.server.socket();
        o.env["CALVORA_REGISTRY"] = sys.server.registry;
        o.workingDirectory = CALVORA_SOURCE_DIR;
        return testsupport::runToEnd(o, e2e::kGenerous);
    };

    for (std::size_t i = 1; i < commands.size(); ++i) {
        const std::string& command = commands[i];
        SCOPED_TRACE(command);
        const Outcome* outcome = nullptr;
        for (const Outcome& o : outcomes())
            if (command.find(o.example) != std::string::npos)
                outcome = &o;
        const std::size_t eventsBefore = sys.events ? sys.events->lines().size() : 0;
        const std::size_t tracedBefore = outcome && outcome->traced ? sys.traceCount(outcome->traced) : 0;
        const std::size_t calledBefore =
            outcome && outcome->called ? callsTo(sys, outcome->called, outcome->arguments) : 0;

        auto [code, out] = run(command);
        EXPECT_EQ(code, 0) << out;
        if (command.find(" write ") != std::string::npos) {
            EXPECT_EQ(out, "0x00000000 S_OK\n");
        }
        // The controllers are contacted once a client has subscribed to events, as the page's
        // first commands do; from then on a client of our own follows the items' values.
        if (command.find("$OPC status") == 0) {
            ASSERT_TRUE(sys.waitRunning({"SYC1", "SYC1B", "SYC2"})) << out;
            sys.events = std::make_unique<Subprocess>(sys.server.clientOptions({"--json", "events"}));
            ASSERT_TRUE(sys.events->waitForLine("\"source\":\"Call_2\"", e2e::kGenerous));
        }
        if (!outcome)
            continue;
        // What a write sets out reaches the items a moment after its S_OK.
        if (outcome->output) {
            EXPECT_TRUE(e2e::eventually([&] {
                if (out.find(outcome->output) != std::string::npos)
                    return true;
                out = run(command).second;
                return false;
            })) << out;
        }
        for (const auto& [item, want] : outcome->values) {
            ASSERT_TRUE(sys.events);
            EXPECT_TRUE(e2e::eventually([&] {
                return inOrder(valuesOf(sys.events->lines(), eventsBefore, item), want);
            })) << item
                << " showed " << nlohmann::json(valuesOf(sys.events->lines(), eventsBefore, item)).dump();
        }
        if (outcome->traced) {
            EXPECT_TRUE(e2e::eventually([&] { return sys.traceCount(outcome->traced) > tracedBefore; }))
                << outcome->traced;
        }
        if (outcome->called) {
            EXPECT_TRUE(e2e::eventually([&] {
                return callsTo(sys, outcome->called, outcome->arguments) > calledBefore;
            })) << outcome->called
                << " " << outcome->arguments;
        }
    }
    sys.stopServer();
}

// Each value the page gives with its state text (7 "End") is that state's value in
// examples/config.xml, which the example system runs with.
TEST(CommandsDoc, StateValuesAreThoseOfTheExampleConfiguration) {
    std::set<std::pair<int, std::string>> states;
    const std::string config = e2e::readFile(std::string(CALVORA_SOURCE_DIR) + "/examples/config.xml");
    const std::regex cell(R"re(<cv cv="(\d+)" stateid="([^"]+)")re");
    for (std::sregex_iterator it(config.begin(), config.end(), cell), end; it != end; ++it)
        states.emplace(std::stoi((*it)[1]), (*it)[2]);
    ASSERT_GT(states.size(), 50u);

    // A state text may be broken over two lines of the page.
    const std::string page = std::regex_replace(
        e2e::readFile(std::string(CALVORA_SOURCE_DIR) + "/docs/commands.md"), std::regex(R"(\s+)"), " ");
    const std::regex value(R"re((\d+)\s+"([^"]+)")re");
    std::size_t checked = 0;
    for (std::sregex_iterator it(page.begin(), page.end(), value), end; it != end; ++it, ++checked)
        EXPECT_TRUE(states.count({std::stoi((*it)[1]), (*it)[2]})) << it->str();
    EXPECT_GE(checked, 10u);
}
