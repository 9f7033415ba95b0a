#pragma once
// The in-process Open Interface over a controller model: one instance per controller connection.
//
// Either it finds its controller at connect time by address and port in a SimNetwork (as the
// server uses it), or it is bound to one model and ignores the address (as the simulator's TCP
// server uses it, one instance per accepted connection). getVersion and the sink registration
// work without a connection, like the component's own part of the Open Interface; every other
// call goes to the model and fails with OIERROR_NO_CONNECTION while not logged on.
// Registration errors: a null sink or a second registration raise OIERROR_INVALID_PARAMETERS /
// OIERROR_ALREADY_REGISTERED, deregistering without a sink OIERROR_NOT_REGISTERED; a connect on
// a logged-on instance raises OIERROR_ALREADY_LOGGED_IN, one to an address where no controller
// is OIERROR_UNABLE_TO_MAKE_CONNECTION.
//
// Thread contract: calls of one instance that reach the controller are serialised by m_callMutex
// (clients call from one thread anyway); m_stateMutex guards the model, session and sink and is
// held only for moments, never while waiting. Callbacks arrive on the model's delivery thread.
// A call that would reach the controller, made from inside a callback of this instance, fails at
// once with E_UNEXPECTED and OIERROR_INTERNAL_ERROR (as over TCP, where only the callback's
// thread could read the reply); getVersion and the sink registration work there, and never take
// m_callMutex. So no thread ever waits for a callback while holding a lock that the callback
// could need: deregisterClientInterface, disconnect and the destructor wait for a callback in
// progress to this instance's sink (unless called from inside it) holding at most m_callMutex.
// Lock order: m_callMutex, then m_stateMutex, then the model's.
#include "oi/ICalvoraOpenInterface.h"
#include "oi/sim/ControllerModel.h"
#include "oi/sim/SimNetwork.h"

#include <memory>
#include <mutex>

namespace oi::sim {

class SimOpenInterface final : public ICalvoraOpenInterface4 {
public:
    explicit SimOpenInterface(SimNetwork& network);
    explicit SimOpenInterface(std::shared_ptr<ControllerModel> model);
    ~SimOpenInterface() override;
    SimOpenInterface(const SimOpenInterface&) = delete;
    SimOpenInterface& operator=(const SimOpenInterface&) = delete;

    std::string getVersion() override;
    HRESULT registerClientInterface(std::shared_ptr<ICalvoraOpenInterfaceEvents_V0300> sink) override;
    HRESULT deregisterClientInterface() override;
    HRESULT connect(const std::string& address, std::uint16_t port, const std::string& userName,
                    const std::string& password) override;
    // connect() for a client on the wire: proof answers the challenge nonce that its connection
    // handed out (oi/OiTcpLogOn.h); the password is never given.
    HRESULT connectWithProof(const std::string& address, std::uint16_t port, const std::string& userName,
                             const std::string& nonce, const std::string& proof);
    HRESULT disconnect() override;
    std::string getNetworkControllerVersion() override;
    HRESULT ackAllFaults() override;
    HRESULT resetAllFaults() override;
    HRESULT setSubscription(VariantBool on, TOIEventGroup group) override;
    HRESULT setSubscriptionEvacAlarm(VariantBool on) override;
    HRESULT setSubscriptionFaultAlarm(VariantBool on) override;
    HRESULT setSubscriptionResources(VariantBool on, const std::string& names) override;
    std::uint32_t createCall(const std::string& routing, std::int32_t priority, VariantBool partial,
                             const std::string& startChime, const std::string& endChime,
                             VariantBool liveSpeech, const std::string& audioInput,
                             const std::string& messages, std::int32_t repeat) override;
    HRESULT startCreatedCall(std::uint32_t callId) override;
    HRESULT stopCall(std::uint32_t callId) override;
    HRESULT abortCall(std::uint32_t callId) override;
    HRESULT addToCall(std::uint32_t callId, const std::string& routing) override;
    HRESULT removeFromCall(std::uint32_t callId, const std::string& routing) override;
    HRESULT ackEvacAlarm() override;
    HRESULT resetEvacAlarm() override;
    HRESULT ackFault(std::int32_t eventId) override;
    HRESULT resetFault(std::int32_t eventId) override;
    HRESULT setSubscriptionBgmRouting(VariantBool on, const std::string& channel) override;
    HRESULT setBgmRouting(const std::string& channel, const std::string& routing) override;
    HRESULT addBgmRouting(const std::string& channel, const std::string& routing) override;
    HRESULT removeBgmRouting(const std::string& channel, const std::string& routing) override;
    HRESULT setBgmVolume(const std::string& routing, std::int32_t volume) override;
    HRESULT incrementBgmVolume(const std::string& routing) override;
    HRESULT decrementBgmVolume(const std::string& routing) override;
    HRESULT resolveFault(std::int32_t eventId) override;
    HRESULT setTime(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                    std::int32_t minute, std::int32_t second) override;

private:
    HRESULT logOn(const std::string& address, std::uint16_t port, const std::string& userName,
                  const ControllerModel::PasswordCheck& passwordCheck);

    struct Bound {
        std::shared_ptr<ControllerModel> model;
        SessionId session;
    };
    // The model and session for a call that needs the controller; raises OIERROR_NO_CONNECTION
    // before any connect, and refuses a call from inside this instance's callback.
    Bound bound();
    void applyComponentScript(const char* method);

    SimNetwork* const m_network;
    std::mutex m_callMutex;
    std::mutex m_stateMutex;
    std::shared_ptr<ControllerModel> m_model;
    SessionId m_session = 0;
    SinkPtr m_sink;
};

} // namespace oi::sim
