// The session of calvora-opc with the server (see Session.h).
#include "Session.h"

#include "kit/ipc/Activation.h"
#include "platform/Registry.h"

namespace opctool {

namespace {

constexpr auto kActivationTimeout = std::chrono::seconds(10);

} // namespace

int Session::open(const std::string& defaultProgId, const char* kind) {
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
    auto r = m_client.request(std::move(req));
    if (!r)
        std::cerr << "calvora-opc: the connection to the server ended\n";
    return r;
}

int Session::check(const json& reply) {
    const HRESULT hr = resultOf(reply);
    if (hr == S_OK)
        return kExitOk;
    std::cerr << "calvora-opc: " << resultText(hr);
    if (auto e = reply.find("error"); e != reply.end() && e->is_string())
        std::cerr << ": " << e->get<std::string>();
    std::cerr << "\n";
    return kExitFailed;
}

int Session::openObject(const char* kind) {
    auto r = m_client.request(json{{"op", "open"}, {"server", kind}});
    if (!r && !m_client.serverError().empty()) {
        // Turned away (the server is at its session limit): trying again at once would not help.
        std::cerr << "calvora-opc: " << m_client.serverError() << "\n";
        return kExitUnreachable;
    }
    if (!r) {
        // A server that is ending may close the connection before it answers.
        if (!m_opts.socket.empty())
            std::cerr << "calvora-opc: the connection to the server ended\n";
        return m_opts.socket.empty() ? kRetry : kExitUnreachable;
    }
    if (resultOf(*r) == CO_E_SERVER_EXEC_FAILURE) {
        if (!m_opts.socket.empty())
            std::cerr << "calvora-opc: the server takes no clients: " << resultText(CO_E_SERVER_EXEC_FAILURE)
                      << "\n";
        return m_opts.socket.empty() ? kRetry : kExitUnreachable;
    }
    if (int rc = check(*r))
        return rc;
    m_server = (*r)["server"].get<std::uint32_t>();
    return kExitOk;
}

int Session::watchConnection() {
    m_client.setUnsolicitedHandler([this](const json& m) {
        std::lock_guard lock(m_lock);
        m_inbox.push_back(m);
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
