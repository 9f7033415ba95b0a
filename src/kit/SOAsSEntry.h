#pragma once
// The combined entry of the kit's DA and AE servers, one per process: made by createKitGlobals()
// and gone after destroyKitGlobals().
//
// Life: initialize() -> start() (the DA entry's public-groups object is made; clients may now
// create server objects) -> stop() (every client's server object is disconnected: waiting
// requests complete with E_FAIL, no callback runs afterwards, no new client is accepted) ->
// terminate() (creators, handler and roots released). Clients are also refused before start()
// and after revokeClassObjects().
//
// The last release of a server object bound to a client (DA or AE) while the kit runs calls the
// event handler's onLastClientGone() on the releasing thread.
//
// Thread contract: initialize, the setters, start, stop, terminate and the registration run on
// the main thread; the client accounting and the getters may be called from any thread.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "kit/SOAeSEntry.h"
#include "kit/SODaSEntry.h"
#include "kit/SOSrvEventHandler.h"

class SOAsSEntry : public SOCmnObject {
public:
    // Application types of initialize(): the server runs in its own executable.
    static constexpr std::uint32_t kAppTypeOutProc = 1;

    // The process-wide entry with a reference, or null.
    static SOCmnPointer<SOAsSEntry> getInstance();

    SOCmnPointer<SODaSEntry> getDAEntry() const { return m_da; }
    SOCmnPointer<SOAeSEntry> getAEEntry() const { return m_ae; }

    bool initialize(std::uint32_t appType, const SOCmnString& daClassId, const SOCmnString& aeClassId,
                    void* moduleInstance, std::uint32_t coInit);
    std::uint32_t getAppType() const { return m_appType.load(); }
    void* getModuleInstance() const { return m_moduleInstance.load(); }
    // Kept as data (no COM security here).
    void setSecurityLevels(std::uint32_t authnLevel, std::uint32_t impLevel, std::uint32_t cbAuthnLevel,
                           std::uint32_t cbImpLevel);
    void getSecurityLevels(std::uint32_t& authnLevel, std::uint32_t& impLevel, std::uint32_t& cbAuthnLevel,
                           std::uint32_t& cbImpLevel) const;
    // Kept as data: the interval of the client-connection checks and two further values. In one
    // process there is no connection to check; a transport that has one may read them.
    void setCheckParameter(std::uint32_t checkIntervalMs, std::uint32_t flag, std::uint32_t timeoutMs);
    void getCheckParameter(std::uint32_t& checkIntervalMs, std::uint32_t& flag,
                           std::uint32_t& timeoutMs) const;

    void setEventHandler(SOSrvEventHandler* handler);
    SOCmnPointer<SOSrvEventHandler> getEventHandler() const;

    // True when the kit runs; false when it was not initialized or runs already.
    bool start();
    void stop();
    void terminate();
    bool isRunning() const { return m_running.load(std::memory_order_acquire); }

    // Both servers: class, ProgID and AppID entries / component categories. The reason of the
    // first failure goes to `why` when it is asked for.
    HRESULT registerServer(std::string* why = nullptr);
    HRESULT unregisterServer(std::string* why = nullptr);
    HRESULT registerCategories(std::string* why = nullptr);
    HRESULT unregisterCategories(std::string* why = nullptr);

    // No new client is accepted afterwards.
    void revokeClassObjects();
    bool areClassObjectsRevoked() const { return m_revoked.load(std::memory_order_acquire); }

    // Kit: accounting of server objects bound to clients.
    bool acceptsClients() const;
    // Counts a new client; false (not counted) when the kit takes none.
    bool clientConnected();
    // Counts a release; the last one while the kit runs calls onLastClientGone() here.
    void clientReleased();
    std::uint32_t getClientCount() const { return m_clients.load(); }

protected:
    SOAsSEntry();
    ~SOAsSEntry() override = default;

private:
    friend void createKitGlobals();

    const SOCmnPointer<SODaSEntry> m_da;
    const SOCmnPointer<SOAeSEntry> m_ae;
    mutable std::mutex m_lock; // handler, security and check parameters, start and stop
    SOCmnPointer<SOSrvEventHandler> m_handler;
    std::atomic<std::uint32_t> m_appType{0};
    std::atomic<void*> m_moduleInstance{nullptr};
    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_revoked{false};
    std::atomic<std::uint32_t> m_clients{0};
    std::uint32_t m_security[4] = {0, 0, 0, 0};
    std::uint32_t m_check[3] = {0, 0, 0};
};

// Process-wide services of the kit: createKitGlobals() makes the combined entry (a second call
// does nothing); destroyKitGlobals() stops and terminates it if that has not happened and
// releases it.
void createKitGlobals();
void destroyKitGlobals();
