#include "oi/sim/SimServer.h"

#include "oi/sim/SimServerConnection.h"
#include "oi/sim/SimServerControl.h"

#include <algorithm>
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
        error = &ignored;
    }
    if (!m_listener.openTcp(m_options.host, m_options.port, error)) {
        return false;
    }
    if (!m_options.controlPath.empty() && !m_listener.openControl(m_options.controlPath, error)) {
        m_listener.close();
        return false;
    }
    m_acceptor = std::thread([this] { acceptLoop(); });
    return true;
}

void SimServer::stop() {
    if (m_acceptor.joinable()) {
        m_listener.wake();
        m_acceptor.join();
    }
    m_listener.close();
    std::vector<std::unique_ptr<SimServerConnection>> connections;
    std::vector<std::unique_ptr<SimServerControl>> controls;
    {
        std::lock_guard lock(m_mutex);
        connections.swap(m_connections);
        controls.swap(m_controls);
    }
    // Destroying them closes their sockets and joins their threads.
    connections.clear();
    controls.clear();
}

std::size_t SimServer::connectionCount() {
    std::lock_guard lock(m_mutex);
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

void SimServer::acceptLoop() {
    while (auto accepted = m_listener.acceptNext()) {
        reap();
        if (accepted->source == SimServerListener::Source::Tcp) {
            auto c = std::make_unique<SimServerConnection>(
                m_model, std::move(accepted->socket),
                SimServerConnection::Options{m_options.ioTimeoutMs, m_options.maxLineBytes,
                                             m_options.maxQueuedBytes});
            c->start();
            std::lock_guard lock(m_mutex);
            m_connections.push_back(std::move(c));
        } else {
            auto c = std::make_unique<SimServerControl>(m_model, std::move(accepted->socket),
                                                        m_options.ioTimeoutMs);
            c->start();
            std::lock_guard lock(m_mutex);
            m_controls.push_back(std::move(c));
        }
    }
}

} // namespace oi::sim
