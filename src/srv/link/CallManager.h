#pragma once
// Owner of the configured call items and the one entry through which the rest of the server
// reaches them by name.
//
// Thread contract: the item list is a synchronized kit list (its own lock); the manager holds no
// lock of its own while it calls into an item. Items are added on the main thread while the
// configuration is loaded; End Faulty mode is switched on there at most once and never off.
#include <atomic>
#include <cstdint>

#include "kit/KitList.h"
#include "kit/SOCmnObject.h"
#include "kit/SOCmnPointer.h"
#include "kit/SOCmnString.h"
#include "srv/link/CallItem.h"

class CallManager : public SOCmnObject {
public:
    static constexpr std::uint32_t kObjectType = 0x8000000;

    CallManager();

    // Switches End Faulty mode on: a call that ends in End Faulty stays there for the item's
    // period before it returns to Inactive.
    void notifyEndFaultyToInactive();
    std::uint32_t isEndFaultyMode() const { return m_endFaultyMode.load(); }

    // Creates the item of that name and keeps it. Allocation failure raises "Out of memory".
    int addItem(const SOCmnString& name);
    // Cancels every item's timers (application stop).
    void cancelAllTimers();
    // Drops every item (application cleanup).
    int removeAllItems();

    // The item of that name without an added reference (the list keeps it), or null; an empty
    // name is refused with an error trace.
    CallItem* getCallItem(const SOCmnString& name);
    std::size_t getItemCount() const { return m_items.size(); }

protected:
    ~CallManager() override;

private:
    KitList<SOCmnPointer<CallItem>> m_items;
    std::atomic<std::uint32_t> m_endFaultyMode{0};
};
