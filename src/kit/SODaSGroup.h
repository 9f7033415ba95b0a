#pragma once
// A client's group: a set of items whose changes go to the client's data-change callback. The
// update rate is never shorter than the DA entry's scan rate. A change of an item's cache
// (value, quality or time) is recorded in the group's change batch, one record per item that
// a later change of the same item overwrites; at most once per update period the client's
// delivery thread takes the batch and calls back with the items whose value or quality differs
// from what was last sent (the latest value of each). Adding items to an active group, and
// activating a group or an item, sends the current values of the items concerned; inactive items
// send nothing. Values go out in each item's requested type (or its canonical one, as it stood at
// the change); a value that does not convert goes out empty with OPC_E_BADTYPE. With a
// keep-alive time, a group that has sent nothing for that long calls back with no items.
//
// The batch is filled on the updating thread, in the order the items first changed, so the
// delivery reads a round's changes from one array instead of from every item's cache: that is
// what keeps a round cheap when the updating thread runs on another core.
//
// A group holds at most getMaxItems() items (every add counts, also of an id it already holds),
// each taken from the process-wide KitBudget and given back when it goes.
//
// Thread contract: the operations may be called from any thread; the delivery runs on the
// server object's delivery thread, and builds a round's records under the group's lock (the
// callback runs with no lock held). Lock order: the group's lock, then a cache's lock, then the
// group's batch lock; a cache's change takes only the batch lock (under the cache's lock), never
// the group's lock. An item is attached to its cache under the group's lock before the lock lets
// anyone see it, and is detached before it is freed (removeItem, removeAllItems): whoever finds it
// in the group finds it attached, so no removal on another thread (a session's teardown) can miss
// it, and no change after the delivery read its first value goes unrecorded.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kit/KitClientTypes.h"
#include "kit/SODaSItemTag.h"
#include "kit/SODaSProperty.h"

class SODaSServer;

class SODaSGroup : public SOCmnObject {
public:
    SODaSGroup(SODaSServer* server, std::uint32_t handle, const SOCmnString& name, bool active,
               std::uint32_t updateRate, KitDataChangeCallback callback, std::size_t maxItems = 10000);

    std::uint32_t getHandle() const { return m_handle; }
    SOCmnString getName() const { return m_name; }
    bool isActive() const;
    std::uint32_t getUpdateRate() const;
    void setActive(bool active);
    void setUpdateRate(std::uint32_t revisedRate);
    std::uint32_t getClientHandle() const;
    void setClientHandle(std::uint32_t clientHandle);
    std::uint32_t getKeepAlive() const;
    void setKeepAlive(std::uint32_t revisedKeepAlive);
    KitAsyncCallback getAsyncCallback() const;
    void setAsyncCallback(KitAsyncCallback callback);
    std::size_t getMaxItems() const { return m_maxItems; }

    struct ItemSpec {
        SODaSItemTag* item;      // the tag (for a property: the item that holds it)
        SODaSProperty* property; // the property object, or null
        std::string itemId;
        VARTYPE requestedType = VT_EMPTY;
        std::uint32_t clientHandle = 0;
        bool active = true;
    };
    // Adds items in one step (their first values go out together); returns their handles, 0 for
    // an item refused because the group is full.
    std::vector<std::uint32_t> addItems(const std::vector<ItemSpec>& items);
    std::uint32_t addItem(SODaSItemTag* item, SODaSProperty* property, const std::string& itemId) {
        return addItems({ItemSpec{item, property, itemId}}).front();
    }
    bool removeItem(std::uint32_t itemHandle);
    void removeAllItems();
    std::size_t getItemCount() const;
    // Per item: false for a handle the group does not hold. Activating sends the current value.
    bool setItemActive(std::uint32_t itemHandle, bool active);
    bool setItemClientHandle(std::uint32_t itemHandle, std::uint32_t clientHandle);
    // The type the item's values go out in from now on (VT_EMPTY: its canonical type).
    bool setItemRequestedType(std::uint32_t itemHandle, VARTYPE requestedType);

    // An item as the asynchronous calls need it.
    struct ItemRef {
        std::uint32_t itemHandle = 0;
        std::uint32_t clientHandle = 0;
        SOCmnPointer<SODaSItemTag> item;
        SOCmnPointer<SODaSProperty> property;
        KitSharedString itemId;
        VARTYPE requestedType = VT_EMPTY;
        bool active = false;
    };
    bool getItem(std::uint32_t itemHandle, ItemRef& out) const;
    // The active items in handle order.
    std::vector<ItemRef> getActiveItems() const;
    // Items due in the next delivery (each at most once; all of them after an activation).
    std::size_t getPendingCount() const;

    // Delivery thread: sends what is due (sent := true when it called back); returns the
    // milliseconds until the next send is due (platform::kInfinite when nothing waits).
    std::uint32_t deliver(std::uint64_t nowTick, bool& sent);

    struct Item;

    // Tests only: called on the adding thread once addItems has put its items in the group and
    // let go of the group's lock, before it wakes the delivery; null (the default) for none.
    using ItemsAddedHook = void (*)(void* context);
    static void setItemsAddedHookForTests(ItemsAddedHook hook, void* context);

protected:
    ~SODaSGroup() override;

private:
    friend struct Item;
    // Updating thread, under the item's cache lock.
    void recordChange(Item* item, const platform::Variant& value, std::uint16_t quality,
                      const platform::FileTime& timeStamp, VARTYPE canonical);
    // Under m_lock: queues the item to go out with its current value, changed or not.
    void queueForced(Item* item);
    // Under m_lock: takes the item's record out of the batch (after its cache let it go).
    void dropFromBatch(Item* item);
    static void prefetchItem(const Item* item);
    // Under m_lock: the record of one item for the callback (false: nothing to send).
    bool makeChange(Item& item, platform::Variant& value, std::uint16_t quality,
                    const platform::FileTime& timeStamp, VARTYPE canonical, bool force, KitDataChange& out);

    SODaSServer* const m_server; // owns the group; outlives it
    const std::uint32_t m_handle;
    const SOCmnString m_name;
    const KitDataChangeCallback m_callback;
    const std::size_t m_maxItems;

    mutable std::mutex m_lock;
    bool m_active;
    std::uint32_t m_updateRate;
    std::uint32_t m_clientHandle = 0;
    std::uint32_t m_keepAlive = 0;
    std::uint64_t m_lastCallbackTick; // the last callback, or the activation
    KitAsyncCallback m_asyncCallback;
    std::uint32_t m_nextItemHandle = 1;
    std::unordered_map<std::uint32_t, std::shared_ptr<Item>> m_items;
    // Items due with their current value (new, activated), each once. By handle and address: the
    // delivery takes only the entries whose handle still names that item in m_items (handles are
    // never given twice), so an entry of an item removed meanwhile is dropped unread.
    struct Forced {
        std::uint32_t handle;
        const Item* item;
    };
    std::vector<Forced> m_forced;
    std::uint64_t m_deliveryRound = 0; // counts deliveries, to send an item once per callback

    // The change batch: one record per changed item, in the order of its first change since the
    // last delivery. An item knows its record by the batch round it was made in and its slot; a
    // delivery takes the batch whole and starts a new round, so no item's mark needs clearing.
    // An item that goes leaves a record without an item (see removeItem).
    struct Change {
        Item* item;
        platform::Variant value;
        std::uint16_t quality;
        VARTYPE canonical; // the item's canonical type at the change, read where its tag is at hand
        platform::FileTime timeStamp;
    };
    // What the updating thread uses has lines of its own, apart from the delivery's.
    alignas(64) mutable SOCmnTinyLock m_batchLock;
    std::atomic<bool> m_wakeOnChange;            // m_active, for the updating thread's wake
    std::vector<Change> m_batch;                 // m_batchLock
    std::uint64_t m_batchRound = 0;              // m_batchLock
    alignas(64) std::vector<Change> m_delivered; // the delivery's taken batch, kept for its memory (m_lock)

    bool m_sendAll = false; // activated: every item's value is due
    bool m_hasSent = false;
    std::uint64_t m_lastSendTick = 0;
};
