#pragma once
// The Open Interface: one instance per network-controller connection. The four generations form a
// chain; clients use the newest, ICalvoraOpenInterface4.
//
// Calling convention: a call that fails raises oi::ComError (HRESULT + an OIERROR name as the
// description); a call that returns succeeded. Calls without a result value return their success
// HRESULT (S_OK, or another success code such as S_FALSE); calls with a result return the value.
// Texts are UTF-8, flags VariantBool (-1 on, 0 off), numbers 32-bit.
//
// Typical life: getVersion, registerClientInterface, connect, getNetworkControllerVersion,
// ackAllFaults, resetAllFaults, the subscriptions, calls on demand, disconnect,
// deregisterClientInterface. After a lost connection the same instance may connect again.
//
// Thread contract: a client calls one instance from one thread at a time. Callbacks go to the
// registered sink as ICalvoraOpenInterfaceEvents.h states; deregisterClientInterface and the
// destructor wait for a callback in progress (unless called from inside it).
#include "oi/ICalvoraOpenInterfaceEvents.h"
#include "oi/OiTypes.h"
#include "platform/HResult.h"

#include <cstdint>
#include <memory>
#include <string>

namespace oi {

class ICalvoraOpenInterface {
public:
    virtual ~ICalvoraOpenInterface() = default;

    // Version of the Open Interface component itself; needs no connection.
    virtual std::string getVersion() = 0;
    virtual HRESULT registerClientInterface(std::shared_ptr<ICalvoraOpenInterfaceEvents_V0300> sink) = 0;
    virtual HRESULT deregisterClientInterface() = 0;

    // Log-on to the controller at address:port.
    virtual HRESULT connect(const std::string& address, std::uint16_t port, const std::string& userName,
                            const std::string& password) = 0;
    virtual HRESULT disconnect() = 0;
    virtual std::string getNetworkControllerVersion() = 0;

    virtual HRESULT ackAllFaults() = 0;
    virtual HRESULT resetAllFaults() = 0;

    virtual HRESULT setSubscription(VariantBool on, TOIEventGroup group) = 0;
    virtual HRESULT setSubscriptionEvacAlarm(VariantBool on) = 0;
    virtual HRESULT setSubscriptionFaultAlarm(VariantBool on) = 0;
    // names: comma-separated resource names.
    virtual HRESULT setSubscriptionResources(VariantBool on, const std::string& names) = 0;

    // Returns the new call's id.
    virtual std::uint32_t createCall(const std::string& routing, std::int32_t priority, VariantBool partial,
                                     const std::string& startChime, const std::string& endChime,
                                     VariantBool liveSpeech, const std::string& audioInput,
                                     const std::string& messages, std::int32_t repeat) = 0;
    virtual HRESULT startCreatedCall(std::uint32_t callId) = 0;
    virtual HRESULT stopCall(std::uint32_t callId) = 0;
    virtual HRESULT abortCall(std::uint32_t callId) = 0;
    virtual HRESULT addToCall(std::uint32_t callId, const std::string& routing) = 0;
    virtual HRESULT removeFromCall(std::uint32_t callId, const std::string& routing) = 0;

    virtual HRESULT ackEvacAlarm() = 0;
    virtual HRESULT resetEvacAlarm() = 0;
    virtual HRESULT ackFault(std::int32_t eventId) = 0;
    virtual HRESULT resetFault(std::int32_t eventId) = 0;
};

class ICalvoraOpenInterface2 : public ICalvoraOpenInterface {
public:
    virtual HRESULT setSubscriptionBgmRouting(VariantBool on, const std::string& channel) = 0;
    virtual HRESULT setBgmRouting(const std::string& channel, const std::string& routing) = 0;
    virtual HRESULT addBgmRouting(const std::string& channel, const std::string& routing) = 0;
    virtual HRESULT removeBgmRouting(const std::string& channel, const std::string& routing) = 0;
    virtual HRESULT setBgmVolume(const std::string& routing, std::int32_t volume) = 0;
    virtual HRESULT incrementBgmVolume(const std::string& routing) = 0;
    virtual HRESULT decrementBgmVolume(const std::string& routing) = 0;
};

class ICalvoraOpenInterface3 : public ICalvoraOpenInterface2 {
public:
    virtual HRESULT resolveFault(std::int32_t eventId) = 0;
};

class ICalvoraOpenInterface4 : public ICalvoraOpenInterface3 {
public:
    virtual HRESULT setTime(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                            std::int32_t minute, std::int32_t second) = 0;
};

} // namespace oi
