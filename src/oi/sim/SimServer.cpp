/*
 * Runs the simulator's server. start opens the TCP listener and, when a control path is set, the
 * control socket, then launches an acceptor thread that runs acceptLoop. On each pass the acceptor
 * frees finished clients and, when logonTimeoutMs is set, ends connections that have not logged on
 * in time. It then waits up to kHousekeepingMs for a socket and hands it to accept, which refuses
 * it or adds a SimServerConnection or SimServerControl to the lists guarded by m_mutex. stop joins
 * the acceptor first, then takes the lists, ends the sockets, cuts the model's waits and destroys
 * the clients.
 */
#include "oi/sim/SimServer.h"

#include "oi/sim/SimServerConnection.h"
#include "oi/sim/SimServerControl.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

namespace oi::sim {

SimServer::SimServer(std::shared_ptr<ControllerModel> model, Options options)
    : m_model(std::move(model)), m_options(std::move(options)) {}

SimServer::~SimServer() {
    stop();
}

bool SimServer::start(std::string* error) {
    std::string ignored;
    if (error == nullptr) {
        // Pointing error at a local lets the listener calls below write their reason without
        // checking for null.
        error = &ignored;
    }
    if (!m_listener.openTcp(m_options.host, m_options.port, error)) {
        return false;
    }
    if (!m_options.controlPath.empty() && !m_listener.openControl(m_options.controlPath, error)) {
        // The TCP socket is already open, so it is closed again: a failed start leaves no listener
        // open and no thread running.
        m_listener.close();
        return false;
    }
    m_acceptor = std::thread([this] { acceptLoop(); });
    return true;
}

void SimServer::stop() {
    // Waking the listener lets an acceptor blocked in acceptNext or pause leave its loop, so the
    // join below can finish.
    if (m_acceptor.joinable()) {
        m_listener.wake();
        m_acceptor.join();
    }
    m_listener.close();
    std::vector<std::unique_ptr<SimServerConnection>> connections;
    std::vector<std::unique_ptr<SimServerControl>> controls;
    {
        std::lock_guard lock(m_mutex);
        // The lists are swapped out under the lock and destroyed outside it, because destroying a
        // client joins its threads.
        connections.swap(m_connections);
        controls.swap(m_controls);
    }
    // A call held by a scripted delay or hang must not hold up the end; the sockets are ended
    // first, so that no reader takes a further call into a new wait.
    for (auto& c : connections) {
        c->endSocket();
    }
    // Releases calls already waiting in the model, so reader threads held there can return and the
    // joins below can finish.
    m_model->cutWaits();
    // Destroying them closes their sockets and joins their threads.
    connections.clear();
    controls.clear();
}

std::size_t SimServer::connectionCount() {
    std::lock_guard lock(m_mutex);
    // Only connections with a thread still running count, so finished ones that reap has not yet
    // taken do not count toward maxClients.
    return static_cast<std::size_t>(std::count_if(m_connections.begin(), m_connections.end(),
                                                  [](const auto& c) { return !c->finished(); }));
}

namespace {

// Moves the clients whose threads have ended from `from` to `to`.
template <typename Client>
void takeFinished(std::vector<std::unique_ptr<Client>>& from, std::vector<std::unique_ptr<Client>>& to) {
    for (auto it = from.begin(); it != from.end();) {
        if ((*it)->finished()) {
            to.push_back(std::move(*it));
            // erase returns the element after the removed one, so the iterator is not advanced
            // again in this branch.
            it = from.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

void SimServer::reap() {
    std::vector<std::unique_ptr<SimServerConnection>> doneConnections;
    std::vector<std::unique_ptr<SimServerControl>> doneControls;
    {
        std::lock_guard lock(m_mutex);
        takeFinished(m_connections, doneConnections);
        takeFinished(m_controls, doneControls);
    }
    // Destroyed here, outside the lock: that joins their threads.
}

void SimServer::refuse(OiTcpSocket& socket, const std::string& reason) {
    // Counted before sending, so refusedCount includes a refusal whose line never reaches the
    // peer.
    ++m_refused;
    // Best effort and short: a peer that does not read must not hold up the acceptor.
    socket.sendAll(wire::toLine({{"refused", reason}}), 100);
    socket.close();
}

void SimServer::accept(SimServerListener::Accepted accepted) {
    if (accepted.source == SimServerListener::Source::Tcp) {
        // With maxClients 64 and 64 live connections, the 65th gets "too many clients: 64
        // connected" and is closed; control clients are not capped.
        if (connectionCount() >= m_options.maxClients) {
            refuse(accepted.socket,
                   "too many clients: " + std::to_string(m_options.maxClients) + " connected");
            return;
        }
        auto c =
            std::make_unique<SimServerConnection>(m_model, std::move(accepted.socket),
                                                  SimServerConnection::Options{m_options.ioTimeoutMs,
                                                                               m_options.maxLineBytes,
                                                                               m_options.maxQueuedBytes,
                                                                               m_options.beforeThreadStart,
                                                                               {}});
        // On failure start has already dealt with the socket and marked the object finished; c is
        // destroyed on return.
        if (!c->start()) {
            ++m_refused; // no thread for it: that one client is closed, the others go on
            return;
        }
        std::lock_guard lock(m_mutex);
        m_connections.push_back(std::move(c));
    } else {
        auto c =
            std::make_unique<SimServerControl>(m_model, std::move(accepted.socket), m_options.ioTimeoutMs);
        try {
            // The control client runs beforeThreadStart here; a std::system_error from it or from
            // start drops only this client, and it is not counted as refused.
            if (m_options.beforeThreadStart) {
                m_options.beforeThreadStart();
            }
            c->start();
        } catch (const std::system_error&) {
            return; // closed with c
        }
        std::lock_guard lock(m_mutex);
        m_controls.push_back(std::move(c));
    }
}

void SimServer::acceptLoop() {
    // Doubles on each failed accept: max(10, 0) gives 10 ms, then 20, 40 and so on up to the 500
    // ms cap; any Idle or Accepted result resets it to 0.
    int backoffMs = 0;
    for (;;) {
        reap();
        if (m_options.logonTimeoutMs > 0) {
            std::lock_guard lock(m_mutex);
            for (auto& c : m_connections) {
                c->endIfNotLoggedOnFor(m_options.logonTimeoutMs);
            }
        }
        // A false pause means the server is stopping, so the loop ends without accepting.
        if (backoffMs > 0 && !m_listener.pause(backoffMs)) {
            return;
        }
        // acceptNext fills this in by reference; the source and the empty socket are only initial
        // values.
        SimServerListener::Accepted accepted{SimServerListener::Source::Tcp, OiTcpSocket()};
        switch (m_listener.acceptNext(kHousekeepingMs, accepted)) {
        case SimServerListener::Wait::Stopped:
            return;
        case SimServerListener::Wait::Failed:
            backoffMs = std::min(kMaxBackoffMs, std::max(10, backoffMs * 2));
            break;
        case SimServerListener::Wait::Idle:
            backoffMs = 0;
            break;
        case SimServerListener::Wait::Accepted:
            backoffMs = 0;
            accept(std::move(accepted));
            break;
        }
    }
}

} // namespace oi::sim
