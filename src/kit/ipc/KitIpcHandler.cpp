#include "kit/ipc/KitIpcHandler.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "kit/KitClient.h"
#include "kit/ipc/IpcCodec.h"

namespace kitipc {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxServerObjectsPerSession = 64;

struct SessionState {
    std::mutex lock;
    std::uint32_t nextHandle = 1;
    std::map<std::uint32_t, std::shared_ptr<KitDaClient>> da;
    std::map<std::uint32_t, std::shared_ptr<KitAeClient>> ae;
};

// A request whose fields do not fit ends here, with its reason.
struct BadRequest {
    std::string why;
};

const json& field(const json& req, const char* name) {
    auto it = req.find(name);
    if (it == req.end())
        throw BadRequest{std::string("missing field '") + name + "'"};
    return *it;
}

std::string text(const json& req, const char* name, const char* fallback = nullptr) {
    if (fallback && !req.contains(name))
        return fallback;
    const json& v = field(req, name);
    if (!v.is_string())
        throw BadRequest{std::string("field '") + name + "' must be a text"};
    return v.get<std::string>();
}

std::uint32_t number(const json& req, const char* name,
                     std::optional<std::uint32_t> fallback = std::nullopt) {
    if (fallback && !req.contains(name))
        return *fallback;
    const json& v = field(req, name);
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xFFFFFFFFu)
        throw BadRequest{std::string("field '") + name + "' must be a number from 0 to 4294967295"};
    return v.get<std::uint32_t>();
}

bool flag(const json& req, const char* name, std::optional<bool> fallback = std::nullopt) {
    if (fallback && !req.contains(name))
        return *fallback;
    const json& v = field(req, name);
    if (!v.is_boolean())
        throw BadRequest{std::string("field '") + name + "' must be true or false"};
    return v.get<bool>();
}

std::vector<std::string> texts(const json& req, const char* name) {
    const json& v = field(req, name);
    if (!v.is_array())
        throw BadRequest{std::string("field '") + name + "' must be an array of texts"};
    std::vector<std::string> out;
    for (const auto& x : v) {
        if (!x.is_string())
            throw BadRequest{std::string("field '") + name + "' must be an array of texts"};
        out.push_back(x.get<std::string>());
    }
    return out;
}

std::vector<std::uint32_t> numbers(const json& req, const char* name, bool optional = false) {
    if (optional && !req.contains(name))
        return {};
    const json& v = field(req, name);
    if (!v.is_array())
        throw BadRequest{std::string("field '") + name + "' must be an array of numbers"};
    std::vector<std::uint32_t> out;
    for (const auto& x : v) {
        if (!x.is_number_unsigned() || x.get<std::uint64_t>() > 0xFFFFFFFFu)
            throw BadRequest{std::string("field '") + name + "' must be an array of numbers"};
        out.push_back(x.get<std::uint32_t>());
    }
    return out;
}

std::shared_ptr<SessionState> stateOf(IpcSession& s) {
    return std::static_pointer_cast<SessionState>(s.state);
}

std::shared_ptr<KitDaClient> daClient(IpcSession& s, const json& req) {
    auto st = stateOf(s);
    std::uint32_t h = number(req, "server");
    std::lock_guard lock(st->lock);
    auto it = st->da.find(h);
    if (it == st->da.end())
        throw BadRequest{"no DA server object with handle " + std::to_string(h)};
    return it->second;
}

std::shared_ptr<KitAeClient> aeClient(IpcSession& s, const json& req) {
    auto st = stateOf(s);
    std::uint32_t h = number(req, "server");
    std::lock_guard lock(st->lock);
    auto it = st->ae.find(h);
    if (it == st->ae.end())
        throw BadRequest{"no AE server object with handle " + std::to_string(h)};
    return it->second;
}

using Verb = std::function<HRESULT(IpcSession&, const json&, json&)>;

HRESULT opOpen(IpcSession& s, const json& req, json& reply) {
    std::string kind = text(req, "server");
    if (kind != "DA" && kind != "AE")
        throw BadRequest{"field 'server' must be \"DA\" or \"AE\""};
    auto st = stateOf(s);
    std::uint32_t handle;
    {
        std::lock_guard lock(st->lock);
        // Every server object has a delivery thread of its own: one client must not be able to
        // take every thread of the process by opening objects in a loop.
        if (st->da.size() + st->ae.size() >= kMaxServerObjectsPerSession) {
            reply["error"] =
                "a session holds at most " + std::to_string(kMaxServerObjectsPerSession) + " server objects";
            return E_OUTOFMEMORY;
        }
        handle = st->nextHandle++;
    }
    IpcSession* session = &s;
    auto shutdown = [session, handle](const std::string& reason) {
        session->send(json{{"event", "shutdown"}, {"server", handle}, {"reason", reason}});
    };
    if (kind == "DA") {
        std::unique_ptr<KitDaClient> c;
        HRESULT hr = KitDaClient::create(c);
        if (FAILED(hr))
            return hr;
        c->setShutdownCallback(shutdown);
        std::lock_guard lock(st->lock);
        st->da.emplace(handle, std::shared_ptr<KitDaClient>(std::move(c)));
    } else {
        std::unique_ptr<KitAeClient> c;
        HRESULT hr = KitAeClient::create(c);
        if (FAILED(hr))
            return hr;
        c->setShutdownCallback(shutdown);
        std::lock_guard lock(st->lock);
        st->ae.emplace(handle, std::shared_ptr<KitAeClient>(std::move(c)));
    }
    reply["server"] = handle;
    return S_OK;
}

HRESULT opRelease(IpcSession& s, const json& req, json&) {
    auto st = stateOf(s);
    std::uint32_t h = number(req, "server");
    std::shared_ptr<KitDaClient> da;
    std::shared_ptr<KitAeClient> ae;
    {
        std::lock_guard lock(st->lock);
        if (auto it = st->da.find(h); it != st->da.end()) {
            da = it->second;
            st->da.erase(it);
        } else if (auto jt = st->ae.find(h); jt != st->ae.end()) {
            ae = jt->second;
            st->ae.erase(jt);
        } else {
            throw BadRequest{"no server object with handle " + std::to_string(h)};
        }
    }
    if (da)
        da->release();
    if (ae)
        ae->release();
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
    json elems = json::array();
    for (const auto& e : out)
        elems.push_back(encodeBrowseElement(e));
    reply["elements"] = std::move(elems);
    return hr;
}

HRESULT opProperties(IpcSession& s, const json& req, json& reply) {
    auto c = daClient(s, req);
    std::vector<KitItemProperty> out;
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
    HRESULT hr = c->lookupItemIDs(text(req, "itemId"), numbers(req, "ids"), out);
    json results = json::array();
    for (const auto& [r, id] : out)
        results.push_back(json{{"hr", r}, {"itemId", id}});
    reply["results"] = std::move(results);
    return hr;
}

HRESULT opRead(IpcSession& s, const json& req, json& reply) {
    auto c = daClient(s, req);
    std::string source = text(req, "source", "cache");
    if (source != "cache" && source != "device")
        throw BadRequest{"field 'source' must be \"cache\" or \"device\""};
    std::vector<KitItemValue> out;
    HRESULT hr =
        c->read(texts(req, "items"), source == "device" ? KitDataSource::Device : KitDataSource::Cache, out);
    json values = json::array();
    for (const auto& v : out)
        values.push_back(encodeItemValue(v));
    reply["values"] = std::move(values);
    return hr;
}

HRESULT opWrite(IpcSession& s, const json& req, json& reply) {
    auto c = daClient(s, req);
    const json& items = field(req, "items");
    if (!items.is_array())
        throw BadRequest{"field 'items' must be an array"};
    std::vector<KitItemWrite> writes;
    for (const auto& item : items) {
        if (!item.is_object())
            throw BadRequest{"every entry of 'items' must be an object"};
        KitItemWrite w;
        w.itemId = text(item, "itemId");
        auto v = decodeVariant(field(item, "value"));
        if (!v)
            throw BadRequest{"field 'value' must be {\"type\":...,\"value\":...} of a known type"};
        w.value = *v;
        if (item.contains("quality")) {
            std::uint32_t q = number(item, "quality");
            if (q > 0xFFFF)
                throw BadRequest{"field 'quality' must be a number from 0 to 65535"};
            w.quality = static_cast<std::uint16_t>(q);
        }
        writes.push_back(std::move(w));
    }
    std::vector<HRESULT> results;
    HRESULT hr = c->write(writes, results);
    reply["results"] = results;
    return hr;
}

HRESULT opAddGroup(IpcSession& s, const json& req, json& reply) {
    auto c = daClient(s, req);
    IpcSession* session = &s;
    std::uint32_t server = number(req, "server");
    auto onChange = [session, server](std::uint32_t group, const std::vector<KitDataChange>& changes) {
        json items = json::array();
        for (const auto& ch : changes)
            items.push_back(encodeDataChange(ch));
        session->send(
            json{{"event", "dataChange"}, {"server", server}, {"group", group}, {"items", std::move(items)}});
    };
    std::uint32_t group = 0, revised = 0;
    HRESULT hr = c->addGroup(text(req, "name", ""), flag(req, "active", true),
                             number(req, "updateRate", 1000), onChange, group, revised);
    if (SUCCEEDED(hr)) {
        reply["group"] = group;
        reply["revisedUpdateRate"] = revised;
    }
    return hr;
}

HRESULT opRemoveGroup(IpcSession& s, const json& req, json&) {
    return daClient(s, req)->removeGroup(number(req, "group"));
}

HRESULT opSetGroupState(IpcSession& s, const json& req, json& reply) {
    auto c = daClient(s, req);
    std::optional<bool> active;
    std::optional<std::uint32_t> rate;
    if (req.contains("active"))
        active = flag(req, "active");
    if (req.contains("updateRate"))
        rate = number(req, "updateRate");
    std::uint32_t revised = 0;
    HRESULT hr = c->setGroupState(number(req, "group"), active, rate, revised);
    if (SUCCEEDED(hr))
        reply["revisedUpdateRate"] = revised;
    return hr;
}

HRESULT opAddItems(IpcSession& s, const json& req, json& reply) {
    auto c = daClient(s, req);
    std::vector<KitGroupItemResult> out;
    HRESULT hr = c->addItems(number(req, "group"), texts(req, "items"), out);
    json items = json::array();
    for (const auto& r : out)
        items.push_back(json{{"hr", r.result},
                             {"itemHandle", r.itemHandle},
                             {"dataType", platform::varTypeName(r.canonicalDataType)},
                             {"accessRights", r.accessRights}});
    reply["items"] = std::move(items);
    return hr;
}

HRESULT opRemoveItems(IpcSession& s, const json& req, json& reply) {
    auto c = daClient(s, req);
    std::vector<HRESULT> out;
    HRESULT hr = c->removeItems(number(req, "group"), numbers(req, "itemHandles"), out);
    reply["results"] = out;
    return hr;
}

HRESULT opCategories(IpcSession& s, const json& req, json& reply) {
    auto c = aeClient(s, req);
    std::vector<KitAeCategory> out;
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
    auto onEvents = [session, server](std::uint32_t sub, const std::vector<KitAeEvent>& events) {
        json list = json::array();
        for (const auto& e : events)
            list.push_back(encodeAeEvent(e));
        session->send(json{
            {"event", "aeEvents"}, {"server", server}, {"subscription", sub}, {"events", std::move(list)}});
    };
    std::optional<KitAeFilter> filter;
    if (req.contains("filter")) {
        std::string why;
        filter = decodeAeFilter(req["filter"], why);
        if (!filter)
            throw BadRequest{why};
    }
    bool active = flag(req, "active", false);
    std::uint32_t handle = 0;
    // The filter goes in before the subscription is activated, so the first events already
    // pass through it.
    HRESULT hr = c->createSubscription(false, onEvents, handle);
    if (FAILED(hr))
        return hr;
    if (filter && FAILED(hr = c->setFilter(handle, *filter))) {
        c->removeSubscription(handle);
        return hr;
    }
    if (active && FAILED(hr = c->setSubscriptionActive(handle, true))) {
        c->removeSubscription(handle);
        return hr;
    }
    reply["subscription"] = handle;
    return S_OK;
}

HRESULT opSetFilter(IpcSession& s, const json& req, json&) {
    auto c = aeClient(s, req);
    std::string why;
    auto filter = decodeAeFilter(field(req, "filter"), why);
    if (!filter)
        throw BadRequest{why};
    return c->setFilter(number(req, "subscription"), *filter);
}

HRESULT opGetFilter(IpcSession& s, const json& req, json& reply) {
    auto c = aeClient(s, req);
    KitAeFilter f;
    HRESULT hr = c->getFilter(number(req, "subscription"), f);
    if (SUCCEEDED(hr))
        reply["filter"] = encodeAeFilter(f);
    return hr;
}

HRESULT opSetActive(IpcSession& s, const json& req, json&) {
    return aeClient(s, req)->setSubscriptionActive(number(req, "subscription"), flag(req, "active"));
}

HRESULT opUnsubscribe(IpcSession& s, const json& req, json&) {
    return aeClient(s, req)->removeSubscription(number(req, "subscription"));
}

const std::unordered_map<std::string, Verb>& verbs() {
    static const std::unordered_map<std::string, Verb> table = {
        {"open", opOpen},
        {"release", opRelease},
        {"status", opStatus},
        {"browse", opBrowse},
        {"properties", opProperties},
        {"lookupItemIds", opLookupItemIds},
        {"read", opRead},
        {"write", opWrite},
        {"addGroup", opAddGroup},
        {"removeGroup", opRemoveGroup},
        {"setGroupState", opSetGroupState},
        {"addItems", opAddItems},
        {"removeItems", opRemoveItems},
        {"categories", opCategories},
        {"attributes", opAttributes},
        {"browseAreas", opBrowseAreas},
        {"subscribe", opSubscribe},
        {"setFilter", opSetFilter},
        {"getFilter", opGetFilter},
        {"setActive", opSetActive},
        {"unsubscribe", opUnsubscribe},
    };
    return table;
}

} // namespace

void KitIpcHandler::onOpen(IpcSession& session) {
    session.state = std::make_shared<SessionState>();
}

json KitIpcHandler::onRequest(IpcSession& session, const json& request) {
    json reply = json::object();
    auto id = request.find("id");
    reply["id"] = (id != request.end() && (id->is_number_integer() || id->is_string())) ? *id : json();
    try {
        if (id == request.end() || !(id->is_number_integer() || id->is_string()))
            throw BadRequest{"missing field 'id' (a number or a text)"};
        std::string op = text(request, "op");
        auto it = verbs().find(op);
        if (it == verbs().end()) {
            reply["hr"] = E_NOTIMPL;
            reply["error"] = "unknown op '" + op + "'";
            return reply;
        }
        reply["hr"] = it->second(session, request, reply);
    } catch (const BadRequest& bad) {
        reply["hr"] = E_INVALIDARG;
        reply["error"] = bad.why;
    }
    return reply;
}

void KitIpcHandler::onClose(IpcSession& session) {
    auto st = stateOf(session);
    if (!st)
        return;
    std::map<std::uint32_t, std::shared_ptr<KitDaClient>> da;
    std::map<std::uint32_t, std::shared_ptr<KitAeClient>> ae;
    {
        std::lock_guard lock(st->lock);
        da.swap(st->da);
        ae.swap(st->ae);
    }
    for (auto& [h, c] : da)
        c->release();
    for (auto& [h, c] : ae)
        c->release();
}

KitIpcServer::KitIpcServer(std::string socketPath) : m_server(std::move(socketPath), m_handler) {}

KitIpcServer::~KitIpcServer() {
    stop();
}

bool KitIpcServer::start() {
    return m_server.start();
}

void KitIpcServer::stop() {
    m_server.stop();
}

} // namespace kitipc
