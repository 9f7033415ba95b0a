// calvora-proxy: the OPC server of the Calvora public-address and voice-alarm system.
#include <cstdio>
#include <string>

#include "kit/SOCmnTrace.h"
#include "oi/OiTcpFactory.h"
#include "oi/OpenInterfaceFactory.h"
#include "platform/CoreDump.h"
#include "srv/core/ServerMain.h"
#include "srv/core/TraceSettings.h"

int main(int argc, char** argv) {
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
