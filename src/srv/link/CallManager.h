#pragma once
// Owner of the configured call items and the one entry through which the rest of the server
// reaches them by name: the command dispatch hands it a client's call commands, the event sink
// every call-state report of a controller, a controller's thread each call it created and the
// loss of its connection, and the application creates the items, switches End Faulty mode on and
// cancels the timers at shutdown.
//
// Thread contract: the item list is a synchronized kit list (its own lock); the manager holds no
// lock of its own while it calls into an item, and each item takes its own lock. Items are added
// on the main thread while the configuration is loaded; End Faulty mode is switched on there at
// most once and never off. Commands arrive on the OPC request thread, state reports on the Open
// Interface callback threads, registrations and lost-controller reports on controller threads.
#include <atomic>
#include <cstdint>

#include "kit/KitList.h"
#include "kit/SOCmnObject.h"
#include "kit/SOCmnPointer.h"
#include "kit/SOCmnString.h"
#include "srv/link/CallItem.h"

class CCommandObject;
class CTag;
class TimerQueue;

class CallManager : public SOCmnObject {
public:
    static constexpr std::uint32_t kObjectType = 0x8000000;

    // The link and the timer queue that the items use; null: the server's own.
    explicit CallManager(CallLink* link = nullptr, TimerQueue* timers = nullptr);

    // ---- set-up and shutdown (application)
    // Switches End Faulty mode on: a call that ends in End Faulty stays there for the item's
    // period before it returns to Inactive.
    void notifyEndFaultyToInactive();
    std::uint32_t isEndFaultyMode() const { return m_endFaultyMode.load(); }
    // Creates the item of that name and keeps it (1). Allocation failure raises "Out of memory".
    int addItem(const SOCmnString& name);
    // Cancels every item's timers (application stop).
    void cancelAllTimers();
    // Drops every item (application cleanup); 1.
    int removeAllItems();

    // ---- commands (command dispatch): 1 when the tag names a call item, else 0
    int startCall(CTag* tag, const SOCmnPointer<CCommandObject>& command);
    int stopCall(CTag* tag);
    int abortCall(CTag* tag);
    int addToCall(CTag* tag, const SOCmnString& routing);
    int removeFromCall(CTag* tag, const SOCmnString& routing);
    // Drops the item's sub-calls when forced, or when the item is in End Faulty; 1 when the item
    // exists (also when nothing was to be done).
    int resetCall(CTag* tag, int forceReset);
    int removeAllSubCallsFromItem(CTag* tag, int force);

    // ---- from the network controllers
    // Registers the call a controller created for an item, before it is started; 1 when the item
    // exists.
    int addSubCallToItem(const SOCmnString& callItemName, const SOCmnString& comUnitName,
                         std::int32_t callId);
    // The controller's connection was lost: its sub-calls end faulty on every item.
    void removeSubCallsForFaultySYC(const SOCmnString& comUnitName);

    // ---- from the event sink
    // Applies a controller's call-state report (Open Interface call state) to the item's
    // sub-call; 1 when a sub-call's state was set, else 0. Never throws.
    int update(const SOCmnString& callItemName, const SOCmnString& comUnitName, std::int32_t callId,
               std::int32_t toiState);

    std::int32_t translateTOIToCallstate(std::int32_t toiState);

    // The item of that name without an added reference (the list keeps it), or null; an empty
    // name is refused with an error trace.
    CallItem* getCallItem(const SOCmnString& name);
    std::size_t getItemCount() const { return m_items.size(); }

    CallLink* getLink() const { return m_link; }
    TimerQueue* getTimerQueue() const { return m_timers; }

protected:
    ~CallManager() override;

private:
    // The item the tag names, with a reference, or null.
    SOCmnPointer<CallItem> findItem(const SOCmnString& name);

    KitList<SOCmnPointer<CallItem>> m_items;
    std::atomic<std::uint32_t> m_endFaultyMode{0};
    CallLink* const m_link;
    TimerQueue* const m_timers;
};
