#pragma once
// The simulated controllers an in-process Open Interface can reach, by address and port, and the
// factory that gives the server in-process Open Interface instances over them.
//
// Thread contract: any thread; an internal mutex guards the address map.
#include "oi/OpenInterfaceFactory.h"
#include "oi/sim/ControllerModel.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace oi::sim {

class SimNetwork {
public:
    // Places a controller at address:port (replacing one there) and returns it.
    std::shared_ptr<ControllerModel> add(const std::string& address, std::uint16_t port, Scenario scenario);
    void add(const std::string& address, std::uint16_t port, std::shared_ptr<ControllerModel> model);
    void remove(const std::string& address, std::uint16_t port);
    // The controller at address:port, or null (unreachable).
    std::shared_ptr<ControllerModel> find(const std::string& address, std::uint16_t port) const;

    // Scripts for the calls that the Open Interface component answers itself, before any
    // controller is reached: getVersion, registerClientInterface, deregisterClientInterface. The
    // next `times` such calls of any instance created over this network fail with hr (a success
    // hr is taken as E_FAIL) and the description.
    void scriptComponentFailure(const std::string& method, const std::string& description, int times = 1,
                                HRESULT hr = E_FAIL);
    // Raises the failure scripted for the component method, if any.
    void applyComponentScript(const std::string& method);

private:
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::uint16_t>, std::shared_ptr<ControllerModel>> m_models;
    struct Script {
        std::string description;
        HRESULT hr;
        int remaining;
    };
    std::map<std::string, std::deque<Script>> m_scripts;
};

class SimOpenInterfaceFactory : public IOpenInterfaceFactory {
public:
    explicit SimOpenInterfaceFactory(SimNetwork& network) : m_network(network) {}
    HRESULT createInstance(std::unique_ptr<ICalvoraOpenInterface4>& out) override;

private:
    SimNetwork& m_network;
};

} // namespace oi::sim
