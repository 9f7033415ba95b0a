// calvora-ncsim as a process: its options, the ready line, the scenario, the control socket, two
// simulators side by side, and a clean end on SIGTERM.
#include "OiTcpTestSink.h"
#include "oi/ComError.h"
#include "oi/OiTcpOpenInterface.h"
#include "oi/OiTcpProtocol.h"
#include "oi/OiTcpSocket.h"
#include "support/Subprocess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace {

using nlohmann::json;
using testsupport::Subprocess;
using testsupport::TempDir;

// A password distinct enough that finding it in output, a log or a call record can only mean it
// leaked; the tests search for it in all three.
const char* const kPassword = "pw-Zq81!unique";

std::string ncsim() {
    return testsupport::binPath("calvora-ncsim");
}

// Narrows the file to owner read and write (0600), the mode the scenario and password files get
// here.
void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path) << content;
    ::chmod(path.c_str(), 0600);
}

// One line to the control socket and its answer.
json control(const std::string& path, const json& request) {
    // SOCK_CLOEXEC keeps this descriptor out of any process the test later spawns with exec.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf bounds the copy to sun_path, so a longer path is cut rather than written past the
    // field.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // The descriptor is closed here because no OiTcpSocket holds it yet.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        ADD_FAILURE() << "control socket " << path;
        // A null json; the tests compare its ["ok"] with true, so that check fails as well.
        return json();
    }
    oi::OiTcpSocket socket(fd);
    // The request goes out as one wire line; 5000 is the timeout handed to sendAll.
    socket.sendAll(oi::wire::toLine(request), 5000);
    // Reads from the same descriptor, with a line capped at oi::wire::kMaxLineBytes.
    oi::OiTcpLineReader reader(socket.fd(), oi::wire::kMaxLineBytes);
    std::string line;
    // Any result other than a whole line counts as no answer.
    if (reader.next(line) != oi::OiTcpLineReader::Result::Line) {
        ADD_FAILURE() << "no answer from the control socket";
        return json();
    }
    // json::parse throws on malformed text, so a garbled answer ends the test with an exception
    // rather than an expectation.
    return json::parse(line);
}

// Returns the ComError description, or "(no error)" when the call returned, so an expected error
// text never matches a call that succeeded; other exceptions propagate.
std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const oi::ComError& e) {
        return e.description();
    }
    return "(no error)";
}

// Starts the simulator and waits for its ready line; the port it listens on.
std::uint16_t startedPort(Subprocess& p) {
    const auto ready = p.waitForLine("calvora-ncsim ready");
    // Without a ready line the text stays empty, the regex below fails, and 0 comes back, which
    // callers reject with ASSERT_NE.
    EXPECT_TRUE(ready) << p.output();
    std::smatch m;
    const std::string text = ready.value_or("");
    if (!std::regex_search(text, m, std::regex(R"(listen=127\.0\.0\.1:(\d+) )"))) {
        ADD_FAILURE() << "ready line: " << text;
        return 0;
    }
    return static_cast<std::uint16_t>(std::stoi(m[1]));
}

// Exits 0 and names every option, the environment variable, the defaults, the ready line and the
// exit codes.
TEST(NcsimProcess, HelpDocumentsEveryOption) {
    const auto [code, out] = testsupport::runToEnd({{ncsim(), "--help"}, {}, "", true});
    EXPECT_EQ(code, 0);
    for (const char* text :
         {"--listen HOST:PORT", "--scenario FILE", "--user NAME", "--password-file FILE", "--control PATH",
          "--max-clients N", "--logon-timeout-ms MS", "NCSIM_PASSWORD", "(default: 127.0.0.1:0)",
          "(default: 64)", "(default: 10000)", "ready", "Exit codes: 0"}) {
        EXPECT_NE(out.find(text), std::string::npos) << text << " missing in:\n" << out;
    }
    // Read at a terminal as the other tools' help is: wrapped lines, and option values named for
    // what they are rather than in the parser's own type notation.
    std::istringstream lines(out);
    // Each help line must fit in 100 characters and carry none of the listed raw type notations.
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 100u) << line;
        for (const char* raw : {"TEXT", ":FILE", "INT in [", "UINT"})
            EXPECT_EQ(line.find(raw), std::string::npos) << raw << " in: " << line;
    }
}

// Each bad start must exit 2 and never print a ready line.
TEST(NcsimProcess, RefusesBadStartsWithExitCodeTwo) {
    TempDir dir;
    // "zones" is a string where a list belongs: valid JSON of the wrong shape.
    writeFile(dir.file("bad.json"), R"({"name": "NC1", "zones": "Z1"})");
    writeFile(dir.file("unknown-unit.json"),
              R"({"name": "NC1", "faults": [{"type": "AMPFAILURE", "unit": "X"}]})");
    writeFile(dir.file("not-json.json"), "name: NC1");
    // JSON text up to the NUL; the same file with another byte in its place is no JSON.
    const std::string beforeNul = R"({"name": "NC1", "faults": [{"type": "AMPFAILURE"}]})";
    // The two files differ only in the byte after beforeNul, so a refusal naming the NUL at offset
    // beforeNul.size() shows the NUL is caught as such and not read as the end of the text.
    writeFile(dir.file("nul.json"), beforeNul + '\0' + R"({"name": "NC2"})");
    writeFile(dir.file("x.json"), beforeNul + 'x' + R"({"name": "NC2"})");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        // An empty string is found at position 0 of any output, so cases without a message pass
        // this check trivially.
        std::string says = {}; // in the message, when not empty
    };
    // Each case sets NCSIM_PASSWORD, to "" in the first so an inherited value cannot supply it;
    // the command-line case also sets it, so only the --password flag can be the reason for
    // refusal.
    const std::vector<Case> cases = {
        {"no password", {ncsim()}, {{"NCSIM_PASSWORD", ""}}},
        {"password on the command line", {ncsim(), "--password", "x"}, {{"NCSIM_PASSWORD", "x"}}},
        {"bad listen port", {ncsim(), "--listen", "127.0.0.1:70000"}, {{"NCSIM_PASSWORD", "x"}}},
        {"scenario of the wrong shape",
         {ncsim(), "--scenario", dir.file("bad.json")},
         {{"NCSIM_PASSWORD", "x"}}},
        {"scenario naming an unknown unit",
         {ncsim(), "--scenario", dir.file("unknown-unit.json")},
         {{"NCSIM_PASSWORD", "x"}}},
        {"scenario that is no JSON",
         {ncsim(), "--scenario", dir.file("not-json.json")},
         {{"NCSIM_PASSWORD", "x"}}},
        {"missing scenario file", {ncsim(), "--scenario", dir.file("none.json")}, {{"NCSIM_PASSWORD", "x"}}},
        {"scenario holding a NUL byte",
         {ncsim(), "--scenario", dir.file("nul.json")},
         {{"NCSIM_PASSWORD", "x"}},
         "nul.json: scenario: a NUL byte at offset " + std::to_string(beforeNul.size())},
        {"scenario with another byte in the NUL's place",
         {ncsim(), "--scenario", dir.file("x.json")},
         {{"NCSIM_PASSWORD", "x"}},
         "x.json: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [code, out] = testsupport::runToEnd({c.args, c.env, "", true});
        EXPECT_EQ(code, 2) << out;
        // "ready" anywhere in the output, even inside an error message, fails the case.
        EXPECT_EQ(out.find("ready"), std::string::npos) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
}

TEST(NcsimProcess, ServesItsScenarioTakesControlVerbsAndEndsCleanly) {
    TempDir dir;
    writeFile(dir.file("nc.json"), R"({
        "name": "NC7", "controllerVersion": "9.9.9", "zones": ["Z1", "Z2"], "bgmChannels": [{"name": "BGM1"}],
        "units": [{"name": "AMP1", "type": 2, "serialNumber": 4660}],
        "faults": [{"type": "AMPFAILURE", "unit": "AMP1", "state": 0}]})");
    // The environment holds a different password and a log-on with it is refused below, so the
    // file wins, and its trailing newline is not part of the password.
    writeFile(dir.file("pw"), std::string(kPassword) + "\n");
    const std::string ctl = dir.file("ctl.sock");
    Subprocess p({{ncsim(), "--listen", "127.0.0.1:0", "--scenario", dir.file("nc.json"), "--user",
                   "operator", "--password-file", dir.file("pw"), "--control", ctl},
                  {{"NCSIM_PASSWORD", "not-this-one"}},
                  "",
                  true});
    const std::uint16_t port = startedPort(p);
    ASSERT_NE(port, 0);
    // Checked after the ready line: the control socket exists by then with mode 0600.
    struct stat st {};
    ASSERT_EQ(::stat(ctl.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    oi::OiTcpOpenInterface oi;
    auto sink = std::make_shared<oitcptest::RecordingSink>();
    oi.registerClientInterface(sink);
    EXPECT_EQ(errorOf([&] { oi.connect("127.0.0.1", port, "operator", "not-this-one"); }),
              "OIERROR_BAD_CREDENTIALS");
    EXPECT_EQ(oi.connect("127.0.0.1", port, "operator", kPassword), S_OK);
    EXPECT_EQ(oi.getNetworkControllerVersion(), "9.9.9");
    // The scenario's single fault is both first and last of the replay, so it carries
    // OIDEA_EXISTING_LAST.
    oi.setSubscription(oi::kVariantTrue, oi::OIEG_FAULTEVENTGROUP);
    ASSERT_TRUE(sink->waitCount("diagEvent", 1));
    const auto replayed = sink->entries().front();
    EXPECT_EQ(replayed.args["action"], oi::OIDEA_EXISTING_LAST);
    EXPECT_EQ(replayed.args["event"]["type"], oi::OIDET_AMPFAILURE);
    EXPECT_EQ(replayed.args["event"]["originator"]["unitName"], "AMP1");

    // Scripts the next ackAllFaults to answer busy once; count 1 is used up by the first call, so
    // the second succeeds.
    EXPECT_EQ(control(ctl, {{"id", 1}, {"verb", "busy"}, {"call", "ackAllFaults"}, {"count", 1}})["ok"],
              true);
    EXPECT_EQ(errorOf([&] { oi.ackAllFaults(); }), "OIERROR_ALREADY_BUSY");
    EXPECT_EQ(oi.ackAllFaults(), S_OK);
    // The injected callback reaches the sink even though this client made no evacuation-alarm
    // subscription.
    EXPECT_EQ(
        control(ctl,
                {{"id", 2}, {"verb", "inject"}, {"cb", "evacAlarmState"}, {"args", {{"state", 0}}}})["ok"],
        true);
    ASSERT_TRUE(sink->waitCount("evacAlarmState", 1));
    // The call log records the user name but must not hold the password.
    const json calls = control(ctl, {{"id", 3}, {"verb", "calls"}});
    EXPECT_EQ(calls["id"], 3);
    EXPECT_NE(calls.dump().find("operator"), std::string::npos);
    EXPECT_EQ(calls.dump().find(kPassword), std::string::npos) << "the password reached the call log";

    // Drop breaks the client's session: one connectionBroken, then NO_CONNECTION, while a new
    // log-on still works.
    EXPECT_EQ(control(ctl, {{"verb", "drop"}})["ok"], true);
    ASSERT_TRUE(sink->waitCount("connectionBroken", 1));
    EXPECT_EQ(errorOf([&] { oi.ackAllFaults(); }), "OIERROR_NO_CONNECTION");
    EXPECT_EQ(oi.connect("127.0.0.1", port, "operator", kPassword), S_OK); // the controller takes it back

    // SIGTERM must end the process with code 0, break the reconnected session, remove the control
    // socket file and leave the password out of the output.
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    ASSERT_TRUE(sink->waitCount("connectionBroken", 2));
    EXPECT_NE(::stat(ctl.c_str(), &st), 0) << "control socket left behind";
    EXPECT_EQ(p.output().find(kPassword), std::string::npos);
}

TEST(NcsimProcess, TwoSimulatorsServeAMainAndABackupController) {
    TempDir dir;
    writeFile(dir.file("main.json"), R"({"name": "NCMAIN"})");
    writeFile(dir.file("backup.json"), R"({"name": "NCBACKUP", "controllerVersion": "backup"})");
    Subprocess mainSim(
        {{ncsim(), "--scenario", dir.file("main.json")}, {{"NCSIM_PASSWORD", kPassword}}, "", true});
    Subprocess backupSim({{ncsim(), "--listen", ":0", "--scenario", dir.file("backup.json")},
                          {{"NCSIM_PASSWORD", kPassword}},
                          "",
                          true});
    const std::uint16_t mainPort = startedPort(mainSim);
    const std::uint16_t backupPort = startedPort(backupSim);
    // Both simulators asked for port 0 and must have been given different ports.
    ASSERT_NE(mainPort, backupPort);

    oi::OiTcpOpenInterface toMain;
    oi::OiTcpOpenInterface toBackup;
    // Neither simulator got --user, yet both accept "admin"; a refusal would throw and fail the
    // test.
    toMain.connect("127.0.0.1", mainPort, "admin", kPassword);
    toBackup.connect("127.0.0.1", backupPort, "admin", kPassword);
    // main.json sets no controllerVersion, so "4.10.0001" is the simulator's own value.
    EXPECT_EQ(toMain.getNetworkControllerVersion(), "4.10.0001");
    EXPECT_EQ(toBackup.getNetworkControllerVersion(), "backup");

    // SIGINT ends as cleanly as SIGTERM, and only the main controller's client loses its
    // connection.
    mainSim.signal(SIGINT);
    EXPECT_EQ(mainSim.wait(), 0);
    EXPECT_EQ(errorOf([&] { toMain.ackAllFaults(); }), "OIERROR_NO_CONNECTION");
    EXPECT_EQ(toBackup.ackAllFaults(), S_OK);
}

} // namespace
