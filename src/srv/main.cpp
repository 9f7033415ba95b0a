// calvora-proxy: the OPC server of the Calvora public-address and voice-alarm system.
#include <string>

#include "srv/core/ServerMain.h"

int main(int argc, char** argv) {
    // The entry takes the command line as one text behind the program name, as the server's
    // switches are searched anywhere in it.
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            line += ' ';
        line += argv[i];
    }
    static int moduleInstance;
    return wWinMain(&moduleInstance, nullptr, argc > 1 ? line.c_str() : nullptr, 0);
}
