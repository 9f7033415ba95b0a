/*
 * Serves one client's AE calls: category and attribute queries, area browsing, and the
 * subscriptions held in a list keyed by handle. A client call first passes a startup or
 * disconnection check, then finds its subscription by handle. Fired events arrive through
 * deliverEvent, which queues shaped copies on matching subscriptions and wakes the delivery
 * thread. onDeliveryCycle then hands due batches and refresh events to the client callbacks.
 * Subscriptions and event waits are counted in the process-wide KitBudget, and each path that
 * drops subscriptions gives their share back.
 */
#include "kit/SOAeSServer.h"

#include <algorithm>

#include "kit/KitBudget.h"
#include "kit/SOAeSCreator.h"
#include "kit/SOAeSEntry.h"
#include "kit/SOAeSEvent.h"
#include "platform/Clock.h"
#include "platform/Event.h"

namespace {

bool hasWildcards(const std::string& s) {
    // Any of these characters makes a name a pattern, which setFilter accepts without a lookup:
    // "Area*" passes, while "Area1" must exist.
    return s.find_first_of("*?#[") != std::string::npos;
}

} // namespace

SOAeSServer::SOAeSServer(std::uint8_t serverInstance) : SOSrvServer(kKitObjTypeServerAE, serverInstance) {}

SOAeSServer::~SOAeSServer() {
    // A refresh the application still serves must not wake a server that is gone.
    for (const SOCmnPointer<SOAeSSubscription>& s : m_subscriptions.snapshot())
        s->dropRefresh();
    // Subscriptions still listed at destruction give their budget share back here, one per entry.
    giveSubscriptions(m_subscriptions.size());
    endEventsWaiting();
}

void SOAeSServer::endEventsWaiting() {
    // The exchange makes sure that lowering the flag and ending the budget wait happen once,
    // whichever of the destructor, a disconnect or a cycle gets there first.
    if (m_eventsWaiting.exchange(false))
        KitBudget::instance().endEventWait();
}

void SOAeSServer::endEventsWaitingUnlessStorm() {
    if (!m_eventsWaiting.exchange(false))
        return;
    // The flag is down before the look: a storm queued after the look finds it down and begins
    // a wait of its own; one queued before it (during the callbacks) is seen here.
    const bool storm = static_cast<bool>(
        m_subscriptions.findIf([](const SOCmnPointer<SOAeSSubscription>& s) { return s->holdsStorm(); }));
    // When the exchange finds the flag still down, this cycle takes the wait back over instead of
    // ending it.
    if (storm && !m_eventsWaiting.exchange(true))
        return; // the wait goes on, ended by a cycle after the storm has gone out
    // No storm waits; or a concurrent delivery has begun a wait of its own, and this one ends.
    KitBudget::instance().endEventWait();
}

HRESULT SOAeSServer::waitForAreaSpaceStartup() {
    return S_OK;
}
HRESULT SOAeSServer::waitForIOStartup() {
    return S_OK;
}

// No entry, or no area space for this instance, answers false.
bool SOAeSServer::isAreaName(const SOCmnString& name) {
    SOCmnPointer<SOAeSEntry> entry = getSOAeSEntry();
    SOCmnPointer<SOAeSAreaSpaceRoot> root = entry ? entry->getAreaSpaceRoot(getServerInstance()) : nullptr;
    return root && root->findBranch(name, true);
}

bool SOAeSServer::isSourceName(const SOCmnString& name) {
    SOCmnPointer<SOAeSEntry> entry = getSOAeSEntry();
    SOCmnPointer<SOAeSAreaSpaceRoot> root = entry ? entry->getAreaSpaceRoot(getServerInstance()) : nullptr;
    return root && root->findLeaf(name, true);
}

bool SOAeSServer::supportsAreaBrowsing() {
    return true;
}

// An empty path browses the root, and a path that is not found leaves names unchanged. An empty
// filter takes every name. Otherwise a name must match through matchPattern, and it is kept only
// when its element is browsable by this server.
void SOAeSServer::browseAreaSpace(const SOCmnString& areaPath, bool areas, const SOCmnString& filter,
                                  std::vector<SOCmnString>& names) {
    SOCmnPointer<SOAeSEntry> entry = getSOAeSEntry();
    SOCmnPointer<SOAeSAreaSpaceRoot> root = entry ? entry->getAreaSpaceRoot(getServerInstance()) : nullptr;
    if (!root)
        return;
    SOCmnPointer<SOCmnElement> start =
        areaPath.isEmpty() ? SOCmnPointer<SOCmnElement>(root) : root->findBranch(areaPath, true);
    if (!start)
        return;
    for (const SOCmnPointer<SOCmnElement>& e :
         (areas ? start->getBranchList() : start->getLeafList()).snapshot()) {
        const SOCmnString name = e->getName();
        if (!filter.isEmpty() && !matchPattern(name, filter, false))
            continue;
        if (e->isBrowsable(this))
            names.push_back(name);
    }
}

// A failing beginClientCall is returned as it is. Only on S_OK does the startup hook run, with io
// choosing the I/O wait over the area-space wait.
HRESULT SOAeSServer::startupWait(bool io) {
    HRESULT hr = beginClientCall();
    return hr == S_OK ? afterStartupHook(io ? waitForIOStartup() : waitForAreaSpaceStartup()) : hr;
}

HRESULT SOAeSServer::getStatus(KitServerStatus& status) {
    SOCmnPointer<SOAeSEntry> entry = getSOAeSEntry();
    return getStatusOf(entry.get(), static_cast<std::uint32_t>(m_subscriptions.size()), status);
}

// A category is returned when its event type shares a bit with eventTypes. A mask with no bit of
// OPC_ALL_EVENTS is rejected, and this check comes after the startup wait, so a failing startup is
// reported first.
HRESULT SOAeSServer::queryEventCategories(std::uint32_t eventTypes, std::vector<KitAeCategory>& out) {
    out.clear();
    HRESULT hr = startupWait(true);
    if (FAILED(hr))
        return hr;
    if ((eventTypes & OPC_ALL_EVENTS) == 0)
        return E_INVALIDARG;
    SOCmnPointer<SOAeSEntry> entry = getSOAeSEntry();
    if (!entry)
        return E_FAIL;
    for (const SOCmnPointer<SOAeSCategory>& c : entry->getEventSpaceRoot()->getCategories())
        if (c->getEventType() & eventTypes)
            out.push_back(KitAeCategory{c->getCategoryId(), c->getDescription().str(), c->getEventType()});
    return S_OK;
}

// An unknown category, or no entry, gives E_INVALIDARG; the attributes come in the category's
// order.
HRESULT SOAeSServer::queryEventAttributes(std::uint32_t categoryId, std::vector<KitAeAttribute>& out) {
    out.clear();
    HRESULT hr = startupWait(true);
    if (FAILED(hr))
        return hr;
    SOCmnPointer<SOAeSEntry> entry = getSOAeSEntry();
    SOCmnPointer<SOAeSCategory> c = entry ? entry->getEventSpaceRoot()->getCategory(categoryId) : nullptr;
    if (!c)
        return E_INVALIDARG;
    for (const SOCmnPointer<SOAeSAttribute>& a : c->getAttributes())
        out.push_back(KitAeAttribute{a->getAttributeId(), a->getDescription().str(), a->getDatatype()});
    return S_OK;
}

// out is cleared first, so a failure leaves it empty. A non-empty path must name a known area
// before the browse runs.
HRESULT SOAeSServer::browseAreas(const std::string& areaPath, bool areas, const std::string& filter,
                                 std::vector<std::string>& out) {
    out.clear();
    HRESULT hr = startupWait(false);
    if (FAILED(hr))
        return hr;
    if (!supportsAreaBrowsing())
        return E_NOTIMPL;
    if (!areaPath.empty() && !isAreaName(areaPath))
        return E_INVALIDARG;
    std::vector<SOCmnString> names;
    browseAreaSpace(areaPath, areas, filter, names);
    for (const SOCmnString& n : names)
        out.push_back(n.str());
    return S_OK;
}

SOCmnPointer<SOAeSSubscription> SOAeSServer::findSubscription(std::uint32_t handle) const {
    return m_subscriptions.find(handle);
}

// IO calls go through startupWait, while the others only refuse a disconnected client. Either way
// an unknown handle is E_INVALIDARG and sub is left as it was.
HRESULT SOAeSServer::beginSubscriptionCall(std::uint32_t subscriptionHandle, CallWait wait,
                                           SOCmnPointer<SOAeSSubscription>& sub) {
    if (wait == CallWait::IO) {
        HRESULT hr = startupWait(true);
        if (FAILED(hr))
            return hr;
    } else if (isDisconnected()) {
        return RPC_E_DISCONNECTED;
    }
    sub = findSubscription(subscriptionHandle);
    if (!sub)
        return E_INVALIDARG;
    return S_OK;
}

HRESULT SOAeSServer::createSubscription(bool active, KitAeEventCallback callback,
                                        std::uint32_t& subscriptionHandle) {
    HRESULT hr = startupWait(true);
    if (FAILED(hr))
        return hr;
    // There are two limits: this server's maximum and the process-wide budget. The budget is asked
    // only when the local check passes, so a refusal by the local limit takes nothing from it.
    if (m_subscriptions.size() >= m_maxSubscriptions.load() || !KitBudget::instance().takeSubscription())
        return E_OUTOFMEMORY;
    SOCmnPointer<SOAeSEntry> entry = getSOAeSEntry();
    SOCmnPointer<SOAeSCreator> creator = entry ? entry->getCreator() : nullptr;
    SOCmnPointer<SOAeSSubscription> sub(creator ? creator->createSubscription(this)
                                                : new SOAeSSubscription());
    // A null result from a creator gives the budget share back before failing.
    if (!sub) {
        KitBudget::instance().giveSubscription();
        return E_OUTOFMEMORY;
    }
    std::uint32_t handle = 0;
    {
        // Handles come from a counter under its own lock, so concurrent creations get distinct
        // keys: with m_nextHandle at 5, one caller gets 5 and the next gets 6.
        std::lock_guard<std::mutex> g(m_handleLock);
        handle = m_nextHandle++;
    }
    sub->setHandle(handle);
    sub->setCallback(std::move(callback));
    // The subscription is listed before activation, because onSetActive may fire events for it
    // alone, and deliverEvent finds `only` through this list.
    m_subscriptions.add(handle, sub);
    subscriptionHandle = handle;
    if (active && sub->setActiveState(true))
        sub->onSetActive(true);
    return S_OK;
}

HRESULT SOAeSServer::setFilter(std::uint32_t subscriptionHandle, const KitAeFilter& filter) {
    SOCmnPointer<SOAeSSubscription> sub;
    HRESULT hr = beginSubscriptionCall(subscriptionHandle, CallWait::None, sub);
    if (FAILED(hr))
        return hr;
    // Severity must lie in 1..1000 with low not above high: 1..1000 passes, while 500..400 and
    // 0..10 fail. eventTypes must be non-zero and hold only bits of OPC_ALL_EVENTS.
    if (filter.lowSeverity < 1 || filter.highSeverity > 1000 || filter.lowSeverity > filter.highSeverity)
        return E_INVALIDARG;
    if (filter.eventTypes == 0 || (filter.eventTypes & ~OPC_ALL_EVENTS) != 0)
        return E_INVALIDARG;
    // The area space is waited for and consulted only when the filter names areas or sources;
    // plain names must exist, and patterns pass unchecked.
    if (!filter.areas.empty() || !filter.sources.empty()) {
        hr = startupWait(false);
        if (FAILED(hr))
            return hr;
        for (const std::string& a : filter.areas)
            if (!hasWildcards(a) && !isAreaName(a))
                return E_INVALIDARG;
        for (const std::string& s : filter.sources)
            if (!hasWildcards(s) && !isSourceName(s))
                return E_INVALIDARG;
    }
    // Nothing is stored until every check has passed, so a rejected filter leaves the previous one
    // in place.
    sub->setFilter(filter);
    return S_OK;
}

HRESULT SOAeSServer::getFilter(std::uint32_t subscriptionHandle, KitAeFilter& filter) {
    SOCmnPointer<SOAeSSubscription> sub;
    HRESULT hr = beginSubscriptionCall(subscriptionHandle, CallWait::None, sub);
    if (FAILED(hr))
        return hr;
    filter = sub->getFilter();
    return S_OK;
}

HRESULT SOAeSServer::setSubscriptionActive(std::uint32_t subscriptionHandle, bool active) {
    SOCmnPointer<SOAeSSubscription> sub;
    HRESULT hr = beginSubscriptionCall(subscriptionHandle, CallWait::IO, sub);
    if (FAILED(hr))
        return hr;
    if (sub->setActiveState(active))
        sub->onSetActive(active);
    return S_OK;
}

HRESULT SOAeSServer::setSubscriptionBuffering(std::uint32_t subscriptionHandle, std::uint32_t bufferTime,
                                              std::uint32_t maxSize) {
    SOCmnPointer<SOAeSSubscription> sub;
    HRESULT hr = beginSubscriptionCall(subscriptionHandle, CallWait::None, sub);
    if (FAILED(hr))
        return hr;
    sub->setBuffering(bufferTime, maxSize);
    wakeDelivery(); // what waits may be due under the new values
    return S_OK;
}

HRESULT SOAeSServer::getSubscriptionState(std::uint32_t subscriptionHandle, KitAeSubscriptionState& state) {
    SOCmnPointer<SOAeSSubscription> sub;
    HRESULT hr = beginSubscriptionCall(subscriptionHandle, CallWait::None, sub);
    if (FAILED(hr))
        return hr;
    state = sub->getState();
    return S_OK;
}

HRESULT SOAeSServer::selectReturnedAttributes(std::uint32_t subscriptionHandle, std::uint32_t categoryId,
                                              const std::vector<std::uint32_t>& attributeIds) {
    SOCmnPointer<SOAeSSubscription> sub;
    HRESULT hr = beginSubscriptionCall(subscriptionHandle, CallWait::IO, sub);
    if (FAILED(hr))
        return hr;
    SOCmnPointer<SOAeSEntry> entry = getSOAeSEntry();
    SOCmnPointer<SOAeSCategory> c = entry ? entry->getEventSpaceRoot()->getCategory(categoryId) : nullptr;
    if (!c)
        return E_INVALIDARG;
    // Every requested id must be one of the category's attributes. A single unknown id rejects the
    // whole list and nothing is stored, while an empty list passes.
    const std::vector<SOCmnPointer<SOAeSAttribute>> known = c->getAttributes();
    for (std::uint32_t id : attributeIds)
        if (std::none_of(known.begin(), known.end(),
                         [id](const SOCmnPointer<SOAeSAttribute>& a) { return a->getAttributeId() == id; }))
            return E_INVALIDARG;
    sub->setReturnedAttributes(categoryId, attributeIds);
    return S_OK;
}

HRESULT SOAeSServer::getReturnedAttributes(std::uint32_t subscriptionHandle, std::uint32_t categoryId,
                                           std::vector<std::uint32_t>& attributeIds) {
    attributeIds.clear();
    SOCmnPointer<SOAeSSubscription> sub;
    HRESULT hr = beginSubscriptionCall(subscriptionHandle, CallWait::IO, sub);
    if (FAILED(hr))
        return hr;
    SOCmnPointer<SOAeSEntry> entry = getSOAeSEntry();
    SOCmnPointer<SOAeSCategory> c = entry ? entry->getEventSpaceRoot()->getCategory(categoryId) : nullptr;
    if (!c)
        return E_INVALIDARG;
    // When the subscription stores no selection for the category, every attribute of the category
    // is reported, in the category's order.
    if (!sub->getReturnedAttributes(categoryId, attributeIds))
        for (const SOCmnPointer<SOAeSAttribute>& a : c->getAttributes())
            attributeIds.push_back(a->getAttributeId());
    return S_OK;
}

HRESULT SOAeSServer::refresh(std::uint32_t subscriptionHandle, KitAeRefreshCallback callback) {
    SOCmnPointer<SOAeSSubscription> sub;
    HRESULT hr = beginSubscriptionCall(subscriptionHandle, CallWait::IO, sub);
    if (FAILED(hr))
        return hr;
    // The wake runs under the subscription's lock, and every path that lets this object go drops
    // the refresh first: it never reaches a server that is gone.
    const std::uint32_t id = sub->beginRefresh(std::move(callback), [this] { wakeDelivery(); });
    if (id == 0)
        return E_FAIL;
    sub->onRefresh(id);
    return S_OK;
}

HRESULT SOAeSServer::cancelRefresh(std::uint32_t subscriptionHandle) {
    SOCmnPointer<SOAeSSubscription> sub;
    HRESULT hr = beginSubscriptionCall(subscriptionHandle, CallWait::None, sub);
    if (FAILED(hr))
        return hr;
    return sub->cancelRefresh() ? S_OK : E_FAIL;
}

HRESULT SOAeSServer::removeSubscription(std::uint32_t subscriptionHandle) {
    SOCmnPointer<SOAeSSubscription> sub;
    HRESULT hr = beginSubscriptionCall(subscriptionHandle, CallWait::None, sub);
    if (FAILED(hr))
        return hr;
    // The budget share goes back only when this call took the entry out; a concurrent removal or
    // disconnect that got there first gives it instead.
    if (m_subscriptions.remove(subscriptionHandle))
        KitBudget::instance().giveSubscription();
    // The refresh is dropped even when another call removed the entry first, so its wake is cut
    // before the deactivation.
    sub->dropRefresh();
    if (sub->setActiveState(false))
        sub->onSetActive(false);
    return S_OK;
}

// Returns true only from the server holding `only`, which makes fireEvent stop; without `only`,
// every server gets the event and each returns false. Targets are gathered under the list lock,
// and the event is converted once and queued outside that lock, each subscription shaping its own
// copy. With no target or no client, nothing is queued and no wait begins.
bool SOAeSServer::deliverEvent(SOAeSEvent* event, SOAeSSubscription* only) {
    bool mine = false;
    std::vector<SOCmnPointer<SOAeSSubscription>> targets;
    m_subscriptions.forEach([&](const SOCmnPointer<SOAeSSubscription>& s) {
        if (only) {
            if (s.get() != only)
                return;
            mine = true;
        }
        // The state and the filter are checked under the list lock, so a subscription removed
        // concurrently is never a target.
        if (s->isActive() && s->matches(*event))
            targets.push_back(s);
    });
    if (targets.empty() || !hasClient())
        return mine;
    const KitAeEvent ev = event->toClientEvent();
    // All targets share one tick, so their buffer times count from the same moment.
    const std::uint64_t now = platform::clock().tickMs();
    for (const SOCmnPointer<SOAeSSubscription>& s : targets)
        s->queueEvent(s->shape(ev), now);
    // A storm's memory goes back to the system once its events are delivered (KitBudget).
    if (!m_eventsWaiting.exchange(true))
        KitBudget::instance().beginEventWait();
    // Also for a batch that is not due yet: the delivery thread has to learn when it will be.
    wakeDelivery();
    return mine;
}

// Runs on the delivery thread with the current tick. It returns the smallest value any
// subscription's takeDue gave, or kInfinite when there are none: answers of 200 and 50 give 50.
std::uint32_t SOAeSServer::onDeliveryCycle(std::uint64_t nowTick) {
    std::uint32_t next = platform::kInfinite;
    bool sent = false;
    std::size_t delivered = 0;
    // A snapshot, so the clients' callbacks run without the list lock and other threads' list
    // calls are not held up by them.
    for (const SOCmnPointer<SOAeSSubscription>& s : m_subscriptions.snapshot()) {
        std::vector<std::vector<KitAeEvent>> batches;
        next = std::min(next, s->takeDue(nowTick, batches));
        if (!batches.empty()) {
            KitAeEventCallback cb = s->getCallback();
            for (const std::vector<KitAeEvent>& batch : batches) {
                // A subscription switched off or removed meanwhile gets nothing more.
                if (!cb || !s->isActive() || !m_subscriptions.containsValue(s))
                    break;
                cb(s->getHandle(), batch);
                sent = true;
                // Only events that reached a callback are counted back to the budget; batches
                // skipped after a deactivation or removal are not counted.
                delivered += batch.size();
            }
        }
        // A refresh's events, whatever the subscription's state.
        std::vector<std::vector<KitAeEvent>> refresh;
        bool last = false;
        if (KitAeRefreshCallback cb = s->takeRefresh(refresh, last)) {
            // last is passed as true only with the final batch: with three batches and last set,
            // only the third call gets true.
            for (std::size_t i = 0; i < refresh.size(); ++i)
                cb(s->getHandle(), refresh[i], last && i + 1 == refresh.size());
            sent = sent || !refresh.empty();
        }
    }
    if (sent)
        noteUpdateSent();
    if (delivered != 0)
        KitBudget::instance().giveEvents(delivered);
    // Looked at after the callbacks: a storm queued while they ran goes out in the cycle its
    // wake brings, and the wait goes on until then. A few events waiting for their buffer time
    // hold no wait, so clients that keep some waiting hold up no other client's hand-back; nor do
    // a few queued while the callbacks ran: they count when they go out (KitBudget::giveEvents).
    endEventsWaitingUnlessStorm();
    return next;
}

// Each subscription is switched off and its refresh dropped before the list is emptied, so a cycle
// still holding a snapshot sends it no more batches.
void SOAeSServer::disconnectClient() {
    SOSrvServer::disconnectClient();
    for (const SOCmnPointer<SOAeSSubscription>& s : m_subscriptions.snapshot()) {
        s->setActiveState(false);
        s->dropRefresh();
    }
    // With a predicate that is always true, removeIf empties the list and returns how many entries
    // it took, and that count is what goes back to the budget.
    giveSubscriptions(m_subscriptions.removeIf([](const SOCmnPointer<SOAeSSubscription>&) { return true; }));
    endEventsWaiting();
}

void SOAeSServer::giveSubscriptions(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        KitBudget::instance().giveSubscription();
}
