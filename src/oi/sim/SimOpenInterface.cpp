/*
 * Implements the Open Interface in-process over a ControllerModel. Each call copies the model and
 * session under m_stateMutex, then forwards to the model while holding m_callMutex, so the model
 * calls of one instance never overlap. getVersion and sink registration stay local and apply the
 * network's component scripts. logOn binds the instance, in network mode, to the model found at
 * address:port, detaches from any previous model, and stores the session id the model returns; 0
 * stands for no session.
 */
#include "oi/sim/SimOpenInterface.h"

#include "oi/ComError.h"
#include "oi/OiTcpLogOn.h"

#include <utility>

namespace oi::sim {
namespace {

[[noreturn]] void raise(TOIError code, HRESULT hr = E_FAIL) {
    // The message is the error's name from oiErrorName.
    throw ComError(hr, oiErrorName(code));
}

// The version of this in-process component when no controller names one yet.
constexpr const char* kComponentVersion = "3.00.0001";

} // namespace

// Network mode: m_model stays null until connect finds a controller.
SimOpenInterface::SimOpenInterface(SimNetwork& network) : m_network(&network) {}

// Bound mode: with m_network null, component scripts are skipped and logOn never looks up the
// address.
SimOpenInterface::SimOpenInterface(std::shared_ptr<ControllerModel> model)
    : m_network(nullptr), m_model(std::move(model)) {}

SimOpenInterface::~SimOpenInterface() {
    std::shared_ptr<ControllerModel> model;
    SessionId session = 0;
    {
        std::lock_guard<std::mutex> lk(m_stateMutex);
        model = m_model;
        session = m_session;
    }
    // detach runs with no lock of ours held, because it may wait for a callback that itself takes
    // m_stateMutex, for example through getVersion.
    if (model && session != 0) {
        model->detach(session);
    }
}

SimOpenInterface::Bound SimOpenInterface::bound() {
    std::lock_guard<std::mutex> lk(m_stateMutex);
    // The callback check runs before the null check; with no model, inCallbackOf is never called.
    if (m_model && m_model->inCallbackOf(m_session)) {
        // The reply could only come once this callback has returned.
        raise(OIERROR_INTERNAL_ERROR, E_UNEXPECTED);
    }
    if (!m_model) {
        raise(OIERROR_NO_CONNECTION);
    }
    // The copies keep the model alive for this call even if a concurrent logOn rebinds m_model.
    return {m_model, m_session};
}

void SimOpenInterface::applyComponentScript(const char* method) {
    if (m_network != nullptr) {
        m_network->applyComponentScript(method);
    }
}

std::string SimOpenInterface::getVersion() {
    // The script is applied before any state is read, so a scripted failure changes nothing.
    applyComponentScript("getVersion");
    std::lock_guard<std::mutex> lk(m_stateMutex);
    return m_model ? m_model->openInterfaceVersion() : kComponentVersion;
}

HRESULT SimOpenInterface::registerClientInterface(std::shared_ptr<ICalvoraOpenInterfaceEvents_V0300> sink) {
    std::shared_ptr<ControllerModel> model;
    SessionId session = 0;
    const char* error = nullptr;
    {
        std::lock_guard<std::mutex> lk(m_stateMutex);
        if (!sink) {
            error = oiErrorName(OIERROR_INVALID_PARAMETERS);
        } else if (m_sink) {
            error = oiErrorName(OIERROR_ALREADY_REGISTERED);
        } else {
            // The sink is claimed before the lock is released, so a concurrent second registration
            // reports ALREADY_REGISTERED.
            m_sink = sink;
        }
        model = m_model;
        session = m_session;
    }
    if (model) {
        // The attempt is recorded even when it fails, with the error name, or an empty text on
        // success; it needs a model but not a session.
        model->recordCall(session, "registerClientInterface", nlohmann::json::object(), error ? error : "");
    }
    if (error != nullptr) {
        throw ComError(E_FAIL, error);
    }
    try {
        applyComponentScript("registerClientInterface");
    } catch (...) {
        // Undoes the claim, so a scripted failure leaves the instance unregistered.
        std::lock_guard<std::mutex> lk(m_stateMutex);
        m_sink.reset();
        throw;
    }
    // Without a session, the model gets the sink at the next logOn, which reads m_sink.
    if (model && session != 0) {
        model->setSink(session, std::move(sink));
    }
    return S_OK;
}

HRESULT SimOpenInterface::deregisterClientInterface() {
    std::shared_ptr<ControllerModel> model;
    SessionId session = 0;
    const char* error = nullptr;
    {
        std::lock_guard<std::mutex> lk(m_stateMutex);
        error = m_sink ? nullptr : oiErrorName(OIERROR_NOT_REGISTERED);
        model = m_model;
        session = m_session;
    }
    if (model) {
        model->recordCall(session, "deregisterClientInterface", nlohmann::json::object(), error ? error : "");
    }
    if (error != nullptr) {
        throw ComError(E_FAIL, error);
    }
    // A scripted failure here leaves the sink registered, both locally and in the model.
    applyComponentScript("deregisterClientInterface");
    if (model && session != 0) {
        // Waits for a callback in progress to the sink (unless this is it), holding no lock of ours.
        model->setSink(session, nullptr);
    }
    std::lock_guard<std::mutex> lk(m_stateMutex);
    // m_sink is cleared only after the model has stopped delivering to it.
    m_sink.reset();
    return S_OK;
}

HRESULT SimOpenInterface::connect(const std::string& address, std::uint16_t port, const std::string& userName,
                                  const std::string& password) {
    return logOn(address, port, userName,
                 [&](const std::string& expected) { return logon::sameSecret(password, expected); });
}

HRESULT SimOpenInterface::connectWithProof(const std::string& address, std::uint16_t port,
                                           const std::string& userName, const std::string& nonce,
                                           const std::string& proof) {
    return logOn(address, port, userName, [&](const std::string& expected) {
        // Both the nonce's form and the proof must hold; the model supplies the expected secret.
        return logon::isNonce(nonce) && logon::proofMatches(expected, nonce, userName, proof);
    });
}

HRESULT SimOpenInterface::logOn(const std::string& address, std::uint16_t port, const std::string& userName,
                                const ControllerModel::PasswordCheck& passwordCheck) {
    {
        std::lock_guard<std::mutex> lk(m_stateMutex);
        // This is checked before m_callMutex is taken, so a callback never waits for that mutex.
        if (m_model && m_model->inCallbackOf(m_session)) {
            raise(OIERROR_INTERNAL_ERROR, E_UNEXPECTED);
        }
    }
    std::lock_guard<std::mutex> call(m_callMutex);
    std::shared_ptr<ControllerModel> model;
    SessionId session = 0;
    SinkPtr sink;
    {
        std::lock_guard<std::mutex> lk(m_stateMutex);
        model = m_model;
        session = m_session;
        sink = m_sink;
    }
    // Only network mode looks up the address, and only when not logged on. A logged-on instance
    // goes to its current model, whatever address is given.
    if (m_network != nullptr && !(model && model->isLoggedOn(session))) {
        auto found = m_network->find(address, port);
        // Finding the same model again, as after disconnect, keeps the session id; a different
        // model or null detaches the old session first.
        if (found != model) {
            if (model && session != 0) {
                model->detach(session);
            }
            session = 0;
            model = std::move(found);
            std::lock_guard<std::mutex> lk(m_stateMutex);
            m_model = model;
            m_session = 0;
        }
        if (!model) {
            raise(OIERROR_UNABLE_TO_MAKE_CONNECTION);
        }
    }
    HRESULT result = S_OK;
    // The snapshot sink is passed along so callbacks can start at once; the model reports its
    // result through &result.
    const SessionId next =
        model->logOnChecked(session, userName, passwordCheck, sink, address, port, &result);
    std::lock_guard<std::mutex> lk(m_stateMutex);
    m_session = next;
    // The test also catches a sink that was deregistered in the meantime, in which case null is
    // passed.
    if (m_sink != sink) {
        model->setSink(next, m_sink); // registered meanwhile, from a callback of the old session
    }
    return result;
}

HRESULT SimOpenInterface::disconnect() {
    // bound() runs before m_callMutex is taken, which keeps the lock order and lets a call from
    // inside a callback fail at once.
    const Bound b = bound();
    std::lock_guard<std::mutex> call(m_callMutex);
    b.model->logOff(b.session);
    std::lock_guard<std::mutex> lk(m_stateMutex);
    // m_session is cleared only if no logOn has replaced the session in the meantime.
    if (m_session == b.session) {
        m_session = 0;
    }
    return S_OK;
}

std::string SimOpenInterface::getNetworkControllerVersion() {
    const Bound b = bound();
    std::lock_guard<std::mutex> call(m_callMutex);
    return b.model->getNetworkControllerVersion(b.session);
}

// Takes the snapshot, serialises on m_callMutex, and calls the model with the session followed by
// the arguments. __VA_OPT__ drops the comma for methods that take no arguments. A model failure
// propagates as an exception; otherwise the method returns S_OK.
#define SIM_FORWARD(method, ...)                                                                             \
    const Bound b = bound();                                                                                 \
    std::lock_guard<std::mutex> call(m_callMutex);                                                           \
    b.model->method(b.session __VA_OPT__(, ) __VA_ARGS__);                                                   \
    return S_OK

HRESULT SimOpenInterface::ackAllFaults() {
    SIM_FORWARD(ackAllFaults);
}
HRESULT SimOpenInterface::resetAllFaults() {
    SIM_FORWARD(resetAllFaults);
}
HRESULT SimOpenInterface::setSubscription(VariantBool on, TOIEventGroup group) {
    SIM_FORWARD(setSubscription, on, group);
}
HRESULT SimOpenInterface::setSubscriptionEvacAlarm(VariantBool on) {
    SIM_FORWARD(setSubscriptionEvacAlarm, on);
}
HRESULT SimOpenInterface::setSubscriptionFaultAlarm(VariantBool on) {
    SIM_FORWARD(setSubscriptionFaultAlarm, on);
}
HRESULT SimOpenInterface::setSubscriptionResources(VariantBool on, const std::string& names) {
    SIM_FORWARD(setSubscriptionResources, on, names);
}

std::uint32_t SimOpenInterface::createCall(const std::string& routing, std::int32_t priority,
                                           VariantBool partial, const std::string& startChime,
                                           const std::string& endChime, VariantBool liveSpeech,
                                           const std::string& audioInput, const std::string& messages,
                                           std::int32_t repeat) {
    // Written out instead of using SIM_FORWARD because the model's call id is returned instead of
    // S_OK.
    const Bound b = bound();
    std::lock_guard<std::mutex> call(m_callMutex);
    return b.model->createCall(b.session, routing, priority, partial, startChime, endChime, liveSpeech,
                               audioInput, messages, repeat);
}

HRESULT SimOpenInterface::startCreatedCall(std::uint32_t callId) {
    SIM_FORWARD(startCreatedCall, callId);
}
HRESULT SimOpenInterface::stopCall(std::uint32_t callId) {
    SIM_FORWARD(stopCall, callId);
}
HRESULT SimOpenInterface::abortCall(std::uint32_t callId) {
    SIM_FORWARD(abortCall, callId);
}
HRESULT SimOpenInterface::addToCall(std::uint32_t callId, const std::string& routing) {
    SIM_FORWARD(addToCall, callId, routing);
}
HRESULT SimOpenInterface::removeFromCall(std::uint32_t callId, const std::string& routing) {
    SIM_FORWARD(removeFromCall, callId, routing);
}
HRESULT SimOpenInterface::ackEvacAlarm() {
    SIM_FORWARD(ackEvacAlarm);
}
HRESULT SimOpenInterface::resetEvacAlarm() {
    SIM_FORWARD(resetEvacAlarm);
}
HRESULT SimOpenInterface::ackFault(std::int32_t eventId) {
    SIM_FORWARD(ackFault, eventId);
}
HRESULT SimOpenInterface::resetFault(std::int32_t eventId) {
    SIM_FORWARD(resetFault, eventId);
}
HRESULT SimOpenInterface::setSubscriptionBgmRouting(VariantBool on, const std::string& channel) {
    SIM_FORWARD(setSubscriptionBgmRouting, on, channel);
}
HRESULT SimOpenInterface::setBgmRouting(const std::string& channel, const std::string& routing) {
    SIM_FORWARD(setBgmRouting, channel, routing);
}
HRESULT SimOpenInterface::addBgmRouting(const std::string& channel, const std::string& routing) {
    SIM_FORWARD(addBgmRouting, channel, routing);
}
HRESULT SimOpenInterface::removeBgmRouting(const std::string& channel, const std::string& routing) {
    SIM_FORWARD(removeBgmRouting, channel, routing);
}
HRESULT SimOpenInterface::setBgmVolume(const std::string& routing, std::int32_t volume) {
    SIM_FORWARD(setBgmVolume, routing, volume);
}
HRESULT SimOpenInterface::incrementBgmVolume(const std::string& routing) {
    SIM_FORWARD(incrementBgmVolume, routing);
}
HRESULT SimOpenInterface::decrementBgmVolume(const std::string& routing) {
    SIM_FORWARD(decrementBgmVolume, routing);
}
HRESULT SimOpenInterface::resolveFault(std::int32_t eventId) {
    SIM_FORWARD(resolveFault, eventId);
}
HRESULT SimOpenInterface::setTime(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                                  std::int32_t minute, std::int32_t second) {
    // The date and time parts go to the model unchecked.
    SIM_FORWARD(setTime, year, month, day, hour, minute, second);
}

#undef SIM_FORWARD

} // namespace oi::sim
