// calvora-opc as a whole, in process: the first line of an input is its command line (arguments
// separated by tabs), every further line is a line its server sends (the replies in the order of
// the tool's requests, with unsolicited lines between them). No socket and no server: the lines
// are the session's. After them the server stays silent with the connection open, as a server
// that never answers: a request then waits the tool's reply wait, here 1 ms, so that a tool that
// would wait for ever (a line it passed over, a wait without bound) is a hang.
//
// Rules: the exit code is one of the documented ones (0 to 5); exit code 5 comes with the message
// that names what the tool could not read ("cannot read the server's"); no reply is passed over by
// a check the tool lacks (the JSON library's own error in that message).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Tool.h"

namespace {

std::vector<std::string> split(std::string_view text, char by) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(by, start)) != std::string_view::npos; start = at + 1)
        out.emplace_back(text.substr(start, at - start));
    out.emplace_back(text.substr(start));
    return out;
}

// Swaps a standard stream's buffer for the run and back.
class Redirect {
public:
    Redirect(std::ios& stream, std::streambuf* to) : m_stream(stream), m_old(stream.rdbuf(to)) {}
    ~Redirect() { m_stream.rdbuf(m_old); }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

private:
    std::ios& m_stream;
    std::streambuf* m_old;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("CALVORA_OPC_REPLY_MS", "1", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t firstEnd = input.find('\n');
    std::vector<std::string> args = split(input.substr(0, firstEnd), '\t');
    if (args.size() == 1 && args[0].empty())
        args.clear();
    args.insert(args.begin(), "calvora-opc");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> lines;
    if (firstEnd != std::string_view::npos)
        lines = split(input.substr(firstEnd + 1), '\n');
    // A '\n' at the end ends the last line; it starts no empty one.
    if (!lines.empty() && lines.back().empty())
        lines.pop_back();
    std::size_t next = 0;
    auto source = [&]() -> std::optional<std::string> {
        if (next == lines.size())
            return std::nullopt;
        return std::move(lines[next++]);
    };

    std::ostringstream out, err;
    std::istringstream in; // `write ITEM -` reads an empty standard input
    int rc;
    {
        Redirect o(std::cout, out.rdbuf()), e(std::cerr, err.rdbuf()), i(std::cin, in.rdbuf());
        rc = opctool::runTool(static_cast<int>(args.size()), argv.data(), source);
    }
    if (rc < opctool::kExitOk || rc > opctool::kExitBadReply)
        __builtin_trap();
    const std::string said = err.str();
    const std::size_t named = said.find("calvora-opc: cannot read the server's ");
    if (rc == opctool::kExitBadReply && named == std::string::npos)
        __builtin_trap();
    if (named != std::string::npos && said.find(": [json.exception.", named) != std::string::npos)
        __builtin_trap();
    return 0;
}
