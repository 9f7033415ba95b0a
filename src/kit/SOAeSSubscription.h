#pragma once
// An AE event subscription of a client: its filter, its active state and the client's event
// callback. An event reaches an active subscription when its category is in the filter's list
// (or the list is empty), its severity lies in the filter's range, its source matches one of the
// source patterns (or there are none) and one of its areas matches one of the area patterns (or
// there are none). An event's areas are the item-id paths above its source: the source "A.B.C"
// lies in the areas "A.B" and "A"; a source without a delimiter lies in the root area "".
// Patterns use the OPC wildcards without regard to case. The filter's event-type mask must hold
// the event's type.
//
// Attributes: for a category whose returned attributes the client selected, an event carries
// exactly those, in the selected order (an attribute the event has no value for is empty); for
// any other category, every attribute the event has.
//
// Batching: events wait in the subscription until its buffer time has passed since the first of
// them, or until maxSize of them wait; a callback carries at most maxSize events. A buffer time
// of 0 sends every event at once. Waiting events of a subscription that becomes inactive are
// dropped. The buffer time is revised to at most kMaxBufferTime, and maxSize to at most
// kMaxWaitingEvents (a maxSize of 0, no limit, becomes kMaxWaitingEvents too): so a subscription
// never holds more than that many events, however long its buffer time and however many events
// come; the events past it go out at once, none is dropped.
//
// onSetActive() is the application's hook: the kit calls it on the client's thread when the
// subscription becomes active (after it is active, so events fired from the hook reach it) and
// when it becomes inactive, and never with a kit lock held.
//
// Refresh: at the client's request the kit calls onRefresh() (on the client's thread, no kit lock
// held); the application hands the current state of every condition to refreshEvent() and then
// calls endRefresh(), at once or later from any thread, with the refresh's id. Those events go to
// this subscription only, apart from its live events, through the filter and with the returned
// attributes as live ones, whether the subscription is active or not: in batches of at most maxSize
// as soon as one is full, the rest when the refresh has ended, the last batch marked. One refresh
// runs at a time; a cancelled one takes no more events and ends with an empty last batch.
//
// Thread contract: every operation may be called from any thread; one lock guards the filter,
// the state and the callback.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "kit/KitClientTypes.h"
#include "kit/SOCmnObject.h"

class SOAeSEvent;
class SOAeSServer;

class SOAeSSubscription : public SOCmnObject {
public:
    static constexpr std::uint32_t kMaxBufferTime = 60000;    // ms
    static constexpr std::uint32_t kMaxWaitingEvents = 10000; // events held at most

    explicit SOAeSSubscription(std::uint8_t serverInstance = 0);

    std::uint8_t getServerInstance() const { return m_serverInstance; }
    std::uint32_t getHandle() const;
    bool isActive() const;
    KitAeFilter getFilter() const;
    bool matches(const SOAeSEvent& event) const;

    // Hook. Default: nothing.
    virtual void onSetActive(bool active);

    // Kit.
    void setHandle(std::uint32_t handle);
    void setFilter(const KitAeFilter& filter);
    void setCallback(KitAeEventCallback callback);
    KitAeEventCallback getCallback() const;
    // Changes the state; true when it changed.
    bool setActiveState(bool active);
    // Takes the values as revised (see above); getState() answers them.
    void setBuffering(std::uint32_t bufferTime, std::uint32_t maxSize);
    KitAeSubscriptionState getState() const;
    void setReturnedAttributes(std::uint32_t categoryId, const std::vector<std::uint32_t>& attributeIds);
    // false when the client selected none for the category (every attribute is returned).
    bool getReturnedAttributes(std::uint32_t categoryId, std::vector<std::uint32_t>& attributeIds) const;
    // The event as this subscription's client gets it (its selected attributes).
    KitAeEvent shape(const KitAeEvent& event) const;
    // Queues an event for the client (nothing while inactive); true when a batch is due now.
    bool queueEvent(KitAeEvent event, std::uint64_t nowTick);
    // The events waiting for the client hold more room than an ordinary flow keeps: a storm's,
    // which goes back once they have all gone out.
    bool holdsStorm() const;
    // Delivery thread: the batches due now; returns the ms until the next is due.
    std::uint32_t takeDue(std::uint64_t nowTick, std::vector<std::vector<KitAeEvent>>& batches);

    // Hook: sends the current state of every condition (refreshEvent) and ends (endRefresh). Kit:
    // ends at once (it knows no conditions of its own).
    virtual void onRefresh(std::uint32_t refreshId);
    // Application: one event of the refresh `refreshId`; false (nothing queued) when that refresh
    // is no longer running or the event does not pass the filter.
    bool refreshEvent(std::uint32_t refreshId, const SOAeSEvent& event);
    void endRefresh(std::uint32_t refreshId);
    // Kit: starts a refresh (0 when one runs); `wake` wakes the delivery thread, called under the
    // subscription's lock until the refresh is over.
    std::uint32_t beginRefresh(KitAeRefreshCallback callback, std::function<void()> wake);
    // Kit: false when no refresh runs.
    bool cancelRefresh();
    // Kit: forgets a running refresh without a word (the client or the subscription is gone).
    void dropRefresh();
    // Delivery thread: the refresh batches due now and the callback for them; `last` when the final
    // one is among them (the refresh is then over).
    KitAeRefreshCallback takeRefresh(std::vector<std::vector<KitAeEvent>>& batches, bool& last);

protected:
    ~SOAeSSubscription() override = default;

private:
    const std::uint8_t m_serverInstance;
    mutable std::mutex m_lock;
    std::uint32_t m_handle = 0;
    bool m_active = false;
    KitAeFilter m_filter;
    KitAeEventCallback m_callback;
    std::uint32_t m_bufferTime = 0;
    std::uint32_t m_maxSize = kMaxWaitingEvents;
    std::map<std::uint32_t, std::vector<std::uint32_t>> m_returnedAttributes;
    // Under m_lock: empties m_waiting and lets go of its room beyond kKeptWaitingRoom events.
    void releaseWaiting();
    static constexpr std::size_t kKeptWaitingRoom = 64;
    std::vector<KitAeEvent> m_waiting;
    std::uint64_t m_firstWaitingTick = 0;
    struct Refresh { // no member initializers: clang wants it complete for std::optional
        std::uint32_t id;
        KitAeRefreshCallback callback;
        std::function<void()> wake;
        std::vector<KitAeEvent> waiting;
        bool ended;
        bool cancelled;
    };
    std::optional<Refresh> m_refresh;
    std::uint32_t m_lastRefreshId = 0;
};

// The kit's subscription with the standard filter, the base of the application's subscriptions.
using SOAeSSubscriptionDefault = SOAeSSubscription;
