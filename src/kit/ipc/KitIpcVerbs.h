#pragma once
// What the session protocol's verbs share: the limits of one session, the session's state, the
// readers of a request's fields and the lookup of its server objects; and the verbs themselves,
// whose table is in KitIpcHandler.cpp. For the handler's own files only.
//
// Thread contract: a verb runs on its session's reader thread (KitIpcHandler.h); the session's
// state is guarded by its `lock`.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/KitClient.h"
#include "kit/ipc/IpcServer.h"

namespace kitipc::ops {

using nlohmann::json;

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

const json& field(const json& req, const char* name);
std::string text(const json& req, const char* name, const char* fallback = nullptr);
std::uint32_t number(const json& req, const char* name, std::optional<std::uint32_t> fallback = std::nullopt);
bool flag(const json& req, const char* name, std::optional<bool> fallback = std::nullopt);
std::vector<std::uint32_t> numbers(const json& req, const char* name, bool optional = false);
std::optional<std::uint32_t> optionalNumber(const json& req, const char* name);
VARTYPE typeField(const json& req, const char* name);
// "items": texts, or objects {"itemId", "type", "clientHandle", "active"}; "type" beside them
// is the requested type of the texts.
std::vector<KitItemDef> itemDefs(const json& req);
json encodeItemResults(const std::vector<KitGroupItemResult>& out);
std::string budgetError(const char* what, std::size_t most);

std::shared_ptr<SessionState> stateOf(IpcSession& s);
std::shared_ptr<KitDaClient> daClient(IpcSession& s, const json& req);
std::shared_ptr<KitAeClient> aeClient(IpcSession& s, const json& req);
bool isAeServer(IpcSession& s, const json& req);

using Verb = std::function<HRESULT(IpcSession&, const json&, json&)>;

// Server objects of both kinds, and the DA server object's own calls (KitIpcServerVerbs.cpp).
HRESULT opOpen(IpcSession& s, const json& req, json& reply);
HRESULT opRelease(IpcSession& s, const json& req, json&);
HRESULT opStatus(IpcSession& s, const json& req, json& reply);
HRESULT opBrowse(IpcSession& s, const json& req, json& reply);
HRESULT opProperties(IpcSession& s, const json& req, json& reply);
HRESULT opLookupItemIds(IpcSession& s, const json& req, json& reply);
HRESULT readItems(IpcSession& s, const json& req, std::vector<KitItemValue>& out);
std::string readReplyLine(HRESULT hr, const json& id, const std::vector<KitItemValue>& values);
HRESULT opWrite(IpcSession& s, const json& req, json& reply);

// DA groups and the lines they send back (KitIpcGroupVerbs.cpp).
HRESULT opAddGroup(IpcSession& s, const json& req, json& reply);
HRESULT opRemoveGroup(IpcSession& s, const json& req, json&);
HRESULT opSetGroupState(IpcSession& s, const json& req, json& reply);
HRESULT opGetGroupState(IpcSession& s, const json& req, json& reply);
HRESULT opAddItems(IpcSession& s, const json& req, json& reply);
HRESULT opValidateItems(IpcSession& s, const json& req, json& reply);
HRESULT opSetActiveState(IpcSession& s, const json& req, json& reply);
HRESULT opSetClientHandles(IpcSession& s, const json& req, json& reply);
HRESULT opSetDatatypes(IpcSession& s, const json& req, json& reply);
HRESULT opAsyncRead(IpcSession& s, const json& req, json& reply);
HRESULT opAsyncWrite(IpcSession& s, const json& req, json& reply);
HRESULT opRefresh(IpcSession& s, const json& req, json& reply);
HRESULT opCancel(IpcSession& s, const json& req, json&);
HRESULT opRemoveItems(IpcSession& s, const json& req, json& reply);

// AE server objects and their subscriptions (KitIpcAeVerbs.cpp).
HRESULT opAeRefresh(IpcSession& s, const json& req, json& reply);
HRESULT opCancelRefresh(IpcSession& s, const json& req, json& reply);
HRESULT opCategories(IpcSession& s, const json& req, json& reply);
HRESULT opAttributes(IpcSession& s, const json& req, json& reply);
HRESULT opBrowseAreas(IpcSession& s, const json& req, json& reply);
HRESULT opSubscribe(IpcSession& s, const json& req, json& reply);
HRESULT opSetFilter(IpcSession& s, const json& req, json& reply);
HRESULT opGetFilter(IpcSession& s, const json& req, json& reply);
HRESULT opSetActive(IpcSession& s, const json& req, json&);
HRESULT opSetState(IpcSession& s, const json& req, json& reply);
HRESULT opGetState(IpcSession& s, const json& req, json& reply);
HRESULT opSelectReturnedAttributes(IpcSession& s, const json& req, json&);
HRESULT opGetReturnedAttributes(IpcSession& s, const json& req, json& reply);
HRESULT opUnsubscribe(IpcSession& s, const json& req, json&);

} // namespace kitipc::ops
