#pragma once
// The AE server object of one client: category and attribute questions, area and source
// browsing, and the client's subscriptions.
//
// Every client call that looks at the area space (browsing, area and source checks, filters
// with areas or sources) first runs waitForAreaSpaceStartup(); calls about events (categories,
// attributes, subscriptions) run waitForIOStartup(). A hook result other than S_OK ends the call
// (its own failure code, or E_FAIL). Status calls do not wait.
//
// A filter's area and source entries without wildcards must name an area / a source
// (isAreaName, isSourceName), else the filter is refused with E_INVALIDARG.
//
// A server object holds at most getMaxSubscriptions() subscriptions, each taken from the
// process-wide KitBudget; a further one is refused with E_OUTOFMEMORY.
//
// Thread contract: every operation may be called from any thread. The subscription list has its
// own lock, never held across a hook or a callback. Lock order: the subscription list's lock, then
// a subscription's own.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "kit/KitClientTypes.h"
#include "kit/KitList.h"
#include "kit/SOAeSSubscription.h"
#include "kit/SOSrvServer.h"

class SOAeSEvent;

class SOAeSServer : public SOSrvServer {
public:
    static constexpr std::size_t kDefaultMaxSubscriptions = 64;

    explicit SOAeSServer(std::uint8_t serverInstance = 0);

    void setMaxSubscriptions(std::size_t max) { m_maxSubscriptions.store(max); }
    std::size_t getMaxSubscriptions() const { return m_maxSubscriptions.load(); }
    std::size_t getSubscriptionCount() const { return m_subscriptions.size(); }

    // Hooks.
    virtual HRESULT waitForAreaSpaceStartup();
    virtual HRESULT waitForIOStartup();
    // Kit: a branch / leaf of that path in the kit's area space (any level).
    virtual bool isAreaName(const SOCmnString& name);
    virtual bool isSourceName(const SOCmnString& name);
    // Kit: true (its own area space).
    virtual bool supportsAreaBrowsing();
    // The names of the areas (areas true) or sources below the area path ("" the root) whose
    // names match filter ("" all). Kit: over its own area space.
    virtual void browseAreaSpace(const SOCmnString& areaPath, bool areas, const SOCmnString& filter,
                                 std::vector<SOCmnString>& names);

    // Client calls.
    HRESULT getStatus(KitServerStatus& status);
    // Categories whose event type is in eventTypes (a mask of OPC_*_EVENT), in event-space order.
    HRESULT queryEventCategories(std::uint32_t eventTypes, std::vector<KitAeCategory>& out);
    // E_INVALIDARG for an unknown category.
    HRESULT queryEventAttributes(std::uint32_t categoryId, std::vector<KitAeAttribute>& out);
    // E_NOTIMPL when the object does not support area browsing; E_INVALIDARG for a path that
    // names no area.
    HRESULT browseAreas(const std::string& areaPath, bool areas, const std::string& filter,
                        std::vector<std::string>& out);
    HRESULT createSubscription(bool active, KitAeEventCallback callback, std::uint32_t& subscriptionHandle);
    HRESULT setFilter(std::uint32_t subscriptionHandle, const KitAeFilter& filter);
    HRESULT getFilter(std::uint32_t subscriptionHandle, KitAeFilter& filter);
    HRESULT setSubscriptionActive(std::uint32_t subscriptionHandle, bool active);
    // Buffer time and maximum size, revised as SOAeSSubscription says (getSubscriptionState
    // answers the revised values).
    HRESULT setSubscriptionBuffering(std::uint32_t subscriptionHandle, std::uint32_t bufferTime,
                                     std::uint32_t maxSize);
    HRESULT getSubscriptionState(std::uint32_t subscriptionHandle, KitAeSubscriptionState& state);
    // E_INVALIDARG for an unknown category or an attribute the category does not have.
    HRESULT selectReturnedAttributes(std::uint32_t subscriptionHandle, std::uint32_t categoryId,
                                     const std::vector<std::uint32_t>& attributeIds);
    HRESULT getReturnedAttributes(std::uint32_t subscriptionHandle, std::uint32_t categoryId,
                                  std::vector<std::uint32_t>& attributeIds);
    HRESULT removeSubscription(std::uint32_t subscriptionHandle);
    // The current state of every condition, to this subscription only (SOAeSSubscription::
    // onRefresh), through `callback`; E_FAIL while a refresh of it runs.
    HRESULT refresh(std::uint32_t subscriptionHandle, KitAeRefreshCallback callback);
    // Ends a running refresh: no more of its events; its callback gets an empty last batch. E_FAIL
    // when none runs.
    HRESULT cancelRefresh(std::uint32_t subscriptionHandle);

    // Kit: queues a fired event for every active matching subscription of this object, or, with
    // `only`, for that subscription alone; true when `only` is one of this object's.
    bool deliverEvent(SOAeSEvent* event, SOAeSSubscription* only = nullptr);
    void disconnectClient() override;

protected:
    ~SOAeSServer() override;
    std::uint32_t onDeliveryCycle(std::uint64_t nowTick) override;

private:
    HRESULT startupWait(bool io);
    SOCmnPointer<SOAeSSubscription> findSubscription(std::uint32_t handle) const;
    // What a call on a subscription waits for before it looks at the subscription: the I/O
    // start-up, or nothing (only the check that the client is still there).
    enum class CallWait { None, IO };
    // The start of a call on one of the client's subscriptions: the wait, then the subscription
    // (E_INVALIDARG when the client has none of that handle).
    HRESULT beginSubscriptionCall(std::uint32_t subscriptionHandle, CallWait wait,
                                  SOCmnPointer<SOAeSSubscription>& sub);
    static void giveSubscriptions(std::size_t n);

    KitList<SOCmnPointer<SOAeSSubscription>, std::uint32_t> m_subscriptions;
    std::mutex m_handleLock;
    std::uint32_t m_nextHandle = 1;
    std::atomic<std::size_t> m_maxSubscriptions{kDefaultMaxSubscriptions};
    // Events were queued in a subscription of this object: it holds a KitBudget event wait, begun
    // by the delivery that queues them and ended by the first delivery cycle that finds, after
    // its callbacks, no subscription holding a storm (SOAeSSubscription::holdsStorm), or when the
    // object goes. Raised by deliverEvent() on any thread after it queued its events, lowered on
    // the delivery thread or by the object's end; one begin per raising, one end per lowering.
    std::atomic<bool> m_eventsWaiting{false};
    void endEventsWaiting();
    // Delivery thread, at the end of a cycle: ends the wait unless a subscription holds a storm.
    void endEventsWaitingUnlessStorm();
};
