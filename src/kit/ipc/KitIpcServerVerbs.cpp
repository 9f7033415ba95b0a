// The verbs of the session's server objects, DA and AE alike (open, release, status), and the DA
// server object's own calls: browse, properties, item ids, read and write.
#include "kit/ipc/KitIpcVerbs.h"

#include <memory>
#include <mutex>
#include <string>

#include "kit/KitBudget.h"
#include "kit/ipc/IpcCodec.h"

namespace kitipc::ops {

using nlohmann::json;

namespace {

// Takes the server object of handle h out of the session's state (under its lock); false when
// there is none.
bool takeServerObject(SessionState& st, std::uint32_t h, std::shared_ptr<KitDaClient>& da,
                      std::shared_ptr<KitAeClient>& ae) {
    // The DA map is searched first; opOpen takes every handle of either kind from one counter, so
    // a handle sits in at most one map. The pointer is moved out before the entry is erased, so
    // the caller gets the reference the state held.
    if (auto it = st.da.find(h); it != st.da.end()) {
        da = std::move(it->second);
        st.da.erase(it);
        return true;
    }
    if (auto jt = st.ae.find(h); jt != st.ae.end()) {
        ae = std::move(jt->second);
        st.ae.erase(jt);
        return true;
    }
    return false;
}

} // namespace

HRESULT opOpen(IpcSession& s, const json& req, json& reply) {
    std::string kind = text(req, "server");
    if (kind != "DA" && kind != "AE")
        throw BadRequest{"field 'server' must be \"DA\" or \"AE\""};
    auto st = stateOf(s);
    std::uint32_t handle;
    {
        std::lock_guard lock(st->lock);
        // Each server object holds its groups, subscriptions and calls: one client must not be
        // able to make the server hold without end by opening objects in a loop.
        if (st->da.size() + st->ae.size() >= kMaxServerObjectsPerSession) {
            reply["error"] =
                "a session holds at most " + std::to_string(kMaxServerObjectsPerSession) + " server objects";
            return E_OUTOFMEMORY;
        }
        // The handle is taken before the object exists, so a failed create still uses it up: after
        // a failed first open, the next open gets handle 2.
        handle = st->nextHandle++;
    }
    IpcSession* session = &s;
    // Captures the session by raw pointer and the handle by value, and sends an unsolicited
    // shutdown line naming that handle.
    auto shutdown = [session, handle](const std::string& reason) {
        session->send(json{{"event", "shutdown"}, {"server", handle}, {"reason", reason}});
    };
    if (kind == "DA") {
        std::unique_ptr<KitDaClient> c;
        // A failed create returns its HRESULT with no entry added, so the session's object count
        // is unchanged.
        HRESULT hr = KitDaClient::create(c, st->delivery);
        if (FAILED(hr))
            return hr;
        c->setShutdownCallback(shutdown);
        // Limits are set only when getServerObject gives an object.
        if (auto obj = c->getServerObject())
            obj->setLimits(kMaxGroupsPerSession, kMaxItemsPerGroup);
        std::lock_guard lock(st->lock);
        st->da.emplace(handle, std::shared_ptr<KitDaClient>(std::move(c)));
    } else {
        std::unique_ptr<KitAeClient> c;
        HRESULT hr = KitAeClient::create(c, st->delivery);
        if (FAILED(hr))
            return hr;
        c->setShutdownCallback(shutdown);
        if (auto obj = c->getServerObject())
            obj->setMaxSubscriptions(kMaxSubscriptionsPerSession);
        std::lock_guard lock(st->lock);
        st->ae.emplace(handle, std::shared_ptr<KitAeClient>(std::move(c)));
    }
    if (!s.setHolding(true)) {
        // The session was chosen to be closed as idle before the object was in place: the client
        // loses the session either way, so it must not be told of an object that goes with it.
        std::shared_ptr<KitDaClient> da;
        std::shared_ptr<KitAeClient> ae;
        {
            std::lock_guard lock(st->lock);
            takeServerObject(*st, handle, da, ae);
        }
        // Release runs outside the session's lock, after the entry is already gone from the state.
        if (da)
            da->release();
        if (ae)
            ae->release();
        reply["error"] = "the session is being closed: it held no server object for too long";
        return RPC_E_DISCONNECTED;
    }
    // Later verbs name this object by the handle sent back here.
    reply["server"] = handle;
    return S_OK;
}

HRESULT opRelease(IpcSession& s, const json& req, json&) {
    auto st = stateOf(s);
    std::uint32_t h = number(req, "server");
    // Declared before da and ae, so it is destroyed after them: its lifetime covers the release
    // and the dropping of the last references below.
    KitBudget::Teardown teardown; // ends after the server object below is gone
    std::shared_ptr<KitDaClient> da;
    std::shared_ptr<KitAeClient> ae;
    {
        std::lock_guard lock(st->lock);
        if (!takeServerObject(*st, h, da, ae))
            throw BadRequest{"no server object with handle " + std::to_string(h)};
        // The range from lower_bound({h,0}) to upper_bound({h,0xFFFFFFFF}) spans every key whose
        // first part is h, so all the group client handles of this server object go with it.
        st->groupClients.erase(st->groupClients.lower_bound({h, 0}),
                               st->groupClients.upper_bound({h, 0xFFFFFFFFu}));
        // When the last object of either kind leaves, the session no longer counts as holding one.
        if (st->da.empty() && st->ae.empty())
            s.setHolding(false);
    }
    if (da)
        da->release();
    if (ae)
        ae->release();
    // Dropped here, while teardown is still alive.
    da.reset();
    ae.reset();
    return S_OK;
}

HRESULT opStatus(IpcSession& s, const json& req, json& reply) {
    auto st = stateOf(s);
    std::uint32_t h = number(req, "server");
    KitServerStatus status;
    HRESULT hr;
    std::shared_ptr<KitDaClient> da;
    std::shared_ptr<KitAeClient> ae;
    {
        // The pointer is copied under the lock and getStatus runs outside it; "status" is set only
        // on success, while the HRESULT is returned either way.
        std::lock_guard lock(st->lock);
        if (auto it = st->da.find(h); it != st->da.end())
            da = it->second;
        else if (auto jt = st->ae.find(h); jt != st->ae.end())
            ae = jt->second;
        else
            throw BadRequest{"no server object with handle " + std::to_string(h)};
    }
    hr = da ? da->getStatus(status) : ae->getStatus(status);
    if (SUCCEEDED(hr))
        reply["status"] = encodeStatus(status);
    return hr;
}

HRESULT opBrowse(IpcSession& s, const json& req, json& reply) {
    auto c = daClient(s, req);
    // "type" defaults to flat; "branch" and "filter" default to empty texts.
    std::string type = text(req, "type", "flat");
    KitBrowseType t;
    if (type == "branches")
        t = KitBrowseType::Branches;
    else if (type == "leaves")
        t = KitBrowseType::Leaves;
    else if (type == "flat")
        t = KitBrowseType::Flat;
    else
        throw BadRequest{"field 'type' must be \"branches\", \"leaves\" or \"flat\""};
    std::vector<KitBrowseElement> out;
    HRESULT hr = c->browse(text(req, "branch", ""), t, text(req, "filter", ""), out);
    // The elements out holds are sent whatever hr is.
    json elems = json::array();
    for (const auto& e : out)
        elems.push_back(encodeBrowseElement(e));
    reply["elements"] = std::move(elems);
    return hr;
}

HRESULT opProperties(IpcSession& s, const json& req, json& reply) {
    auto c = daClient(s, req);
    std::vector<KitItemProperty> out;
    // "ids" is optional and gives an empty list when absent; "values" defaults to true.
    HRESULT hr =
        c->getItemProperties(text(req, "itemId"), numbers(req, "ids", true), flag(req, "values", true), out);
    json props = json::array();
    for (const auto& p : out)
        props.push_back(encodeProperty(p));
    reply["properties"] = std::move(props);
    return hr;
}

HRESULT opLookupItemIds(IpcSession& s, const json& req, json& reply) {
    auto c = daClient(s, req);
    std::vector<std::pair<HRESULT, std::string>> out;
    // Unlike properties, "ids" is required here; each result pairs its HRESULT with an item id.
    HRESULT hr = c->lookupItemIDs(text(req, "itemId"), numbers(req, "ids"), out);
    json results = json::array();
    for (const auto& [r, id] : out)
        results.push_back(json{{"hr", r}, {"itemId", id}});
    reply["results"] = std::move(results);
    return hr;
}

// A read's reply carries a value per item: it is written straight into its line rather than built
// as an object (see KitIpcHandler::onRequest).
HRESULT readItems(IpcSession& s, const json& req, std::vector<KitItemValue>& out) {
    auto c = daClient(s, req);
    std::string source = text(req, "source", "cache");
    if (source != "cache" && source != "device")
        throw BadRequest{"field 'source' must be \"cache\" or \"device\""};
    std::vector<KitItemRead> items;
    // Only itemId and requestedType of each definition are kept: a clientHandle or active given in
    // the items is read and checked but not passed on.
    for (KitItemDef& d : itemDefs(req))
        items.push_back(KitItemRead{std::move(d.itemId), d.requestedType});
    // An absent "maxAge" passes nullopt.
    return c->read(items, source == "device" ? KitDataSource::Device : KitDataSource::Cache,
                   optionalNumber(req, "maxAge"), out);
}

// {"hr":..,"id":..,"values":[...]}
std::string readReplyLine(HRESULT hr, const json& id, const std::vector<KitItemValue>& values) {
    std::string line;
    // A size guess of 64 bytes plus 128 per value, e.g. 1344 bytes for ten values; a longer line
    // just grows.
    line.reserve(64 + values.size() * 128);
    appendLiteral(line, "{\"hr\":");
    appendJsonInt(line, hr);
    appendLiteral(line, ",\"id\":");
    // The request's id is echoed compactly; invalid UTF-8 in it is replaced rather than making
    // dump throw.
    line += id.dump(-1, ' ', false, json::error_handler_t::replace);
    appendLiteral(line, ",\"values\":[");
    bool first = true;
    for (const KitItemValue& v : values) {
        if (!first)
            line.push_back(',');
        first = false;
        writeItemValue(line, v);
    }
    // The trailing newline ends the reply as one line.
    appendLiteral(line, "]}\n");
    return line;
}

HRESULT opWrite(IpcSession& s, const json& req, json& reply) {
    auto c = daClient(s, req);
    const json& items = field(req, "items");
    if (!items.is_array())
        throw BadRequest{"field 'items' must be an array"};
    std::vector<KitItemWrite> writes;
    for (const auto& item : items) {
        // Each entry must be an object with "itemId" and a "value" that decodeVariant accepts.
        if (!item.is_object())
            throw BadRequest{"every entry of 'items' must be an object"};
        KitItemWrite w;
        w.itemId = text(item, "itemId");
        auto v = decodeVariant(field(item, "value"));
        if (!v)
            throw BadRequest{"field 'value' must be {\"type\":...,\"value\":...} of a known type"};
        w.value = *v;
        if (item.contains("quality")) {
            // number() allows up to 4294967295, so the 16-bit range is checked here: 70000 passes
            // number() and is rejected; without "quality", w.quality stays as KitItemWrite sets
            // it.
            std::uint32_t q = number(item, "quality");
            if (q > 0xFFFF)
                throw BadRequest{"field 'quality' must be a number from 0 to 65535"};
            w.quality = static_cast<std::uint16_t>(q);
        }
        writes.push_back(std::move(w));
    }
    std::vector<HRESULT> results;
    HRESULT hr = c->write(writes, results);
    // One HRESULT per write, in the order results holds them.
    reply["results"] = results;
    return hr;
}

} // namespace kitipc::ops
