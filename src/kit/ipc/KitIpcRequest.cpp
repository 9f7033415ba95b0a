// The readers of a request's fields (a field that does not fit throws BadRequest with its reason)
// and the lookup of the session's server objects.
#include "kit/ipc/KitIpcVerbs.h"

#include <string>

#include "kit/ipc/IpcCodec.h"

namespace kitipc::ops {

using nlohmann::json;

// Returns a reference into req for a field that must be present; every reader below goes through
// it, so an absent required field always ends as BadRequest "missing field '...'".
const json& field(const json& req, const char* name) {
    auto it = req.find(name);
    if (it == req.end())
        throw BadRequest{std::string("missing field '") + name + "'"};
    return *it;
}

// A non-null fallback makes the field optional: it is returned only when the field is absent,
// while a present field that is not a string still throws.
std::string text(const json& req, const char* name, const char* fallback) {
    if (fallback && !req.contains(name))
        return fallback;
    const json& v = field(req, name);
    if (!v.is_string())
        throw BadRequest{std::string("field '") + name + "' must be a text"};
    return v.get<std::string>();
}

// Accepts only unsigned JSON integers up to 4294967295: a negative number, a fraction or
// 4294967296 each fail the check and throw, so the narrowing get below never truncates.
std::uint32_t number(const json& req, const char* name, std::optional<std::uint32_t> fallback) {
    if (fallback && !req.contains(name))
        return *fallback;
    const json& v = field(req, name);
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xFFFFFFFFu)
        throw BadRequest{std::string("field '") + name + "' must be a number from 0 to 4294967295"};
    return v.get<std::uint32_t>();
}

bool flag(const json& req, const char* name, std::optional<bool> fallback) {
    if (fallback && !req.contains(name))
        return *fallback;
    const json& v = field(req, name);
    if (!v.is_boolean())
        throw BadRequest{std::string("field '") + name + "' must be true or false"};
    return v.get<bool>();
}

// With optional set, an absent field gives an empty vector; a present field must be an array whose
// every entry passes the same range check as number(), and one bad entry rejects the whole field.
std::vector<std::uint32_t> numbers(const json& req, const char* name, bool optional) {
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

// A present field is read with number() and so may still throw.
std::optional<std::uint32_t> optionalNumber(const json& req, const char* name) {
    if (!req.contains(name))
        return std::nullopt;
    return number(req, name);
}

// An absent field gives VT_EMPTY; a non-string, or a name varTypeFromName does not know, throws
// with the list of accepted names.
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
    // A bare text takes this shared type, and an object takes it unless it gives its own, with
    // clientHandle 0 and active true as defaults; e.g. "type":"VT_R4" with items
    // ["a",{"itemId":"b","type":"VT_I4"}] gives a as VT_R4 and b as VT_I4.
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

// One object per result, in the order of out, with the canonical type written as its name.
json encodeItemResults(const std::vector<KitGroupItemResult>& out) {
    json items = json::array();
    for (const auto& r : out)
        items.push_back(json{{"hr", r.result},
                             {"itemHandle", r.itemHandle},
                             {"dataType", platform::varTypeName(r.canonicalDataType)},
                             {"accessRights", r.accessRights}});
    return items;
}

// The cast does not check: it relies on s.state holding a SessionState.
std::shared_ptr<SessionState> stateOf(IpcSession& s) {
    return std::static_pointer_cast<SessionState>(s.state);
}

// Returns a copy of the shared pointer taken under the session's lock, so the object stays alive
// for the call after the lock is dropped; a missing or unknown "server" throws.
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

// Unlike aeClient, an unknown handle gives false rather than throwing, as does a DA handle.
bool isAeServer(IpcSession& s, const json& req) {
    auto st = stateOf(s);
    const std::uint32_t h = number(req, "server");
    std::lock_guard lock(st->lock);
    return st->ae.count(h) != 0;
}

// Example: budgetError("groups", 64) gives "the server holds at most 64 groups over all its
// clients".
std::string budgetError(const char* what, std::size_t most) {
    return std::string("the server holds at most ") + std::to_string(most) + " " + what +
           " over all its clients";
}

} // namespace kitipc::ops
