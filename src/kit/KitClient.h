#pragma once
// The kit's in-process client API: what an OPC client does through COM, as plain calls. A
// KitDaClient / KitAeClient is one client connection: creating it makes the client's server
// object through the entry's creator and binds it; release() (or destruction) disconnects it,
// and the release of the last client (DA and AE together) reaches the event handler's
// onLastClientGone(). Every call returns an HRESULT; calls after release() give
// RPC_E_DISCONNECTED, and so do calls after the kit has stopped.
//
// The start-up hooks run at the start of the client's calls (SODaSServer, SOAeSServer), so a
// client created while the server is still starting waits in its first browse, read or
// subscription call, on its own thread; other clients are not held up.
//
// Callbacks (data changes, AE events, the shutdown request) run on the client's delivery thread
// with no kit lock held; a callback may call its client again (release included). Clients made
// with the same delivery (the server objects of one session) share its thread; a client made
// without one has a delivery of its own.
//
// Thread contract: every call may be made from any thread, also at the same time; release()
// waits for a callback that is running on another thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/KitClientTypes.h"
#include "kit/SOAeSServer.h"
#include "kit/SODaSServer.h"

class KitDaClient {
public:
    // Creates a client; CO_E_SERVER_EXEC_FAILURE when the kit does not run or takes no client,
    // E_OUTOFMEMORY when the creator makes no server object.
    static HRESULT create(std::unique_ptr<KitDaClient>& out,
                          std::shared_ptr<SOSrvDelivery> delivery = nullptr);
    ~KitDaClient();
    KitDaClient(const KitDaClient&) = delete;
    KitDaClient& operator=(const KitDaClient&) = delete;

    void release();
    bool isReleased() const;

    HRESULT getStatus(KitServerStatus& status);
    HRESULT browse(const std::string& branch, KitBrowseType type, const std::string& filter,
                   std::vector<KitBrowseElement>& out);
    HRESULT getItemProperties(const std::string& itemId, const std::vector<std::uint32_t>& ids,
                              bool withValues, std::vector<KitItemProperty>& out);
    HRESULT lookupItemIDs(const std::string& itemId, const std::vector<std::uint32_t>& ids,
                          std::vector<std::pair<HRESULT, std::string>>& out);
    HRESULT read(const std::vector<std::string>& itemIds, KitDataSource source,
                 std::vector<KitItemValue>& out);
    HRESULT read(const std::vector<KitItemRead>& items, KitDataSource source,
                 std::optional<std::uint32_t> maxAge, std::vector<KitItemValue>& out);
    HRESULT write(const std::vector<KitItemWrite>& items, std::vector<HRESULT>& results);
    HRESULT addGroup(const std::string& name, bool active, std::uint32_t requestedUpdateRate,
                     KitDataChangeCallback callback, std::uint32_t& groupHandle,
                     std::uint32_t& revisedUpdateRate);
    HRESULT removeGroup(std::uint32_t groupHandle);
    HRESULT setGroupState(std::uint32_t groupHandle, std::optional<bool> active,
                          std::optional<std::uint32_t> requestedUpdateRate, std::uint32_t& revisedUpdateRate);
    HRESULT addItems(std::uint32_t groupHandle, const std::vector<std::string>& itemIds,
                     std::vector<KitGroupItemResult>& out);
    HRESULT removeItems(std::uint32_t groupHandle, const std::vector<std::uint32_t>& itemHandles,
                        std::vector<HRESULT>& out);
    HRESULT addItemDefs(std::uint32_t groupHandle, const std::vector<KitItemDef>& items,
                        std::vector<KitGroupItemResult>& out);
    HRESULT validateItems(std::uint32_t groupHandle, const std::vector<KitItemDef>& items,
                          std::vector<KitGroupItemResult>& out);
    HRESULT setActiveState(std::uint32_t groupHandle, const std::vector<std::uint32_t>& itemHandles,
                           bool active, std::vector<HRESULT>& out);
    HRESULT setClientHandles(std::uint32_t groupHandle, const std::vector<std::uint32_t>& itemHandles,
                             const std::vector<std::uint32_t>& clientHandles, std::vector<HRESULT>& out);
    HRESULT setDatatypes(std::uint32_t groupHandle, const std::vector<std::uint32_t>& itemHandles,
                         const std::vector<VARTYPE>& requestedTypes, std::vector<HRESULT>& out);
    HRESULT getGroupState(std::uint32_t groupHandle, KitGroupState& state);
    HRESULT setGroupClientHandle(std::uint32_t groupHandle, std::uint32_t clientHandle);
    HRESULT setKeepAlive(std::uint32_t groupHandle, std::uint32_t requested, std::uint32_t& revised);
    HRESULT setAsyncCallback(std::uint32_t groupHandle, KitAsyncCallback callback);
    HRESULT asyncRead(std::uint32_t groupHandle, const std::vector<std::uint32_t>& itemHandles,
                      std::uint32_t transactionId, std::optional<std::uint32_t> maxAge,
                      std::uint32_t& cancelId, std::vector<HRESULT>& out);
    HRESULT asyncWrite(std::uint32_t groupHandle, const std::vector<std::uint32_t>& itemHandles,
                       const std::vector<platform::Variant>& values, std::uint32_t transactionId,
                       std::uint32_t& cancelId, std::vector<HRESULT>& out);
    HRESULT refresh(std::uint32_t groupHandle, KitDataSource source, std::optional<std::uint32_t> maxAge,
                    std::uint32_t transactionId, std::uint32_t& cancelId);
    HRESULT cancel(std::uint32_t groupHandle, std::uint32_t cancelId);
    void setShutdownCallback(KitShutdownCallback callback);

    // The server object (tests, and a transport that needs its name), with a reference.
    SOCmnPointer<SODaSServer> getServerObject() const;

private:
    explicit KitDaClient(SOCmnPointer<SODaSServer> server);
    SOCmnPointer<SODaSServer> server() const;

    mutable std::mutex m_lock;
    SOCmnPointer<SODaSServer> m_server;
};

class KitAeClient {
public:
    static HRESULT create(std::unique_ptr<KitAeClient>& out,
                          std::shared_ptr<SOSrvDelivery> delivery = nullptr);
    ~KitAeClient();
    KitAeClient(const KitAeClient&) = delete;
    KitAeClient& operator=(const KitAeClient&) = delete;

    void release();
    bool isReleased() const;

    HRESULT getStatus(KitServerStatus& status);
    HRESULT queryEventCategories(std::uint32_t eventTypes, std::vector<KitAeCategory>& out);
    HRESULT queryEventAttributes(std::uint32_t categoryId, std::vector<KitAeAttribute>& out);
    HRESULT browseAreas(const std::string& areaPath, bool areas, const std::string& filter,
                        std::vector<std::string>& out);
    HRESULT createSubscription(bool active, KitAeEventCallback callback, std::uint32_t& subscriptionHandle);
    HRESULT setFilter(std::uint32_t subscriptionHandle, const KitAeFilter& filter);
    HRESULT getFilter(std::uint32_t subscriptionHandle, KitAeFilter& filter);
    HRESULT setSubscriptionActive(std::uint32_t subscriptionHandle, bool active);
    HRESULT setSubscriptionBuffering(std::uint32_t subscriptionHandle, std::uint32_t bufferTime,
                                     std::uint32_t maxSize);
    HRESULT getSubscriptionState(std::uint32_t subscriptionHandle, KitAeSubscriptionState& state);
    HRESULT selectReturnedAttributes(std::uint32_t subscriptionHandle, std::uint32_t categoryId,
                                     const std::vector<std::uint32_t>& attributeIds);
    HRESULT getReturnedAttributes(std::uint32_t subscriptionHandle, std::uint32_t categoryId,
                                  std::vector<std::uint32_t>& attributeIds);
    HRESULT removeSubscription(std::uint32_t subscriptionHandle);
    HRESULT refresh(std::uint32_t subscriptionHandle, KitAeRefreshCallback callback);
    HRESULT cancelRefresh(std::uint32_t subscriptionHandle);
    void setShutdownCallback(KitShutdownCallback callback);

    SOCmnPointer<SOAeSServer> getServerObject() const;

private:
    explicit KitAeClient(SOCmnPointer<SOAeSServer> server);
    SOCmnPointer<SOAeSServer> server() const;

    mutable std::mutex m_lock;
    SOCmnPointer<SOAeSServer> m_server;
};
