/*
 * The per-subscription side of the AE server: one lock guards all its state, matches() filters
 * fired events, shape() trims their attributes to the client's selection, and queueEvent() buffers
 * them until a delivery cycle takes them out in batches with takeDue(). A refresh runs beside
 * normal delivery. beginRefresh() opens it with a wake function, refreshEvent() adds matching
 * events and wakes the deliverer when a batch fills, and endRefresh() or cancelRefresh() close it.
 * takeRefresh() hands out batches until a closed refresh is drained. Turning the subscription off
 * drops its waiting events and, after a storm, their extra room.
 */
#include "kit/SOAeSSubscription.h"

#include <algorithm>

#include "kit/SOAeSEvent.h"
#include "kit/SOCmnElement.h"
#include "kit/SOSrvServer.h"
#include "platform/Event.h"

SOAeSSubscription::SOAeSSubscription(std::uint8_t serverInstance)
    : SOCmnObject(kKitObjTypeSubscription), m_serverInstance(serverInstance) {}

std::uint32_t SOAeSSubscription::getHandle() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_handle;
}

void SOAeSSubscription::setHandle(std::uint32_t handle) {
    std::lock_guard<std::mutex> g(m_lock);
    m_handle = handle;
}

bool SOAeSSubscription::isActive() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_active;
}

// Returns true only when the state really changes. Turning off drops the queued events under the
// same lock, so a concurrent takeDue() finds none of them.
bool SOAeSSubscription::setActiveState(bool active) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_active == active)
        return false;
    m_active = active;
    if (!active)
        releaseWaiting();
    return true;
}

// Buffer time is clamped to kMaxBufferTime, and a maxSize of 0 means kMaxWaitingEvents, so
// m_maxSize is never 0 after this call.
void SOAeSSubscription::setBuffering(std::uint32_t bufferTime, std::uint32_t maxSize) {
    std::lock_guard<std::mutex> g(m_lock);
    m_bufferTime = std::min(bufferTime, kMaxBufferTime);
    m_maxSize = maxSize == 0 ? kMaxWaitingEvents : std::min(maxSize, kMaxWaitingEvents);
}

KitAeSubscriptionState SOAeSSubscription::getState() const {
    std::lock_guard<std::mutex> g(m_lock);
    return KitAeSubscriptionState{m_active, m_bufferTime, m_maxSize};
}

// Replaces any earlier selection for the category. An empty list is stored as a selection too, so
// shape() then sends that category's events with no attributes.
void SOAeSSubscription::setReturnedAttributes(std::uint32_t categoryId,
                                              const std::vector<std::uint32_t>& attributeIds) {
    std::lock_guard<std::mutex> g(m_lock);
    m_returnedAttributes[categoryId] = attributeIds;
}

bool SOAeSSubscription::getReturnedAttributes(std::uint32_t categoryId,
                                              std::vector<std::uint32_t>& attributeIds) const {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_returnedAttributes.find(categoryId);
    if (it == m_returnedAttributes.end()) {
        attributeIds.clear();
        return false;
    }
    attributeIds = it->second;
    return true;
}

// With no selection for the category the event passes unchanged. Otherwise the output carries
// exactly the selected ids, in selection order, and an id the event lacks gets an empty Variant:
// selection {3,1} over attributes {1:a,2:b} gives {3:empty,1:a}. getReturnedAttributes() takes
// m_lock, so callers must not hold it.
KitAeEvent SOAeSSubscription::shape(const KitAeEvent& event) const {
    std::vector<std::uint32_t> selected;
    if (!getReturnedAttributes(event.category, selected))
        return event;
    KitAeEvent out = event;
    out.attributes.clear();
    for (std::uint32_t id : selected) {
        platform::Variant v;
        for (const auto& [have, value] : event.attributes)
            if (have == id) {
                v = value;
                break;
            }
        out.attributes.emplace_back(id, std::move(v));
    }
    return out;
}

// Returns true when the deliverer should run now: buffer time 0, maxSize reached, or the oldest
// waiting event is at least bufferTime ticks old. The first event into an empty list starts that
// clock, and an inactive subscription drops the event.
bool SOAeSSubscription::queueEvent(KitAeEvent event, std::uint64_t nowTick) {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_active)
        return false;
    if (m_waiting.empty())
        m_firstWaitingTick = nowTick;
    m_waiting.push_back(std::move(event));
    return m_bufferTime == 0 || (m_maxSize != 0 && m_waiting.size() >= m_maxSize) ||
           nowTick - m_firstWaitingTick >= m_bufferTime;
}

// Callers hold m_lock.
void SOAeSSubscription::releaseWaiting() {
    // A storm leaves the list as long as the most events that ever waited, in every subscription
    // it reached: that room goes back with the events, beyond what an ordinary flow needs.
    if (m_waiting.capacity() > kKeptWaitingRoom)
        std::vector<KitAeEvent>().swap(m_waiting);
    else
        m_waiting.clear();
}

bool SOAeSSubscription::holdsStorm() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_waiting.capacity() > kKeptWaitingRoom; // an empty list keeps no more (releaseWaiting)
}

std::uint32_t SOAeSSubscription::takeDue(std::uint64_t nowTick,
                                         std::vector<std::vector<KitAeEvent>>& batches) {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_active) {
        releaseWaiting();
        return platform::kInfinite;
    }
    if (m_waiting.empty())
        return platform::kInfinite;
    // With maxSize 10 and 25 waiting, if time is not up two batches of 10 go and 5 stay; if time
    // is up the batches are 10, 10 and 5. With maxSize 0, only time up sends, as one batch of
    // everything.
    const bool timeUp = m_bufferTime == 0 || nowTick - m_firstWaitingTick >= m_bufferTime;
    const std::size_t chunk = m_maxSize == 0 ? m_waiting.size() : m_maxSize;
    std::size_t taken = 0;
    // Full batches go at once; a partial one waits for the buffer time.
    while ((m_maxSize != 0 && m_waiting.size() - taken >= m_maxSize) ||
           (timeUp && taken < m_waiting.size())) {
        const std::size_t n = std::min(chunk, m_waiting.size() - taken);
        batches.emplace_back(
            std::make_move_iterator(m_waiting.begin() + static_cast<std::ptrdiff_t>(taken)),
            std::make_move_iterator(m_waiting.begin() + static_cast<std::ptrdiff_t>(taken + n)));
        taken += n;
    }
    m_waiting.erase(m_waiting.begin(), m_waiting.begin() + static_cast<std::ptrdiff_t>(taken));
    if (m_waiting.empty()) {
        releaseWaiting();
        return platform::kInfinite;
    }
    // The return value is the ticks until the remaining events fall due, or kInfinite when nothing
    // waits.
    if (taken != 0)
        m_firstWaitingTick = nowTick; // the rest starts a new wait
    const std::uint64_t waited = nowTick - m_firstWaitingTick;
    // For example, with bufferTime 100 and 30 ticks waited, 70 is returned.
    return waited >= m_bufferTime ? 0u : static_cast<std::uint32_t>(m_bufferTime - waited);
}

KitAeFilter SOAeSSubscription::getFilter() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_filter;
}

void SOAeSSubscription::setFilter(const KitAeFilter& filter) {
    std::lock_guard<std::mutex> g(m_lock);
    m_filter = filter;
}

void SOAeSSubscription::setCallback(KitAeEventCallback callback) {
    std::lock_guard<std::mutex> g(m_lock);
    m_callback = std::move(callback);
}

KitAeEventCallback SOAeSSubscription::getCallback() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_callback;
}

void SOAeSSubscription::onSetActive(bool /*active*/) {}

void SOAeSSubscription::onRefresh(std::uint32_t refreshId) {
    endRefresh(refreshId);
}

// Returns 0 while a refresh exists, including one that is ended but not yet drained by
// takeRefresh(). Ids skip 0 on wraparound, so 0 only ever means refused.
std::uint32_t SOAeSSubscription::beginRefresh(KitAeRefreshCallback callback, std::function<void()> wake) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_refresh)
        return 0;
    if (++m_lastRefreshId == 0)
        m_lastRefreshId = 1;
    m_refresh = Refresh{m_lastRefreshId, std::move(callback), std::move(wake), {}, false, false};
    return m_lastRefreshId;
}

// Matching and shaping run before m_lock is taken, because both lock it themselves. Events for
// another id, or after end or cancel, are refused.
bool SOAeSSubscription::refreshEvent(std::uint32_t refreshId, const SOAeSEvent& event) {
    if (!matches(event))
        return false;
    KitAeEvent shaped = shape(event.toClientEvent());
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_refresh || m_refresh->id != refreshId || m_refresh->ended || m_refresh->cancelled)
        return false;
    m_refresh->waiting.push_back(std::move(shaped));
    // Wakes when the count reaches a multiple of maxSize, e.g. at 10, 20 and so on for maxSize 10.
    if (m_maxSize != 0 && m_refresh->waiting.size() % m_maxSize == 0 && m_refresh->wake)
        m_refresh->wake(); // a full batch goes at once
    return true;
}

// Only the first end counts; a repeat, or an id that is no longer current, does nothing.
void SOAeSSubscription::endRefresh(std::uint32_t refreshId) {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_refresh || m_refresh->id != refreshId || m_refresh->ended)
        return;
    m_refresh->ended = true;
    if (m_refresh->wake)
        m_refresh->wake();
}

// Dropping the waiting events means takeRefresh() then gives the callback only an empty last
// batch.
bool SOAeSSubscription::cancelRefresh() {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_refresh || m_refresh->cancelled)
        return false;
    m_refresh->cancelled = true;
    m_refresh->waiting.clear();
    if (m_refresh->wake)
        m_refresh->wake();
    return true;
}

// Discards the refresh outright: its callback gets no last batch.
void SOAeSSubscription::dropRefresh() {
    std::lock_guard<std::mutex> g(m_lock);
    m_refresh.reset();
}

// The callback is returned rather than called, so the caller invokes it after m_lock is released.
// When the refresh is over, everything left goes out: in chunks of maxSize, or as one batch when
// maxSize is 0. An empty batch marks the end if nothing remains, and clearing m_refresh lets a new
// refresh begin.
KitAeRefreshCallback SOAeSSubscription::takeRefresh(std::vector<std::vector<KitAeEvent>>& batches,
                                                    bool& last) {
    last = false;
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_refresh)
        return nullptr;
    Refresh& r = *m_refresh;
    const bool over = r.ended || r.cancelled;
    const std::size_t chunk = m_maxSize == 0 ? r.waiting.size() : m_maxSize;
    std::size_t taken = 0;
    // Full batches go at once; the rest when the refresh is over.
    while (chunk != 0 && (r.waiting.size() - taken >= chunk || (over && taken < r.waiting.size()))) {
        const std::size_t n = std::min(chunk, r.waiting.size() - taken);
        batches.emplace_back(
            std::make_move_iterator(r.waiting.begin() + static_cast<std::ptrdiff_t>(taken)),
            std::make_move_iterator(r.waiting.begin() + static_cast<std::ptrdiff_t>(taken + n)));
        taken += n;
    }
    r.waiting.erase(r.waiting.begin(), r.waiting.begin() + static_cast<std::ptrdiff_t>(taken));
    KitAeRefreshCallback callback = r.callback;
    if (over) {
        if (batches.empty())
            batches.emplace_back(); // the end of the refresh, with nothing left to send
        last = true;
        m_refresh.reset();
    }
    return callback;
}

// The type mask must overlap, an empty category list accepts all categories, severity bounds are
// inclusive, and an empty source list accepts all sources.
bool SOAeSSubscription::matches(const SOAeSEvent& event) const {
    std::lock_guard<std::mutex> g(m_lock);
    const KitAeFilter& f = m_filter;
    if ((event.getEventType() & f.eventTypes) == 0)
        return false;
    if (!f.categories.empty() &&
        std::find(f.categories.begin(), f.categories.end(), event.getCategoryId()) == f.categories.end())
        return false;
    if (event.getSeverity() < f.lowSeverity || event.getSeverity() > f.highSeverity)
        return false;
    const std::string& source = event.getSource().str();
    if (!f.sources.empty() && std::none_of(f.sources.begin(), f.sources.end(), [&](const std::string& p) {
            return SOSrvServer::matchPattern(source, p, false);
        }))
        return false;
    // The areas tried are the source's prefixes before each delimiter, longest first. pos > 0
    // keeps a leading delimiter from yielding an empty area. A source without a delimiter only
    // passes patterns that match the root "".
    if (!f.areas.empty()) {
        // The areas of the source: every path above it, the root area "" for a top-level source.
        bool found = false;
        std::size_t pos = source.rfind(SOCmnElement::kTreeDelimiter);
        if (pos == std::string::npos) {
            found = std::any_of(f.areas.begin(), f.areas.end(),
                                [](const std::string& p) { return SOSrvServer::matchPattern("", p, false); });
        }
        while (!found && pos != std::string::npos && pos > 0) {
            const std::string area = source.substr(0, pos);
            found = std::any_of(f.areas.begin(), f.areas.end(), [&](const std::string& p) {
                return SOSrvServer::matchPattern(area, p, false);
            });
            pos = source.rfind(SOCmnElement::kTreeDelimiter, pos - 1);
        }
        if (!found)
            return false;
    }
    return true;
}
