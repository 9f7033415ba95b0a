// The server process as a service manager and COM see it: command-line switches, exit codes and
// the end on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "e2e/E2eSupport.h"

using namespace testsupport;
namespace fs = std::filesystem;

// The server reads config.xml beside its executable, so every test runs its own copy.
using e2e::StagedServer;

TEST(ProcessEntry, RegistrationSwitchesEndAtOnceWithZero) {
    StagedServer s(false); // no config.xml: registering must not read one
    auto registered = [&] {
        std::ifstream in(s.dir.file("registry.json"));
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all.find("Keltra.CalvoraProxy30.DA") != std::string::npos;
    };
    struct Case {
        const char* line;
        bool registeredAfter;
    } cases[] = {{"/RegServer", true},
                 {"-Embedding -unregserver", false},
                 {"-regserver", true},
                 {"/UNREGSERVER", false}};
    for (const auto& c : cases) {
        auto [code, out] = runToEnd(s.serverOptions({c.line}));
        EXPECT_EQ(code, 0) << c.line << "\n" << out;
        EXPECT_EQ(registered(), c.registeredAfter) << c.line;
        EXPECT_EQ(out.find("calvora-proxy: serving"), std::string::npos) << c.line;
    }
}

TEST(ProcessEntry, RunsUntilSigtermThenEndsWithZero) {
    StagedServer s;
    for (int sig : {SIGTERM, SIGINT}) {
        Subprocess p(s.serverOptions({"/embedding"}));
        ASSERT_TRUE(p.started());
        ASSERT_TRUE(p.waitForLine("calvora-proxy: serving")) << p.output();
        p.signal(sig);
        auto code = p.wait(std::chrono::seconds(30));
        ASSERT_TRUE(code.has_value()) << p.output();
        EXPECT_EQ(*code, 0) << p.output();
    }
}

// A word that is no switch changes nothing, but is named on standard error with the switches
// there are; a line of switches only says nothing.
TEST(ProcessEntry, IgnoredWordsAreNamedWithTheKnownSwitches) {
    StagedServer s;
    const std::string known =
        "; the switches are -RegServer, -UnregServer and -Embedding (also -Embedded, each "
        "also with / and in any case); --help describes them";
    struct Case {
        std::vector<std::string> args;
        const char* ignored; // nullptr: no message
        bool serves;
    } cases[] = {
        {{"--verbose"}, "calvora-proxy: ignored: \"--verbose\"", true},
        {{"-Embeding", "-x"}, "calvora-proxy: ignored: \"-Embeding\" \"-x\"", true},
        {{"/Embedded"}, nullptr, true},
        {{"-regserver", "now"}, "calvora-proxy: ignored: \"now\"", false},
    };
    for (const auto& c : cases) {
        const std::string line = c.args.front();
        Subprocess p(s.serverOptions(c.args));
        ASSERT_TRUE(p.started());
        if (c.serves) {
            ASSERT_TRUE(p.waitForLine("calvora-proxy: serving")) << line << "\n" << p.output();
            p.signal(SIGTERM);
        }
        auto code = p.wait(std::chrono::seconds(30));
        ASSERT_TRUE(code.has_value()) << line << "\n" << p.output();
        EXPECT_EQ(*code, 0) << line << "\n" << p.output();
        if (c.ignored)
            EXPECT_NE(p.output().find(std::string(c.ignored) + known), std::string::npos) << line << "\n"
                                                                                          << p.output();
        else
            EXPECT_EQ(p.output().find("ignored"), std::string::npos) << line << "\n" << p.output();
    }
}

// The exit codes as a shell or service manager sees them (docs/server.md).
TEST(ProcessEntry, ExitCodesAsTheShellSeesThem) {
    StagedServer s(false); // no config.xml
    std::ofstream(s.dir.file("plainfile")) << "x";
    struct Case {
        const char* line;
        std::string registry;
        int code;
    } cases[] = {
        {"-Embedding", s.dir.file("registry.json"), 253},           // no config.xml: cannot start serving
        {"-RegServer", s.dir.file("plainfile/registry.json"), 252}, // the registry store cannot be written
        {"-RegServer", s.dir.file("registry.json"), 0},
    };
    for (const auto& c : cases) {
        Subprocess::Options o = s.serverOptions({c.line});
        o.env["CALVORA_REGISTRY"] = c.registry;
        auto [code, out] = runToEnd(o);
        EXPECT_EQ(code, c.code) << c.line << " " << c.registry << "\n" << out;
    }
}

// A registration or unregistration that cannot write the registry store names the store's file
// and the system's reason on standard error; so does the trace line of the registration.
TEST(ProcessEntry, RegistrationFailuresAreToldOnStandardError) {
    StagedServer s(false); // no config.xml: registering must not read one
    std::ofstream(s.dir.file("plainfile")) << "x";
    const std::string store = s.dir.file("plainfile/registry.json"); // below a regular file
    const std::regex traceName(R"(\(trace: (/\S+_CFG[12]\.trc)\)\n)");
    struct Case {
        const char* line;
        std::string told;
        const char* traced; // the trace line's beginning, or nullptr
    } cases[] = {
        {"-RegServer", "calvora-proxy: cannot register: " + store + ": Not a directory (trace: ",
         "registerServer Keltra.CalvoraProxy30.DA.1: failed: "},
        {"/unregserver",
         "calvora-proxy: cannot unregister: " + store + ": Not a directory (trace: ", nullptr},
    };
    for (const auto& c : cases) {
        Subprocess::Options o = s.serverOptions({c.line});
        o.env["CALVORA_REGISTRY"] = store;
        auto [code, out] = runToEnd(o);
        EXPECT_EQ(code, 252) << c.line << "\n" << out;
        EXPECT_NE(out.find(c.told), std::string::npos) << c.line << "\n" << out;
        std::smatch trace;
        ASSERT_TRUE(std::regex_search(out, trace, traceName)) << c.line << "\n" << out;
        if (!c.traced)
            continue;
        std::ifstream in(trace[1].str());
        const std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(lines.find(std::string(c.traced) + store + ": Not a directory"), std::string::npos)
            << lines;
    }
}

// A start that fails names its reason and the trace file on standard error (one line), not only
// in the trace.
TEST(ProcessEntry, StartFailuresAreToldOnStandardError) {
    const std::regex traceName(R"(\(trace: /\S+_CFG[12]\.trc\)\n)");
    {
        StagedServer s(false); // no config.xml
        auto [code, out] = runToEnd(s.serverOptions({}));
        EXPECT_EQ(code, 253) << out;
        EXPECT_NE(out.find("calvora-proxy: cannot start: config.xml in " + s.dir.path() +
                           " is missing, unreadable, broken or not version 3.0 (trace: "),
                  std::string::npos)
            << out;
        EXPECT_TRUE(std::regex_search(out, traceName)) << out;
    }
    {
        // Installed too deep for a Unix-domain socket path (at most 107 bytes).
        TempDir top;
        const std::string deep = top.file(std::string(110, 'd'));
        fs::create_directories(deep);
        fs::copy_file(binPath("calvora-proxy"), deep + "/calvora-proxy");
        fs::copy_file(std::string(CALVORA_SOURCE_DIR) + "/examples/config.xml", deep + "/config.xml");
        Subprocess::Options o;
        o.args = {deep + "/calvora-proxy"};
        o.env["CALVORA_REGISTRY"] = top.file("registry.json");
        auto [code, out] = runToEnd(o);
        EXPECT_EQ(code, 253) << out;
        EXPECT_NE(
            out.find("calvora-proxy: cannot start: cannot open the client socket: socket path is empty or "
                     "too long: " +
                     deep + "/calvora-proxy.sock (trace: "),
            std::string::npos)
            << out;
    }
    // A second instance beside a running one finds the socket taken.
    StagedServer s;
    Subprocess first(s.serverOptions({}));
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(first.waitForLine("calvora-proxy: serving")) << first.output();
    auto [code, out] = runToEnd(s.serverOptions({}));
    EXPECT_EQ(code, 253) << out;
    EXPECT_NE(
        out.find("calvora-proxy: cannot start: cannot open the client socket: another server listens on "),
        std::string::npos)
        << out;
    EXPECT_TRUE(std::regex_search(out, traceName)) << out;
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(std::chrono::seconds(30)), std::optional<int>(0)) << first.output();
}

// --help and --version print and end at once: no trace file, no socket, no "serving".
TEST(ProcessEntry, HelpAndVersionStartNothing) {
    StagedServer s;
    struct Case {
        std::vector<std::string> args;
        const char* expected; // a pattern of the whole output
    } cases[] = {
        {{"--help"}, R"(calvora-proxy: [^]*\n  -RegServer [^]*Exit codes: [^]*)"},
        {{"-Embedding", "-h"}, R"(calvora-proxy: [^]*\n  -Embedding [^]*)"},
        {{"--version"}, R"(calvora-proxy \d+\.\d+\.\d+\n)"},
    };
    for (const auto& c : cases) {
        auto [code, out] = runToEnd(s.serverOptions(c.args));
        EXPECT_EQ(code, 0) << c.args.front() << "\n" << out;
        EXPECT_TRUE(std::regex_match(out, std::regex(c.expected))) << out;
        EXPECT_EQ(out.find("\ncalvora-proxy: serving\n"), std::string::npos) << out;
    }
    for (const auto& e : std::filesystem::directory_iterator(s.dir.path()))
        EXPECT_NE(e.path().extension(), ".trc") << e.path();
}
