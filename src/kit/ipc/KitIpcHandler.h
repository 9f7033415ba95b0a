#pragma once
// The session protocol's verbs (docs/protocol.md) on the kit's in-process client API: every
// session opens DA and AE server objects as clients of the kit and calls them; data changes,
// AE events and the shutdown request go back to it as unsolicited lines. A session that ends
// releases its clients, so the kit sees the last client leave as it would under COM.
//
// A read's reply, which carries a value per item, is written straight into its line and sent by the
// handler itself (onRequest then gives null); every other reply is the object onRequest gives.
//
// Thread contract: the IpcServer calls the handler on each session's own reader thread; a
// session's requests run one after another, so one session's blocking first call holds up no
// other session. Kit callbacks run on the kit's delivery threads and only queue lines.
#include <nlohmann/json.hpp>

#include "kit/ipc/IpcServer.h"

namespace kitipc {

class KitIpcHandler : public IpcHandler {
public:
    void onOpen(IpcSession& session) override;
    nlohmann::json onRequest(IpcSession& session, const nlohmann::json& request) override;
    void onClose(IpcSession& session) override;
};

// The kit's sessions on a socket: the stand-in for registering the class objects with COM.
// Thread contract: start/stop from the main thread.
class KitIpcServer {
public:
    explicit KitIpcServer(std::string socketPath, IpcLimits limits = {});
    ~KitIpcServer();
    bool start();
    void stop();
    const std::string& socketPath() const { return m_server.socketPath(); }
    std::string lastError() const { return m_server.lastError(); }
    std::uint64_t refusedCount() const { return m_server.refusedCount(); }

private:
    KitIpcHandler m_handler;
    IpcServer m_server;
};

} // namespace kitipc
