// calvora-ncsim: a simulated network controller that speaks the Open Interface wire protocol on a
// TCP address and takes scripting verbs on a Unix-domain control socket (docs/ncsim.md).
//
// Exit codes: 0 after SIGTERM or SIGINT (or --help, --version), 1 when a socket cannot be opened, 2 for bad
// options, a bad scenario file or a missing password.
#include "oi/sim/ControllerModel.h"
#include "oi/sim/Scenario.h"
#include "oi/sim/SimServer.h"
#include "platform/CoreDump.h"

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <pthread.h>
#include <sstream>
#include <string>

namespace {

// Exit code for a listening or control socket that the server could not open; kExitUsage covers
// bad options, an unreadable or invalid scenario and a missing password.
constexpr int kExitSocket = 1;
constexpr int kExitUsage = 2;
// The limit for both the password file and the scenario file, 16 MiB; readFile reads one byte more
// to tell a file of exactly this size from a larger one.
constexpr std::streamsize kMaxFileBytes = 16 * 1024 * 1024;

// Where the wire protocol is served; a port of 0 leaves the choice to the server, which reports
// the port it took in the ready line.
struct ListenAddress {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
};

// "HOST:PORT", ":PORT", "PORT" or "[IPV6]:PORT"; the host defaults to 127.0.0.1.
std::optional<ListenAddress> parseListen(const std::string& text, std::string& error) {
    ListenAddress a;
    std::string portText = text;
    const auto colon = text.rfind(':');
    if (colon != std::string::npos) {
        std::string host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
        if (!host.empty()) {
            a.host = host;
        }
    }
    // The length check comes before std::stoul so that a long run of digits cannot overflow it;
    // five digits still admit 65536 to 99999, which the range test then rejects.
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos || std::stoul(portText) > 65535) {
        error = "--listen: the port must be a number from 0 to 65535: " + text;
        return std::nullopt;
    }
    a.port = static_cast<std::uint16_t>(std::stoul(portText));
    return a;
}

std::optional<std::string> readFile(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    // The buffer holds one byte past the limit: a read that fills it proves the file is larger
    // than 16 MiB, while a shorter file is trimmed to the byte count actually read.
    std::string content(static_cast<std::size_t>(kMaxFileBytes) + 1, '\0');
    in.read(content.data(), kMaxFileBytes + 1);
    if (in.gcount() > kMaxFileBytes) {
        error = path + " is larger than 16 MiB";
        return std::nullopt;
    }
    content.resize(static_cast<std::size_t>(in.gcount()));
    return content;
}

// The password from the file's first line, else from NCSIM_PASSWORD. Never echoed anywhere.
std::optional<std::string> readPassword(const std::string& passwordFile, std::string& error) {
    std::string password;
    // A password file, when given, is the only source: NCSIM_PASSWORD is not consulted even when
    // the file's first line is empty.
    if (!passwordFile.empty()) {
        auto content = readFile(passwordFile, error);
        if (!content) {
            return std::nullopt;
        }
        std::istringstream lines(*content);
        std::getline(lines, password);
        // A file written with CRLF line ends would otherwise leave a carriage return at the end of
        // the password.
        if (!password.empty() && password.back() == '\r') {
            password.pop_back();
        }
    } else if (const char* env = std::getenv("NCSIM_PASSWORD")) {
        password = env;
    }
    // An empty password is refused from either source, so the simulator never starts without one.
    if (password.empty()) {
        error = "no password: set NCSIM_PASSWORD or give --password-file (the command line would show it "
                "to every user of the machine)";
        return std::nullopt;
    }
    return password;
}

} // namespace

int main(int argc, char** argv) {
    // The process holds the log-on password: no core file may take it along.
    std::string coreError;
    // A failure here is only warned about; the simulator still starts.
    if (!platform::preventCoreDumps(coreError)) {
        std::cerr << "calvora-ncsim: warning: core dumps could not be prevented: " << coreError << "\n";
    }
    CLI::App app{"calvora-ncsim: a simulated Calvora network controller", "calvora-ncsim"};
    auto formatter = std::make_shared<CLI::Formatter>();
    formatter->column_width(26);
    app.formatter(formatter);
    app.footer("It serves the Open Interface wire protocol (JSON lines over TCP) with a controller model\n"
               "and takes scripting verbs on its control socket (docs/ncsim.md). Once it listens it\n"
               "prints one line: calvora-ncsim ready listen=HOST:PORT control=PATH\n"
               "\n"
               "Scripting verbs: busy, fail, refuseLogons, connectResult, delay, hang, release, dropAt,\n"
               "dropDuringReplay, createCallResult, callDuration, finishCall, failCall, raiseFault,\n"
               "resolveFault, unitMissing, unitBack, spareSwitch, callStation, cobraNetFault, drop,\n"
               "clearScripts, inject, omitReplayMarkers, calls.\n"
               "\n"
               "Exit codes: 0 ended by SIGTERM or SIGINT (or --help, --version), 1 a socket could not be\n"
               "opened, 2 bad options, scenario or password.");
    std::string listen = "127.0.0.1:0";
    std::string scenarioFile;
    std::string user;
    std::string passwordFile;
    std::string controlPath;
    // Both defaults come from SimServer::Options, so the values shown in the help text are the
    // ones the server would use anyway.
    std::size_t maxClients = oi::sim::SimServer::Options{}.maxClients;
    int logonTimeoutMs = oi::sim::SimServer::Options{}.logonTimeoutMs;
    app.set_version_flag("--version", "calvora-ncsim " CALVORA_VERSION);
    app.add_option("--listen", listen,
                   "Address to serve on (default: 127.0.0.1:0); HOST defaults to\n"
                   "127.0.0.1, PORT 0 picks a free port, printed in the ready line")
        ->type_name("HOST:PORT");
    app.add_option("--scenario", scenarioFile,
                   "JSON file describing the controller: name, versions, zones, zone\n"
                   "groups, control outputs, BGM channels, units and existing faults\n"
                   "(default: a small demonstration controller NC1)")
        ->type_name("FILE")
        ->check(CLI::Validator(CLI::ExistingFile).description(""));
    app.add_option("--user", user, "User name that the log-on accepts (default: admin)")->type_name("NAME");
    app.add_option("--password-file", passwordFile,
                   "File whose first line is the password that the log-on accepts\n"
                   "(default: the environment variable NCSIM_PASSWORD; never taken\n"
                   "from the command line)")
        ->type_name("FILE")
        ->check(CLI::Validator(CLI::ExistingFile).description(""));
    app.add_option("--control", controlPath,
                   "Unix-domain control socket (mode 0600) for the scripting verbs\n"
                   "(default: none)")
        ->type_name("PATH");
    app.add_option("--max-clients", maxClients,
                   "Clients served at once, 1 to 100000 (default: " + std::to_string(maxClients) +
                       "); one more is sent\na refusal line and closed")
        ->type_name("N")
        ->check(CLI::Range(1, 100000).description(""));
    app.add_option("--logon-timeout-ms", logonTimeoutMs,
                   "A client that has not logged on within this time after connecting\n"
                   "(or logging off) is disconnected; 0 to 86400000, 0: never (default: " +
                       std::to_string(logonTimeoutMs) + ")")
        ->type_name("MS")
        ->check(CLI::Range(0, 86400000).description(""));
    // Help and version print their text and return code 0 through app.exit. Any other parse error
    // is printed the same way, but the tool returns kExitUsage instead of CLI11's own code.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitUsage;
    }

    std::string error;
    const auto address = parseListen(listen, error);
    if (!address) {
        std::cerr << "calvora-ncsim: " << error << "\n";
        return kExitUsage;
    }
    // The demonstration scenario supplies the defaults, among them the user name that --user
    // overrides.
    oi::sim::Scenario base = oi::sim::demoScenario();
    if (!user.empty()) {
        base.userName = user;
    }
    // The password is read only after the options and the address have been checked, so a bad
    // command line is reported first.
    auto password = readPassword(passwordFile, error);
    if (!password) {
        std::cerr << "calvora-ncsim: " << error << "\n";
        return kExitUsage;
    }
    base.password = std::move(*password);
    oi::sim::Scenario scenario = base;
    if (!scenarioFile.empty()) {
        const auto content = readFile(scenarioFile, error);
        if (!content) {
            std::cerr << "calvora-ncsim: " << error << "\n";
            return kExitUsage;
        }
        try {
            // A scenario file replaces the demonstration scenario entirely, parsed against an
            // empty Scenario; only the user name and password kept in base are carried over into
            // it.
            scenario = oi::sim::scenarioFromText(*content, oi::sim::Scenario{});
            scenario.userName = base.userName;
            scenario.password = base.password;
        } catch (const std::exception& e) {
            std::cerr << "calvora-ncsim: " << scenarioFile << ": " << e.what() << "\n";
            return kExitUsage;
        }
        // The general group always holds the controller's own unit; a fault group without faults
        // is replayed as nothing at all, so no end marker tells a client that the replay is over.
        if (scenario.faults.empty()) {
            std::cerr << "calvora-ncsim: warning: " << scenarioFile
                      << " has no faults: the replay of the fault group is empty and ends without its "
                         "marker, so a client waits for its replay timeout (120 s in calvora-proxy) before "
                         "it takes this controller as running (docs/ncsim.md)\n";
        }
    }

    // The signals are taken by sigwait below; every thread started from here on inherits the mask.
    sigset_t stopSignals;
    // The signals are blocked before the model and server exist, so every thread they start
    // inherits the mask. SIGTERM and SIGINT therefore stay pending for sigwait on this thread
    // instead of ending the process at once.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A write to a client that has already closed its socket then fails with EPIPE instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    int exitCode = 0;
    {
        // The model and server live in this block, so both are destroyed before main returns its
        // exit code.
        std::shared_ptr<oi::sim::ControllerModel> model;
        try {
            model = std::make_shared<oi::sim::ControllerModel>(std::move(scenario));
        } catch (const std::exception& e) {
            std::cerr << "calvora-ncsim: scenario: " << e.what() << "\n";
            return kExitUsage;
        }
        oi::sim::SimServer::Options options;
        options.host = address->host;
        options.port = address->port;
        options.controlPath = controlPath;
        options.maxClients = maxClients;
        options.logonTimeoutMs = logonTimeoutMs;
        oi::sim::SimServer server(model, options);
        // A socket that cannot be opened gives exit code 1, and no ready line is printed.
        if (!server.start(&error)) {
            std::cerr << "calvora-ncsim: " << error << "\n";
            exitCode = kExitSocket;
        } else {
            // A host with a colon is IPv6 and is bracketed, so the ready line has the same
            // [IPV6]:PORT form that --listen takes and splits at its last colon.
            const bool v6 = server.host().find(':') != std::string::npos;
            std::cout << "calvora-ncsim ready listen=" << (v6 ? "[" : "") << server.host() << (v6 ? "]" : "")
                      << ":" << server.port() << " control=" << controlPath << std::endl;
            int sig = 0;
            // sigwait returns non-zero only on error, so the loop retries until a blocked SIGTERM
            // or SIGINT is taken; that is the path to a stop and exit code 0.
            while (sigwait(&stopSignals, &sig) != 0) {
            }
            server.stop();
        }
    }
    return exitCode;
}
