// The DA server object: its hooks, status, browsing, item resolution and properties, and the
// client's release.
#include "kit/SODaSServer.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "kit/SODaSEntry.h"
#include "kit/SODaSNode.h"
#include "kit/SODaSTag.h"

namespace {

// Accepts one to ten digits. Ten digits can exceed 32 bits (9999999999), so the caller checks the
// range.
bool isDecimal(std::string_view s) {
    return !s.empty() && s.size() <= 10 && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
}

// Gives the data type reported for a standard property; the value property takes the item's native
// type, and every id not listed, the scan rate among them, is reported as VT_R4.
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

// Each group's items are removed before the groups themselves are dropped, the same order
// disconnectClient() uses.
SODaSServer::~SODaSServer() {
    for (const SOCmnPointer<SODaSGroup>& g : m_groups.snapshot())
        g->removeAllItems();
    m_groups.removeAll();
}

// These return at once in the kit; startupWait() calls them before any browse or property call.
HRESULT SODaSServer::waitForNameSpaceStartup() {
    return S_OK;
}
HRESULT SODaSServer::waitForIOStartup() {
    return S_OK;
}

// Examples: "5000" gives 5000, "4294967296" is over 32 bits and gives 0, and a standard property's
// name gives its id from 1 to 6. Any other name gives 0, which callers treat as unknown.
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
    // The standard properties are answered through the item itself, so they never get an item id
    // of their own.
    if (SODaSItemTag::isStandardProperty(propertyId))
        return OPC_E_INVALID_PID;
    if (!item->getProperty(propertyId) && !item->isPropertySupported(propertyId))
        return OPC_E_INVALID_PID;
    SOCmnPointer<SODaSEntry> entry = getSODaSEntry();
    const char delimiter = entry ? entry->getPropertyDelimiter() : SODaSEntry::kPropertyDelimiter;
    // Example: if the delimiter were '.', item "tag1" and id 5001 would give "tag1.5001";
    // resolveItem() splits such an id back at its last delimiter.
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

// The steps run in order: client call, name space, then I/O only when io is set. Each wait passes
// through afterStartupHook(). Any result other than S_OK, including S_FALSE, stops the chain and
// is returned.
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
    // An id that resolves to a property object is refused, and item is cleared so the caller holds
    // nothing.
    if (prop) {
        item.reset();
        return OPC_E_UNKNOWNITEMID; // properties have no properties
    }
    return S_OK;
}

HRESULT SODaSServer::browse(const std::string& branch, KitBrowseType type, const std::string& filter,
                            std::vector<KitBrowseElement>& out) {
    // Cleared first, so a failed browse returns an empty list.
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
        // A flat browse names every element by its full item id, since elements from different
        // branches may share a name.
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
    // Branches lists the branch list; any other non-flat type lists the leaf list.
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
    // An exact path match wins over a property split, and it must be an item tag, or the id is
    // unknown.
    if (SOCmnPointer<SOCmnElement> e = root->findChild(itemId, true)) {
        item = kitCast<SODaSItemTag>(e);
        return item ? S_OK : OPC_E_UNKNOWNITEMID;
    }
    SOCmnPointer<SODaSEntry> entry = getSODaSEntry();
    const char delimiter = entry ? entry->getPropertyDelimiter() : SODaSEntry::kPropertyDelimiter;
    const std::size_t pos = itemId.rfind(delimiter);
    // Rejects an id without a delimiter, or one whose delimiter is its first or last character, so
    // both the owner part and the suffix are non-empty.
    if (pos == std::string::npos || pos == 0 || pos + 1 == itemId.size())
        return OPC_E_UNKNOWNITEMID;
    SOCmnPointer<SODaSItemTag> owner = kitCast<SODaSItemTag>(root->findChild(itemId.substr(0, pos), true));
    if (!owner)
        return OPC_E_UNKNOWNITEMID;
    const SOCmnString suffix(itemId.substr(pos + 1));
    SOCmnPointer<SODaSProperty> p;
    // The suffix is matched first against property object names, then read as a decimal id or a
    // standard property name.
    for (const SOCmnPointer<SODaSProperty>& o : owner->getPropertyObjects()) {
        if (o->getName() == suffix) {
            p = o;
            break;
        }
    }
    if (!p) {
        const std::uint32_t id = getPropertyIDByName(suffix);
        // Id 0 (unknown) and the standard ids never yield a property object; for a supported id
        // without an object, a temporary one is made.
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
    // The name comes from the caller, else from the item's property records (the last match wins),
    // else the id in decimal.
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
    // The back link is set before initProperty() so that the item can see it. On failure the link
    // is cleared and the object is dropped with its last reference.
    if (!item->initProperty(p.get())) {
        p->setParentItem(nullptr);
        return nullptr;
    }
    return p;
}

void SODaSServer::collectProperties(SODaSItemTag* item, std::vector<KitItemProperty>& list,
                                    std::vector<SODaSPropertyData>& dynamic) {
    // Nodes list no standard properties; every other item lists ids 1 to 6, described by their
    // standard names.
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
        // An empty description falls back to the property's name.
        p.description = (d.isEmpty() ? o->getName() : d).str();
        p.dataType = o->getNativeDatatype();
        p.itemId = o->getItemID().str();
        list.push_back(std::move(p));
    }
    dynamic.clear();
    item->getProperties(dynamic);
    for (const SODaSPropertyData& r : dynamic) {
        // A record whose id is already listed, such as one that also has an object, is skipped, so
        // standard entries and objects take precedence. The records stay in dynamic for the
        // caller's names.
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
    // Added before processing, so that cancelPendingRequests() can complete a handed-over request
    // that its handler never completes.
    m_pending.add(req);
    if (!req->processPropertyRequest()) {
        req->complete(OPC_E_INVALID_PID);
    } else if (!req->isCompleted() && !req->isHandedOver()) {
        req->complete(S_OK); // the hook took the question but built no value
    }
    // Waits with no time limit; only a completion or a cancellation ends the wait. Quality and
    // time are read and then discarded.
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
        // Entries follow the order of ids, duplicates included. An id that is supported but not
        // listed gets an entry with only its id, and an unsupported id gets OPC_E_INVALID_PID.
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
    // The values of one question form one set where the item changes them together.
    std::unique_lock<std::mutex> together;
    // The lock is held across the whole loop, so every value in the answer comes from one
    // consistent set.
    if (withValues)
        together = item->lockPropertyValues();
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
                // Made only for this question; its back link is cleared below once its value is
                // read.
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
                // The value is converted to the listed data type; a failed conversion replaces the
                // success result.
                p.result = SODaSItemTag::convertValue(raw, p.dataType, VT_EMPTY, p.value);
            }
        }
        if (madeHere && object)
            object->setParentItem(nullptr);
        // One failed entry makes the whole call return S_FALSE, while the other entries keep their
        // values.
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
        // Each id gets its own result and, when it fails, an empty string.
        HRESULT r = getPropertyItemID(item.get(), id, s);
        anyFailed = anyFailed || FAILED(r);
        out.emplace_back(r, SUCCEEDED(r) ? s.str() : std::string());
    }
    return anyFailed ? S_FALSE : S_OK;
}

// A request that is already completed ignores this result; a handler that completes a cancelled
// request later changes nothing.
void SODaSServer::cancelPendingRequests(HRESULT result) {
    for (const SOCmnPointer<SODaSRequest>& r : m_pending.snapshot())
        r->complete(result);
}

void SODaSServer::disconnectClient() {
    // Pending requests are cancelled so that client threads blocked in waitForCompletion() return.
    // After that the transactions are cleared under their lock, and then the groups are emptied
    // and dropped.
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

// Returns the smallest next time reported by any group, or kInfinite when there are no groups.
// noteUpdateSent() runs once per cycle if any group sent an update.
std::uint32_t SODaSServer::onDeliveryCycle(std::uint64_t nowTick) {
    std::uint32_t next = platform::kInfinite;
    bool sent = false;
    for (const SOCmnPointer<SODaSGroup>& g : m_groups.snapshot())
        next = std::min(next, g->deliver(nowTick, sent));
    if (sent)
        noteUpdateSent();
    return next;
}
