#pragma once
// One client of the simulator's control socket: reads scripting requests as JSON lines and answers
// each with one line (docs/ncsim.md, "Control socket"). A request that cannot be carried out is
// answered with its reason and the connection stays open; a line over the size limit ends it.
//
// Thread contract: the owner (SimServer) calls start, close, finished and the destructor; the
// session's own thread reads, executes on the model (which may be called from any thread) and
// writes the replies. execute() is a pure function of the model and the request, for any thread.
#include "oi/OiTcpSocket.h"
#include "oi/sim/ControllerModel.h"

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

namespace oi::sim {

class SimServerControl {
public:
    SimServerControl(std::shared_ptr<ControllerModel> model, OiTcpSocket socket, int ioTimeoutMs);
    ~SimServerControl();
    SimServerControl(const SimServerControl&) = delete;
    SimServerControl& operator=(const SimServerControl&) = delete;

    void start();
    void close();
    bool finished() const { return m_finished.load(); }

    // Carries out one request; the reply object (with the request's id when it had one).
    static nlohmann::json execute(ControllerModel& model, const nlohmann::json& request);

private:
    void run();

    const std::shared_ptr<ControllerModel> m_model;
    OiTcpSocket m_socket;
    const int m_ioTimeoutMs;
    std::thread m_thread;
    std::atomic<bool> m_finished{false};
};

} // namespace oi::sim
