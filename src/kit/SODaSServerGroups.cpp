// The groups of a DA server object: adding, changing and removing groups and their items.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/SODaSEntry.h"
#include "kit/SODaSServer.h"

// Takes the larger of the requested rate and the entry's scan rate, or
// SODaSEntry::kDefaultScanRate when there is no entry. With a scan rate of 250, a request of 100
// becomes 250 and a request of 1000 stays 1000. Both update rates and nonzero keep-alive times go
// through it.
std::uint32_t SODaSServer::revisedRate(std::uint32_t requested) const {
    SOCmnPointer<SODaSEntry> entry = getSODaSEntry();
    const std::uint32_t scan = entry ? entry->getScanRate() : SODaSEntry::kDefaultScanRate;
    return std::max(requested, scan);
}

SOCmnPointer<SODaSGroup> SODaSServer::findGroup(std::uint32_t handle) const {
    return m_groups.find(handle);
}

// Shared start of the per-group calls. CallWait::None only refuses a disconnected server and does
// not wait. The other modes wait in startupWait, which is passed true only for CallWait::IO. An
// unknown group handle gives E_INVALIDARG and leaves group null.
HRESULT SODaSServer::beginGroupCall(std::uint32_t groupHandle, CallWait wait,
                                    SOCmnPointer<SODaSGroup>& group) {
    if (wait == CallWait::None) {
        if (isDisconnected())
            return RPC_E_DISCONNECTED;
    } else {
        HRESULT hr = startupWait(wait == CallWait::IO);
        if (FAILED(hr))
            return hr;
    }
    group = findGroup(groupHandle);
    if (!group)
        return E_INVALIDARG;
    return S_OK;
}

HRESULT SODaSServer::addGroup(const std::string& name, bool active, std::uint32_t requestedUpdateRate,
                              KitDataChangeCallback callback, std::uint32_t& groupHandle,
                              std::uint32_t& revisedUpdateRate) {
    HRESULT hr = startupWait(false);
    if (FAILED(hr))
        return hr;
    revisedUpdateRate = revisedRate(requestedUpdateRate);
    SOCmnString groupName(name);
    std::lock_guard<std::mutex> g(m_groupLock);
    // The count is checked under the same lock that guards the handle counter, the name scan and
    // the insertion, so two concurrent adds cannot both pass the limit.
    if (m_groups.size() >= m_maxGroups.load())
        return E_OUTOFMEMORY;
    // The counter advances before the name check, so an add refused for a duplicate name still
    // uses up a handle number.
    const std::uint32_t handle = m_nextGroupHandle++;
    // An empty name becomes "Group <handle>", for instance "Group 7". This default goes through
    // the same duplicate check as a name the client chose.
    if (groupName.isEmpty())
        groupName = SOCmnString::sprintf("Group %u", handle);
    bool taken = false;
    // taken becomes true at the first group with an equal name and then stays true; from that
    // point the lambda returns false.
    m_groups.forEach([&](const SOCmnPointer<SODaSGroup>& x) {
        taken = taken || x->getName() == groupName;
        return !taken;
    });
    if (taken)
        return OPC_E_DUPLICATENAME;
    SOCmnPointer<SODaSGroup> group(new SODaSGroup(this, handle, groupName, active, revisedUpdateRate,
                                                  std::move(callback), m_maxItemsPerGroup.load()));
    m_groups.add(handle, group);
    groupHandle = handle;
    // A revised rate is still a success, reported as OPC_S_UNSUPPORTEDRATE so the client knows to
    // read revisedUpdateRate.
    return revisedUpdateRate != requestedUpdateRate ? OPC_S_UNSUPPORTEDRATE : S_OK;
}

HRESULT SODaSServer::removeGroup(std::uint32_t groupHandle) {
    SOCmnPointer<SODaSGroup> group;
    HRESULT hr = beginGroupCall(groupHandle, CallWait::None, group);
    if (FAILED(hr))
        return hr;
    // The items are removed while the group is still in m_groups. The local group pointer keeps
    // the object alive across both steps.
    group->removeAllItems();
    m_groups.remove(groupHandle);
    return S_OK;
}

HRESULT SODaSServer::setGroupState(std::uint32_t groupHandle, std::optional<bool> active,
                                   std::optional<std::uint32_t> requestedUpdateRate,
                                   std::uint32_t& revisedUpdateRate) {
    SOCmnPointer<SODaSGroup> group;
    HRESULT hr = beginGroupCall(groupHandle, CallWait::None, group);
    if (FAILED(hr))
        return hr;
    // Each part is optional: an absent rate or active flag leaves that setting as it is. The rate
    // is applied before the active state.
    if (requestedUpdateRate) {
        const std::uint32_t r = revisedRate(*requestedUpdateRate);
        group->setUpdateRate(r);
        if (r != *requestedUpdateRate)
            hr = OPC_S_UNSUPPORTEDRATE;
    }
    if (active)
        group->setActive(*active);
    // The rate reported back is the group's current one, even when no rate was requested.
    revisedUpdateRate = group->getUpdateRate();
    return hr;
}

HRESULT SODaSServer::addItems(std::uint32_t groupHandle, const std::vector<std::string>& itemIds,
                              std::vector<KitGroupItemResult>& out) {
    std::vector<KitItemDef> defs;
    defs.reserve(itemIds.size());
    for (const std::string& id : itemIds)
        defs.push_back(KitItemDef{id});
    return addItemDefs(groupHandle, defs, out);
}

HRESULT SODaSServer::checkItemDef(const KitItemDef& def, SOCmnPointer<SODaSItemTag>& item,
                                  SOCmnPointer<SODaSProperty>& prop, KitGroupItemResult& result) {
    // The checks run in order and the first failure sticks: resolution, then a node without a
    // property (a resolved node is not an item), then the requested type. Only a definition that
    // passes every check fills in the canonical type and access rights. The same HRESULT is both
    // returned and stored in result.
    result.result = resolveItem(def.itemId, item, prop);
    if (SUCCEEDED(result.result) && !prop && item->is(kKitObjTypeNode))
        result.result = OPC_E_UNKNOWNITEMID;
    if (SUCCEEDED(result.result) && !SODaSItemTag::isSupportedType(def.requestedType))
        result.result = OPC_E_BADTYPE;
    if (FAILED(result.result))
        return result.result;
    const SODaSItemTarget target{item.get(), prop.get()};
    result.canonicalDataType = target->getNativeDatatype();
    result.accessRights = target->getAccessRights();
    return S_OK;
}

HRESULT SODaSServer::validateItems(std::uint32_t groupHandle, const std::vector<KitItemDef>& items,
                                   std::vector<KitGroupItemResult>& out) {
    out.clear();
    SOCmnPointer<SODaSGroup> group;
    HRESULT hr = beginGroupCall(groupHandle, CallWait::NameSpace, group);
    if (FAILED(hr))
        return hr;
    // out is sized only after the group is found, so a call that fails as a whole returns an empty
    // out.
    out.resize(items.size());
    bool anyFailed = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
        SOCmnPointer<SODaSItemTag> item;
        SOCmnPointer<SODaSProperty> prop;
        // Every definition is checked, even after an earlier one fails. Each gets its own result,
        // and any failure makes the whole call report S_FALSE.
        anyFailed = FAILED(checkItemDef(items[i], item, prop, out[i])) || anyFailed;
    }
    return anyFailed ? S_FALSE : S_OK;
}

HRESULT SODaSServer::addItemDefs(std::uint32_t groupHandle, const std::vector<KitItemDef>& itemDefs,
                                 std::vector<KitGroupItemResult>& out) {
    out.clear();
    SOCmnPointer<SODaSGroup> group;
    HRESULT hr = beginGroupCall(groupHandle, CallWait::NameSpace, group);
    if (FAILED(hr))
        return hr;
    out.resize(itemDefs.size());
    bool anyFailed = false;
    std::vector<SODaSGroup::ItemSpec> specs;
    std::vector<std::size_t> positions;
    std::vector<SOCmnPointer<SOCmnObject>> keep; // the specs' objects, held until added
    // Items beyond the group's room are refused before anything is looked up for them.
    std::size_t room =
        group->getMaxItems() > group->getItemCount() ? group->getMaxItems() - group->getItemCount() : 0;
    for (std::size_t i = 0; i < itemDefs.size(); ++i) {
        if (room == 0) {
            out[i].result = E_OUTOFMEMORY;
            anyFailed = true;
            continue;
        }
        SOCmnPointer<SODaSItemTag> item;
        SOCmnPointer<SODaSProperty> prop;
        if (FAILED(checkItemDef(itemDefs[i], item, prop, out[i]))) {
            anyFailed = true;
            continue;
        }
        // Only a definition that passed its checks uses up room, so a failed one does not crowd
        // out later ones. With room for 2, definitions ok, failed, ok, ok keep their own results
        // for the first three, and the fourth gets E_OUTOFMEMORY.
        --room;
        const SODaSItemTarget target{item.get(), prop.get()};
        // One pass through the cache step, as a client's first read from the cache would make,
        // so a request class that adjusts the cache for its items does so before the first
        // data change goes out.
        if (SOCmnPointer<SODaSRequest> req =
                makeRequest(SODaSRequest::kOperationRead, SODaSRequest::kTypeCache)) {
            req->setItem(item.get(), prop.get(), 0);
            // Only a readable target gets the cache pass. During the pass the request sits in
            // m_pending, the list where dispatchRequest also keeps its requests, and it is taken
            // out straight after.
            if (target->getAccessRights() & SODaSItemTag::kAccessRead) {
                m_pending.add(req);
                req->processCacheRequest();
                m_pending.removeValue(req);
            }
        }
        specs.push_back(SODaSGroup::ItemSpec{item.get(), prop.get(), itemDefs[i].itemId,
                                             itemDefs[i].requestedType, itemDefs[i].clientHandle,
                                             itemDefs[i].active});
        // positions maps each spec back to its definition. If definitions 0 and 2 pass, positions
        // is {0, 2}, and the handle returned for spec 1 goes to out[2].
        positions.push_back(i);
        keep.push_back(item);
        if (prop)
            keep.push_back(prop);
    }
    if (!specs.empty()) {
        const std::vector<std::uint32_t> handles = group->addItems(specs);
        for (std::size_t k = 0; k < handles.size(); ++k) {
            out[positions[k]].itemHandle = handles[k];
            if (handles[k] == 0) { // another call filled the group meanwhile
                out[positions[k]].result = E_OUTOFMEMORY;
                anyFailed = true;
            }
        }
    }
    return anyFailed ? S_FALSE : S_OK;
}

HRESULT SODaSServer::setActiveState(std::uint32_t groupHandle, const std::vector<std::uint32_t>& itemHandles,
                                    bool active, std::vector<HRESULT>& out) {
    out.clear();
    SOCmnPointer<SODaSGroup> group;
    HRESULT hr = beginGroupCall(groupHandle, CallWait::None, group);
    if (FAILED(hr))
        return hr;
    bool anyFailed = false;
    // Each handle is handled on its own: an unknown one gets OPC_E_INVALIDHANDLE while the others
    // are still changed.
    for (std::uint32_t h : itemHandles) {
        const bool ok = group->setItemActive(h, active);
        out.push_back(ok ? S_OK : OPC_E_INVALIDHANDLE);
        anyFailed = anyFailed || !ok;
    }
    return anyFailed ? S_FALSE : S_OK;
}

// A per-item change of a group's items: one result per item handle, S_FALSE when any failed.
template <class PerItem>
HRESULT SODaSServer::changeItems(std::uint32_t groupHandle, const std::vector<std::uint32_t>& itemHandles,
                                 std::size_t valueCount, std::vector<HRESULT>& out, PerItem perItem) {
    out.clear();
    // Unlike the other group calls, this neither waits for startup nor uses beginGroupCall. It
    // checks for disconnection, then that one value is given per handle, then that the group
    // exists.
    if (isDisconnected())
        return RPC_E_DISCONNECTED;
    // The counts must match before perItem runs, because perItem indexes both vectors with i.
    // Three handles with two values give E_INVALIDARG, with nothing changed and out left empty.
    if (itemHandles.size() != valueCount)
        return E_INVALIDARG;
    SOCmnPointer<SODaSGroup> group = findGroup(groupHandle);
    if (!group)
        return E_INVALIDARG;
    bool anyFailed = false;
    for (std::size_t i = 0; i < itemHandles.size(); ++i) {
        const HRESULT r = perItem(*group, i);
        out.push_back(r);
        anyFailed = anyFailed || FAILED(r);
    }
    return anyFailed ? S_FALSE : S_OK;
}

HRESULT SODaSServer::setClientHandles(std::uint32_t groupHandle,
                                      const std::vector<std::uint32_t>& itemHandles,
                                      const std::vector<std::uint32_t>& clientHandles,
                                      std::vector<HRESULT>& out) {
    return changeItems(
        groupHandle, itemHandles, clientHandles.size(), out, [&](SODaSGroup& group, std::size_t i) {
            return group.setItemClientHandle(itemHandles[i], clientHandles[i]) ? S_OK : OPC_E_INVALIDHANDLE;
        });
}

HRESULT SODaSServer::setDatatypes(std::uint32_t groupHandle, const std::vector<std::uint32_t>& itemHandles,
                                  const std::vector<VARTYPE>& requestedTypes, std::vector<HRESULT>& out) {
    return changeItems(groupHandle, itemHandles, requestedTypes.size(), out,
                       [&](SODaSGroup& group, std::size_t i) {
                           SODaSGroup::ItemRef ref;
                           // The handle is checked before the type, so an unknown handle with an
                           // unsupported type reports OPC_E_INVALIDHANDLE. ref is fetched only to
                           // test that the item exists.
                           if (!group.getItem(itemHandles[i], ref))
                               return OPC_E_INVALIDHANDLE;
                           if (!SODaSItemTag::isSupportedType(requestedTypes[i]))
                               return OPC_E_BADTYPE;
                           if (!group.setItemRequestedType(itemHandles[i], requestedTypes[i]))
                               return OPC_E_INVALIDHANDLE; // removed meanwhile
                           return S_OK;
                       });
}

HRESULT SODaSServer::getGroupState(std::uint32_t groupHandle, KitGroupState& state) {
    SOCmnPointer<SODaSGroup> group;
    HRESULT hr = beginGroupCall(groupHandle, CallWait::None, group);
    if (FAILED(hr))
        return hr;
    state.name = group->getName().str();
    state.active = group->isActive();
    state.updateRate = group->getUpdateRate();
    state.clientHandle = group->getClientHandle();
    state.keepAlive = group->getKeepAlive();
    state.itemCount = static_cast<std::uint32_t>(group->getItemCount());
    return S_OK;
}

HRESULT SODaSServer::setGroupClientHandle(std::uint32_t groupHandle, std::uint32_t clientHandle) {
    SOCmnPointer<SODaSGroup> group;
    HRESULT hr = beginGroupCall(groupHandle, CallWait::None, group);
    if (FAILED(hr))
        return hr;
    group->setClientHandle(clientHandle);
    return S_OK;
}

HRESULT SODaSServer::setKeepAlive(std::uint32_t groupHandle, std::uint32_t requested,
                                  std::uint32_t& revised) {
    SOCmnPointer<SODaSGroup> group;
    HRESULT hr = beginGroupCall(groupHandle, CallWait::None, group);
    if (FAILED(hr))
        return hr;
    // A keep-alive of 0 passes through unchanged. Any other value is raised to at least the scan
    // rate, as an update rate is. With a scan rate of 100, a request of 50 is revised to 100 and
    // the call returns OPC_S_UNSUPPORTEDRATE.
    revised = requested == 0 ? 0 : revisedRate(requested);
    group->setKeepAlive(revised);
    return revised != requested ? OPC_S_UNSUPPORTEDRATE : S_OK;
}

HRESULT SODaSServer::setAsyncCallback(std::uint32_t groupHandle, KitAsyncCallback callback) {
    SOCmnPointer<SODaSGroup> group;
    HRESULT hr = beginGroupCall(groupHandle, CallWait::None, group);
    if (FAILED(hr))
        return hr;
    group->setAsyncCallback(std::move(callback));
    return S_OK;
}

HRESULT SODaSServer::removeItems(std::uint32_t groupHandle, const std::vector<std::uint32_t>& itemHandles,
                                 std::vector<HRESULT>& out) {
    out.clear();
    SOCmnPointer<SODaSGroup> group;
    HRESULT hr = beginGroupCall(groupHandle, CallWait::None, group);
    if (FAILED(hr))
        return hr;
    bool anyFailed = false;
    for (std::uint32_t h : itemHandles) {
        // Each handle is removed on its own; an unknown one is marked OPC_E_INVALIDHANDLE and does
        // not stop the rest.
        const bool ok = group->removeItem(h);
        out.push_back(ok ? S_OK : OPC_E_INVALIDHANDLE);
        anyFailed = anyFailed || !ok;
    }
    return anyFailed ? S_FALSE : S_OK;
}
