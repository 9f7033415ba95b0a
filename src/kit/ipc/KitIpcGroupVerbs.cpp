// The verbs of DA groups and their items, and the lines a group sends back to its session: data
// changes and the completions of asynchronous calls.
#include "kit/ipc/KitIpcVerbs.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "kit/KitBudget.h"
#include "kit/ipc/IpcCodec.h"

namespace kitipc::ops {

using nlohmann::json;

// Counts DA groups over all of the session's DA server entries while holding the session lock.
// Entries without a server object add zero. opAddGroup compares the total with
// kMaxGroupsPerSession.
std::size_t sessionGroups(IpcSession& s) {
    auto st = stateOf(s);
    std::lock_guard lock(st->lock);
    std::size_t n = 0;
    for (const auto& [h, c] : st->da)
        if (auto obj = c->getServerObject())
            n += obj->getGroupCount();
    return n;
}

// A group's unsolicited line, written straight into its text: {"clientHandle", "event", "group",
// "hr" (when given), "items" (when given), "server", "transactionId"}, in the key order every other
// line has. `resultsOnly`: the items carry their handles, results, qualities and times only (a
// write's completion).
std::string groupLine(std::uint32_t server, std::uint32_t group, std::uint32_t clientHandle,
                      std::uint32_t transactionId, const char* event, const HRESULT* hr,
                      const std::vector<KitDataChange>* items, bool resultsOnly) {
    // The buffer is sized at 160 bytes for the envelope plus 160 per item, so ten items reserve
    // 1760. `event` is copied unescaped, so it must be a name without quotes or backslashes, as
    // every caller in this file passes.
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
        // `first` puts a comma between entries and none before the first.
        bool first = true;
        for (const KitDataChange& ch : *items) {
            if (!first)
                line.push_back(',');
            first = false;
            // A write's completion gets five fields per item. Every other item list is written in
            // full by writeDataChange.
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
    // The line ends in a newline, so sendLine receives one complete line.
    appendLiteral(line, "}\n");
    return line;
}

// Defaults: clientHandle 0, name empty, active true, updateRate 1000. The steps run in order: the
// limit check, addGroup with the data-change callback, the group's client handle, registering the
// shared handle in groupClients, the async callback, then keepAlive if given.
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
    // Data changes go out with transactionId 0 and no "hr".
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
    // The result of setGroupClientHandle is not checked here.
    c->setGroupClientHandle(group, clientHandle);
    {
        auto st = stateOf(s);
        std::lock_guard lock(st->lock);
        // The key is (server, group), the same key that opRemoveGroup erases and opSetGroupState
        // looks up.
        st->groupClients[{server, group}] = groupClient;
    }
    c->setAsyncCallback(
        group, [session, server, groupClient](std::uint32_t g, const KitAsyncCompletion& done) {
            // Read, Write and Cancel each get their own event name, and any other kind is sent as
            // "dataChange". A cancel line carries neither "hr" nor "items", and only a write's
            // completion uses the short item form.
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
    // keepAlive is applied only when sent, and its result is not checked here, unlike in
    // opSetGroupState.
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
    // The session's entry goes only once the server has removed the group, so a failed remove
    // keeps the handle reachable for later lines.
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
    // All fields are parsed, and may throw BadRequest, before setGroupState. That order is what
    // keeps a refused request from changing the group.
    if (req.contains("active"))
        active = flag(req, "active");
    if (req.contains("updateRate"))
        rate = number(req, "updateRate");
    const std::optional<std::uint32_t> keepAlive = optionalNumber(req, "keepAlive");
    const std::optional<std::uint32_t> clientHandle = optionalNumber(req, "clientHandle");
    const std::uint32_t server = number(req, "server");
    const std::uint32_t group = number(req, "group");
    std::uint32_t revised = 0;
    // An absent active or rate is passed as nullopt, which leaves that setting for setGroupState
    // to keep.
    HRESULT hr = c->setGroupState(group, active, rate, revised);
    if (FAILED(hr))
        return hr;
    reply["revisedUpdateRate"] = revised;
    if (keepAlive) {
        std::uint32_t revisedKeepAlive = 0;
        const HRESULT k = c->setKeepAlive(group, *keepAlive, revisedKeepAlive);
        reply["revisedKeepAlive"] = revisedKeepAlive;
        // Any result from setKeepAlive other than S_OK replaces hr, even when the group state
        // itself changed. revisedKeepAlive is reported either way.
        if (k != S_OK)
            hr = k;
    }
    // The session's copy of the handle is stored only after the server accepted it. A failed
    // setGroupClientHandle does not change hr.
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
    // The state is written only on success.
    if (SUCCEEDED(hr))
        reply["state"] = json{{"name", st.name},
                              {"active", st.active},
                              {"updateRate", st.updateRate},
                              {"clientHandle", st.clientHandle},
                              {"keepAlive", st.keepAlive},
                              {"itemCount", st.itemCount}};
    return hr;
}

HRESULT opAddItems(IpcSession& s, const json& req, json& reply) {
    auto c = daClient(s, req);
    std::vector<KitGroupItemResult> out;
    HRESULT hr = c->addItemDefs(number(req, "group"), itemDefs(req), out);
    // If any item was refused with E_OUTOFMEMORY, the group's item count after the add decides the
    // message. At or above kMaxItemsPerGroup it names the group limit; otherwise it names the
    // server-wide item budget.
    if (std::any_of(out.begin(), out.end(),
                    [](const KitGroupItemResult& r) { return r.result == E_OUTOFMEMORY; })) {
        // The group's own limit, or else the server's budget over all clients.
        KitGroupState st;
        const bool groupFull =
            SUCCEEDED(c->getGroupState(number(req, "group"), st)) && st.itemCount >= kMaxItemsPerGroup;
        reply["error"] = groupFull ? "a group holds at most " + std::to_string(kMaxItemsPerGroup) + " items"
                                   : budgetError("items", KitBudget::instance().getMaxItems());
    }
    // Per-item results are sent whatever the overall hr.
    reply["items"] = encodeItemResults(out);
    return hr;
}

HRESULT opValidateItems(IpcSession& s, const json& req, json& reply) {
    auto c = daClient(s, req);
    std::vector<KitGroupItemResult> out;
    // validateItems fills per-item results the same way addItemDefs does in opAddItems, and they
    // are sent whatever the overall hr.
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
    // The lengths are compared before the server is called, so a mismatch changes nothing.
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
    // Each name is checked before any call, so one bad type refuses the whole request.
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
    // maxAge is optional. cancelId and the per-item results are in the reply whatever hr is.
    HRESULT hr = daClient(s, req)->asyncRead(number(req, "group"), numbers(req, "itemHandles"),
                                             number(req, "transactionId"), optionalNumber(req, "maxAge"),
                                             cancelId, out);
    reply["cancelId"] = cancelId;
    reply["results"] = out;
    // E_OUTOFMEMORY here means too many asynchronous calls are open on this server object, not a
    // group or session limit.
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
    // Every entry is decoded before asyncWrite, so one malformed item refuses the request with
    // nothing written.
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

HRESULT opRefresh(IpcSession& s, const json& req, json& reply) {
    // The refresh verb is shared: for an AE server the whole request goes to opAeRefresh, and the
    // DA fields below are never read.
    if (isAeServer(s, req))
        return opAeRefresh(s, req, reply);
    // source defaults to "cache", and only "cache" and "device" are accepted.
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
    // cancelId is the value that asyncRead, asyncWrite or refresh returned in its reply.
    return daClient(s, req)->cancel(number(req, "group"), number(req, "cancelId"));
}

HRESULT opRemoveItems(IpcSession& s, const json& req, json& reply) {
    auto c = daClient(s, req);
    std::vector<HRESULT> out;
    HRESULT hr = c->removeItems(number(req, "group"), numbers(req, "itemHandles"), out);
    // Per-handle results are sent whatever the overall hr.
    reply["results"] = out;
    return hr;
}

} // namespace kitipc::ops
