#pragma once
// The process-wide budget of what clients may make the server hold: the items of all groups and
// the AE subscriptions of all AE server objects, over every client. A group's item or a
// subscription past the budget is refused with E_OUTOFMEMORY (as past a per-group or per-session
// limit) and the server serves on; what is removed makes room again.
//
// The memory of a large teardown is handed back to the system, so that a server whose clients
// have gone shrinks again. Teardowns may overlap (two sessions ending at once): the memory goes
// back when the last of them ends, as one that ended earlier would hand back only its own part
// while the other's items were still being freed. A storm of AE events is handed back the same
// way, but on a count of its own: while a server object has a storm of events waiting for its
// clients it holds an event wait (beginEventWait/endEventWait), the events it delivered count
// towards the hand-back, and the memory goes back once the last wait has ended, or, for events
// delivered with no wait under way, as soon as they reach the count. The two never
// hold each other up: events that AE clients keep waiting for their buffer time do not hold a
// teardown's hand-back, and a teardown's hand-back leaves the count of a storm under way alone.
// Client output has a count of its own as well: a session whose outbound queue holds much for a
// client that reads slowly holds an outbound wait (beginOutboundWait/endOutboundWait), what goes
// out of such queues counts towards the hand-back, and the memory goes back once the last of them
// has drained; it neither holds up nor is held up by the other two.
//
// A hand-back at the count of events or of sent output may come while the storm is still under
// way (a server that falls behind the storm ends its waits again and again): what the storm still
// held then (events on their way to the clients, text queued for them) is freed after it. Such a
// hand-back therefore leaves one more owed, made once the flow has settled: less than
// kSettleEvents events and kSettleBytes bytes given in a whole kSettleMs, whatever teardowns and
// waits are under way (they hold it up no more than the counts hold each other up). The delivery
// threads look (settle) as they serve their server objects; a storm that goes on after that
// hand-back is followed by one more once it settles again.
//
// Thread contract: every operation may be called from any thread; the counts are atomic and no
// lock is taken, but for settle() and the hand-back at a count, which take m_settleLock (a leaf:
// nothing is called while it is held).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

class KitBudget {
public:
    static constexpr std::size_t kDefaultMaxItems = 1000000;
    static constexpr std::size_t kDefaultMaxSubscriptions = 1024;
    // Freed items after which the end of a teardown hands memory back.
    static constexpr std::size_t kReleaseAfterItems = 20000;
    // Delivered events after which the end of an event wait hands memory back.
    static constexpr std::size_t kReleaseAfterEvents = 20000;
    // Bytes sent from outbound queues after which the end of an outbound wait hands memory back.
    static constexpr std::size_t kReleaseAfterOutboundBytes = 4u << 20;
    // A flow that gives less than this in kSettleMs has settled.
    static constexpr std::uint32_t kSettleMs = 1000;
    static constexpr std::size_t kSettleEvents = 64;
    static constexpr std::size_t kSettleBytes = 64u << 10;

    static KitBudget& instance();

    void setLimits(std::size_t maxItems, std::size_t maxSubscriptions);
    std::size_t getMaxItems() const { return m_maxItems.load(); }
    std::size_t getMaxSubscriptions() const { return m_maxSubscriptions.load(); }
    std::size_t getItemCount() const { return m_items.load(); }
    std::size_t getSubscriptionCount() const { return m_subscriptions.load(); }

    // One more; false (nothing taken) when the budget is used up.
    bool takeItem();
    void giveItems(std::size_t n);
    bool takeSubscription();
    void giveSubscription();
    // Events delivered to clients (their memory is free again); with no event wait under way,
    // hands back at once when kReleaseAfterEvents were delivered since the last hand-back.
    void giveEvents(std::size_t n);
    // Bytes of client output sent from an outbound queue (their memory is free again).
    void giveOutboundBytes(std::size_t n) {
        m_sentSinceRelease.fetch_add(n);
        m_settleBytes.fetch_add(n);
    }

    // Makes the hand-back owed after a storm once the flow has settled. Returns the milliseconds
    // after which it wants to look again, platform::kInfinite when nothing is owed.
    std::uint32_t settle(std::uint64_t nowTick);
    // How often memory was handed back after a storm had settled (not in getReleaseCount()).
    std::size_t getSettleCount() const { return m_settles.load(); }
    bool isSettleOwed() const { return m_settleOwed.load(); }

    // How often the heap's free memory was handed back.
    std::size_t getReleaseCount() const { return m_releases.load(); }
    // Teardowns and event waits under way.
    std::size_t getTeardownCount() const { return m_teardowns.load(); }
    std::size_t getEventWaitCount() const { return m_eventWaits.load(); }
    std::size_t getOutboundWaitCount() const { return m_outboundWaits.load(); }

    // The scope of one teardown (a session's end, a server object's release): at the end of the
    // last one running, when kReleaseAfterItems items were freed since the last hand-back, the
    // memory goes back. Each begin is matched by one end.
    void beginFreeing() { m_teardowns.fetch_add(1); }
    void endFreeing() {
        if (m_teardowns.fetch_sub(1) == 1)
            handBack(m_freedSinceRelease, kReleaseAfterItems);
    }
    // A server object has a storm waiting for its clients / none any more: at the end of the last
    // wait, when kReleaseAfterEvents events were delivered since the last hand-back, the memory
    // goes back. Each begin is matched by one end.
    void beginEventWait() { m_eventWaits.fetch_add(1); }
    void endEventWait() {
        if (m_eventWaits.fetch_sub(1) == 1 && handBack(m_deliveredSinceRelease, kReleaseAfterEvents))
            oweSettle();
    }

    // A session's outbound queue holds much for its client / has drained: at the end of the last
    // wait, when kReleaseAfterOutboundBytes were sent from queues since the last hand-back, the
    // memory goes back. Each begin is matched by one end.
    void beginOutboundWait() { m_outboundWaits.fetch_add(1); }
    void endOutboundWait() {
        if (m_outboundWaits.fetch_sub(1) == 1 && handBack(m_sentSinceRelease, kReleaseAfterOutboundBytes))
            oweSettle();
    }

    class Teardown {
    public:
        Teardown() { instance().beginFreeing(); }
        ~Teardown() { instance().endFreeing(); }
        Teardown(const Teardown&) = delete;
        Teardown& operator=(const Teardown&) = delete;
    };

private:
    static bool take(std::atomic<std::size_t>& used, const std::atomic<std::size_t>& max);
    // Hands the heap's free memory back when `freed` reached `after` (and starts it again); true
    // when it did.
    bool handBack(std::atomic<std::size_t>& freed, std::size_t after);
    // A hand-back at a count came during a storm: one more is owed once the flow has settled.
    void oweSettle();

    std::atomic<std::size_t> m_maxItems{kDefaultMaxItems};
    std::atomic<std::size_t> m_maxSubscriptions{kDefaultMaxSubscriptions};
    std::atomic<std::size_t> m_items{0};
    std::atomic<std::size_t> m_subscriptions{0};
    std::atomic<std::size_t> m_freedSinceRelease{0};
    std::atomic<std::size_t> m_deliveredSinceRelease{0};
    std::atomic<std::size_t> m_teardowns{0};
    std::atomic<std::size_t> m_eventWaits{0};
    std::atomic<std::size_t> m_sentSinceRelease{0};
    std::atomic<std::size_t> m_outboundWaits{0};
    std::atomic<std::size_t> m_releases{0};

    // Given since the settle period began (counted always, read only while a settle is owed).
    std::atomic<std::size_t> m_settleEvents{0};
    std::atomic<std::size_t> m_settleBytes{0};
    std::atomic<bool> m_settleOwed{false};
    std::atomic<std::size_t> m_settles{0};
    std::mutex m_settleLock;
    // Under m_settleLock: a period is to begin at the next look (owed anew); when the period ends;
    // the last look's tick; whether the last period settled and was handed back.
    bool m_settleFresh = false;
    std::uint64_t m_settleAt = 0;
    std::uint64_t m_settleLastTick = 0;
    bool m_settledOnce = false;
};
