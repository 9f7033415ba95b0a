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
}

namespace {

// Resets `freed` when it reached `after`; true for the caller that reset it.
bool claim(std::atomic<std::size_t>& freed, std::size_t after) {
    std::size_t n = freed.load();
    return n >= after && freed.compare_exchange_strong(n, 0);
}

} // namespace

void KitBudget::releaseFreedMemory() {
    const bool items = claim(m_freedSinceRelease, kReleaseAfterItems);
    const bool events = claim(m_deliveredSinceRelease, kReleaseAfterEvents);
    if (!items && !events)
        return;
    platform::releaseFreeMemory();
    m_releases.fetch_add(1);
}
