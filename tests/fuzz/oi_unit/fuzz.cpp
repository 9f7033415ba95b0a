// What a network controller sends, as the communication unit reads it: the example system
// (examples/config.xml) runs in process, and its unit SYC1 (BuildingA's main unit) logs on to a
// controller played by this target over a local socket pair (the TCP binding's connector is the
// only stand-in). The unit's own thread logs on, subscribes, takes the callbacks through its
// event sink and updates the node, the call items and the AE events, as in production.
//
// The input is a script of lines:
//   !<line>   the answer to the unit's next call; "@id" in it stands for that call's id.
//             Calls without a scripted answer get a well-formed success (the log-on's nonce, a
//             version, a new call id).
//   ><xml>    a command a client writes to the command tag CMD (docs/commands.md), e.g. the Start
//             of a call on a call item, whose calls the unit then makes and whose call states
//             the controller's callbacks report.
//   <line>    any other line is sent as it stands (a callback, or anything hostile), once the
//             unit has finished what the lines before it made it do.
// The controller checks the log-on proof as a controller does. Each input is one connection: the
// unit thread starts, and once the script has run the controller closes the connection and the
// unit thread is stopped and joined before the input ends.
//
// Rules: the password never appears in what the unit sends nor in a trace line; every tag holds a
// value of its row of the state table (or the table's "no value" for a state the row does not
// know); every AE event is well formed (a category, a source that names a tag of the server, a
// message (none only for a state the table does not know), a severity in 1..1000, a time, UTF-8
// texts, each attribute once).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "../support/ConfigInput.h"
#include "../support/FuzzSupport.h"
#include "../support/ServerInProcess.h"
#include "kit/KitClient.h"
#include "kit/SOAsSEntry.h"
#include "kit/SOCmnTrace.h"
#include "kit/SODaSEntry.h"
#include "oi/OiTcpLogOn.h"
#include "oi/OiTcpOpenInterface.h"
#include "oi/OiTcpProtocol.h"
#include "oi/OpenInterfaceFactory.h"
#include "runtime/WorkItemBase.h"
#include "srv/app/CServerApp.h"
#include "srv/link/CComUnit.h"
#include "srv/link/LinkEnvironment.h"
#include "srv/opc/CTag.h"
#include "srv/opc/OpcManager.h"

namespace {

using nlohmann::json;

constexpr const char* kUnitName = "SYC1";
// The example's log-on (examples/config.xml); the proof is checked against it.
constexpr const char* kUser = "operator";
constexpr const char* kPassword = "calvora-sim";
constexpr const char* kNonce = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Longest wait for the unit; only a hang waits this long.
constexpr int kHangMs = 10000;
// The binding's I/O time-out.
constexpr int kIoTimeoutMs = 5000;

std::string exampleConfig() {
    const auto path = std::filesystem::path(CALVORA_SOURCE_DIR) / "examples/config.xml";
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (!in || text.str().empty())
        __builtin_trap(); // the example system is part of the source tree
    return text.str();
}

// The controller end of the connection the binding opens next; the binding's end goes to the
// binding. Only while an input runs: otherwise the binding finds no controller.
class Connector {
public:
    oi::OiTcpSocket connect(std::string* error) {
        std::lock_guard lock(m_mutex);
        int fds[2] = {-1, -1};
        if (!m_armed || m_peer >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            *error = "no controller";
            return oi::OiTcpSocket();
        }
        m_peer = fds[0];
        const char b = 1;
        (void)!::write(m_wakeFd, &b, 1); // the controller has a connection to serve
        return oi::OiTcpSocket(fds[1]);
    }
    void arm(int wakeFd) {
        std::lock_guard lock(m_mutex);
        m_armed = true;
        m_wakeFd = wakeFd;
    }
    // Ends the controller's side; no further connection is taken.
    void disarm() {
        std::lock_guard lock(m_mutex);
        m_armed = false;
        if (m_peer >= 0)
            ::close(m_peer);
        m_peer = -1;
    }
    int peer() {
        std::lock_guard lock(m_mutex);
        return m_peer;
    }

private:
    std::mutex m_mutex;
    bool m_armed = false;
    int m_peer = -1;
    int m_wakeFd = -1;
};

Connector g_connector;

class Factory final : public oi::IOpenInterfaceFactory {
public:
    HRESULT createInstance(std::unique_ptr<oi::ICalvoraOpenInterface4>& out) override {
        oi::OiTcpOpenInterface::Options options;
        // Every call is answered at once (below), so only a stalled process waits this long; far
        // enough from it that a loaded machine does not make a lost connection of a slow answer.
        options.ioTimeoutMs = kIoTimeoutMs;
        options.connector = [](const std::string&, std::uint16_t, int, std::string* error) {
            return g_connector.connect(error);
        };
        out = std::make_unique<oi::OiTcpOpenInterface>(options);
        return S_OK;
    }
};

// Every level on, every line formatted; a line that holds the password stops the run.
class PasswordWatch final : public SOCmnTraceHandler {
public:
    void onTrace(std::uint32_t, std::uint32_t, std::string_view text) override {
        if (text.find(kPassword) != std::string_view::npos)
            __builtin_trap(); // the controller password in a trace
    }

protected:
    ~PasswordWatch() override = default;
};

void watchTrace() {
    fuzzsupport::quietTrace();
    static SOCmnPointer<PasswordWatch> handler(new PasswordWatch());
    SOCmnTrace::getInstance()->setTraceHandler(handler.get());
}

// The production environment, without the pauses between repeated calls.
class Environment final : public LinkEnvironment {
public:
    void sleepMs(std::uint32_t) override {}
};

// A work item that tells the controller when the unit took it (or dropped it). With `barrier`, it
// first asks the controller for its version, so that every line sent before has been read.
class Marker final : public SyncWorkItemNoResBase {
public:
    Marker(CComUnit* unit, bool barrier, int wakeFd, std::atomic<std::uint64_t>& done, std::uint64_t seq)
        : SyncWorkItemNoResBase(seq), m_unit(unit), m_barrier(barrier), m_wakeFd(wakeFd), m_done(done),
          m_seq(seq) {}
    void invoke() override {
        if (m_barrier && m_unit)
            (void)m_unit->checkConnection();
        finish();
    }
    void cancel() override { finish(); }

private:
    ~Marker() override = default;
    void finish() {
        // A marker held in a suspended queue may end long after later ones: the mark only grows.
        std::uint64_t done = m_done.load();
        while (done < m_seq && !m_done.compare_exchange_weak(done, m_seq)) {
        }
        const char b = 1;
        (void)!::write(m_wakeFd, &b, 1);
    }
    CComUnit* const m_unit;
    const bool m_barrier;
    const int m_wakeFd;
    std::atomic<std::uint64_t>& m_done;
    const std::uint64_t m_seq;
};

bool validUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80             ? 0
                              : (c & 0xE0) == 0xC0 ? 1
                              : (c & 0xF0) == 0xE0 ? 2
                              : (c & 0xF8) == 0xF0 ? 3
                                                   : 4;
        if (n == 4 || i + n >= s.size() + (n == 0 ? 1 : 0))
            return false;
        for (std::size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n + 1;
    }
    return true;
}

class Server {
public:
    Server() {
        oi::setOpenInterfaceFactory(&m_factory);
        LinkEnvironment::set(&m_environment);
        m_server =
            std::make_unique<fuzzsupport::ServerInProcess>("fuzz-oi-unit", exampleConfig(), watchTrace);
        m_opc = &m_server->opc();
        m_app = &m_server->app();
        collectAllowedValues();

        // A client's active AE subscription, as in production: it starts the units (which find no
        // controller and are stopped again; each input starts SYC1 alone).
        if (KitDaClient::create(m_da) != S_OK || KitAeClient::create(m_ae) != S_OK)
            __builtin_trap();
        std::uint32_t handle = 0;
        if (m_ae->createSubscription(
                true, [this](std::uint32_t, const std::vector<KitAeEvent>& events) { checkEvents(events); },
                handle) != S_OK)
            __builtin_trap();
        m_app->stopAllComUnits();
        m_unit = m_app->findComUnit(kUnitName);
        if (!m_unit || ::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
            __builtin_trap();
    }

    ~Server() {
        m_ae.reset();
        m_da.reset();
        m_unit = SOCmnPointer<CComUnit>();
        m_server.reset();
        LinkEnvironment::set(nullptr);
        oi::setOpenInterfaceFactory(nullptr);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

    void run(std::string_view script) {
        m_calls = 0;
        m_answers.clear();
        m_pending.clear();
        m_open = true;
        m_nonceGiven = false;
        m_lastCallId = 0;
        g_connector.arm(m_wake[1]);
        m_unit->start();
        bool started = false;
        for (std::string_view line : fuzzsupport::splitLines(script)) {
            if (!line.empty() && line.front() == '!') {
                m_answers.emplace_back(line.substr(1));
                continue;
            }
            if (!started) {
                started = true;
                settle(false);
            }
            if (!m_open)
                break;
            if (!line.empty() && line.front() == '>') {
                writeCommand(line.substr(1));
                continue;
            }
            send(std::string(line) + "\n");
            settle(true);
        }
        if (!started)
            settle(false);
        g_connector.disarm();
        m_unit->stop();
        // The thread that would have taken the break is gone: the unit leaves as disconnected, so
        // that every input starts from the same state.
        m_unit->setConnectionState(CComUnit::kDisconnected);
        // A call that ended faulty would hold its call item for seconds: the next input starts
        // with every call item free.
        std::vector<HRESULT> results;
        std::vector<KitItemWrite> resets;
        for (const char* item : {"Call_0", "Call_1", "Call_2"})
            resets.push_back(
                {"CMD",
                 platform::Variant::fromBstr(std::string("<command name=\"Reset call\" adresse=\"") + item +
                                             "\"><parameter Name=\"ForceReset\">1</parameter></command>"),
                 std::nullopt});
        for (const KitItemWrite& reset : resets)
            (void)m_da->write({reset}, results);
        // The node updates the unit posted run on the application thread; wait for them.
        settleApp();
        checkTags();
    }

private:
    // A client's write to the command tag; the command reaches the unit through the application
    // thread and the call items.
    void writeCommand(std::string_view xml) {
        std::vector<HRESULT> results;
        (void)m_da->write({KitItemWrite{"CMD", platform::Variant::fromBstr(xml), std::nullopt}}, results);
        settleApp();
        settle(false);
        settleApp();
        settle(false);
    }

    // Serves the unit's calls until it has taken a marker posted now (behind what it has queued).
    void settle(bool barrier) {
        if (barrier)
            postAndServe(true, 0);
        postAndServe(false, 1);
    }

    void postAndServe(bool barrier, int low) {
        const std::uint64_t seq = ++m_seq;
        auto* marker = new Marker(m_unit.get(), barrier, m_wake[1], m_done, seq);
        const int queued = m_unit->addWorkItem(marker, low);
        marker->release();
        if (!queued)
            return;
        serveUntil(seq);
    }

    void settleApp() {
        const std::uint64_t seq = ++m_seq;
        auto* marker = new Marker(nullptr, false, m_wake[1], m_done, seq);
        const int queued = m_app->addWorkItem(marker, 0);
        marker->release();
        if (queued)
            serveUntil(seq);
    }

    // Answers calls until the marker seq is done, or (while the connection is gone) until the unit
    // is disconnected and waits: a marker it holds in its suspended queue ends with the stop.
    void serveUntil(std::uint64_t seq) {
        for (;;) {
            if (m_done.load() >= seq)
                return;
            if (!m_open && m_unit->getConnectionState() == CComUnit::kDisconnected && m_unit->isPaused())
                return;
            const int peer = m_open ? g_connector.peer() : -1;
            pollfd p[2] = {{m_wake[0], POLLIN, 0}, {peer, POLLIN, 0}};
            const int ready = ::poll(p, peer >= 0 ? 2 : 1, m_open ? kHangMs : 1);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0 && m_open)
                __builtin_trap(); // the unit neither calls nor takes its work
            char drain[64];
            while (::read(m_wake[0], drain, sizeof drain) > 0) {
            }
            if (peer >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)))
                readCalls(peer);
        }
    }

    void readCalls(int peer) {
        char buffer[16384];
        const ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n <= 0) {
            m_open = false;
            return;
        }
        m_pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t nl = m_pending.find('\n'); nl != std::string::npos; nl = m_pending.find('\n')) {
            const std::string line = m_pending.substr(0, nl);
            m_pending.erase(0, nl + 1);
            answer(line);
        }
    }

    void answer(const std::string& line) {
        if (line.find(kPassword) != std::string::npos)
            __builtin_trap(); // the password went on the wire
        const auto msg = oi::wire::parseLine(line);
        const oi::wire::CallSpec* spec = nullptr;
        if (!msg || !oi::wire::isCallLine(*msg, &spec) || spec == nullptr)
            __builtin_trap(); // the binding sent something that is no call
        const std::string id = (*msg)["id"].dump();
        ++m_calls;
        if (!m_answers.empty()) {
            std::string text = m_answers.front();
            m_answers.erase(m_answers.begin());
            for (std::size_t at = text.find("@id"); at != std::string::npos;
                 at = text.find("@id", at + id.size()))
                text.replace(at, 3, id);
            send(text + "\n");
            // A scripted line that is no reply to this call (a callback, say) leaves the call
            // waiting: the controller answers it after all, as the binding would otherwise wait
            // for its I/O time-out.
            const auto scripted = oi::wire::parseLine(text);
            if (scripted && oi::wire::isReplyLine(*scripted, spec->result) &&
                (*scripted)["id"] == (*msg)["id"]) {
                m_nonceGiven = spec->name == std::string_view("logOnChallenge") &&
                               scripted->value("result", json()) == kNonce;
                return;
            }
        }
        json reply = {{"id", (*msg)["id"]}, {"hr", 0}};
        const std::string_view name = spec->name;
        const json& args = (*msg)["args"];
        if (name == "logOnChallenge") {
            reply["result"] = kNonce;
            m_nonceGiven = true;
        } else if (name == "connect") {
            const bool ok =
                m_nonceGiven && args["user"] == kUser &&
                oi::logon::proofMatches(kPassword, kNonce, kUser, args["proof"].get<std::string>());
            m_nonceGiven = false;
            if (!ok)
                reply = {{"id", (*msg)["id"]}, {"hr", -2147467259}, {"error", "OIERROR_BAD_CREDENTIALS"}};
        } else if (spec->result == oi::wire::Kind::Text) {
            reply["result"] = "NC-FUZZ 1.0";
        } else if (spec->result == oi::wire::Kind::UInt) {
            reply["result"] = ++m_lastCallId;
        }
        send(oi::wire::toLine(reply));
    }

    void send(const std::string& text) {
        const int peer = g_connector.peer();
        std::size_t sent = 0;
        while (m_open && peer >= 0 && sent < text.size()) {
            pollfd p{peer, POLLOUT, 0};
            const int ready = ::poll(&p, 1, kHangMs);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0)
                __builtin_trap(); // the unit's reader takes nothing
            const ssize_t n =
                ::send(peer, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                m_open = false; // the unit ended the connection
        }
    }

    // The values each datapoint type may show: the CVs of its row of the state table, and the
    // table's "no value" for a state its row does not know (an alarm state outside the table shows
    // as "(Unkown state)" with that value, by design).
    void collectAllowedValues() {
        const StateTranslationTable& table = m_opc->getStateTable();
        forEachTag([&](CTag& tag) {
            m_itemIds.insert(tag.getItemID().str());
            const std::uint32_t type = tag.getDatapointType();
            if (m_allowed.count(type))
                return;
            std::set<std::uint32_t>& values = m_allowed[type];
            values.insert(StateTranslationTable::kNoValue);
            for (std::uint32_t column = 0; column < 73; ++column)
                if (const StateTranslationEntry* cell = table.cell(type, column))
                    values.insert(cell->CV);
        });
    }

    template <class F>
    static void forEachIn(const SOCmnElement& element, F& f) {
        for (const auto& leaf : element.getLeafList().snapshot())
            if (auto* tag = dynamic_cast<CTag*>(leaf.get()))
                f(*tag);
        for (const auto& branch : element.getBranchList().snapshot())
            if (branch)
                forEachIn(*branch, f);
    }
    template <class F>
    static void forEachTag(F f) {
        SOCmnPointer<SODaSEntry> da = getSODaSEntry();
        SOCmnPointer<SODaSNameSpaceRoot> root = da->getNameSpaceRoot(0);
        forEachIn(*root, f);
    }

    void checkTags() {
        forEachTag([&](CTag& tag) {
            const auto allowed = m_allowed.find(tag.getDatapointType());
            if (allowed == m_allowed.end() || allowed->second.size() < 2)
                return;
            const platform::Variant value = tag.getCache()->getValue();
            if (value.isEmpty())
                return;
            if (value.vt() != VT_UI4 || !allowed->second.count(value.ui4()))
                __builtin_trap(); // a tag shows a value that is not in the state table
        });
    }

    // The message is the state's text of the state table; a state the table does not know has
    // none, and its event carries the table's "no value" as its CV (a resource state outside the
    // table, by design).
    static bool forAStateOutsideTheTable(const KitAeEvent& e) {
        for (const auto& [id, value] : e.attributes)
            if (id == OpcManager::kCvAttributeId)
                return (value.vt() == VT_UI4 && value.ui4() == StateTranslationTable::kNoValue) ||
                       (value.vt() == VT_I4 &&
                        static_cast<std::uint32_t>(value.i4()) == StateTranslationTable::kNoValue);
        return false;
    }

    void checkEvents(const std::vector<KitAeEvent>& events) {
        for (const KitAeEvent& e : events) {
            if (e.category == 0 || e.severity < 1 || e.severity > 1000 || e.source.empty() ||
                (e.message.empty() && !forAStateOutsideTheTable(e)) || e.time == platform::FileTime{} ||
                !validUtf8(e.source) || !validUtf8(e.message))
                __builtin_trap(); // an AE event that is not well formed
            if (!m_itemIds.count(e.source))
                __builtin_trap(); // an AE event whose source is no tag of the server
            std::set<std::uint32_t> ids;
            for (const auto& [id, value] : e.attributes) {
                if (!ids.insert(id).second)
                    __builtin_trap(); // an attribute given twice
                if (value.vt() == VT_BSTR && !validUtf8(value.bstr()))
                    __builtin_trap(); // a text attribute that is no UTF-8
            }
        }
    }

    Factory m_factory;
    Environment m_environment;
    std::unique_ptr<fuzzsupport::ServerInProcess> m_server;
    OpcManager* m_opc = nullptr;
    CServerApp* m_app = nullptr;
    std::unique_ptr<KitDaClient> m_da;
    std::unique_ptr<KitAeClient> m_ae;
    SOCmnPointer<CComUnit> m_unit;
    std::map<std::uint32_t, std::set<std::uint32_t>> m_allowed;
    std::set<std::string> m_itemIds; // written before the AE client exists, then only read

    int m_wake[2] = {-1, -1};
    std::atomic<std::uint64_t> m_done{0};
    std::uint64_t m_seq = 0;
    std::vector<std::string> m_answers;
    std::string m_pending;
    bool m_open = false;
    bool m_nonceGiven = false;
    std::uint32_t m_lastCallId = 0;
    std::size_t m_calls = 0;
};

Server* g_server = nullptr;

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
    g_server->run(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
