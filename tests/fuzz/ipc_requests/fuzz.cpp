// What a client sends on the server's session socket: request lines as the session server reads
// them (line splitting, size and depth limits, JSON decoding) and as the kit's session handler
// carries them out on the DA and AE server objects of a small running server (call items, a device
// node with resource tags, the command tag; no network controller, so nothing connects anywhere).
// Every line the server sends back must be a JSON object, and every request must get its reply,
// in order and with its own id; a line that holds a NUL byte is refused, never carried out. A line
// of up to 1 MiB, not counting its "\n" or "\r\n", is answered; one byte more ends the session
// there, and nothing after it is answered (docs/protocol.md). The same bytes get the same answer
// however they arrive: each input is sent twice, in one piece and cut around its line endings
// (the server reading up to a cut before the rest goes out), and both sessions are held to the
// rule. Besides the configured items the server has a text item, "Text", which clients may write
// and read as any type: so the conversions from text to numbers and dates see what the input
// makes of it.
// The server starts once per process; each sending of an input is one client session, which ends
// (releasing its server objects) before the next begins.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../support/ConfigInput.h"
#include "../support/FuzzSupport.h"
#include "../support/ServerInProcess.h"
#include "kit/SOAsSEntry.h"
#include "kit/SODaSTag.h"
#include "kit/ipc/IpcCodec.h"
#include "kit/ipc/IpcServer.h"
#include "kit/ipc/KitIpcHandler.h"
#include "srv/app/CServerApp.h"
#include "srv/opc/OpcManager.h"

namespace {

constexpr const char* kConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<configuration30>
  <identifier>
    <datapointtype name="Call"><cv cv="0" stateid="Inactive"/><cv cv="1" stateid="Start"/></datapointtype>
    <datapointtype name="Zone"><cv cv="0" stateid="Free"/><cv cv="1" stateid="In use"/></datapointtype>
  </identifier>
  <addressspace nrcallitems="2">
    <device name="BuildingA">
      <datapoint datapointtypeid="Zone" name="Zone1"/>
      <datapoint datapointtypeid="BGM channel" name="BGM1"/>
      <datapoint datapointtypeid="Zone" name="Zone Süd ☎"/>
    </device>
    <datapoint datapointtypeid="Zone" name="RootZone"/>
  </addressspace>
</configuration30>
)";

class Server {
public:
    Server() : m_server("fuzz-ipc", kConfig) {
        addTextItem();
        m_socketPath = (m_server.dir() / "kit.sock").string();
        m_sessions = std::make_unique<kitipc::IpcServer>(m_socketPath, m_handler);
        if (!m_sessions->start())
            __builtin_trap();
    }

    ~Server() {
        m_sessions->stop();
        m_sessions.reset();
    }

    // Waits until every session has ended (its threads are done with it), so that nothing of one
    // input still runs while the next one starts or while the leak check looks.
    void waitSessionsEnded() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_sessions->sessionCount() != 0) {
            if (std::chrono::steady_clock::now() > deadline)
                __builtin_trap(); // a session that does not end after its client has gone
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    // A connected client socket.
    int connect() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, m_socketPath.c_str(), sizeof addr.sun_path - 1);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            __builtin_trap();
        return fd;
    }

private:
    static void addTextItem() {
        SOCmnPointer<SODaSEntry> da = SOAsSEntry::getInstance()->getDAEntry();
        SOCmnPointer<SODaSNameSpaceRoot> root = da->getNameSpaceRoot();
        SOCmnPointer<SODaSTag> text(new SODaSTag());
        text->setName("Text");
        text->setNativeDatatype(VT_BSTR);
        text->updateValue(platform::Variant::fromBstr("2024-02-29T23:59:59"));
        if (!root->addLeaf(text.get()))
            __builtin_trap();
    }

    fuzzsupport::ServerInProcess m_server;
    std::string m_socketPath;
    kitipc::KitIpcHandler m_handler;
    std::unique_ptr<kitipc::IpcServer> m_sessions;
};

Server* g_server = nullptr;

// The line limit as documented, held here rather than taken from the server's own, so that a limit
// that moves by a byte is a finding.
constexpr std::size_t kLineLimit = 1u << 20;

// Line endings cut at most: each cut waits for the server to read up to it.
constexpr std::size_t kMaxCutLines = 64;

// Where the second sending cuts the input: before each line's ending and between its CR and LF,
// for the first kMaxCutLines lines. So a read of the server's ends at the last byte of a line, and
// at the CR of a line ended by "\r\n".
std::vector<std::size_t> cutsAroundLineEnds(std::string_view input) {
    std::vector<std::size_t> cuts;
    for (std::size_t nl = input.find('\n'); nl != std::string_view::npos && cuts.size() < 2 * kMaxCutLines;
         nl = input.find('\n', nl + 1)) {
        if (nl > 0 && input[nl - 1] == '\r' && (cuts.empty() || cuts.back() < nl - 1))
            cuts.push_back(nl - 1);
        if (cuts.empty() || cuts.back() < nl)
            cuts.push_back(nl);
    }
    return cuts;
}

// What the reply to one request line must be: the id it carries when it is a request the handler
// can answer by it, or null; the refusal, for a line that holds a NUL.
struct Expected {
    nlohmann::json id;
    bool holdsNul;
};

// Holds what one session sent back to the rule: the replies to the lines before a line over the
// limit (all of them when there is none), in order; none after it.
void check(const std::string& received, const std::vector<Expected>& expected, bool cut) {
    std::size_t replies = 0;
    for (std::string_view line : fuzzsupport::splitLines(received)) {
        const auto reply = nlohmann::json::parse(line, nullptr, false);
        if (!reply.is_object())
            __builtin_trap(); // the server sent something that is no protocol line
        if (!reply.contains("id"))
            continue; // unsolicited
        if (replies >= expected.size())
            __builtin_trap(); // a request answered twice, or after a line over the limit
        const Expected& e = expected[replies++];
        if (reply["id"] != e.id)
            __builtin_trap(); // a reply without its request's id, or out of order
        if (e.holdsNul && (reply.value("hr", 0) != E_INVALIDARG ||
                           reply.value("error", "") != "a request line must not hold a NUL byte"))
            __builtin_trap(); // a line with a NUL carried out (up to the NUL) instead of refused
    }
    // A session ended for a line over the limit may drop the replies still queued with it.
    if (!cut && replies != expected.size())
        __builtin_trap(); // a request went unanswered
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_server = new Server();
    std::atexit([] {
        delete g_server;
        g_server = nullptr;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Whole lines only: a last piece without its '\n' is never read as a request. A line over the
    // limit ends the session: the lines after it are not requests of it.
    std::vector<Expected> expected;
    bool cut = false;
    std::string_view rest = input;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        // Its "\r\n" does not count; nor does a CR that ends a last piece, which may be the first
        // half of one.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() > kLineLimit) {
            cut = true;
            break;
        }
        if (nl == std::string_view::npos)
            break;
        if (line.find_first_not_of(" \t") == std::string_view::npos)
            continue;
        Expected e{nullptr, line.find('\0') != std::string_view::npos};
        if (!e.holdsNul && kitipc::isValidUtf8(line) &&
            kitipc::jsonNestingDepth(line, kitipc::IpcLimits{}.maxNestingDepth) >= 0) {
            const auto request = nlohmann::json::parse(line, nullptr, false);
            if (request.is_object()) {
                const auto id = request.find("id");
                if (id != request.end() && (id->is_number_integer() || id->is_string()))
                    e.id = *id;
            }
        }
        expected.push_back(std::move(e));
    }
    const std::vector<std::size_t> cuts = cutsAroundLineEnds(input);
    for (const bool inPieces : {false, true}) {
        if (inPieces && cuts.empty())
            break; // the same sending again
        const int fd = g_server->connect();
        const std::string received =
            fuzzsupport::exchange(fd, input, inPieces ? cuts : std::vector<std::size_t>{});
        ::close(fd);
        g_server->waitSessionsEnded();
        check(received, expected, cut);
    }
    return 0;
}
