// calvora-proxy: the OPC server of the Calvora public-address and voice-alarm system.
#include <cstdio>
#include <string>
#include <string_view>

#include "kit/SOCmnTrace.h"
#include "oi/OiTcpFactory.h"
#include "oi/OpenInterfaceFactory.h"
#include "platform/CoreDump.h"
#include "platform/Memory.h"
#include "srv/app/ServerMain.h"
#include "srv/app/TraceSettings.h"
#include "srv/link/CComUnit.h"

namespace {

constexpr const char* kHelp =
    "calvora-proxy: the OPC DA and AE server of the Calvora system.\n"
    "\n"
    "Usage: calvora-proxy [SWITCH]\n"
    "\n"
    "Switches (with - or /, in any case, found anywhere in the command line):\n"
    "  -RegServer     register the server's classes and ProgIDs in the registry store, then end\n"
    "  -UnregServer   remove them, then end\n"
    "  -Embedding     run for the clients that activated it; end when the last one has left\n"
    "                 (also -Embedded)\n"
    "  (none)         run until SIGTERM or SIGINT, with or without clients\n"
    "  --help         print this text and end; --version prints the version\n"
    "\n"
    "The server reads config.xml in the directory of its executable, writes its trace files there\n"
    "and opens its client socket beside itself (the executable's path with .sock appended). It\n"
    "contacts the controllers once a client activates an alarm and event subscription. It prints\n"
    "\"calvora-proxy: serving\" once clients can be served; a failed start, registration or\n"
    "unregistration is told on standard error.\n"
    "\n"
    "Exit codes: 0 stopped, ended after its last client, or registering or unregistering done; 252\n"
    "registering or unregistering failed (the registry store cannot be written); 253 the server\n"
    "could not start (client socket, config.xml); 254 the OPC server kit did not start; 255 the\n"
    "command tables could not be loaded.\n";

// --help and --version are whole words of their own; any other word is left to the entry, which
// searches the line for its switches and names what it ignores.
bool hasWord(int argc, char** argv, std::initializer_list<std::string_view> words) {
    for (int i = 1; i < argc; ++i) {
        for (std::string_view w : words) {
            if (argv[i] == w)
                return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    // Help starts nothing: a server that started after printing its help would hold the socket
    // and the controllers of whoever only asked how to run it.
    if (hasWord(argc, argv, {"--help", "-help", "-h", "-?", "/?", "/help"})) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (hasWord(argc, argv, {"--version", "-version", "/version"})) {
        std::printf("calvora-proxy %s\n", CALVORA_VERSION);
        return 0;
    }
    // Before the first large block is freed: the memory of a storm or a teardown goes back to
    // the system from every thread's heap, not only the main one's.
    platform::fixHeapThresholds();
    // config.xml holds the controllers' passwords: no core file may take them along.
    std::string coreError;
    if (!platform::preventCoreDumps(coreError))
        std::fprintf(stderr, "calvora-proxy: warning: core dumps could not be prevented: %s\n",
                     coreError.c_str());
    // The entry takes the command line as one text behind the program name, as the server's
    // switches are searched anywhere in it.
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            line += ' ';
        line += argv[i];
    }
    // The network controllers are reached through the Open Interface's TCP binding; what a
    // controller sends that the binding has to drop goes to the trace.
    oi::OiTcpOpenInterface::Options options;
    // A subscription's reply follows the replay, which the unit supervises for as long.
    options.replayTimeoutMs = static_cast<int>(CComUnit::kRunningTimeoutMs);
    options.report = [](const std::string& text) {
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupRcv, "OiTcp", "%s", text.c_str());
    };
    oi::OiTcpFactory controllers(options);
    oi::setOpenInterfaceFactory(&controllers);
    static int moduleInstance;
    int code = wWinMain(&moduleInstance, nullptr, argc > 1 ? line.c_str() : nullptr, 0);
    oi::setOpenInterfaceFactory(nullptr);
    return code;
}
