#include "kit/KitBudget.h"

#include "platform/Memory.h"

KitBudget& KitBudget::instance() {
    static KitBudget budget;
    return budget;
}

void KitBudget::setLimits(std::size_t maxItems, std::size_t maxSubscriptions) {
    m_maxItems.store(maxItems);
    m_maxSubscriptions.store(maxSubscriptions);
}

bool KitBudget::take(std::atomic<std::size_t>& used, const std::atomic<std::size_t>& max) {
    std::size_t n = used.load();
    do {
        if (n >= max.load())
            return false;
    } while (!used.compare_exchange_weak(n, n + 1));
    return true;
}

bool KitBudget::takeItem() {
    return take(m_items, m_maxItems);
}

void KitBudget::giveItems(std::size_t n) {
    if (n == 0)
        return;
    m_items.fetch_sub(n);
    m_freedSinceRelease.fetch_add(n);
}

bool KitBudget::takeSubscription() {
    return take(m_subscriptions, m_maxSubscriptions);
}

void KitBudget::giveSubscription() {
    m_subscriptions.fetch_sub(1);
}

void KitBudget::giveEvents(std::size_t n) {
    m_deliveredSinceRelease.fetch_add(n);
    // The last events of a storm may go out after its wait has ended (queued while it was still
    // open, too few to hold it): with no wait under way no end would look at the count again.
    // Both counts are sequentially consistent: either this sees the last wait still under way and
    // its end sees these events, or this looks itself.
    if (m_eventWaits.load() == 0)
        handBack(m_deliveredSinceRelease, kReleaseAfterEvents);
}

void KitBudget::handBack(std::atomic<std::size_t>& freed, std::size_t after) {
    // Of two callers that meet the count, the one that resets it hands back; what is freed
    // meanwhile does not make the reset fail.
    std::size_t n = freed.load();
    while (n >= after && !freed.compare_exchange_weak(n, 0)) {
    }
    if (n < after)
        return;
    platform::releaseFreeMemory();
    m_releases.fetch_add(1);
}
