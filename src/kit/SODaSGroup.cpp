#include "kit/SODaSGroup.h"

#include <algorithm>
#include <utility>

#include "kit/SODaSServer.h"
#include "platform/Clock.h"
#include "platform/Event.h"

// One item of a group: observes the cache of its tag (or property object) and marks itself for
// the next delivery when that cache changes.
struct SODaSGroup::Item final : SODaSCacheObserver {
    Item(SODaSGroup* g, std::uint32_t h, SODaSItemTag* i, SODaSProperty* p, std::string id)
        : group(g), handle(h), item(SOCmnPointer<SODaSItemTag>::addRefed(i)),
          property(SOCmnPointer<SODaSProperty>::addRefed(p)), itemId(std::move(id)),
          cache(p ? p->getCache() : i->getCache()) {}

    void onCacheChanged() override {
        if (!dirty.exchange(true, std::memory_order_acq_rel))
            group->markDirty(self.lock());
    }

    SODaSGroup* const group;
    const std::uint32_t handle;
    const SOCmnPointer<SODaSItemTag> item; // keeps the item (and a property's item) alive
    const SOCmnPointer<SODaSProperty> property;
    const std::string itemId;
    const SOCmnPointer<SODaSCache> cache;
    std::weak_ptr<Item> self;
    std::atomic<bool> dirty{false};
    // Delivery thread only.
    std::atomic<bool> force{false}; // send even when unchanged (new item, activated group)
    bool sent = false;
    platform::Variant lastValue;
    std::uint16_t lastQuality = 0;
};

SODaSGroup::SODaSGroup(SODaSServer* server, std::uint32_t handle, const SOCmnString& name, bool active,
                       std::uint32_t updateRate, KitDataChangeCallback callback)
    : SOCmnObject(kKitObjTypeGroup), m_server(server), m_handle(handle), m_name(name),
      m_callback(std::move(callback)), m_active(active), m_updateRate(updateRate) {}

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
            wake = !m_items.empty();
        }
        m_active = active;
    }
    if (wake)
        m_server->wakeForGroup();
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
            const std::uint32_t handle = m_nextItemHandle++;
            auto entry = std::make_shared<Item>(this, handle, s.item, s.property, s.itemId);
            entry->self = entry;
            // The first delivery of a new item sends its current value.
            entry->force.store(true, std::memory_order_release);
            entry->dirty.store(true, std::memory_order_release);
            m_items.emplace(handle, entry);
            m_dirty.push_back(entry);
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

void SODaSGroup::markDirty(const std::shared_ptr<Item>& item) {
    if (!item)
        return;
    bool wake = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        wake = m_dirty.empty() && m_active;
        m_dirty.push_back(item);
    }
    if (wake)
        m_server->wakeForGroup();
}

std::uint32_t SODaSGroup::deliver(std::uint64_t nowTick, bool& sent) {
    std::vector<std::shared_ptr<Item>> work;
    bool sendAll = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_active || (m_dirty.empty() && !m_sendAll))
            return platform::kInfinite;
        if (m_hasSent && nowTick - m_lastSendTick < m_updateRate)
            return static_cast<std::uint32_t>(m_updateRate - (nowTick - m_lastSendTick));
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
            work.swap(m_dirty);
            // Items removed meanwhile stay out.
            std::erase_if(work, [this](const std::shared_ptr<Item>& i) {
                auto it = m_items.find(i->handle);
                return it == m_items.end() || it->second != i;
            });
        }
        m_hasSent = true;
        m_lastSendTick = nowTick;
    }
    std::vector<KitDataChange> changes;
    changes.reserve(work.size());
    for (const std::shared_ptr<Item>& i : work) {
        // Cleared before the read, so a change after the read marks the item again.
        i->dirty.store(false, std::memory_order_release);
        KitDataChange c;
        i->cache->get(c.value, c.quality, c.timeStamp);
        const bool force = i->force.exchange(false, std::memory_order_acq_rel) || sendAll;
        if (!force && i->sent && c.value == i->lastValue && c.quality == i->lastQuality)
            continue;
        i->sent = true;
        i->lastValue = c.value;
        i->lastQuality = c.quality;
        c.itemHandle = i->handle;
        c.itemId = i->itemId;
        changes.push_back(std::move(c));
    }
    if (!changes.empty() && m_callback) {
        m_callback(m_handle, changes);
        sent = true;
    }
    // The callback may have taken a while: what came in meanwhile is due one period after this
    // send, counted from now.
    const std::uint64_t after = platform::clock().tickMs();
    std::lock_guard<std::mutex> g(m_lock);
    if (m_dirty.empty() && !m_sendAll)
        return platform::kInfinite;
    const std::uint64_t elapsed = after - m_lastSendTick;
    return elapsed >= m_updateRate ? 0u : static_cast<std::uint32_t>(m_updateRate - elapsed);
}
