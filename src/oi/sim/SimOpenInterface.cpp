#include "oi/sim/SimOpenInterface.h"

#include "oi/ComError.h"

#include <utility>

namespace oi::sim {
namespace {

[[noreturn]] void raise(TOIError code) {
    throw ComError(E_FAIL, oiErrorName(code));
}

// The version of this in-process component when no controller names one yet.
constexpr const char* kComponentVersion = "3.00.0001";

} // namespace

SimOpenInterface::SimOpenInterface(SimNetwork& network) : m_network(&network) {}

SimOpenInterface::SimOpenInterface(std::shared_ptr<ControllerModel> model)
    : m_network(nullptr), m_model(std::move(model)) {}

SimOpenInterface::~SimOpenInterface() {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (m_model && m_session != 0) {
        m_model->detach(m_session);
    }
}

ControllerModel& SimOpenInterface::model() {
    if (!m_model) {
        raise(OIERROR_NO_CONNECTION);
    }
    return *m_model;
}

std::string SimOpenInterface::getVersion() {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_model ? m_model->openInterfaceVersion() : kComponentVersion;
}

HRESULT SimOpenInterface::registerClientInterface(std::shared_ptr<ICalvoraOpenInterfaceEvents_V0300> sink) {
    std::lock_guard<std::mutex> lk(m_mutex);
    const char* error = nullptr;
    if (!sink) {
        error = oiErrorName(OIERROR_INVALID_PARAMETERS);
    } else if (m_sink) {
        error = oiErrorName(OIERROR_ALREADY_REGISTERED);
    }
    if (m_model) {
        m_model->recordCall(m_session, "registerClientInterface", nlohmann::json::object(),
                            error ? error : "");
    }
    if (error != nullptr) {
        throw ComError(E_FAIL, error);
    }
    m_sink = std::move(sink);
    if (m_model && m_session != 0) {
        m_model->setSink(m_session, m_sink);
    }
    return S_OK;
}

HRESULT SimOpenInterface::deregisterClientInterface() {
    std::lock_guard<std::mutex> lk(m_mutex);
    const char* error = m_sink ? nullptr : oiErrorName(OIERROR_NOT_REGISTERED);
    if (m_model) {
        m_model->recordCall(m_session, "deregisterClientInterface", nlohmann::json::object(),
                            error ? error : "");
    }
    if (error != nullptr) {
        throw ComError(E_FAIL, error);
    }
    if (m_model && m_session != 0) {
        m_model->setSink(m_session, nullptr);
    }
    m_sink.reset();
    return S_OK;
}

HRESULT SimOpenInterface::connect(const std::string& address, std::uint16_t port, const std::string& userName,
                                  const std::string& password) {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (m_network != nullptr && !(m_model && m_model->isLoggedOn(m_session))) {
        auto found = m_network->find(address, port);
        if (found != m_model) {
            if (m_model && m_session != 0) {
                m_model->detach(m_session);
            }
            m_session = 0;
            m_model = std::move(found);
        }
        if (!m_model) {
            raise(OIERROR_UNABLE_TO_MAKE_CONNECTION);
        }
    }
    m_session = model().logOn(m_session, userName, password, m_sink, address, port);
    return S_OK;
}

HRESULT SimOpenInterface::disconnect() {
    std::lock_guard<std::mutex> lk(m_mutex);
    model().logOff(m_session);
    m_session = 0;
    return S_OK;
}

std::string SimOpenInterface::getNetworkControllerVersion() {
    std::lock_guard<std::mutex> lk(m_mutex);
    return model().getNetworkControllerVersion(m_session);
}

#define SIM_FORWARD(call)                                                                                    \
    std::lock_guard<std::mutex> lk(m_mutex);                                                                 \
    model().call;                                                                                            \
    return S_OK

HRESULT SimOpenInterface::ackAllFaults() {
    SIM_FORWARD(ackAllFaults(m_session));
}
HRESULT SimOpenInterface::resetAllFaults() {
    SIM_FORWARD(resetAllFaults(m_session));
}
HRESULT SimOpenInterface::setSubscription(VariantBool on, TOIEventGroup group) {
    SIM_FORWARD(setSubscription(m_session, on, group));
}
HRESULT SimOpenInterface::setSubscriptionEvacAlarm(VariantBool on) {
    SIM_FORWARD(setSubscriptionEvacAlarm(m_session, on));
}
HRESULT SimOpenInterface::setSubscriptionFaultAlarm(VariantBool on) {
    SIM_FORWARD(setSubscriptionFaultAlarm(m_session, on));
}
HRESULT SimOpenInterface::setSubscriptionResources(VariantBool on, const std::string& names) {
    SIM_FORWARD(setSubscriptionResources(m_session, on, names));
}

std::uint32_t SimOpenInterface::createCall(const std::string& routing, std::int32_t priority,
                                           VariantBool partial, const std::string& startChime,
                                           const std::string& endChime, VariantBool liveSpeech,
                                           const std::string& audioInput, const std::string& messages,
                                           std::int32_t repeat) {
    std::lock_guard<std::mutex> lk(m_mutex);
    return model().createCall(m_session, routing, priority, partial, startChime, endChime, liveSpeech,
                              audioInput, messages, repeat);
}

HRESULT SimOpenInterface::startCreatedCall(std::uint32_t callId) {
    SIM_FORWARD(startCreatedCall(m_session, callId));
}
HRESULT SimOpenInterface::stopCall(std::uint32_t callId) {
    SIM_FORWARD(stopCall(m_session, callId));
}
HRESULT SimOpenInterface::abortCall(std::uint32_t callId) {
    SIM_FORWARD(abortCall(m_session, callId));
}
HRESULT SimOpenInterface::addToCall(std::uint32_t callId, const std::string& routing) {
    SIM_FORWARD(addToCall(m_session, callId, routing));
}
HRESULT SimOpenInterface::removeFromCall(std::uint32_t callId, const std::string& routing) {
    SIM_FORWARD(removeFromCall(m_session, callId, routing));
}
HRESULT SimOpenInterface::ackEvacAlarm() {
    SIM_FORWARD(ackEvacAlarm(m_session));
}
HRESULT SimOpenInterface::resetEvacAlarm() {
    SIM_FORWARD(resetEvacAlarm(m_session));
}
HRESULT SimOpenInterface::ackFault(std::int32_t eventId) {
    SIM_FORWARD(ackFault(m_session, eventId));
}
HRESULT SimOpenInterface::resetFault(std::int32_t eventId) {
    SIM_FORWARD(resetFault(m_session, eventId));
}
HRESULT SimOpenInterface::setSubscriptionBgmRouting(VariantBool on, const std::string& channel) {
    SIM_FORWARD(setSubscriptionBgmRouting(m_session, on, channel));
}
HRESULT SimOpenInterface::setBgmRouting(const std::string& channel, const std::string& routing) {
    SIM_FORWARD(setBgmRouting(m_session, channel, routing));
}
HRESULT SimOpenInterface::addBgmRouting(const std::string& channel, const std::string& routing) {
    SIM_FORWARD(addBgmRouting(m_session, channel, routing));
}
HRESULT SimOpenInterface::removeBgmRouting(const std::string& channel, const std::string& routing) {
    SIM_FORWARD(removeBgmRouting(m_session, channel, routing));
}
HRESULT SimOpenInterface::setBgmVolume(const std::string& routing, std::int32_t volume) {
    SIM_FORWARD(setBgmVolume(m_session, routing, volume));
}
HRESULT SimOpenInterface::incrementBgmVolume(const std::string& routing) {
    SIM_FORWARD(incrementBgmVolume(m_session, routing));
}
HRESULT SimOpenInterface::decrementBgmVolume(const std::string& routing) {
    SIM_FORWARD(decrementBgmVolume(m_session, routing));
}
HRESULT SimOpenInterface::resolveFault(std::int32_t eventId) {
    SIM_FORWARD(resolveFault(m_session, eventId));
}
HRESULT SimOpenInterface::setTime(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                                  std::int32_t minute, std::int32_t second) {
    SIM_FORWARD(setTime(m_session, year, month, day, hour, minute, second));
}

#undef SIM_FORWARD

} // namespace oi::sim
