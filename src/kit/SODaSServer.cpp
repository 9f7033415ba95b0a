#include "kit/SODaSServer.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "kit/SODaSEntry.h"
#include "kit/SODaSNode.h"
#include "kit/SODaSTag.h"

namespace {

bool isDecimal(std::string_view s) {
    return !s.empty() && s.size() <= 10 && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
}

VARTYPE standardPropertyType(std::uint32_t id, const SODaSItemTag* item) {
    switch (id) {
    case SODaSItemTag::kPropCanonicalDatatype:
    case SODaSItemTag::kPropQuality:
        return VT_I2;
    case SODaSItemTag::kPropValue:
        return item->getNativeDatatype();
    case SODaSItemTag::kPropTimestamp:
        return VT_DATE;
    case SODaSItemTag::kPropAccessRights:
        return VT_I4;
    default:
        return VT_R4;
    }
}

} // namespace

SODaSServer::SODaSServer(bool publicGroups, std::uint8_t serverInstance)
    : SOSrvServer(kKitObjTypeServerDA, serverInstance), m_publicGroups(publicGroups) {}

void SODaSServer::setLimits(std::size_t maxGroups, std::size_t maxItemsPerGroup) {
    m_maxGroups.store(maxGroups);
    m_maxItemsPerGroup.store(maxItemsPerGroup);
}

SODaSServer::~SODaSServer() {
    for (const SOCmnPointer<SODaSGroup>& g : m_groups.snapshot())
        g->removeAllItems();
    m_groups.removeAll();
}

HRESULT SODaSServer::waitForNameSpaceStartup() {
    return S_OK;
}
HRESULT SODaSServer::waitForIOStartup() {
    return S_OK;
}

std::uint32_t SODaSServer::getPropertyIDByName(const SOCmnString& name) {
    if (isDecimal(name.str())) {
        std::uint64_t v = 0;
        std::from_chars(name.str().data(), name.str().data() + name.str().size(), v);
        return v <= 0xFFFFFFFFull ? static_cast<std::uint32_t>(v) : 0u;
    }
    for (std::uint32_t id = 1; id <= 6; ++id)
        if (name == SODaSItemTag::getStandardPropertyName(id))
            return id;
    return 0;
}

HRESULT SODaSServer::getPropertyItemID(SODaSItemTag* item, std::uint32_t propertyId, SOCmnString& itemId) {
    if (!item)
        return OPC_E_INVALIDITEMID;
    if (SODaSItemTag::isStandardProperty(propertyId))
        return OPC_E_INVALID_PID;
    if (!item->getProperty(propertyId) && !item->isPropertySupported(propertyId))
        return OPC_E_INVALID_PID;
    SOCmnPointer<SODaSEntry> entry = getSODaSEntry();
    const char delimiter = entry ? entry->getPropertyDelimiter() : SODaSEntry::kPropertyDelimiter;
    itemId = SOCmnString::sprintf("%s%c%lu", item->getItemID().c_str(), delimiter,
                                  static_cast<unsigned long>(propertyId));
    return S_OK;
}

bool SODaSServer::getPropertyName(std::uint32_t propertyId, SOCmnString& name) {
    const char* n = SODaSItemTag::getStandardPropertyName(propertyId);
    if (!n)
        return false;
    name = n;
    return true;
}

SOCmnPointer<SODaSNameSpaceRoot> SODaSServer::getNameSpaceRoot() const {
    SOCmnPointer<SODaSEntry> entry = getSODaSEntry();
    return entry ? entry->getNameSpaceRoot(getServerInstance()) : nullptr;
}

HRESULT SODaSServer::startupWait(bool io) {
    HRESULT hr = beginClientCall();
    if (hr == S_OK)
        hr = afterStartupHook(waitForNameSpaceStartup());
    if (hr == S_OK && io)
        hr = afterStartupHook(waitForIOStartup());
    return hr;
}

HRESULT SODaSServer::getStatus(KitServerStatus& status) {
    SOCmnPointer<SODaSEntry> entry = getSODaSEntry();
    return getStatusOf(entry.get(), static_cast<std::uint32_t>(m_groups.size()), status);
}

HRESULT SODaSServer::propertyCallItem(const std::string& itemId, bool io, SOCmnPointer<SODaSItemTag>& item) {
    HRESULT hr = startupWait(io);
    if (FAILED(hr))
        return hr;
    SOCmnPointer<SODaSProperty> prop;
    hr = resolveItem(itemId, item, prop);
    if (FAILED(hr))
        return hr;
    if (prop) {
        item.reset();
        return OPC_E_UNKNOWNITEMID; // properties have no properties
    }
    return S_OK;
}

HRESULT SODaSServer::browse(const std::string& branch, KitBrowseType type, const std::string& filter,
                            std::vector<KitBrowseElement>& out) {
    out.clear();
    HRESULT hr = startupWait(false);
    if (FAILED(hr))
        return hr;
    SOCmnPointer<SODaSNameSpaceRoot> root = getNameSpaceRoot();
    if (!root)
        return E_FAIL;
    SOCmnPointer<SOCmnElement> start;
    if (branch.empty())
        start = root;
    else
        start = root->findBranch(branch, true);
    if (!start)
        return OPC_E_UNKNOWNITEMID;
    auto matches = [&](const std::string& text) {
        return filter.empty() || matchPattern(text, filter, false);
    };
    auto add = [&](const SOCmnPointer<SOCmnElement>& e, bool isBranch, bool flat) {
        KitBrowseElement b;
        b.itemId = e->getItemID().str();
        b.name = flat ? b.itemId : e->getName().str();
        b.isBranch = isBranch;
        b.hasChildren = e->hasChildren();
        if (matches(b.name))
            out.push_back(std::move(b));
    };
    if (type == KitBrowseType::Flat) {
        // Depth first in list order: a branch's leaves, then its branches.
        std::vector<SOCmnPointer<SOCmnElement>> stack{start};
        while (!stack.empty()) {
            SOCmnPointer<SOCmnElement> e = stack.back();
            stack.pop_back();
            for (const SOCmnPointer<SOCmnElement>& leaf : e->getLeafList().snapshot())
                if (leaf->isBrowsable(this))
                    add(leaf, false, true);
            std::vector<SOCmnPointer<SOCmnElement>> branches = e->getBranchList().snapshot();
            for (auto it = branches.rbegin(); it != branches.rend(); ++it)
                if ((*it)->isBrowsable(this))
                    stack.push_back(*it);
        }
        return S_OK;
    }
    const bool branches = type == KitBrowseType::Branches;
    const SOCmnElementList& list = branches ? start->getBranchList() : start->getLeafList();
    for (const SOCmnPointer<SOCmnElement>& e : list.snapshot())
        if (e->isBrowsable(this))
            add(e, branches, false);
    return S_OK;
}

HRESULT SODaSServer::resolveItem(const std::string& itemId, SOCmnPointer<SODaSItemTag>& item,
                                 SOCmnPointer<SODaSProperty>& property) {
    return resolveItem(getNameSpaceRoot(), itemId, item, property);
}

HRESULT SODaSServer::resolveItem(const SOCmnPointer<SODaSNameSpaceRoot>& root, const std::string& itemId,
                                 SOCmnPointer<SODaSItemTag>& item, SOCmnPointer<SODaSProperty>& property) {
    item.reset();
    property.reset();
    if (itemId.empty())
        return OPC_E_INVALIDITEMID;
    if (!root)
        return E_FAIL;
    if (SOCmnPointer<SOCmnElement> e = root->findChild(itemId, true)) {
        item = kitCast<SODaSItemTag>(e);
        return item ? S_OK : OPC_E_UNKNOWNITEMID;
    }
    SOCmnPointer<SODaSEntry> entry = getSODaSEntry();
    const char delimiter = entry ? entry->getPropertyDelimiter() : SODaSEntry::kPropertyDelimiter;
    const std::size_t pos = itemId.rfind(delimiter);
    if (pos == std::string::npos || pos == 0 || pos + 1 == itemId.size())
        return OPC_E_UNKNOWNITEMID;
    SOCmnPointer<SODaSItemTag> owner = kitCast<SODaSItemTag>(root->findChild(itemId.substr(0, pos), true));
    if (!owner)
        return OPC_E_UNKNOWNITEMID;
    const SOCmnString suffix(itemId.substr(pos + 1));
    SOCmnPointer<SODaSProperty> p;
    for (const SOCmnPointer<SODaSProperty>& o : owner->getPropertyObjects()) {
        if (o->getName() == suffix) {
            p = o;
            break;
        }
    }
    if (!p) {
        const std::uint32_t id = getPropertyIDByName(suffix);
        if (id != 0 && !SODaSItemTag::isStandardProperty(id)) {
            p = owner->getProperty(id);
            if (!p && owner->isPropertySupported(id))
                p = makeDynamicProperty(owner.get(), id, SOCmnString());
        }
    }
    if (!p)
        return OPC_E_UNKNOWNITEMID;
    item = owner;
    property = p;
    return S_OK;
}

SOCmnPointer<SODaSProperty> SODaSServer::makeDynamicProperty(SODaSItemTag* item, std::uint32_t id,
                                                             const SOCmnString& knownName) {
    SOCmnString name = knownName;
    if (name.isEmpty()) {
        std::vector<SODaSPropertyData> records;
        item->getProperties(records);
        for (const SODaSPropertyData& r : records)
            if (r.id == id)
                name = r.name;
        if (name.isEmpty())
            name = SOCmnString::sprintf("%lu", static_cast<unsigned long>(id));
    }
    SOCmnPointer<SODaSEntry> entry = getSODaSEntry();
    SOCmnPointer<SODaSCreator> creator = entry ? entry->getCreator() : nullptr;
    SOCmnPointer<SODaSProperty> p(creator ? creator->createProperty(id, name) : new SODaSProperty(id, name));
    if (!p)
        return nullptr;
    // The object is not one of the item's children; the back link lets it name its item while
    // whoever uses it holds the item as well.
    p->setParentItem(item);
    if (!item->initProperty(p.get())) {
        p->setParentItem(nullptr);
        return nullptr;
    }
    return p;
}

void SODaSServer::collectProperties(SODaSItemTag* item, std::vector<KitItemProperty>& list,
                                    std::vector<SODaSPropertyData>& dynamic) {
    const bool hasValue = !item->is(kKitObjTypeNode);
    if (hasValue) {
        for (std::uint32_t id = 1; id <= 6; ++id) {
            KitItemProperty p;
            p.id = id;
            p.description = SODaSItemTag::getStandardPropertyName(id);
            p.dataType = standardPropertyType(id, item);
            list.push_back(std::move(p));
        }
    }
    for (const SOCmnPointer<SODaSProperty>& o : item->getPropertyObjects()) {
        KitItemProperty p;
        p.id = o->getPropertyId();
        const SOCmnString d = o->getDescription();
        p.description = (d.isEmpty() ? o->getName() : d).str();
        p.dataType = o->getNativeDatatype();
        p.itemId = o->getItemID().str();
        list.push_back(std::move(p));
    }
    dynamic.clear();
    item->getProperties(dynamic);
    for (const SODaSPropertyData& r : dynamic) {
        if (std::any_of(list.begin(), list.end(), [&](const KitItemProperty& x) { return x.id == r.id; }))
            continue;
        KitItemProperty p;
        p.id = r.id;
        p.description = r.description.str();
        p.dataType = r.datatype;
        p.itemId = r.itemID.str();
        list.push_back(std::move(p));
    }
}

void SODaSServer::propertyValue(SODaSItemTag* item, std::uint32_t id,
                                const SOCmnPointer<SODaSProperty>& property, KitItemProperty& out) {
    SOCmnPointer<SODaSRequest> req = makeRequest(SODaSRequest::kOperationRead, SODaSRequest::kTypeProperty);
    if (!req) {
        out.result = E_OUTOFMEMORY;
        return;
    }
    req->setItem(item, property.get(), id);
    m_pending.add(req);
    if (!req->processPropertyRequest()) {
        req->complete(OPC_E_INVALID_PID);
    } else if (!req->isCompleted() && !req->isHandedOver()) {
        req->complete(S_OK); // the hook took the question but built no value
    }
    req->waitForCompletion();
    m_pending.removeValue(req);
    std::uint16_t quality = 0;
    platform::FileTime time;
    out.result = req->getResult();
    req->getReadResult(out.value, quality, time);
}

HRESULT SODaSServer::getItemProperties(const std::string& itemId, const std::vector<std::uint32_t>& ids,
                                       bool withValues, std::vector<KitItemProperty>& out) {
    out.clear();
    SOCmnPointer<SODaSItemTag> item;
    HRESULT hr = propertyCallItem(itemId, withValues, item);
    if (FAILED(hr))
        return hr;
    std::vector<KitItemProperty> all;
    std::vector<SODaSPropertyData> dynamic;
    collectProperties(item.get(), all, dynamic);
    if (ids.empty()) {
        out = std::move(all);
    } else {
        for (std::uint32_t id : ids) {
            auto it =
                std::find_if(all.begin(), all.end(), [id](const KitItemProperty& p) { return p.id == id; });
            if (it != all.end()) {
                out.push_back(*it);
            } else if (item->isPropertySupported(id)) {
                KitItemProperty p;
                p.id = id;
                out.push_back(p);
            } else {
                KitItemProperty p;
                p.id = id;
                p.result = OPC_E_INVALID_PID;
                out.push_back(p);
            }
        }
    }
    bool anyFailed = false;
    for (KitItemProperty& p : out) {
        if (FAILED(p.result)) {
            anyFailed = true;
            continue;
        }
        if (!withValues)
            continue;
        SOCmnPointer<SODaSProperty> object;
        bool madeHere = false;
        if (!SODaSItemTag::isStandardProperty(p.id)) {
            object = item->getProperty(p.id);
            if (!object) {
                madeHere = true;
                SOCmnString name;
                for (const SODaSPropertyData& r : dynamic)
                    if (r.id == p.id)
                        name = r.name;
                object = makeDynamicProperty(item.get(), p.id, name);
            }
            if (!object) {
                p.result = OPC_E_INVALID_PID;
                anyFailed = true;
                continue;
            }
        }
        // The value of an item, or of a property object, is read under the same rights as a
        // read of that item would be.
        const bool readable = p.id == SODaSItemTag::kPropValue
                                  ? (item->getAccessRights() & SODaSItemTag::kAccessRead) != 0
                                  : !object || (object->getAccessRights() & SODaSItemTag::kAccessRead) != 0;
        if (!readable) {
            p.result = OPC_E_BADRIGHTS;
        } else {
            propertyValue(item.get(), p.id, object, p);
            if (SUCCEEDED(p.result)) {
                platform::Variant raw = std::move(p.value);
                p.result = SODaSItemTag::convertValue(raw, p.dataType, VT_EMPTY, p.value);
            }
        }
        if (madeHere && object)
            object->setParentItem(nullptr);
        anyFailed = anyFailed || FAILED(p.result);
    }
    return anyFailed ? S_FALSE : S_OK;
}

HRESULT SODaSServer::lookupItemIDs(const std::string& itemId, const std::vector<std::uint32_t>& ids,
                                   std::vector<std::pair<HRESULT, std::string>>& out) {
    out.clear();
    SOCmnPointer<SODaSItemTag> item;
    HRESULT hr = propertyCallItem(itemId, false, item);
    if (FAILED(hr))
        return hr;
    bool anyFailed = false;
    for (std::uint32_t id : ids) {
        SOCmnString s;
        HRESULT r = getPropertyItemID(item.get(), id, s);
        anyFailed = anyFailed || FAILED(r);
        out.emplace_back(r, SUCCEEDED(r) ? s.str() : std::string());
    }
    return anyFailed ? S_FALSE : S_OK;
}

SOCmnPointer<SODaSRequest> SODaSServer::makeRequest(std::uint8_t operation, std::uint8_t type) const {
    SOCmnPointer<SODaSEntry> entry = getSODaSEntry();
    return makeRequest(entry ? entry->getCreator() : nullptr, operation, type);
}

SOCmnPointer<SODaSRequest> SODaSServer::makeRequest(const SOCmnPointer<SODaSCreator>& creator,
                                                    std::uint8_t operation, std::uint8_t type) {
    return SOCmnPointer<SODaSRequest>(creator ? creator->createRequest(operation, type)
                                              : new SODaSRequest(operation, type));
}

void SODaSServer::dispatchRequest(SODaSRequest* req) {
    SOCmnPointer<SODaSItemTag> item = req->getItem();
    SOCmnPointer<SODaSProperty> prop = req->getProperty();
    const SODaSItemTarget target{item.get(), prop.get()};
    const bool write = req->getOperation() == SODaSRequest::kOperationWrite;
    const std::uint8_t needed = write ? SODaSItemTag::kAccessWrite : SODaSItemTag::kAccessRead;
    if ((target->getAccessRights() & needed) == 0) {
        req->complete(OPC_E_BADRIGHTS);
        return;
    }
    m_pending.add(SOCmnPointer<SODaSRequest>::addRefed(req));
    // A late cancel (client gone, kit stopped) must still reach this request.
    if (isDisconnected()) {
        req->complete(E_FAIL);
        return;
    }
    if (prop || !req->isDeviceRequest()) {
        req->processCacheRequest();
    } else {
        switch (item->getIOModeKind()) {
        case SODaSItemTag::kIOModeQueue: {
            SODaSRequestQueue* queue = write ? item->getWriteQueue() : item->getReadQueue();
            platform::Event* event = write ? item->getWriteEvent() : item->getReadEvent();
            if (queue) {
                req->setHandedOver();
                queue->add(SOCmnPointer<SODaSRequest>::addRefed(req));
                if (event)
                    event->set();
            } else {
                req->processCacheRequest();
            }
            break;
        }
        case SODaSItemTag::kIOModeDirect:
            req->setHandedOver();
            item->handleRequest(req);
            break;
        default:
            req->processCacheRequest();
            break;
        }
    }
    if (!req->isCompleted() && !req->isHandedOver())
        req->complete(E_FAIL); // a cache step that neither answered nor handed the request on
}

void SODaSServer::finishRequest(SODaSRequest* req) {
    req->waitForCompletion();
    m_pending.removeValue(SOCmnPointer<SODaSRequest>::addRefed(req));
}

HRESULT SODaSServer::read(const std::vector<std::string>& itemIds, KitDataSource source,
                          std::vector<KitItemValue>& out) {
    std::vector<KitItemRead> items;
    items.reserve(itemIds.size());
    for (const std::string& id : itemIds)
        items.push_back(KitItemRead{id, VT_EMPTY});
    return read(items, source, std::nullopt, out);
}

std::uint8_t SODaSServer::readType(KitDataSource source, std::optional<std::uint32_t> maxAge,
                                   const SODaSCache& cache) {
    if (!maxAge)
        return source == KitDataSource::Cache ? SODaSRequest::kTypeCache : SODaSRequest::kTypeDevice;
    if (*maxAge == kMaxAgeCache)
        return SODaSRequest::kTypeCache;
    if (*maxAge == 0 || !cache.hasValue())
        return SODaSRequest::kTypeDevice;
    const platform::FileTime stamp = cache.getTimeStamp();
    const platform::FileTime now = platform::fileTimeNow();
    if (stamp.isZero() || stamp.value > now.value)
        return stamp.isZero() ? SODaSRequest::kTypeDevice : SODaSRequest::kTypeCache;
    const std::uint64_t ageMs = (now.value - stamp.value) / 10000u;
    return ageMs <= *maxAge ? SODaSRequest::kTypeCache : SODaSRequest::kTypeDevice;
}

HRESULT SODaSServer::read(const std::vector<KitItemRead>& items, KitDataSource source,
                          std::optional<std::uint32_t> maxAge, std::vector<KitItemValue>& out) {
    out.clear();
    HRESULT hr = startupWait(true);
    if (FAILED(hr))
        return hr;
    out.resize(items.size());
    std::vector<SOCmnPointer<SODaSRequest>> reqs(items.size());
    std::vector<VARTYPE> canonical(items.size(), VT_EMPTY);
    // Taken once for all items: the entry's lookup goes through the process-wide entry lock, which
    // every session's reads would otherwise contend for, item by item.
    const SOCmnPointer<SODaSEntry> entry = getSODaSEntry();
    const SOCmnPointer<SODaSNameSpaceRoot> root =
        entry ? entry->getNameSpaceRoot(getServerInstance()) : nullptr;
    const SOCmnPointer<SODaSCreator> creator = entry ? entry->getCreator() : nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        out[i].itemId = items[i].itemId;
        if (!SODaSItemTag::isSupportedType(items[i].requestedType)) {
            out[i].result = OPC_E_BADTYPE;
            continue;
        }
        SOCmnPointer<SODaSItemTag> item;
        SOCmnPointer<SODaSProperty> prop;
        out[i].result = resolveItem(root, items[i].itemId, item, prop);
        if (FAILED(out[i].result))
            continue;
        if (!prop && item->is(kKitObjTypeNode)) {
            out[i].result = OPC_E_UNKNOWNITEMID;
            continue;
        }
        const SODaSItemTarget target{item.get(), prop.get()};
        canonical[i] = target->getNativeDatatype();
        reqs[i] =
            makeRequest(creator, SODaSRequest::kOperationRead, readType(source, maxAge, *target->getCache()));
        if (!reqs[i]) {
            out[i].result = E_OUTOFMEMORY;
            continue;
        }
        reqs[i]->setItem(item.get(), prop.get(), 0);
        dispatchRequest(reqs[i].get());
    }
    bool anyFailed = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (reqs[i]) {
            finishRequest(reqs[i].get());
            out[i].result = reqs[i]->getResult();
            platform::Variant raw;
            reqs[i]->getReadResult(raw, out[i].quality, out[i].timeStamp);
            if (SUCCEEDED(out[i].result))
                out[i].result =
                    SODaSItemTag::convertValue(raw, canonical[i], items[i].requestedType, out[i].value);
        }
        anyFailed = anyFailed || FAILED(out[i].result);
    }
    return anyFailed ? S_FALSE : S_OK;
}

HRESULT SODaSServer::write(const std::vector<KitItemWrite>& items, std::vector<HRESULT>& results) {
    results.clear();
    HRESULT hr = startupWait(true);
    if (FAILED(hr))
        return hr;
    results.assign(items.size(), S_OK);
    std::vector<SOCmnPointer<SODaSRequest>> reqs(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        SOCmnPointer<SODaSItemTag> item;
        SOCmnPointer<SODaSProperty> prop;
        results[i] = resolveItem(items[i].itemId, item, prop);
        if (FAILED(results[i]))
            continue;
        if (!prop && item->is(kKitObjTypeNode)) {
            results[i] = OPC_E_UNKNOWNITEMID;
            continue;
        }
        reqs[i] = makeRequest(SODaSRequest::kOperationWrite, SODaSRequest::kTypeDevice);
        if (!reqs[i]) {
            results[i] = E_OUTOFMEMORY;
            continue;
        }
        reqs[i]->setItem(item.get(), prop.get(), 0);
        reqs[i]->setWriteValue(items[i].value, items[i].quality.has_value(), items[i].quality.value_or(0));
        dispatchRequest(reqs[i].get());
    }
    bool anyFailed = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (reqs[i]) {
            finishRequest(reqs[i].get());
            results[i] = reqs[i]->getResult();
        }
        anyFailed = anyFailed || FAILED(results[i]);
    }
    return anyFailed ? S_FALSE : S_OK;
}

std::uint32_t SODaSServer::revisedRate(std::uint32_t requested) const {
    SOCmnPointer<SODaSEntry> entry = getSODaSEntry();
    const std::uint32_t scan = entry ? entry->getScanRate() : SODaSEntry::kDefaultScanRate;
    return std::max(requested, scan);
}

SOCmnPointer<SODaSGroup> SODaSServer::findGroup(std::uint32_t handle) const {
    return m_groups.find(handle);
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
    if (m_groups.size() >= m_maxGroups.load())
        return E_OUTOFMEMORY;
    const std::uint32_t handle = m_nextGroupHandle++;
    if (groupName.isEmpty())
        groupName = SOCmnString::sprintf("Group %u", handle);
    bool taken = false;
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
    return revisedUpdateRate != requestedUpdateRate ? OPC_S_UNSUPPORTEDRATE : S_OK;
}

HRESULT SODaSServer::removeGroup(std::uint32_t groupHandle) {
    if (isDisconnected())
        return RPC_E_DISCONNECTED;
    SOCmnPointer<SODaSGroup> group = findGroup(groupHandle);
    if (!group)
        return E_INVALIDARG;
    group->removeAllItems();
    m_groups.remove(groupHandle);
    return S_OK;
}

HRESULT SODaSServer::setGroupState(std::uint32_t groupHandle, std::optional<bool> active,
                                   std::optional<std::uint32_t> requestedUpdateRate,
                                   std::uint32_t& revisedUpdateRate) {
    if (isDisconnected())
        return RPC_E_DISCONNECTED;
    SOCmnPointer<SODaSGroup> group = findGroup(groupHandle);
    if (!group)
        return E_INVALIDARG;
    HRESULT hr = S_OK;
    if (requestedUpdateRate) {
        const std::uint32_t r = revisedRate(*requestedUpdateRate);
        group->setUpdateRate(r);
        if (r != *requestedUpdateRate)
            hr = OPC_S_UNSUPPORTEDRATE;
    }
    if (active)
        group->setActive(*active);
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
    HRESULT hr = startupWait(false);
    if (FAILED(hr))
        return hr;
    if (!findGroup(groupHandle))
        return E_INVALIDARG;
    out.resize(items.size());
    bool anyFailed = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
        SOCmnPointer<SODaSItemTag> item;
        SOCmnPointer<SODaSProperty> prop;
        anyFailed = FAILED(checkItemDef(items[i], item, prop, out[i])) || anyFailed;
    }
    return anyFailed ? S_FALSE : S_OK;
}

HRESULT SODaSServer::addItemDefs(std::uint32_t groupHandle, const std::vector<KitItemDef>& itemDefs,
                                 std::vector<KitGroupItemResult>& out) {
    out.clear();
    HRESULT hr = startupWait(false);
    if (FAILED(hr))
        return hr;
    SOCmnPointer<SODaSGroup> group = findGroup(groupHandle);
    if (!group)
        return E_INVALIDARG;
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
        --room;
        const SODaSItemTarget target{item.get(), prop.get()};
        // One pass through the cache step, as a client's first read from the cache would make,
        // so a request class that adjusts the cache for its items does so before the first
        // data change goes out.
        if (SOCmnPointer<SODaSRequest> req =
                makeRequest(SODaSRequest::kOperationRead, SODaSRequest::kTypeCache)) {
            req->setItem(item.get(), prop.get(), 0);
            if (target->getAccessRights() & SODaSItemTag::kAccessRead) {
                m_pending.add(req);
                req->processCacheRequest();
                m_pending.removeValue(req);
            }
        }
        specs.push_back(SODaSGroup::ItemSpec{item.get(), prop.get(), itemDefs[i].itemId,
                                             itemDefs[i].requestedType, itemDefs[i].clientHandle,
                                             itemDefs[i].active});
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
    if (isDisconnected())
        return RPC_E_DISCONNECTED;
    SOCmnPointer<SODaSGroup> group = findGroup(groupHandle);
    if (!group)
        return E_INVALIDARG;
    bool anyFailed = false;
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
    if (isDisconnected())
        return RPC_E_DISCONNECTED;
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
    if (isDisconnected())
        return RPC_E_DISCONNECTED;
    SOCmnPointer<SODaSGroup> group = findGroup(groupHandle);
    if (!group)
        return E_INVALIDARG;
    state.name = group->getName().str();
    state.active = group->isActive();
    state.updateRate = group->getUpdateRate();
    state.clientHandle = group->getClientHandle();
    state.keepAlive = group->getKeepAlive();
    state.itemCount = static_cast<std::uint32_t>(group->getItemCount());
    return S_OK;
}

HRESULT SODaSServer::setGroupClientHandle(std::uint32_t groupHandle, std::uint32_t clientHandle) {
    if (isDisconnected())
        return RPC_E_DISCONNECTED;
    SOCmnPointer<SODaSGroup> group = findGroup(groupHandle);
    if (!group)
        return E_INVALIDARG;
    group->setClientHandle(clientHandle);
    return S_OK;
}

HRESULT SODaSServer::setKeepAlive(std::uint32_t groupHandle, std::uint32_t requested,
                                  std::uint32_t& revised) {
    if (isDisconnected())
        return RPC_E_DISCONNECTED;
    SOCmnPointer<SODaSGroup> group = findGroup(groupHandle);
    if (!group)
        return E_INVALIDARG;
    revised = requested == 0 ? 0 : revisedRate(requested);
    group->setKeepAlive(revised);
    return revised != requested ? OPC_S_UNSUPPORTEDRATE : S_OK;
}

HRESULT SODaSServer::setAsyncCallback(std::uint32_t groupHandle, KitAsyncCallback callback) {
    if (isDisconnected())
        return RPC_E_DISCONNECTED;
    SOCmnPointer<SODaSGroup> group = findGroup(groupHandle);
    if (!group)
        return E_INVALIDARG;
    group->setAsyncCallback(std::move(callback));
    return S_OK;
}

// One open asynchronous call: its items, each with its request (or a result known at once).
struct SODaSServer::Transaction {
    struct Entry {
        SODaSGroup::ItemRef ref;
        VARTYPE canonical = VT_EMPTY;
        SOCmnPointer<SODaSRequest> request;
    };
    KitAsyncKind kind = KitAsyncKind::Read;
    std::uint32_t groupHandle = 0;
    std::uint32_t transactionId = 0;
    std::uint32_t cancelId = 0;
    std::vector<Entry> entries;
    std::atomic<std::size_t> remaining{0};
    std::atomic<bool> claimed{false}; // completed or cancelled: only one of them happens
};

HRESULT SODaSServer::startItemTransaction(const std::shared_ptr<Transaction>& tx, std::uint32_t& cancelId,
                                          std::vector<HRESULT>& out, bool anyFailed) {
    if (tx->entries.empty())
        return S_FALSE;
    const HRESULT hr = startTransaction(tx, cancelId);
    if (FAILED(hr)) {
        out.clear();
        return hr;
    }
    return anyFailed ? S_FALSE : S_OK;
}

HRESULT SODaSServer::startTransaction(const std::shared_ptr<Transaction>& tx, std::uint32_t& cancelId) {
    {
        std::lock_guard<std::mutex> g(m_txLock);
        if (m_transactions.size() >= kMaxPendingTransactions)
            return E_OUTOFMEMORY;
        tx->cancelId = m_nextCancelId++;
        if (m_nextCancelId == 0)
            m_nextCancelId = 1;
        m_transactions.emplace(tx->cancelId, tx);
    }
    cancelId = tx->cancelId;
    // One count for this function, so no request completing early finishes the transaction
    // before every request has been dispatched.
    tx->remaining.store(tx->entries.size() + 1);
    SOCmnPointer<SODaSServer> self = SOCmnPointer<SODaSServer>::addRefed(this);
    for (Transaction::Entry& e : tx->entries) {
        SODaSRequest* r = e.request.get();
        r->setCompletionCallback([self, tx, r]() { self->transactionRequestDone(tx, r); });
        dispatchRequest(r);
    }
    transactionRequestDone(tx, nullptr);
    return S_OK;
}

void SODaSServer::transactionRequestDone(const std::shared_ptr<Transaction>& tx, SODaSRequest* request) {
    if (request)
        m_pending.removeValue(SOCmnPointer<SODaSRequest>::addRefed(request));
    if (tx->remaining.fetch_sub(1) == 1)
        finishTransaction(tx, false);
}

bool SODaSServer::finishTransaction(const std::shared_ptr<Transaction>& tx, bool cancelled) {
    if (tx->claimed.exchange(true))
        return false;
    {
        std::lock_guard<std::mutex> g(m_txLock);
        m_transactions.erase(tx->cancelId);
    }
    KitAsyncCompletion done;
    done.kind = cancelled ? KitAsyncKind::Cancel : tx->kind;
    done.transactionId = tx->transactionId;
    done.cancelId = tx->cancelId;
    if (!cancelled) {
        bool anyFailed = false;
        for (const Transaction::Entry& e : tx->entries) {
            KitDataChange c;
            c.itemHandle = e.ref.itemHandle;
            c.clientHandle = e.ref.clientHandle;
            c.itemId = e.ref.itemId;
            c.result = e.request->getResult();
            // A write's item carries the quality its value was taken with and when, no value.
            platform::Variant raw;
            e.request->getReadResult(raw, c.quality, c.timeStamp);
            if (tx->kind != KitAsyncKind::Write && SUCCEEDED(c.result))
                c.result = SODaSItemTag::convertValue(raw, e.canonical, e.ref.requestedType, c.value);
            anyFailed = anyFailed || FAILED(c.result);
            done.items.push_back(std::move(c));
        }
        done.result = anyFailed ? S_FALSE : S_OK;
    }
    const std::uint32_t groupHandle = tx->groupHandle;
    postJob([this, groupHandle, done = std::move(done)]() {
        SOCmnPointer<SODaSGroup> group = findGroup(groupHandle);
        if (!group)
            return; // the group went: so did its callback
        if (KitAsyncCallback cb = group->getAsyncCallback()) {
            cb(groupHandle, done);
            noteUpdateSent();
        }
    });
    return true;
}

HRESULT SODaSServer::asyncRead(std::uint32_t groupHandle, const std::vector<std::uint32_t>& itemHandles,
                               std::uint32_t transactionId, std::optional<std::uint32_t> maxAge,
                               std::uint32_t& cancelId, std::vector<HRESULT>& out) {
    out.clear();
    cancelId = 0;
    HRESULT hr = startupWait(true);
    if (FAILED(hr))
        return hr;
    SOCmnPointer<SODaSGroup> group = findGroup(groupHandle);
    if (!group)
        return E_INVALIDARG;
    if (itemHandles.empty())
        return E_INVALIDARG;
    auto tx = std::make_shared<Transaction>();
    tx->kind = KitAsyncKind::Read;
    tx->groupHandle = groupHandle;
    tx->transactionId = transactionId;
    bool anyFailed = false;
    for (std::uint32_t h : itemHandles) {
        Transaction::Entry e;
        if (!group->getItem(h, e.ref)) {
            out.push_back(OPC_E_INVALIDHANDLE);
            anyFailed = true;
            continue;
        }
        const SODaSItemTarget target{e.ref.item.get(), e.ref.property.get()};
        e.canonical = target->getNativeDatatype();
        // A read without a maximum age comes from the device.
        e.request = makeRequest(SODaSRequest::kOperationRead,
                                readType(KitDataSource::Device, maxAge, *target->getCache()));
        if (!e.request) {
            out.push_back(E_OUTOFMEMORY);
            anyFailed = true;
            continue;
        }
        e.request->setItem(e.ref.item.get(), e.ref.property.get(), 0);
        out.push_back(S_OK);
        tx->entries.push_back(std::move(e));
    }
    return startItemTransaction(tx, cancelId, out, anyFailed);
}

HRESULT SODaSServer::asyncWrite(std::uint32_t groupHandle, const std::vector<std::uint32_t>& itemHandles,
                                const std::vector<platform::Variant>& values, std::uint32_t transactionId,
                                std::uint32_t& cancelId, std::vector<HRESULT>& out) {
    out.clear();
    cancelId = 0;
    HRESULT hr = startupWait(true);
    if (FAILED(hr))
        return hr;
    SOCmnPointer<SODaSGroup> group = findGroup(groupHandle);
    if (!group)
        return E_INVALIDARG;
    if (itemHandles.empty() || itemHandles.size() != values.size())
        return E_INVALIDARG;
    auto tx = std::make_shared<Transaction>();
    tx->kind = KitAsyncKind::Write;
    tx->groupHandle = groupHandle;
    tx->transactionId = transactionId;
    bool anyFailed = false;
    for (std::size_t i = 0; i < itemHandles.size(); ++i) {
        Transaction::Entry e;
        if (!group->getItem(itemHandles[i], e.ref)) {
            out.push_back(OPC_E_INVALIDHANDLE);
            anyFailed = true;
            continue;
        }
        e.request = makeRequest(SODaSRequest::kOperationWrite, SODaSRequest::kTypeDevice);
        if (!e.request) {
            out.push_back(E_OUTOFMEMORY);
            anyFailed = true;
            continue;
        }
        e.request->setItem(e.ref.item.get(), e.ref.property.get(), 0);
        e.request->setWriteValue(values[i], false, 0);
        out.push_back(S_OK);
        tx->entries.push_back(std::move(e));
    }
    return startItemTransaction(tx, cancelId, out, anyFailed);
}

HRESULT SODaSServer::refresh(std::uint32_t groupHandle, KitDataSource source,
                             std::optional<std::uint32_t> maxAge, std::uint32_t transactionId,
                             std::uint32_t& cancelId) {
    cancelId = 0;
    HRESULT hr = startupWait(true);
    if (FAILED(hr))
        return hr;
    SOCmnPointer<SODaSGroup> group = findGroup(groupHandle);
    if (!group)
        return E_INVALIDARG;
    if (!group->isActive())
        return E_FAIL;
    auto tx = std::make_shared<Transaction>();
    tx->kind = KitAsyncKind::Refresh;
    tx->groupHandle = groupHandle;
    tx->transactionId = transactionId;
    for (SODaSGroup::ItemRef& ref : group->getActiveItems()) {
        Transaction::Entry e;
        e.ref = std::move(ref);
        const SODaSItemTarget target{e.ref.item.get(), e.ref.property.get()};
        e.canonical = target->getNativeDatatype();
        e.request = makeRequest(SODaSRequest::kOperationRead, readType(source, maxAge, *target->getCache()));
        if (!e.request)
            return E_OUTOFMEMORY;
        e.request->setItem(e.ref.item.get(), e.ref.property.get(), 0);
        tx->entries.push_back(std::move(e));
    }
    if (tx->entries.empty())
        return E_FAIL;
    return startTransaction(tx, cancelId);
}

HRESULT SODaSServer::cancel(std::uint32_t groupHandle, std::uint32_t cancelId) {
    if (isDisconnected())
        return RPC_E_DISCONNECTED;
    if (!findGroup(groupHandle))
        return E_INVALIDARG;
    std::shared_ptr<Transaction> tx;
    {
        std::lock_guard<std::mutex> g(m_txLock);
        auto it = m_transactions.find(cancelId);
        if (it == m_transactions.end() || it->second->groupHandle != groupHandle)
            return E_FAIL;
        tx = it->second;
    }
    // Too late when the completion got there first.
    return finishTransaction(tx, true) ? S_OK : E_FAIL;
}

HRESULT SODaSServer::removeItems(std::uint32_t groupHandle, const std::vector<std::uint32_t>& itemHandles,
                                 std::vector<HRESULT>& out) {
    out.clear();
    if (isDisconnected())
        return RPC_E_DISCONNECTED;
    SOCmnPointer<SODaSGroup> group = findGroup(groupHandle);
    if (!group)
        return E_INVALIDARG;
    bool anyFailed = false;
    for (std::uint32_t h : itemHandles) {
        const bool ok = group->removeItem(h);
        out.push_back(ok ? S_OK : OPC_E_INVALIDHANDLE);
        anyFailed = anyFailed || !ok;
    }
    return anyFailed ? S_FALSE : S_OK;
}

void SODaSServer::cancelPendingRequests(HRESULT result) {
    for (const SOCmnPointer<SODaSRequest>& r : m_pending.snapshot())
        r->complete(result);
}

void SODaSServer::disconnectClient() {
    SOSrvServer::disconnectClient();
    cancelPendingRequests(E_FAIL);
    {
        std::lock_guard<std::mutex> g(m_txLock);
        m_transactions.clear();
    }
    std::vector<SOCmnPointer<SODaSGroup>> groups = m_groups.snapshot();
    for (const SOCmnPointer<SODaSGroup>& g : groups)
        g->removeAllItems();
    m_groups.removeAll();
}

std::uint32_t SODaSServer::onDeliveryCycle(std::uint64_t nowTick) {
    std::uint32_t next = platform::kInfinite;
    bool sent = false;
    for (const SOCmnPointer<SODaSGroup>& g : m_groups.snapshot())
        next = std::min(next, g->deliver(nowTick, sent));
    if (sent)
        noteUpdateSent();
    return next;
}
