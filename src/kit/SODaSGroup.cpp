#include "kit/SODaSGroup.h"

#include <algorithm>
#include <utility>

#include "kit/KitBudget.h"
#include "kit/SODaSServer.h"
#include "platform/Clock.h"
#include "platform/Event.h"

// One item of a group: observes the cache of its tag (or property object) and records its
// changes in the group's batch.
struct SODaSGroup::Item final : SODaSCacheObserver {
    Item(SODaSGroup* g, std::uint32_t h, const ItemSpec& s)
        : group(g), handle(h), item(SOCmnPointer<SODaSItemTag>::addRefed(s.item)),
          property(SOCmnPointer<SODaSProperty>::addRefed(s.property)), itemId(s.itemId),
          cache(s.property ? s.property->getCache() : s.item->getCache()), requestedType(s.requestedType),
          clientHandle(s.clientHandle), active(s.active) {}

    VARTYPE canonicalType() const {
        return property ? property->getNativeDatatype() : item->getNativeDatatype();
    }

    void onCacheChanged(const platform::Variant& value, std::uint16_t quality,
                        const platform::FileTime& timeStamp) override {
        group->recordChange(this, value, quality, timeStamp, canonicalType());
    }

    // The group's m_batchLock. Beside what a change reads on the updating thread (the vtable and
    // the group), so a change touches one line of its item.
    struct BatchMark {
        std::uint64_t round = ~std::uint64_t{0}; // the batch round of its record (none yet)
        std::size_t slot = 0;
    } mark;
    SODaSGroup* const group;
    const std::uint32_t handle;
    const SOCmnPointer<SODaSItemTag> item; // keeps the item (and a property's item) alive
    const SOCmnPointer<SODaSProperty> property;
    const KitSharedString itemId; // shared by every change and completion of the item
    const SOCmnPointer<SODaSCache> cache;
    std::atomic<VARTYPE> requestedType; // the client may change it (SetDatatypes)
    std::atomic<std::uint32_t> clientHandle;
    std::atomic<bool> active;
    // The group's m_lock.
    bool removed = false;
    bool queuedForced = false; // in m_forced
    bool force = false;        // send even when unchanged (new item, activated item or group)
    bool sent = false;
    std::uint16_t lastQuality = 0;
    std::uint64_t deliveryRound = 0; // the delivery that sent or skipped it last
    platform::Variant lastValue;
};

namespace {

constexpr std::size_t kItemAhead = 8;

std::atomic<SODaSGroup::ItemsAddedHook> g_itemsAddedHook{nullptr};
void* g_itemsAddedContext = nullptr; // published by the hook's release store

// The first lines of an object (at most four), for reading.
void prefetchBytes(const void* p, std::size_t size) {
    const char* c = static_cast<const char*>(p);
    for (std::size_t off = 0; off < size && off < 256; off += 64)
        __builtin_prefetch(c + off);
}

} // namespace

void SODaSGroup::prefetchItem(const Item* item) {
    if (item)
        prefetchBytes(item, sizeof(Item));
}

void SODaSGroup::setItemsAddedHookForTests(ItemsAddedHook hook, void* context) {
    g_itemsAddedContext = context;
    g_itemsAddedHook.store(hook, std::memory_order_release);
}

SODaSGroup::SODaSGroup(SODaSServer* server, std::uint32_t handle, const SOCmnString& name, bool active,
                       std::uint32_t updateRate, KitDataChangeCallback callback, std::size_t maxItems)
    : SOCmnObject(kKitObjTypeGroup), m_server(server), m_handle(handle), m_name(name),
      m_callback(std::move(callback)), m_maxItems(maxItems), m_active(active), m_updateRate(updateRate),
      m_lastCallbackTick(platform::clock().tickMs()), m_wakeOnChange(active) {}

SODaSGroup::~SODaSGroup() {
    removeAllItems();
}

bool SODaSGroup::isActive() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_active;
}

std::uint32_t SODaSGroup::getUpdateRate() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_updateRate;
}

void SODaSGroup::setActive(bool active) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (active && !m_active) {
            // An activated group sends the current values of all its items. One flag rather
            // than the items queued again: a client that switches a group on and off faster
            // than it is served must not make the queue grow with every switch.
            m_sendAll = true;
            m_lastCallbackTick = platform::clock().tickMs();
            wake = !m_items.empty() || m_keepAlive != 0;
        }
        m_active = active;
        m_wakeOnChange.store(active, std::memory_order_relaxed);
    }
    if (wake)
        m_server->wakeForGroup();
}

std::uint32_t SODaSGroup::getClientHandle() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_clientHandle;
}

void SODaSGroup::setClientHandle(std::uint32_t clientHandle) {
    std::lock_guard<std::mutex> g(m_lock);
    m_clientHandle = clientHandle;
}

std::uint32_t SODaSGroup::getKeepAlive() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_keepAlive;
}

void SODaSGroup::setKeepAlive(std::uint32_t revisedKeepAlive) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_keepAlive = revisedKeepAlive;
    }
    m_server->wakeForGroup();
}

KitAsyncCallback SODaSGroup::getAsyncCallback() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_asyncCallback;
}

void SODaSGroup::setAsyncCallback(KitAsyncCallback callback) {
    std::lock_guard<std::mutex> g(m_lock);
    m_asyncCallback = std::move(callback);
}

bool SODaSGroup::setItemActive(std::uint32_t itemHandle, bool active) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_items.find(itemHandle);
        if (it == m_items.end())
            return false;
        const std::shared_ptr<Item>& i = it->second;
        if (active && !i->active.exchange(true)) {
            // An activated item reports its current value, changed or not.
            queueForced(i.get());
            wake = m_active;
        } else if (!active) {
            i->active.store(false);
        }
    }
    if (wake)
        m_server->wakeForGroup();
    return true;
}

bool SODaSGroup::setItemClientHandle(std::uint32_t itemHandle, std::uint32_t clientHandle) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_items.find(itemHandle);
    if (it == m_items.end())
        return false;
    it->second->clientHandle.store(clientHandle);
    return true;
}

bool SODaSGroup::setItemRequestedType(std::uint32_t itemHandle, VARTYPE requestedType) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_items.find(itemHandle);
    if (it == m_items.end())
        return false;
    it->second->requestedType.store(requestedType);
    return true;
}

bool SODaSGroup::getItem(std::uint32_t itemHandle, ItemRef& out) const {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_items.find(itemHandle);
    if (it == m_items.end())
        return false;
    const Item& i = *it->second;
    out = ItemRef{i.handle, i.clientHandle.load(),  i.item,         i.property,
                  i.itemId, i.requestedType.load(), i.active.load()};
    return true;
}

std::vector<SODaSGroup::ItemRef> SODaSGroup::getActiveItems() const {
    std::vector<ItemRef> out;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (const auto& [h, i] : m_items)
            if (i->active.load())
                out.push_back(ItemRef{i->handle, i->clientHandle.load(), i->item, i->property, i->itemId,
                                      i->requestedType.load(), true});
    }
    std::sort(out.begin(), out.end(),
              [](const ItemRef& x, const ItemRef& y) { return x.itemHandle < y.itemHandle; });
    return out;
}

void SODaSGroup::setUpdateRate(std::uint32_t revisedRate) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_updateRate = revisedRate;
    }
    m_server->wakeForGroup();
}

std::vector<std::uint32_t> SODaSGroup::addItems(const std::vector<ItemSpec>& specs) {
    std::vector<std::uint32_t> handles;
    handles.reserve(specs.size());
    bool wake = false;
    {
        // One lock for all, so a delivery never sends a part of them.
        std::lock_guard<std::mutex> g(m_lock);
        for (const ItemSpec& s : specs) {
            if (m_items.size() >= m_maxItems || !KitBudget::instance().takeItem()) {
                handles.push_back(0);
                continue;
            }
            const std::uint32_t handle = m_nextItemHandle++;
            auto entry = std::make_shared<Item>(this, handle, s);
            // The first delivery of a new item sends its current value.
            queueForced(entry.get());
            m_items.emplace(handle, entry);
            // Attached before the lock goes: a removal that finds the item finds it attached and
            // detaches it before it is freed, and every change after the delivery read its first
            // value is recorded.
            entry->cache->addObserver(entry.get());
            handles.push_back(handle);
            wake = m_active;
        }
    }
    if (ItemsAddedHook hook = g_itemsAddedHook.load(std::memory_order_acquire))
        hook(g_itemsAddedContext);
    if (wake)
        m_server->wakeForGroup();
    return handles;
}

bool SODaSGroup::removeItem(std::uint32_t itemHandle) {
    std::shared_ptr<Item> gone;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_items.find(itemHandle);
        if (it == m_items.end())
            return false;
        gone = it->second;
        gone->removed = true; // a delivery that took its record meanwhile skips it
        m_items.erase(it);
    }
    KitBudget::instance().giveItems(1);
    // After this no change reaches the item; then its record leaves the batch, and the lock
    // waits out a delivery that took the batch before, so the item goes with nothing pointing
    // at it.
    gone->cache->removeObserver(gone.get());
    std::lock_guard<std::mutex> g(m_lock);
    dropFromBatch(gone.get());
    return true;
}

void SODaSGroup::removeAllItems() {
    std::unordered_map<std::uint32_t, std::shared_ptr<Item>> gone;
    {
        std::lock_guard<std::mutex> g(m_lock);
        gone.swap(m_items);
        for (auto& [h, item] : gone)
            item->removed = true;
        m_forced.clear();
        m_sendAll = false;
    }
    KitBudget::instance().giveItems(gone.size());
    for (auto& [h, item] : gone)
        item->cache->removeObserver(item.get());
    std::lock_guard<std::mutex> g(m_lock);
    for (auto& [h, item] : gone)
        dropFromBatch(item.get());
}

void SODaSGroup::queueForced(Item* item) {
    item->force = true;
    if (!item->queuedForced) {
        item->queuedForced = true;
        m_forced.push_back(Forced{item->handle, item});
    }
}

void SODaSGroup::dropFromBatch(Item* item) {
    std::lock_guard<SOCmnTinyLock> b(m_batchLock);
    if (item->mark.round == m_batchRound)
        m_batch[item->mark.slot].item = nullptr;
}

std::size_t SODaSGroup::getItemCount() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_items.size();
}

std::size_t SODaSGroup::getPendingCount() const {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_sendAll)
        return m_items.size();
    std::size_t n = 0;
    for (const Forced& f : m_forced) {
        auto it = m_items.find(f.handle);
        n += it != m_items.end() && it->second.get() == f.item;
    }
    std::lock_guard<SOCmnTinyLock> b(m_batchLock);
    for (const Change& c : m_batch)
        n += c.item && !c.item->removed && !c.item->queuedForced;
    return n;
}

void SODaSGroup::recordChange(Item* item, const platform::Variant& value, std::uint16_t quality,
                              const platform::FileTime& timeStamp, VARTYPE canonical) {
    bool wake = false;
    {
        std::lock_guard<SOCmnTinyLock> b(m_batchLock);
        if (item->mark.round == m_batchRound) {
            // Changed again before the delivery: only the latest state goes out.
            Change& c = m_batch[item->mark.slot];
            c.value = value;
            c.quality = quality;
            c.timeStamp = timeStamp;
            c.canonical = canonical;
            return;
        }
        wake = m_batch.empty() && m_wakeOnChange.load(std::memory_order_relaxed);
        item->mark.round = m_batchRound;
        item->mark.slot = m_batch.size();
        m_batch.push_back(Change{item, value, quality, canonical, timeStamp});
    }
    if (wake)
        m_server->wakeForGroup();
}

bool SODaSGroup::makeChange(Item& i, platform::Variant& value, std::uint16_t quality,
                            const platform::FileTime& timeStamp, VARTYPE canonical, bool force,
                            KitDataChange& c) {
    i.deliveryRound = m_deliveryRound;
    if (!i.active.load())
        return false; // an inactive item keeps its force flag for its activation
    force = std::exchange(i.force, false) || force;
    if (!force && i.sent && value == i.lastValue && quality == i.lastQuality)
        return false;
    i.sent = true;
    i.lastValue = std::move(value);
    i.lastQuality = quality;
    c.result = SODaSItemTag::convertValue(i.lastValue, canonical, i.requestedType.load(), c.value);
    c.quality = quality;
    c.timeStamp = timeStamp;
    c.itemHandle = i.handle;
    c.clientHandle = i.clientHandle.load();
    c.itemId = i.itemId;
    return true;
}

std::uint32_t SODaSGroup::deliver(std::uint64_t nowTick, bool& sent) {
    std::vector<KitDataChange> changes;
    bool keepAliveDue = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_active)
            return platform::kInfinite;
        const std::uint64_t sinceCallback = nowTick - m_lastCallbackTick;
        keepAliveDue = m_keepAlive != 0 && sinceCallback >= m_keepAlive;
        const std::uint32_t keepAliveWait = m_keepAlive == 0 ? platform::kInfinite
                                            : keepAliveDue
                                                ? 0u
                                                : static_cast<std::uint32_t>(m_keepAlive - sinceCallback);
        bool due = !m_forced.empty() || m_sendAll;
        if (!due) {
            std::lock_guard<SOCmnTinyLock> b(m_batchLock);
            due = !m_batch.empty();
        }
        if (due && m_hasSent && nowTick - m_lastSendTick < m_updateRate) {
            if (!keepAliveDue)
                return std::min(keepAliveWait,
                                static_cast<std::uint32_t>(m_updateRate - (nowTick - m_lastSendTick)));
            due = false; // only the keep-alive now; the changes follow at their time
        }
        if (!due && !keepAliveDue)
            return keepAliveWait;
        if (due) {
            {
                // The batch is taken whole; changes from now on go to a new round's batch.
                std::lock_guard<SOCmnTinyLock> b(m_batchLock);
                m_delivered.swap(m_batch);
                ++m_batchRound;
            }
            ++m_deliveryRound;
            const bool sendAll = std::exchange(m_sendAll, false);
            KitDataChange c;
            platform::Variant value;
            std::uint16_t quality = 0;
            platform::FileTime timeStamp;
            if (sendAll) {
                // Every item with its current value, in handle order; the batch is among them.
                std::vector<Item*> all;
                all.reserve(m_items.size());
                for (const auto& [h, item] : m_items)
                    all.push_back(item.get());
                std::sort(all.begin(), all.end(),
                          [](const Item* x, const Item* y) { return x->handle < y->handle; });
                changes.reserve(all.size());
                for (Item* i : all) {
                    i->queuedForced = false;
                    i->cache->get(value, quality, timeStamp);
                    if (makeChange(*i, value, quality, timeStamp, i->canonicalType(), true, c))
                        changes.push_back(std::move(c));
                }
            } else {
                changes.reserve(m_forced.size() + m_delivered.size());
                // New and activated items first, with their caches' current values: a record of
                // the same item in the batch is older, so it is skipped below.
                for (const Forced& f : m_forced) {
                    auto it = m_items.find(f.handle);
                    if (it == m_items.end() || it->second.get() != f.item)
                        continue; // removed meanwhile
                    Item& i = *it->second;
                    i.queuedForced = false;
                    i.cache->get(value, quality, timeStamp);
                    if (makeChange(i, value, quality, timeStamp, i.canonicalType(), false, c))
                        changes.push_back(std::move(c));
                }
                // The items of a round lie scattered over the heap: each is asked for a few records
                // ahead, so the walk does not wait on every item in turn. The record carries the
                // canonical type, so the walk reads no tag.
                const std::size_t n = m_delivered.size();
                for (std::size_t k = 0; k < n; ++k) {
                    if (k + kItemAhead < n)
                        prefetchItem(m_delivered[k + kItemAhead].item);
                    Change& ch = m_delivered[k];
                    Item* i = ch.item;
                    if (!i || i->removed || i->deliveryRound == m_deliveryRound)
                        continue;
                    if (makeChange(*i, ch.value, ch.quality, ch.timeStamp, ch.canonical, false, c))
                        changes.push_back(std::move(c));
                }
            }
            m_forced.clear();
            m_delivered.clear();
            m_hasSent = true;
            m_lastSendTick = nowTick;
        }
    }
    if ((!changes.empty() || keepAliveDue) && m_callback) {
        m_callback(m_handle, changes);
        sent = !changes.empty();
    }
    // The callback may have taken a while: what came in meanwhile is due one period after this
    // send, counted from now.
    const std::uint64_t after = platform::clock().tickMs();
    std::lock_guard<std::mutex> g(m_lock);
    if (!changes.empty() || keepAliveDue)
        m_lastCallbackTick = after;
    std::uint32_t next = m_keepAlive == 0 ? platform::kInfinite : m_keepAlive;
    bool pending = !m_forced.empty() || m_sendAll;
    if (!pending) {
        std::lock_guard<SOCmnTinyLock> b(m_batchLock);
        pending = !m_batch.empty();
    }
    if (!pending)
        return next;
    const std::uint64_t elapsed = after - m_lastSendTick;
    return std::min(next, elapsed >= m_updateRate ? 0u : static_cast<std::uint32_t>(m_updateRate - elapsed));
}
