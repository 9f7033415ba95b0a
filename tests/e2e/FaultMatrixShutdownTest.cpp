// The fault matrix, the server's own life: SIGTERM while calls run on both devices, and every
// malformed config.xml the reader refuses (one start each: exit code 253, the reason at error
// level in the trace, the password nowhere).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <regex>

#include "e2e/FaultMatrixSupport.h"

namespace e2e {
namespace {

TEST(FaultMatrixShutdown, SigtermWhileCallsRunOnTwoDevicesEndsCleanly) {
    MatrixSystem sys;
    ASSERT_TRUE(sys.start()) << sys.proxy->output();
    sys.startCall("Call_0", "Zone1,Zone3"); // a call on both devices
    sys.startCall("Call_1", "Zone2");       // BuildingA
    sys.startCall("Call_2", "Zone4");       // BuildingB
    for (const char* item : {"Call_0", "Call_1", "Call_2"})
        ASSERT_TRUE(sys.callShows(item, "Messages")) << item;
    ASSERT_EQ(sys.traceCount("StartCallWorkItem") > 0, true);

    const auto stopping = MatrixClock::now();
    sys.finish();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(MatrixClock::now() - stopping);
    RecordProperty("stopMs", static_cast<int>(took.count()));
    EXPECT_LT(took, std::chrono::seconds(8)) << "without clients the server ends at once";

    // Each call item went from its last published state to where a call rests, in order; the
    // trace holds every state an item took.
    for (const char* item : {"Call_0", "Call_1", "Call_2"}) {
        std::vector<std::string> states;
        const std::regex state(std::string("setState: call: ") + item + " state: (\\d+)");
        for (const std::string& line : sys.traceLines()) {
            std::smatch m;
            if (std::regex_search(line, m, state))
                states.push_back(callStateText(std::stoi(m[1])));
        }
        EXPECT_TRUE(callEventsInOrder(states)) << item;
        std::string all;
        for (const std::string& s : states)
            all += (all.empty() ? "" : ", ") + s;
        RecordProperty(item, all);
    }
    // Every controller was logged off, not left with a session that only its time-out ends; the
    // calls were left playing there (an alarm outlives the gateway), none stopped or aborted.
    for (const char* unit : {"SYC1", "SYC1B", "SYC2"}) {
        const auto calls = sys.calls(unit);
        ASSERT_FALSE(calls.empty()) << unit;
        EXPECT_EQ(calls.back().value("call", ""), "disconnect") << unit;
        for (const auto& call : calls) {
            EXPECT_NE(call.value("call", ""), "stopCall") << unit;
            EXPECT_NE(call.value("call", ""), "abortCall") << unit;
        }
    }
}

// The staged example configuration with its password replaced, changed by `edit`.
struct ConfigCase {
    const char* what;
    std::function<void(std::string&)> edit; // on the text of config.xml
    const char* reason;                     // what the error-level trace line must hold
};

std::string exampleConfig() {
    std::string config = readFile(std::string(CALVORA_SOURCE_DIR) + "/examples/config.xml");
    return std::regex_replace(config, std::regex("password=\"calvora-sim\""),
                              std::string("password=\"") + MatrixSystem::kPassword + "\"");
}

TEST(FaultMatrixShutdown, EveryMalformedConfigurationIsRefusedWithItsReasonAndExitCode253) {
    const std::string example = exampleConfig();
    // Just after the first password's closing quote: a fault there must not show the password.
    const auto afterPassword = [](const std::string& text) {
        return text.find(MatrixSystem::kPassword) + std::string(MatrixSystem::kPassword).size() + 1;
    };
    const std::vector<ConfigCase> cases = {
        {"empty file", [](std::string& c) { c.clear(); }, "XML error: no element found"},
        {"cut off in the middle", [&](std::string& c) { c = c.substr(0, afterPassword(c) + 10); },
         "XML error: "},
        {"mismatched tag", [](std::string& c) { c.replace(c.find("</device>"), 9, "</devices>"); },
         "XML error: mismatched tag"},
        {"invalid UTF-8", [&](std::string& c) { c.insert(afterPassword(c), "\xC3\x28"); },
         "XML error: not well-formed (invalid token)"},
        {"a NUL byte", [](std::string& c) { c.insert(c.find("<addressspace"), std::string(1, '\0')); },
         "XML error: not well-formed (invalid token)"},
        {"undefined entity",
         [](std::string& c) { c.replace(c.find("name=\"BuildingB\""), 16, "name=\"&nothing;\""); },
         "XML error: undefined entity"},
        {"document type",
         [](std::string& c) { c.insert(c.find("<configuration30>"), "<!DOCTYPE configuration30>\n"); },
         "document type declarations are not accepted"},
        {"entity expansion",
         [](std::string& c) {
             c.insert(
                 c.find("<configuration30>"),
                 "<!DOCTYPE configuration30 [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>\n");
             c.replace(c.find("name=\"BuildingB\""), 16, "name=\"&b;\"");
         },
         "document type declarations are not accepted"},
        {"not version 3.0",
         [](std::string& c) {
             c.replace(c.find("<configuration30>"), 17, "<configuration20>");
             c.replace(c.find("</configuration30>"), 18, "</configuration20>");
         },
         "The version of the XML file configuration is not 3.0"},
        {"too many call items",
         [](std::string& c) { c.replace(c.find("nrcallitems=\"3\""), 15, "nrcallitems=\"70000\""); },
         "nrcallitems 70000 is above 65535: the configuration is refused"},
        {"nested too deep",
         [](std::string& c) {
             std::string open, close;
             for (int i = 0; i < 300; ++i) {
                 open += "<x>";
                 close += "</x>";
             }
             c.insert(c.find("<addressspace"), open + close);
         },
         "XML error: elements nested deeper than 256"},
        {"too large", [](std::string& c) { c.append(std::string(64u * 1024 * 1024, ' ')); },
         "bytes are above the limit of 67108864 bytes: the configuration is refused"},
        {"missing", nullptr, "missing, unreadable or too large"},
        {"a directory", nullptr, "missing, unreadable or too large"},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.what);
        StagedServer staged(false);
        const std::string path = staged.dir.file("config.xml");
        if (c.edit) {
            std::string text = example;
            c.edit(text);
            std::ofstream(path, std::ios::binary) << text;
        } else if (std::string(c.what) == "a directory") {
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        }
        const auto [code, out] = testsupport::runToEnd(staged.serverOptions({}), kGenerous);
        EXPECT_EQ(code, 253) << out;
        EXPECT_EQ(out.find("calvora-proxy: serving"), std::string::npos) << out;
        EXPECT_EQ(out.find(MatrixSystem::kPassword), std::string::npos);
        bool named = false;
        std::string traces;
        for (const std::string& line : staged.traceLines()) {
            traces += line + "\n";
            named = named || (line.rfind("E ", 0) == 0 && line.find(c.reason) != std::string::npos);
        }
        EXPECT_TRUE(named) << "no error-level line with \"" << c.reason << "\":\n" << traces;
        EXPECT_EQ(traces.find(MatrixSystem::kPassword), std::string::npos) << traces;
    }
}

} // namespace
} // namespace e2e
