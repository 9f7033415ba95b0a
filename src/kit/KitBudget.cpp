#include "kit/KitBudget.h"

#include <algorithm>

#include "platform/Event.h"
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
    m_settleEvents.fetch_add(n);
    // The last events of a storm may go out after its wait has ended (queued while it was still
    // open, too few to hold it): with no wait under way no end would look at the count again.
    // Both counts are sequentially consistent: either this sees the last wait still under way and
    // its end sees these events, or this looks itself.
    if (m_eventWaits.load() == 0 && handBack(m_deliveredSinceRelease, kReleaseAfterEvents))
        oweSettle();
}

bool KitBudget::handBack(std::atomic<std::size_t>& freed, std::size_t after) {
    // Of two callers that meet the count, the one that resets it hands back; what is freed
    // meanwhile does not make the reset fail.
    std::size_t n = freed.load();
    while (n >= after && !freed.compare_exchange_weak(n, 0)) {
    }
    if (n < after)
        return false;
    platform::releaseFreeMemory();
    m_releases.fetch_add(1);
    return true;
}

void KitBudget::oweSettle() {
    std::lock_guard lock(m_settleLock);
    m_settleFresh = true;
    m_settleOwed.store(true);
}

std::uint32_t KitBudget::settle(std::uint64_t nowTick) {
    if (!m_settleOwed.load())
        return platform::kInfinite;
    {
        std::lock_guard lock(m_settleLock);
        if (!m_settleOwed.load())
            return platform::kInfinite;
        // A period begins when the hand-back is owed anew (or when a test has put in another clock;
        // the delivery threads' ticks, read before they come here, may be a little out of order).
        if (m_settleFresh || nowTick + kSettleMs < m_settleLastTick) {
            m_settleFresh = false;
            m_settledOnce = false;
            m_settleEvents.store(0);
            m_settleBytes.store(0);
            m_settleAt = nowTick + kSettleMs;
            m_settleLastTick = nowTick;
        } else {
            m_settleLastTick = std::max(m_settleLastTick, nowTick);
        }
        if (nowTick < m_settleAt)
            return static_cast<std::uint32_t>(m_settleAt - nowTick);
        const std::size_t events = m_settleEvents.exchange(0);
        const std::size_t bytes = m_settleBytes.exchange(0);
        m_settleAt = nowTick + kSettleMs;
        // Only the flow counts: a wait or teardown that one client keeps under way (a queue read
        // slowly, events kept for their buffer time) holds up no other's storm, and ends with a
        // hand-back of its own at its count.
        if (events >= kSettleEvents || bytes >= kSettleBytes) {
            m_settledOnce = false; // still under way
            return kSettleMs;
        }
        if (m_settledOnce) {
            // Settled twice in a row: the storm is over and its memory went back.
            m_settleOwed.store(false);
            return platform::kInfinite;
        }
        m_settledOnce = true;
    }
    // Settled: what the storm held after the hand-back at its count is free now. One more period
    // is looked at, for a storm that only paused.
    platform::releaseFreeMemory();
    m_settles.fetch_add(1);
    return kSettleMs;
}
