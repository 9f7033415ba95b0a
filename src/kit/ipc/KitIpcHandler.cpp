#include "kit/ipc/KitIpcHandler.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "kit/KitBudget.h"
#include "kit/KitClient.h"
#include "kit/ipc/IpcCodec.h"

namespace kitipc {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxServerObjectsPerSession = 64;
// What one session may hold besides (docs/protocol.md, "Errors and limits"): every group holds
// its items' state and every subscription its waiting events, so neither may grow without end.
constexpr std::size_t kMaxGroupsPerSession = 64;
constexpr std::size_t kMaxItemsPerGroup = 10000;
constexpr std::size_t kMaxSubscriptionsPerSession = 64;

struct SessionState {
    // One delivery thread for all the server objects of the session.
    std::shared_ptr<SOSrvDelivery> delivery = SOSrvDelivery::create();
    std::mutex lock;
    std::uint32_t nextHandle = 1;
    std::map<std::uint32_t, std::shared_ptr<KitDaClient>> da;
    std::map<std::uint32_t, std::shared_ptr<KitAeClient>> ae;
    // The client handle of each group (by server object and group), as its lines carry it: read by
    // the delivery thread at every line, changed by setGroupState.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::shared_ptr<std::atomic<std::uint32_t>>>
        groupClients;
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

std::optional<std::uint32_t> optionalNumber(const json& req, const char* name) {
    if (!req.contains(name))
        return std::nullopt;
    return number(req, name);
}

VARTYPE typeField(const json& req, const char* name) {
    if (!req.contains(name))
        return VT_EMPTY;
    const json& v = req[name];
    std::optional<VARTYPE> vt = v.is_string() ? varTypeFromName(v.get<std::string>()) : std::nullopt;
    if (!vt)
        throw BadRequest{
            std::string("field '") + name +
            "' must be a type name (VT_EMPTY, VT_I2, VT_I4, VT_UI4, VT_R4, VT_BOOL, VT_BSTR, VT_DATE)"};
    return *vt;
}

// "items": texts, or objects {"itemId", "type", "clientHandle", "active"}; "type" beside them
// is the requested type of the texts.
std::vector<KitItemDef> itemDefs(const json& req) {
    const json& v = field(req, "items");
    if (!v.is_array())
        throw BadRequest{"field 'items' must be an array of item ids or item objects"};
    const VARTYPE common = typeField(req, "type");
    std::vector<KitItemDef> out;
    out.reserve(v.size());
    for (const auto& x : v) {
        KitItemDef d;
        if (x.is_string()) {
            d.itemId = x.get<std::string>();
            d.requestedType = common;
        } else if (x.is_object()) {
            d.itemId = text(x, "itemId");
            d.requestedType = x.contains("type") ? typeField(x, "type") : common;
            d.clientHandle = number(x, "clientHandle", 0u);
            d.active = flag(x, "active", true);
        } else {
            throw BadRequest{"field 'items' must be an array of item ids or item objects"};
        }
        out.push_back(std::move(d));
    }
    return out;
}

json encodeItemResults(const std::vector<KitGroupItemResult>& out) {
    json items = json::array();
    for (const auto& r : out)
        items.push_back(json{{"hr", r.result},
                             {"itemHandle", r.itemHandle},
                             {"dataType", platform::varTypeName(r.canonicalDataType)},
                             {"accessRights", r.accessRights}});
    return items;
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

// What is left for the kit to refuse in a filter that decoded: a name without wildcards that names
// no area or source.
constexpr const char* kUnknownFilterName =
    "filter.areas and filter.sources: a name without wildcards must name an existing area or source";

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
        handle = st->nextHandle++;
    }
    IpcSession* session = &s;
    auto shutdown = [session, handle](const std::string& reason) {
        session->send(json{{"event", "shutdown"}, {"server", handle}, {"reason", reason}});
    };
    if (kind == "DA") {
        std::unique_ptr<KitDaClient> c;
        HRESULT hr = KitDaClient::create(c, st->delivery);
        if (FAILED(hr))
            return hr;
        c->setShutdownCallback(shutdown);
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
    s.setHolding(true); // no longer closed as idle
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
        st->groupClients.erase(st->groupClients.lower_bound({h, 0}),
                               st->groupClients.upper_bound({h, 0xFFFFFFFFu}));
        if (st->da.empty() && st->ae.empty())
            s.setHolding(false);
    }
    if (da)
        da->release();
    if (ae)
        ae->release();
    da.reset();
    ae.reset();
    KitBudget::instance().releaseFreedMemory();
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

// A read's reply carries a value per item: it is written straight into its line rather than built
// as an object (see KitIpcHandler::onRequest).
HRESULT readItems(IpcSession& s, const json& req, std::vector<KitItemValue>& out) {
    auto c = daClient(s, req);
    std::string source = text(req, "source", "cache");
    if (source != "cache" && source != "device")
        throw BadRequest{"field 'source' must be \"cache\" or \"device\""};
    std::vector<KitItemRead> items;
    for (KitItemDef& d : itemDefs(req))
        items.push_back(KitItemRead{std::move(d.itemId), d.requestedType});
    return c->read(items, source == "device" ? KitDataSource::Device : KitDataSource::Cache,
                   optionalNumber(req, "maxAge"), out);
}

// {"hr":..,"id":..,"values":[...]}
std::string readReplyLine(HRESULT hr, const json& id, const std::vector<KitItemValue>& values) {
    std::string line;
    line.reserve(64 + values.size() * 128);
    appendLiteral(line, "{\"hr\":");
    appendJsonInt(line, hr);
    appendLiteral(line, ",\"id\":");
    line += id.dump(-1, ' ', false, json::error_handler_t::replace);
    appendLiteral(line, ",\"values\":[");
    bool first = true;
    for (const KitItemValue& v : values) {
        if (!first)
            line.push_back(',');
        first = false;
        writeItemValue(line, v);
    }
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

std::size_t sessionGroups(IpcSession& s) {
    auto st = stateOf(s);
    std::lock_guard lock(st->lock);
    std::size_t n = 0;
    for (const auto& [h, c] : st->da)
        if (auto obj = c->getServerObject())
            n += obj->getGroupCount();
    return n;
}

std::size_t sessionSubscriptions(IpcSession& s) {
    auto st = stateOf(s);
    std::lock_guard lock(st->lock);
    std::size_t n = 0;
    for (const auto& [h, c] : st->ae)
        if (auto obj = c->getServerObject())
            n += obj->getSubscriptionCount();
    return n;
}

// A group's unsolicited line, written straight into its text: {"clientHandle", "event", "group",
// "hr" (when given), "items" (when given), "server", "transactionId"}, in the key order every other
// line has. `resultsOnly`: the items carry their handles, results, qualities and times only (a
// write's completion).
std::string groupLine(std::uint32_t server, std::uint32_t group, std::uint32_t clientHandle,
                      std::uint32_t transactionId, const char* event, const HRESULT* hr,
                      const std::vector<KitDataChange>* items, bool resultsOnly) {
    std::string line;
    line.reserve(160 + (items ? items->size() * 160 : 0));
    appendLiteral(line, "{\"clientHandle\":");
    appendJsonInt(line, clientHandle);
    appendLiteral(line, ",\"event\":\"");
    line += event;
    appendLiteral(line, "\",\"group\":");
    appendJsonInt(line, group);
    if (hr) {
        appendLiteral(line, ",\"hr\":");
        appendJsonInt(line, *hr);
    }
    if (items) {
        appendLiteral(line, ",\"items\":[");
        bool first = true;
        for (const KitDataChange& ch : *items) {
            if (!first)
                line.push_back(',');
            first = false;
            if (resultsOnly) {
                appendLiteral(line, "{\"clientHandle\":");
                appendJsonInt(line, ch.clientHandle);
                appendLiteral(line, ",\"hr\":");
                appendJsonInt(line, ch.result);
                appendLiteral(line, ",\"itemHandle\":");
                appendJsonInt(line, ch.itemHandle);
                appendLiteral(line, ",\"quality\":");
                appendJsonInt(line, ch.quality);
                appendLiteral(line, ",\"timeStamp\":");
                appendJsonInt(line, ch.timeStamp.value);
                line.push_back('}');
            } else {
                writeDataChange(line, ch);
            }
        }
        line.push_back(']');
    }
    appendLiteral(line, ",\"server\":");
    appendJsonInt(line, server);
    appendLiteral(line, ",\"transactionId\":");
    appendJsonInt(line, transactionId);
    appendLiteral(line, "}\n");
    return line;
}

HRESULT opAddGroup(IpcSession& s, const json& req, json& reply) {
    auto c = daClient(s, req);
    IpcSession* session = &s;
    std::uint32_t server = number(req, "server");
    const std::uint32_t clientHandle = number(req, "clientHandle", 0u);
    const std::optional<std::uint32_t> keepAlive = optionalNumber(req, "keepAlive");
    const std::string name = text(req, "name", "");
    const bool active = flag(req, "active", true);
    const std::uint32_t rate = number(req, "updateRate", 1000);
    // A session's requests run one after another, so the count cannot change before the add.
    if (sessionGroups(s) >= kMaxGroupsPerSession) {
        reply["error"] = "a session holds at most " + std::to_string(kMaxGroupsPerSession) + " groups";
        return E_OUTOFMEMORY;
    }
    // The group's client handle as its lines carry it; setGroupState may change it.
    auto groupClient = std::make_shared<std::atomic<std::uint32_t>>(clientHandle);
    auto onChange = [session, server, groupClient](std::uint32_t group,
                                                   const std::vector<KitDataChange>& changes) {
        session->sendLine(
            groupLine(server, group, groupClient->load(), 0, "dataChange", nullptr, &changes, false));
    };
    std::uint32_t group = 0, revised = 0;
    HRESULT hr = c->addGroup(name, active, rate, onChange, group, revised);
    if (FAILED(hr)) {
        if (hr == E_OUTOFMEMORY)
            reply["error"] = "a session holds at most " + std::to_string(kMaxGroupsPerSession) + " groups";
        return hr;
    }
    c->setGroupClientHandle(group, clientHandle);
    {
        auto st = stateOf(s);
        std::lock_guard lock(st->lock);
        st->groupClients[{server, group}] = groupClient;
    }
    c->setAsyncCallback(
        group, [session, server, groupClient](std::uint32_t g, const KitAsyncCompletion& done) {
            const bool cancel = done.kind == KitAsyncKind::Cancel;
            const char* event = done.kind == KitAsyncKind::Read    ? "readComplete"
                                : done.kind == KitAsyncKind::Write ? "writeComplete"
                                : cancel                           ? "cancelComplete"
                                                                   : "dataChange";
            session->sendLine(groupLine(server, g, groupClient->load(), done.transactionId, event,
                                        cancel ? nullptr : &done.result, cancel ? nullptr : &done.items,
                                        done.kind == KitAsyncKind::Write));
        });
    reply["group"] = group;
    reply["revisedUpdateRate"] = revised;
    if (keepAlive) {
        std::uint32_t revisedKeepAlive = 0;
        c->setKeepAlive(group, *keepAlive, revisedKeepAlive);
        reply["revisedKeepAlive"] = revisedKeepAlive;
    }
    return hr;
}

HRESULT opRemoveGroup(IpcSession& s, const json& req, json&) {
    const std::uint32_t group = number(req, "group");
    const HRESULT hr = daClient(s, req)->removeGroup(group);
    if (SUCCEEDED(hr)) {
        auto st = stateOf(s);
        std::lock_guard lock(st->lock);
        st->groupClients.erase({number(req, "server"), group});
    }
    return hr;
}

HRESULT opSetGroupState(IpcSession& s, const json& req, json& reply) {
    auto c = daClient(s, req);
    // Every field is checked before anything changes: a refused request leaves the group as it was.
    std::optional<bool> active;
    std::optional<std::uint32_t> rate;
    if (req.contains("active"))
        active = flag(req, "active");
    if (req.contains("updateRate"))
        rate = number(req, "updateRate");
    const std::optional<std::uint32_t> keepAlive = optionalNumber(req, "keepAlive");
    const std::optional<std::uint32_t> clientHandle = optionalNumber(req, "clientHandle");
    const std::uint32_t server = number(req, "server");
    const std::uint32_t group = number(req, "group");
    std::uint32_t revised = 0;
    HRESULT hr = c->setGroupState(group, active, rate, revised);
    if (FAILED(hr))
        return hr;
    reply["revisedUpdateRate"] = revised;
    if (keepAlive) {
        std::uint32_t revisedKeepAlive = 0;
        const HRESULT k = c->setKeepAlive(group, *keepAlive, revisedKeepAlive);
        reply["revisedKeepAlive"] = revisedKeepAlive;
        if (k != S_OK)
            hr = k;
    }
    if (clientHandle && SUCCEEDED(c->setGroupClientHandle(group, *clientHandle))) {
        auto st = stateOf(s);
        std::lock_guard lock(st->lock);
        if (auto it = st->groupClients.find({server, group}); it != st->groupClients.end())
            it->second->store(*clientHandle);
    }
    return hr;
}

HRESULT opGetGroupState(IpcSession& s, const json& req, json& reply) {
    KitGroupState st;
    HRESULT hr = daClient(s, req)->getGroupState(number(req, "group"), st);
    if (SUCCEEDED(hr))
        reply["state"] = json{{"name", st.name},
                              {"active", st.active},
                              {"updateRate", st.updateRate},
                              {"clientHandle", st.clientHandle},
                              {"keepAlive", st.keepAlive},
                              {"itemCount", st.itemCount}};
    return hr;
}

std::string budgetError(const char* what, std::size_t most) {
    return std::string("the server holds at most ") + std::to_string(most) + " " + what +
           " over all its clients";
}

HRESULT opAddItems(IpcSession& s, const json& req, json& reply) {
    auto c = daClient(s, req);
    std::vector<KitGroupItemResult> out;
    HRESULT hr = c->addItemDefs(number(req, "group"), itemDefs(req), out);
    if (std::any_of(out.begin(), out.end(),
                    [](const KitGroupItemResult& r) { return r.result == E_OUTOFMEMORY; })) {
        // The group's own limit, or else the server's budget over all clients.
        KitGroupState st;
        const bool groupFull =
            SUCCEEDED(c->getGroupState(number(req, "group"), st)) && st.itemCount >= kMaxItemsPerGroup;
        reply["error"] = groupFull ? "a group holds at most " + std::to_string(kMaxItemsPerGroup) + " items"
                                   : budgetError("items", KitBudget::instance().getMaxItems());
    }
    reply["items"] = encodeItemResults(out);
    return hr;
}

HRESULT opValidateItems(IpcSession& s, const json& req, json& reply) {
    auto c = daClient(s, req);
    std::vector<KitGroupItemResult> out;
    HRESULT hr = c->validateItems(number(req, "group"), itemDefs(req), out);
    reply["items"] = encodeItemResults(out);
    return hr;
}

HRESULT opSetActiveState(IpcSession& s, const json& req, json& reply) {
    std::vector<HRESULT> out;
    HRESULT hr = daClient(s, req)->setActiveState(number(req, "group"), numbers(req, "itemHandles"),
                                                  flag(req, "active"), out);
    reply["results"] = out;
    return hr;
}

HRESULT opSetClientHandles(IpcSession& s, const json& req, json& reply) {
    std::vector<std::uint32_t> handles = numbers(req, "itemHandles");
    std::vector<std::uint32_t> clients = numbers(req, "clientHandles");
    if (handles.size() != clients.size())
        throw BadRequest{"fields 'itemHandles' and 'clientHandles' must be of the same length"};
    std::vector<HRESULT> out;
    HRESULT hr = daClient(s, req)->setClientHandles(number(req, "group"), handles, clients, out);
    reply["results"] = out;
    return hr;
}

HRESULT opSetDatatypes(IpcSession& s, const json& req, json& reply) {
    std::vector<std::uint32_t> handles = numbers(req, "itemHandles");
    const json& names = field(req, "types");
    if (!names.is_array() || names.size() != handles.size())
        throw BadRequest{"field 'types' must be an array of type names, one for each of 'itemHandles'"};
    std::vector<VARTYPE> types;
    types.reserve(names.size());
    for (const auto& n : names)
        types.push_back(typeField(json{{"types", n}}, "types"));
    std::vector<HRESULT> out;
    HRESULT hr = daClient(s, req)->setDatatypes(number(req, "group"), handles, types, out);
    reply["results"] = out;
    return hr;
}

HRESULT opAsyncRead(IpcSession& s, const json& req, json& reply) {
    std::vector<HRESULT> out;
    std::uint32_t cancelId = 0;
    HRESULT hr = daClient(s, req)->asyncRead(number(req, "group"), numbers(req, "itemHandles"),
                                             number(req, "transactionId"), optionalNumber(req, "maxAge"),
                                             cancelId, out);
    reply["cancelId"] = cancelId;
    reply["results"] = out;
    if (hr == E_OUTOFMEMORY)
        reply["error"] = "too many asynchronous calls open on this server object";
    return hr;
}

HRESULT opAsyncWrite(IpcSession& s, const json& req, json& reply) {
    const json& items = field(req, "items");
    if (!items.is_array())
        throw BadRequest{"field 'items' must be an array"};
    std::vector<std::uint32_t> handles;
    std::vector<platform::Variant> values;
    for (const auto& item : items) {
        if (!item.is_object())
            throw BadRequest{"every entry of 'items' must be an object"};
        handles.push_back(number(item, "itemHandle"));
        auto v = decodeVariant(field(item, "value"));
        if (!v)
            throw BadRequest{"field 'value' must be {\"type\":...,\"value\":...} of a known type"};
        values.push_back(*v);
    }
    std::vector<HRESULT> out;
    std::uint32_t cancelId = 0;
    HRESULT hr = daClient(s, req)->asyncWrite(number(req, "group"), handles, values,
                                              number(req, "transactionId"), cancelId, out);
    reply["cancelId"] = cancelId;
    reply["results"] = out;
    if (hr == E_OUTOFMEMORY)
        reply["error"] = "too many asynchronous calls open on this server object";
    return hr;
}

bool isAeServer(IpcSession& s, const json& req) {
    auto st = stateOf(s);
    const std::uint32_t h = number(req, "server");
    std::lock_guard lock(st->lock);
    return st->ae.count(h) != 0;
}

// AE: the current state of every condition to one subscription, as aeEvents lines marked
// "refresh", the last of them "lastRefresh".
HRESULT opAeRefresh(IpcSession& s, const json& req, json& reply) {
    auto c = aeClient(s, req);
    IpcSession* session = &s;
    const std::uint32_t server = number(req, "server");
    const std::uint32_t sub = number(req, "subscription");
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
    const HRESULT hr = c->refresh(sub, onEvents);
    if (hr == E_INVALIDARG)
        reply["error"] = "no subscription with handle " + std::to_string(sub);
    else if (hr == E_FAIL)
        reply["error"] = "a refresh of this subscription is still running";
    return hr;
}

HRESULT opCancelRefresh(IpcSession& s, const json& req, json& reply) {
    const std::uint32_t sub = number(req, "subscription");
    const HRESULT hr = aeClient(s, req)->cancelRefresh(sub);
    if (hr == E_INVALIDARG)
        reply["error"] = "no subscription with handle " + std::to_string(sub);
    else if (hr == E_FAIL)
        reply["error"] = "no refresh of this subscription is running";
    return hr;
}

HRESULT opRefresh(IpcSession& s, const json& req, json& reply) {
    if (isAeServer(s, req))
        return opAeRefresh(s, req, reply);
    std::string source = text(req, "source", "cache");
    if (source != "cache" && source != "device")
        throw BadRequest{"field 'source' must be \"cache\" or \"device\""};
    std::uint32_t cancelId = 0;
    HRESULT hr = daClient(s, req)->refresh(
        number(req, "group"), source == "device" ? KitDataSource::Device : KitDataSource::Cache,
        optionalNumber(req, "maxAge"), number(req, "transactionId"), cancelId);
    reply["cancelId"] = cancelId;
    if (hr == E_OUTOFMEMORY)
        reply["error"] = "too many asynchronous calls open on this server object";
    return hr;
}

HRESULT opCancel(IpcSession& s, const json& req, json&) {
    return daClient(s, req)->cancel(number(req, "group"), number(req, "cancelId"));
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
    const std::uint32_t bufferTime = number(req, "bufferTime", 0u);
    const std::uint32_t maxSize = number(req, "maxSize", 0u);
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
    c->setSubscriptionBuffering(handle, bufferTime, maxSize);
    if (filter && FAILED(hr = c->setFilter(handle, *filter))) {
        c->removeSubscription(handle);
        if (hr == E_INVALIDARG)
            reply["error"] = kUnknownFilterName;
        return hr;
    }
    if (active && FAILED(hr = c->setSubscriptionActive(handle, true))) {
        c->removeSubscription(handle);
        return hr;
    }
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
    auto filter = decodeAeFilter(field(req, "filter"), why);
    if (!filter)
        throw BadRequest{why};
    const std::uint32_t sub = number(req, "subscription");
    KitAeSubscriptionState st;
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
    if (req.contains("bufferTime") || req.contains("maxSize")) {
        hr = c->setSubscriptionBuffering(sub, bufferTime, maxSize);
        if (FAILED(hr))
            return hr;
    }
    if (active && FAILED(hr = c->setSubscriptionActive(sub, *active)))
        return hr;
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
    return aeClient(s, req)->selectReturnedAttributes(number(req, "subscription"), number(req, "category"),
                                                      numbers(req, "attributes"));
}

HRESULT opGetReturnedAttributes(IpcSession& s, const json& req, json& reply) {
    std::vector<std::uint32_t> ids;
    HRESULT hr =
        aeClient(s, req)->getReturnedAttributes(number(req, "subscription"), number(req, "category"), ids);
    reply["attributes"] = ids;
    return hr;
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
        {"write", opWrite},
        {"addGroup", opAddGroup},
        {"removeGroup", opRemoveGroup},
        {"setGroupState", opSetGroupState},
        {"addItems", opAddItems},
        {"removeItems", opRemoveItems},
        {"validateItems", opValidateItems},
        {"setActiveState", opSetActiveState},
        {"setClientHandles", opSetClientHandles},
        {"setDatatypes", opSetDatatypes},
        {"getGroupState", opGetGroupState},
        {"asyncRead", opAsyncRead},
        {"asyncWrite", opAsyncWrite},
        {"refresh", opRefresh},
        {"cancel", opCancel},
        {"categories", opCategories},
        {"attributes", opAttributes},
        {"browseAreas", opBrowseAreas},
        {"subscribe", opSubscribe},
        {"setFilter", opSetFilter},
        {"getFilter", opGetFilter},
        {"setActive", opSetActive},
        {"setState", opSetState},
        {"getState", opGetState},
        {"selectReturnedAttributes", opSelectReturnedAttributes},
        {"getReturnedAttributes", opGetReturnedAttributes},
        {"unsubscribe", opUnsubscribe},
        {"cancelRefresh", opCancelRefresh},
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
        if (id == request.end())
            throw BadRequest{"missing field 'id' (a number or a text)"};
        if (!(id->is_number_integer() || id->is_string()))
            throw BadRequest{"field 'id' must be a whole number or a text"};
        std::string op = text(request, "op");
        if (op == "read") {
            std::vector<KitItemValue> values;
            const HRESULT hr = readItems(session, request, values);
            session.sendLine(readReplyLine(hr, *id, values));
            return json(); // sent
        }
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
    // Everything of the session is gone before its memory is handed back.
    da.clear();
    ae.clear();
    KitBudget::instance().releaseFreedMemory();
}

KitIpcServer::KitIpcServer(std::string socketPath, IpcLimits limits)
    : m_server(std::move(socketPath), m_handler, limits) {}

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
