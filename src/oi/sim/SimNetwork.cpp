/*
 * Keeps the controller models that can be reached by address and port, and a queue of scripted
 * component failures per method name; one mutex guards both maps. SimOpenInterfaceFactory hands
 * out SimOpenInterface instances that hold the network by reference, so the network has to outlive
 * them.
 */
#include "oi/sim/SimNetwork.h"

#include "oi/ComError.h"
#include "oi/sim/SimOpenInterface.h"

namespace oi::sim {

std::shared_ptr<ControllerModel> SimNetwork::add(const std::string& address, std::uint16_t port,
                                                 Scenario scenario) {
    // The network and the caller share the model, so a test can drive the controller it just
    // placed.
    auto model = std::make_shared<ControllerModel>(std::move(scenario));
    add(address, port, model);
    return model;
}

void SimNetwork::add(const std::string& address, std::uint16_t port, std::shared_ptr<ControllerModel> model) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_models[{address, port}] = std::move(model);
}

void SimNetwork::remove(const std::string& address, std::uint16_t port) {
    std::shared_ptr<ControllerModel> gone;
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        auto it = m_models.find({address, port});
        if (it == m_models.end()) {
            return;
        }
        // Moving the pointer out lets the model be destroyed after lk is released.
        gone = std::move(it->second);
        m_models.erase(it);
    }
    // The model (and its thread) may end here, outside the map's lock.
}

std::shared_ptr<ControllerModel> SimNetwork::find(const std::string& address, std::uint16_t port) const {
    std::lock_guard<std::mutex> lk(m_mutex);
    auto it = m_models.find({address, port});
    return it == m_models.end() ? nullptr : it->second;
}

void SimNetwork::scriptComponentFailure(const std::string& method, const std::string& description, int times,
                                        HRESULT hr) {
    // A zero or negative count scripts nothing.
    if (times <= 0) {
        return;
    }
    std::lock_guard<std::mutex> lk(m_mutex);
    // A success hr such as S_OK (0) is stored as E_FAIL. Scripts for one method run in the order
    // they were added.
    m_scripts[method].push_back({description, hr < 0 ? hr : E_FAIL, times});
}

void SimNetwork::applyComponentScript(const std::string& method) {
    std::lock_guard<std::mutex> lk(m_mutex);
    auto it = m_scripts.find(method);
    if (it == m_scripts.end() || it->second.empty()) {
        return;
    }
    Script& front = it->second.front();
    // The error is built before pop_front, which destroys front.
    const ComError error(front.hr, front.description);
    // With times 2, the first call takes remaining from 2 to 1 and keeps the entry; the second
    // takes it to 0 and removes it.
    if (--front.remaining <= 0) {
        it->second.pop_front();
    }
    throw error;
}

HRESULT SimOpenInterfaceFactory::createInstance(std::unique_ptr<ICalvoraOpenInterface4>& out) {
    // Each call gives a fresh instance over the same network and always returns S_OK.
    out = std::make_unique<SimOpenInterface>(m_network);
    return S_OK;
}

} // namespace oi::sim
