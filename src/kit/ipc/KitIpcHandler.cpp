/*
 * Routes each request of a session to the verb named by its "op" field and builds the JSON reply,
 * and holds each session's state from open to close. onOpen creates the SessionState that the
 * verbs reach through stateOf. onRequest echoes and checks the id, sends "read" replies itself,
 * looks every other op up in a fixed table and turns any BadRequest into E_INVALIDARG. onClose
 * takes the session's server objects out under its lock and releases each one. KitIpcServer ties
 * this handler to a socket path and limits, with start and stop passed straight through.
 */
#include "kit/ipc/KitIpcHandler.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kit/KitBudget.h"
#include "kit/ipc/KitIpcVerbs.h"

namespace kitipc {

using nlohmann::json;
using namespace ops;

namespace {

const std::unordered_map<std::string, Verb>& verbs() {
    // The table is built once, on the first call, and is only read after that. "read" is missing
    // from it because onRequest handles that op before the lookup.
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
    // Each session gets a fresh state holding its server maps and groupClients.
    session.state = std::make_shared<SessionState>();
}

json KitIpcHandler::onRequest(IpcSession& session, const json& request) {
    json reply = json::object();
    auto id = request.find("id");
    // The id is echoed only when it is an integer or a text; otherwise the reply carries null, so
    // even an error reply has an "id" key.
    reply["id"] = (id != request.end() && (id->is_number_integer() || id->is_string())) ? *id : json();
    try {
        if (id == request.end())
            throw BadRequest{"missing field 'id' (a number or a text)"};
        if (!(id->is_number_integer() || id->is_string()))
            throw BadRequest{"field 'id' must be a whole number or a text"};
        std::string op = text(request, "op");
        // The read reply is built as text by readReplyLine and sent here with the id, instead of
        // going through the reply JSON.
        if (op == "read") {
            std::vector<KitItemValue> values;
            const HRESULT hr = readItems(session, request, values);
            session.sendReply(readReplyLine(hr, *id, values), *id);
            return json(); // sent
        }
        auto it = verbs().find(op);
        if (it == verbs().end()) {
            // An unknown op gets E_NOTIMPL, not a BadRequest.
            reply["hr"] = E_NOTIMPL;
            reply["error"] = "unknown op '" + op + "'";
            return reply;
        }
        // The verb may fill reply fields before returning its hr, which becomes "hr".
        reply["hr"] = it->second(session, request, reply);
    } catch (const BadRequest& bad) {
        reply["hr"] = E_INVALIDARG;
        reply["error"] = bad.why;
    }
    return reply;
}

void KitIpcHandler::onClose(IpcSession& session) {
    auto st = stateOf(session);
    // With no state there is nothing to release.
    if (!st)
        return;
    // Ends after the maps below: everything of the session is gone before its memory is handed
    // back (by the last of the teardowns running at once).
    KitBudget::Teardown teardown;
    std::map<std::uint32_t, std::shared_ptr<KitDaClient>> da;
    std::map<std::uint32_t, std::shared_ptr<KitAeClient>> ae;
    {
        // The maps are swapped out under the lock and released outside it, so the session lock is
        // not held while the server objects are released.
        std::lock_guard lock(st->lock);
        da.swap(st->da);
        ae.swap(st->ae);
    }
    for (auto& [h, c] : da)
        c->release();
    for (auto& [h, c] : ae)
        c->release();
    da.clear();
    ae.clear();
}

KitIpcServer::KitIpcServer(std::string socketPath, IpcLimits limits)
    : m_server(std::move(socketPath), m_handler, limits) {}

KitIpcServer::~KitIpcServer() {
    // Destroying the server stops it first.
    stop();
}

bool KitIpcServer::start() {
    return m_server.start();
}

void KitIpcServer::stop() {
    m_server.stop();
}

} // namespace kitipc
