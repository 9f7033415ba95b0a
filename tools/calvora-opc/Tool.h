// The whole of calvora-opc as a function: main() runs it on the process's arguments; the fuzz
// target runs it in process on lines of its own instead of a server.
//
// Thread contract: one call at a time (it prints to std::cout and std::cerr and reads std::cin).
#pragma once

#include "Session.h"

namespace opctool {

// Parses the command line, runs the verb and gives the exit code (kExit*). Without `lines` the
// verb reaches the server on its socket (--socket, or found through --progid); with them, those
// lines are the server's, and the options that choose a server are not used.
int runTool(int argc, char** argv, LineSource lines = {});

} // namespace opctool
