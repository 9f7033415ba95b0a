// calvora-opc: a command-line OPC client of the Calvora Proxy (and of any server on the kit's
// session socket). Exit codes: 0 success, 1 the server answered with a failure, 2 usage error,
// 3 no server could be reached or activated (or it ended the connection, or a reply did not come
// within the reply wait), 4 the server sent its shutdown request, 5 the server sent a reply or a
// line the tool could not read; 130 (128 + n for signal n) when Ctrl-C stops it. Every message it writes to
// standard error starts with "calvora-opc: ".
#include "Tool.h"

int main(int argc, char** argv) {
    return opctool::runTool(argc, argv);
}
