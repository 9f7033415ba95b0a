// The verbs of AE server objects and their subscriptions: categories, attributes, areas,
// subscribe with its filter and state, refresh, and the events they send back.
#include "kit/ipc/KitIpcVerbs.h"

#include <memory>
#include <mutex>
#include <string>

#include "kit/KitBudget.h"
#include "kit/ipc/IpcCodec.h"

namespace kitipc::ops {

using nlohmann::json;

// Counts AE subscriptions over all of the session's AE server entries while holding the session
// lock. An entry whose getServerObject() returns nothing adds zero. opSubscribe compares this
// total with kMaxSubscriptionsPerSession before it creates another subscription.
std::size_t sessionSubscriptions(IpcSession& s) {
    auto st = stateOf(s);
    std::lock_guard lock(st->lock);
    std::size_t n = 0;
    for (const auto& [h, c] : st->ae)
        if (auto obj = c->getServerObject())
            n += obj->getSubscriptionCount();
    return n;
}

// What is left for the kit to refuse in a filter that decoded: a name without wildcards that names
// no area or source.
constexpr const char* kUnknownFilterName =
    "filter.areas and filter.sources: a name without wildcards must name an existing area or source";

// AE: the current state of every condition to one subscription, as aeEvents lines marked
// "refresh", the last of them "lastRefresh".
HRESULT opAeRefresh(IpcSession& s, const json& req, json& reply) {
    auto c = aeClient(s, req);
    IpcSession* session = &s;
    const std::uint32_t server = number(req, "server");
    const std::uint32_t sub = number(req, "subscription");
    // Each batch from refresh becomes one aeEvents line. The line carries the handle that the
    // client passes to the callback, "refresh" set to true, and `last` as "lastRefresh", so the
    // final batch of a refresh is the only one marked true.
    auto onEvents = [session, server](std::uint32_t handle, const std::vector<KitAeEvent>& events,
                                      bool last) {
        json list = json::array();
        for (const auto& e : events)
            list.push_back(encodeAeEvent(e));
        session->send(json{{"event", "aeEvents"},
                           {"server", server},
                           {"subscription", handle},
                           {"refresh", true},
                           {"lastRefresh", last},
                           {"events", std::move(list)}});
    };
    // Only E_INVALIDARG (unknown handle) and E_FAIL (a refresh already running) get a readable
    // error. Any other code goes back as hr alone.
    const HRESULT hr = c->refresh(sub, onEvents);
    if (hr == E_INVALIDARG)
        reply["error"] = "no subscription with handle " + std::to_string(sub);
    else if (hr == E_FAIL)
        reply["error"] = "a refresh of this subscription is still running";
    return hr;
}

HRESULT opCancelRefresh(IpcSession& s, const json& req, json& reply) {
    const std::uint32_t sub = number(req, "subscription");
    // Here E_FAIL means there is no refresh to cancel, which is the opposite case from the E_FAIL
    // in opAeRefresh.
    const HRESULT hr = aeClient(s, req)->cancelRefresh(sub);
    if (hr == E_INVALIDARG)
        reply["error"] = "no subscription with handle " + std::to_string(sub);
    else if (hr == E_FAIL)
        reply["error"] = "no refresh of this subscription is running";
    return hr;
}

HRESULT opCategories(IpcSession& s, const json& req, json& reply) {
    auto c = aeClient(s, req);
    std::vector<KitAeCategory> out;
    // eventTypes defaults to OPC_ALL_EVENTS. The reply gets a categories array whatever hr is, and
    // it is empty when the client put nothing in `out`.
    HRESULT hr = c->queryEventCategories(number(req, "eventTypes", OPC_ALL_EVENTS), out);
    json cats = json::array();
    for (const auto& x : out)
        cats.push_back(encodeAeCategory(x));
    reply["categories"] = std::move(cats);
    return hr;
}

HRESULT opAttributes(IpcSession& s, const json& req, json& reply) {
    auto c = aeClient(s, req);
    std::vector<KitAeAttribute> out;
    // category has no default, so it must be in the request. attributes is filled whatever hr is.
    HRESULT hr = c->queryEventAttributes(number(req, "category"), out);
    json attrs = json::array();
    for (const auto& x : out)
        attrs.push_back(encodeAeAttribute(x));
    reply["attributes"] = std::move(attrs);
    return hr;
}

HRESULT opBrowseAreas(IpcSession& s, const json& req, json& reply) {
    auto c = aeClient(s, req);
    std::string what = text(req, "type", "areas");
    // type defaults to "areas", and any other value except "sources" is refused as a BadRequest
    // before browseAreas is called. browseAreas gets true for areas and false for sources; path
    // and filter default to empty text.
    if (what != "areas" && what != "sources")
        throw BadRequest{"field 'type' must be \"areas\" or \"sources\""};
    std::vector<std::string> out;
    HRESULT hr = c->browseAreas(text(req, "path", ""), what == "areas", text(req, "filter", ""), out);
    reply["names"] = out;
    return hr;
}

HRESULT opSubscribe(IpcSession& s, const json& req, json& reply) {
    auto c = aeClient(s, req);
    IpcSession* session = &s;
    std::uint32_t server = number(req, "server");
    // Live events go out as aeEvents lines without the refresh keys, which is how a client tells
    // them apart from refresh lines.
    auto onEvents = [session, server](std::uint32_t sub, const std::vector<KitAeEvent>& events) {
        json list = json::array();
        for (const auto& e : events)
            list.push_back(encodeAeEvent(e));
        session->send(json{
            {"event", "aeEvents"}, {"server", server}, {"subscription", sub}, {"events", std::move(list)}});
    };
    std::optional<KitAeFilter> filter;
    // The filter is decoded before anything is created, so a malformed filter leaves no
    // subscription behind. When "filter" is absent, setFilter is never called.
    if (req.contains("filter")) {
        std::string why;
        filter = decodeAeFilter(req["filter"], why);
        if (!filter)
            throw BadRequest{why};
    }
    bool active = flag(req, "active", false);
    const std::uint32_t bufferTime = number(req, "bufferTime", 0u);
    const std::uint32_t maxSize = number(req, "maxSize", 0u);
    // The limit is checked after every field has been parsed. A malformed request therefore fails
    // as a BadRequest, not with this limit error.
    if (sessionSubscriptions(s) >= kMaxSubscriptionsPerSession) {
        reply["error"] =
            "a session holds at most " + std::to_string(kMaxSubscriptionsPerSession) + " AE subscriptions";
        return E_OUTOFMEMORY;
    }
    std::uint32_t handle = 0;
    // The filter goes in before the subscription is activated, so the first events already
    // pass through it.
    HRESULT hr = c->createSubscription(false, onEvents, handle);
    if (FAILED(hr)) {
        // Within the session's limit (checked above): the server's budget.
        if (hr == E_OUTOFMEMORY)
            reply["error"] = budgetError("AE subscriptions", KitBudget::instance().getMaxSubscriptions());
        return hr;
    }
    // The result of setSubscriptionBuffering is not checked. The revisedBufferTime and
    // revisedMaxSize read back below report what the server actually kept, which may differ from
    // the request (both default to 0).
    c->setSubscriptionBuffering(handle, bufferTime, maxSize);
    if (filter && FAILED(hr = c->setFilter(handle, *filter))) {
        // Each failure after createSubscription removes the subscription again, so a refused
        // subscribe leaves nothing counted against the session limit.
        c->removeSubscription(handle);
        if (hr == E_INVALIDARG)
            reply["error"] = kUnknownFilterName;
        return hr;
    }
    if (active && FAILED(hr = c->setSubscriptionActive(handle, true))) {
        c->removeSubscription(handle);
        return hr;
    }
    // The reply's revised values come from the subscription's state as read back, not from the
    // request.
    KitAeSubscriptionState st;
    c->getSubscriptionState(handle, st);
    reply["subscription"] = handle;
    reply["revisedBufferTime"] = st.bufferTime;
    reply["revisedMaxSize"] = st.maxSize;
    return S_OK;
}

HRESULT opSetFilter(IpcSession& s, const json& req, json& reply) {
    auto c = aeClient(s, req);
    std::string why;
    // field() makes "filter" required here, unlike in opSubscribe.
    auto filter = decodeAeFilter(field(req, "filter"), why);
    if (!filter)
        throw BadRequest{why};
    const std::uint32_t sub = number(req, "subscription");
    KitAeSubscriptionState st;
    // Checking the handle first makes an unknown subscription a BadRequest with its own message.
    // The E_INVALIDARG from setFilter below can then only mean an unknown area or source name.
    if (const HRESULT known = c->getSubscriptionState(sub, st); known == E_INVALIDARG)
        throw BadRequest{"no subscription with handle " + std::to_string(sub)};
    else if (FAILED(known))
        return known;
    const HRESULT hr = c->setFilter(sub, *filter);
    if (hr == E_INVALIDARG)
        reply["error"] = kUnknownFilterName;
    return hr;
}

HRESULT opGetFilter(IpcSession& s, const json& req, json& reply) {
    auto c = aeClient(s, req);
    KitAeFilter f;
    HRESULT hr = c->getFilter(number(req, "subscription"), f);
    // The filter is written only on success, so a failed reply has no "filter" key.
    if (SUCCEEDED(hr))
        reply["filter"] = encodeAeFilter(f);
    return hr;
}

HRESULT opSetActive(IpcSession& s, const json& req, json&) {
    return aeClient(s, req)->setSubscriptionActive(number(req, "subscription"), flag(req, "active"));
}

HRESULT opSetState(IpcSession& s, const json& req, json& reply) {
    auto c = aeClient(s, req);
    const std::uint32_t sub = number(req, "subscription");
    KitAeSubscriptionState st;
    HRESULT hr = c->getSubscriptionState(sub, st);
    if (FAILED(hr))
        return hr;
    // Every field is checked before anything changes.
    const std::uint32_t bufferTime = number(req, "bufferTime", st.bufferTime);
    const std::uint32_t maxSize = number(req, "maxSize", st.maxSize);
    const std::optional<bool> active =
        req.contains("active") ? std::optional<bool>(flag(req, "active")) : std::nullopt;
    // Buffering is set only when at least one of its two fields was sent. Activation runs after
    // it, so a buffering failure leaves the active state untouched.
    if (req.contains("bufferTime") || req.contains("maxSize")) {
        hr = c->setSubscriptionBuffering(sub, bufferTime, maxSize);
        if (FAILED(hr))
            return hr;
    }
    if (active && FAILED(hr = c->setSubscriptionActive(sub, *active)))
        return hr;
    // The state is read again so the reply shows the values the server revised, not the ones
    // requested.
    c->getSubscriptionState(sub, st);
    reply["revisedBufferTime"] = st.bufferTime;
    reply["revisedMaxSize"] = st.maxSize;
    return S_OK;
}

HRESULT opGetState(IpcSession& s, const json& req, json& reply) {
    KitAeSubscriptionState st;
    HRESULT hr = aeClient(s, req)->getSubscriptionState(number(req, "subscription"), st);
    if (SUCCEEDED(hr))
        reply["state"] = json{{"active", st.active}, {"bufferTime", st.bufferTime}, {"maxSize", st.maxSize}};
    return hr;
}

HRESULT opSelectReturnedAttributes(IpcSession& s, const json& req, json&) {
    // The handle, the category and the attribute id list are all required fields.
    return aeClient(s, req)->selectReturnedAttributes(number(req, "subscription"), number(req, "category"),
                                                      numbers(req, "attributes"));
}

HRESULT opGetReturnedAttributes(IpcSession& s, const json& req, json& reply) {
    std::vector<std::uint32_t> ids;
    HRESULT hr =
        aeClient(s, req)->getReturnedAttributes(number(req, "subscription"), number(req, "category"), ids);
    // attributes is filled whatever hr is, so a failure gives an empty array unless the client
    // filled `ids`.
    reply["attributes"] = ids;
    return hr;
}

HRESULT opUnsubscribe(IpcSession& s, const json& req, json&) {
    return aeClient(s, req)->removeSubscription(number(req, "subscription"));
}

} // namespace kitipc::ops
