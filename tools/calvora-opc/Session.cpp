// The session of calvora-opc with the server (see Session.h).
#include "Session.h"

#include <climits>
#include <thread>
#include <utility>

#include "kit/ipc/Activation.h"
#include "platform/Registry.h"

namespace opctool {

namespace {

constexpr auto kActivationTimeout = std::chrono::seconds(10);

} // namespace

int Session::open(const std::string& defaultProgId, const char* kind) {
    if (m_lines)
        return openObject(kind); // never kRetry: there is no server process to wait for
    // Any line the client cannot route ends the run with what made it unreadable.
    m_client.setUnreadableHandler([this](const std::string& why) {
        std::lock_guard lock(m_lock);
        m_unreadable = why;
    });
    if (!m_opts.socket.empty()) {
        if (!m_client.connect(m_opts.socket)) {
            std::cerr << "calvora-opc: cannot connect: " << m_client.lastError() << "\n";
            return kExitUnreachable;
        }
        const int rc = openObject(kind);
        return rc == kExitOk ? watchConnection() : rc;
    }
    const std::string progId = m_opts.progId.empty() ? defaultProgId : m_opts.progId;
    auto where = kitipc::findServer(progId);
    if (!where) {
        std::cerr << "calvora-opc: ProgID \"" << progId << "\" is not registered in "
                  << platform::Registry::defaultPath() << "\n"
                  << "calvora-opc: to register it, run 'calvora-proxy -regserver' once as this user (with "
                     "the same CALVORA_REGISTRY); or reach a running server with --socket PATH\n";
        return kExitUnreachable;
    }
    const auto deadline = std::chrono::steady_clock::now() + kActivationTimeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        std::string why;
        if (left.count() <= 0 ||
            !kitipc::activate(
                *where, [&] { return m_client.connect(where->socketPath); }, why, left)) {
            std::cerr << "calvora-opc: cannot reach " << progId << ": "
                      << (why.empty() ? "no time left to activate it" : why) << "\n";
            return kExitUnreachable;
        }
        const int rc = openObject(kind);
        if (rc != kRetry)
            return rc == kExitOk ? watchConnection() : rc;
        // The server found there is ending (its last client has just left): as COM would,
        // wait for it to go and start a new one.
        m_client.close();
        if (!kitipc::waitUntilNobodyListens(where->socketPath, deadline)) {
            std::cerr << "calvora-opc: cannot reach " << progId << ": the server at " << where->socketPath
                      << " takes no clients and does not end\n";
            return kExitUnreachable;
        }
    }
}

std::optional<json> Session::call(json req) {
    req["server"] = m_server;
    m_reading = "reply to \"" + req.value("op", std::string()) + "\"";
    auto r = request(std::move(req));
    if (!r)
        sayNoReply();
    else
        requiredResultOf(*r);
    return r;
}

void Session::sayNoReply() const {
    if (m_noReply)
        std::cerr << "calvora-opc: no " << m_reading << " came within " << m_opts.replyWait.count()
                  << " ms (CALVORA_OPC_REPLY_MS)\n";
    else
        std::cerr << "calvora-opc: the connection to the server ended\n";
}

int Session::check(const json& reply, const std::string& subject) {
    const HRESULT hr = resultOf(reply);
    if (hr == S_OK)
        return kExitOk;
    std::cerr << "calvora-opc: " << (subject.empty() ? "" : subject + ": ") << resultText(hr);
    if (auto e = reply.find("error"); e != reply.end() && e->is_string())
        std::cerr << ": " << e->get<std::string>();
    std::cerr << "\n";
    return kExitFailed;
}

int Session::openObject(const char* kind) {
    // Found through its ProgID, a server that is ending is waited for and started anew.
    const bool retry = m_opts.socket.empty() && !m_lines;
    m_reading = "reply to \"open\"";
    auto r = request(json{{"op", "open"}, {"server", kind}});
    if (!r && !serverError().empty()) {
        // Turned away (the server is at its session limit): trying again at once would not help.
        std::cerr << "calvora-opc: " << serverError() << "\n";
        return kExitUnreachable;
    }
    if (!r && m_noReply) {
        sayNoReply();
        return kExitUnreachable;
    }
    if (!r) {
        // A server that is ending may close the connection before it answers.
        if (!retry)
            sayNoReply();
        return retry ? kRetry : kExitUnreachable;
    }
    if (requiredResultOf(*r) == CO_E_SERVER_EXEC_FAILURE) {
        if (!retry)
            std::cerr << "calvora-opc: the server takes no clients: " << resultText(CO_E_SERVER_EXEC_FAILURE)
                      << "\n";
        return retry ? kRetry : kExitUnreachable;
    }
    if (int rc = check(*r))
        return rc;
    m_server = static_cast<std::uint32_t>(requiredNumberField(*r, "server", UINT32_MAX));
    return kExitOk;
}

std::optional<json> Session::request(json req) {
    std::optional<json> reply;
    m_noReply = false;
    if (!m_lines) {
        reply = m_client.request(std::move(req), m_opts.replyWait);
        if (!reply) {
            std::lock_guard lock(m_lock);
            if (!m_unreadable.empty())
                throw BadReply(m_unreadable);
            m_noReply = m_client.connected();
        }
    } else {
        m_scriptWaiting = m_scriptNextId++;
        m_scriptReply.reset();
        while (!m_scriptReply && nextScriptLine()) {
        }
        m_scriptWaiting = 0;
        reply = std::exchange(m_scriptReply, std::nullopt);
        if (!reply) {
            // The connection stays open: the wait runs out as it would on the socket.
            std::this_thread::sleep_for(m_opts.replyWait);
            m_noReply = true;
        }
    }
    if (reply && nestedDeeperThan(*reply, kMaxReplyDepth))
        throw BadReply(kTooDeep);
    return reply;
}

std::string Session::serverError() const {
    return m_lines ? m_scriptError : m_client.serverError();
}

bool Session::nextScriptLine() {
    std::optional<std::string> line = m_lines();
    if (!line)
        return false;
    json msg;
    std::string why;
    switch (kitipc::classifyServerLine(*line, msg, why)) {
    case kitipc::ServerLine::Reply: {
        const std::int64_t id = msg["id"].get<std::int64_t>();
        if (id != m_scriptWaiting || m_scriptReply)
            throw BadReply("a line of the server answers no request: its \"id\" is " + std::to_string(id));
        m_scriptReply = std::move(msg);
        break;
    }
    case kitipc::ServerLine::ServerError:
        if (auto e = msg.find("error"); e != msg.end() && e->is_string())
            m_scriptError = e->get<std::string>();
        break;
    case kitipc::ServerLine::Unsolicited: {
        if (nestedDeeperThan(msg, kMaxReplyDepth))
            msg = kTooDeep;
        std::lock_guard lock(m_lock);
        m_inbox.push_back(std::move(msg));
        break;
    }
    case kitipc::ServerLine::Unreadable:
        throw BadReply(why);
    }
    return true;
}

int Session::watchConnection() {
    m_client.setUnsolicitedHandler([this](const json& m) {
        // A line too deep to copy is kept as what it is: pump() reports it.
        json kept = nestedDeeperThan(m, kMaxReplyDepth) ? json(kTooDeep) : m;
        std::lock_guard lock(m_lock);
        m_inbox.push_back(std::move(kept));
        m_cv.notify_all();
    });
    m_client.setDisconnectHandler([this] { markClosed(); });
    // An end that came before the handler was set is seen here.
    if (!m_client.connected())
        markClosed();
    return kExitOk;
}

void Session::markClosed() {
    std::lock_guard lock(m_lock);
    m_closed = true;
    m_cv.notify_all();
}

} // namespace opctool
