#include "kit/SODaSGroup.h"

#include <algorithm>
#include <utility>

#include "kit/KitBudget.h"
#include "kit/SODaSServer.h"
#include "platform/Clock.h"
#include "platform/Event.h"

// One item of a group: observes the cache of its tag (or property object) and marks itself for
// the next delivery when that cache changes.
struct SODaSGroup::Item final : SODaSCacheObserver {
    Item(SODaSGroup* g, std::uint32_t h, const ItemSpec& s)
        : group(g), handle(h), item(SOCmnPointer<SODaSItemTag>::addRefed(s.item)),
          property(SOCmnPointer<SODaSProperty>::addRefed(s.property)), itemId(s.itemId),
          cache(s.property ? s.property->getCache() : s.item->getCache()), requestedType(s.requestedType),
          clientHandle(s.clientHandle), active(s.active) {}

    VARTYPE canonicalType() const {
        return property ? property->getNativeDatatype() : item->getNativeDatatype();
    }

    void onCacheChanged() override {
        if (!dirty.exchange(true, std::memory_order_acq_rel))
            group->markDirty(this);
    }

    SODaSGroup* const group;
    const std::uint32_t handle;
    const SOCmnPointer<SODaSItemTag> item; // keeps the item (and a property's item) alive
    const SOCmnPointer<SODaSProperty> property;
    const KitSharedString itemId; // shared by every change and completion of the item
    const SOCmnPointer<SODaSCache> cache;
    std::atomic<VARTYPE> requestedType; // the client may change it (SetDatatypes)
    std::atomic<std::uint32_t> clientHandle;
    std::atomic<bool> active;
    std::atomic<bool> dirty{false};
    // Delivery thread only.
    std::atomic<bool> force{false}; // send even when unchanged (new item, activated group)
    bool sent = false;
    platform::Variant lastValue;
    std::uint16_t lastQuality = 0;
};

SODaSGroup::SODaSGroup(SODaSServer* server, std::uint32_t handle, const SOCmnString& name, bool active,
                       std::uint32_t updateRate, KitDataChangeCallback callback, std::size_t maxItems)
    : SOCmnObject(kKitObjTypeGroup), m_server(server), m_handle(handle), m_name(name),
      m_callback(std::move(callback)), m_maxItems(maxItems), m_active(active), m_updateRate(updateRate),
      m_lastCallbackTick(platform::clock().tickMs()) {}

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
            i->force.store(true, std::memory_order_release);
            if (!i->dirty.exchange(true, std::memory_order_acq_rel))
                m_dirty.push_back(Dirty{i->handle, i.get()});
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
    std::vector<std::shared_ptr<Item>> added;
    std::vector<std::uint32_t> handles;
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
            entry->force.store(true, std::memory_order_release);
            entry->dirty.store(true, std::memory_order_release);
            m_items.emplace(handle, entry);
            m_dirty.push_back(Dirty{handle, entry.get()});
            added.push_back(entry);
            handles.push_back(handle);
        }
        wake = m_active && !added.empty();
    }
    for (const std::shared_ptr<Item>& entry : added)
        entry->cache->addObserver(entry.get());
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
        m_items.erase(it);
    }
    KitBudget::instance().giveItems(1);
    // After this no change reaches the item; a delivery that holds it still sends nothing for it
    // (it is no longer in the map).
    gone->cache->removeObserver(gone.get());
    return true;
}

void SODaSGroup::removeAllItems() {
    std::unordered_map<std::uint32_t, std::shared_ptr<Item>> gone;
    {
        std::lock_guard<std::mutex> g(m_lock);
        gone.swap(m_items);
        m_dirty.clear();
        m_sendAll = false;
    }
    KitBudget::instance().giveItems(gone.size());
    for (auto& [h, item] : gone)
        item->cache->removeObserver(item.get());
}

std::size_t SODaSGroup::getItemCount() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_items.size();
}

std::size_t SODaSGroup::getPendingCount() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_sendAll ? m_items.size() : m_dirty.size();
}

void SODaSGroup::markDirty(Item* item) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        wake = m_dirty.empty() && m_active;
        m_dirty.push_back(Dirty{item->handle, item});
    }
    if (wake)
        m_server->wakeForGroup();
}

std::uint32_t SODaSGroup::deliver(std::uint64_t nowTick, bool& sent) {
    std::vector<std::shared_ptr<Item>> work;
    bool sendAll = false;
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
        bool due = !m_dirty.empty() || m_sendAll;
        if (due && m_hasSent && nowTick - m_lastSendTick < m_updateRate) {
            if (!keepAliveDue)
                return std::min(keepAliveWait,
                                static_cast<std::uint32_t>(m_updateRate - (nowTick - m_lastSendTick)));
            due = false; // only the keep-alive now; the changes follow at their time
        }
        if (!due && !keepAliveDue)
            return keepAliveWait;
        if (due) {
            sendAll = std::exchange(m_sendAll, false);
            if (sendAll) {
                // Every item, in handle order; the marked ones are among them.
                m_dirty.clear();
                work.reserve(m_items.size());
                for (const auto& [h, item] : m_items)
                    work.push_back(item);
                std::sort(work.begin(), work.end(),
                          [](const std::shared_ptr<Item>& x, const std::shared_ptr<Item>& y) {
                              return x->handle < y->handle;
                          });
            } else {
                // Items removed meanwhile stay out.
                work.reserve(m_dirty.size());
                for (const Dirty& d : m_dirty) {
                    auto it = m_items.find(d.handle);
                    if (it != m_items.end() && it->second.get() == d.item)
                        work.push_back(it->second);
                }
                m_dirty.clear();
            }
            m_hasSent = true;
            m_lastSendTick = nowTick;
        }
    }
    std::vector<KitDataChange> changes;
    changes.reserve(work.size());
    for (const std::shared_ptr<Item>& i : work) {
        // Cleared before the read, so a change after the read marks the item again.
        i->dirty.store(false, std::memory_order_release);
        if (!i->active.load())
            continue; // an inactive item keeps its force flag for its activation
        KitDataChange c;
        i->cache->get(c.value, c.quality, c.timeStamp);
        const bool force = i->force.exchange(false, std::memory_order_acq_rel) || sendAll;
        if (!force && i->sent && c.value == i->lastValue && c.quality == i->lastQuality)
            continue;
        i->sent = true;
        i->lastValue = c.value;
        i->lastQuality = c.quality;
        c.result =
            SODaSItemTag::convertValue(i->lastValue, i->canonicalType(), i->requestedType.load(), c.value);
        c.itemHandle = i->handle;
        c.clientHandle = i->clientHandle.load();
        c.itemId = i->itemId;
        changes.push_back(std::move(c));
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
    if (m_dirty.empty() && !m_sendAll)
        return next;
    const std::uint64_t elapsed = after - m_lastSendTick;
    return std::min(next, elapsed >= m_updateRate ? 0u : static_cast<std::uint32_t>(m_updateRate - elapsed));
}
