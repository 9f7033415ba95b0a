/*
 * Implements the item tag's value, conversion and property handling. The cache is made once in the
 * constructor and never replaced, so value updates and constant values all go into the same cache
 * object. Property objects live in a list guarded by m_propertyLock. A property's back link to the
 * item is set under that lock when it is added, and cleared when it is removed or when the item is
 * destroyed. The request and property hooks give cache-only defaults that subclasses override.
 */
#include "kit/SODaSItemTag.h"

#include <algorithm>

#include "kit/SODaSEntry.h"
#include "kit/SODaSProperty.h"
#include "kit/SODaSRequest.h"

// The object type always carries the item-tag bit in addition to the caller's type, and m_cache is
// const, so getCache() of a tag never returns null.
SODaSItemTag::SODaSItemTag(std::uint32_t objectType, std::uint8_t ioMode, std::uint8_t accessRights)
    : SOCmnElement(objectType | kKitObjTypeItemTag), m_cache(new SODaSCache()), m_ioMode(ioMode),
      m_accessRights(accessRights) {}

// Only ids 1 to 6 have a text; any other id, including 0, gets null.
const char* SODaSItemTag::getStandardPropertyName(std::uint32_t id) {
    switch (id) {
    case kPropCanonicalDatatype:
        return "Item Canonical DataType";
    case kPropValue:
        return "Item Value";
    case kPropQuality:
        return "Item Quality";
    case kPropTimestamp:
        return "Item Timestamp";
    case kPropAccessRights:
        return "Item Access Rights";
    case kPropScanRate:
        return "Server Scan Rate";
    default:
        return nullptr;
    }
}

bool SODaSItemTag::isSupportedType(VARTYPE vt) {
    switch (vt) {
    case VT_EMPTY:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_DATE:
    case VT_BSTR:
    case VT_BOOL:
    case VT_UI4:
        return true;
    default:
        return false;
    }
}

HRESULT SODaSItemTag::convertValue(const platform::Variant& in, VARTYPE canonical, VARTYPE requested,
                                   platform::Variant& out) {
    // A requested type wins over the canonical one; e.g. requested VT_EMPTY with canonical VT_I4
    // converts to VT_I4, while requested VT_BSTR converts to VT_BSTR whatever the canonical type.
    const VARTYPE to = requested != VT_EMPTY ? requested : canonical;
    // No conversion is attempted when there is no target type, the value is empty, or it already
    // has the target type; the value is copied as it is.
    if (to == VT_EMPTY || in.isEmpty() || in.vt() == to) {
        out = in;
        return S_OK;
    }
    platform::Variant converted;
    // The conversion goes into a temporary, so a failed one leaves nothing half-converted; out is
    // then emptied to go with OPC_E_BADTYPE.
    if (FAILED(in.changeType(to, converted))) {
        out.clear();
        return OPC_E_BADTYPE;
    }
    out = std::move(converted);
    return S_OK;
}

bool SODaSItemTag::setConstantValue(const platform::Variant& value) {
    m_cache->set(value, OPC_QUALITY_GOOD);
    // The flag bit is kept and the mode bits replaced: 0x83 (direct with flag) becomes 0x84. The
    // cache is set first, so the value is in place before the mode reads as constant.
    m_ioMode.store(static_cast<std::uint8_t>((getIOMode() & kIOModeFlag) | kIOModeConstant),
                   std::memory_order_relaxed);
    return true;
}

bool SODaSItemTag::updateValue(const platform::Variant& value, std::uint16_t quality,
                               platform::FileTime timeStamp) {
    m_cache->set(value, quality, timeStamp);
    return true;
}

bool SODaSItemTag::updateQuality(std::uint16_t quality, platform::FileTime timeStamp) {
    m_cache->setQuality(quality, timeStamp);
    return true;
}

SODaSItemTag::~SODaSItemTag() {
    // A property may outlive its item (a group or a request may hold it); its back link must not
    // point at freed memory.
    std::vector<SOCmnPointer<SODaSProperty>> gone;
    {
        // The list is taken whole under the lock; the back links are cleared afterwards, so the
        // property lock is not taken under the item's lock here.
        std::lock_guard<SOCmnTinyLock> g(m_propertyLock);
        gone.swap(m_properties);
    }
    for (const SOCmnPointer<SODaSProperty>& p : gone)
        p->setParentItem(nullptr);
}

SOCmnPointer<SODaSProperty> SODaSItemTag::addProperty(std::uint32_t propertyId, const SOCmnString& name) {
    // An unlocked shortcut only; the id is checked again under the lock below, where another
    // thread may have added it meanwhile.
    if (getProperty(propertyId))
        return nullptr;
    SOCmnPointer<SODaSEntry> entry = getSODaSEntry();
    SOCmnPointer<SODaSCreator> creator = entry ? entry->getCreator() : nullptr;
    SOCmnPointer<SODaSProperty> p(creator ? creator->createProperty(propertyId, name)
                                          : new SODaSProperty(propertyId, name));
    // A property the creator returns already linked to an item is refused, so no property is held
    // by two items.
    if (!p || p->getParentItem())
        return nullptr;
    {
        std::lock_guard<SOCmnTinyLock> g(m_propertyLock);
        for (const SOCmnPointer<SODaSProperty>& o : m_properties)
            if (o->getPropertyId() == propertyId || o == p)
                return nullptr; // taken meanwhile
        // The list grows by four at a time rather than doubling; e.g. size 4 with capacity 4
        // reserves 8.
        if (m_properties.size() == m_properties.capacity())
            m_properties.reserve(m_properties.size() + 4); // items have a few properties
        m_properties.push_back(p);
        // Under the item's lock, so that a removal cannot run between the two and leave the
        // property linked to an item that no longer holds it.
        p->setParentItem(this);
    }
    return p;
}

std::size_t SODaSItemTag::addProperties(std::span<const SODaSPropertySpec> specs) {
    SOCmnPointer<SODaSEntry> entry = getSODaSEntry();
    SOCmnPointer<SODaSCreator> creator = entry ? entry->getCreator() : nullptr;
    // The chunk bounds the stack array made[]; e.g. 40 specs go in chunks of 16, 16 and 8, each
    // taking the lock once.
    constexpr std::size_t kChunk = 16; // made outside the lock, a chunk at a time
    std::size_t added = 0;
    for (std::size_t first = 0; first < specs.size(); first += kChunk) {
        const std::size_t n = std::min(kChunk, specs.size() - first);
        SOCmnPointer<SODaSProperty> made[kChunk];
        for (std::size_t i = 0; i < n; ++i) {
            const SODaSPropertySpec& spec = specs[first + i];
            // Made without a name: the set's texts are shared as they are, not looked up again.
            SOCmnPointer<SODaSProperty> p(creator ? creator->createProperty(spec.id, SOCmnString())
                                                  : new SODaSProperty(spec.id, SOCmnString()));
            if (!p || !p->setTexts(spec.texts))
                continue; // nothing made, or one that belongs to an item already
            p->setAccessRights(spec.accessRights);
            p->setNativeDatatype(spec.datatype);
            made[i] = std::move(p);
        }
        std::lock_guard<SOCmnTinyLock> g(m_propertyLock);
        // Reserved before the loop, so the push_back calls in it do not reallocate while the lock
        // is held.
        m_properties.reserve(m_properties.size() + n);
        for (std::size_t i = 0; i < n; ++i) {
            if (!made[i])
                continue;
            // The search covers properties pushed earlier in this call, so of two specs with one
            // id only the first is added.
            const bool taken = std::any_of(m_properties.begin(), m_properties.end(), [&](const auto& o) {
                return o->getPropertyId() == made[i]->getPropertyId() || o == made[i];
            });
            if (taken)
                continue; // released with made[], after the lock
            m_properties.push_back(std::move(made[i]));
            m_properties.back()->setParentItem(this);
            ++added;
        }
    }
    return added;
}

bool SODaSItemTag::removeProperty(SODaSProperty* property) {
    if (!property)
        return false;
    // The removed pointer is held past the lock, so the property's back link is cleared, and its
    // reference dropped, outside m_propertyLock.
    SOCmnPointer<SODaSProperty> gone;
    {
        std::lock_guard<SOCmnTinyLock> g(m_propertyLock);
        for (auto it = m_properties.begin(); it != m_properties.end(); ++it) {
            if (it->get() == property) {
                gone = std::move(*it);
                m_properties.erase(it);
                break;
            }
        }
    }
    if (!gone)
        return false;
    gone->setParentItem(nullptr);
    return true;
}

SOCmnPointer<SODaSProperty> SODaSItemTag::getProperty(std::uint32_t propertyId) const {
    std::lock_guard<SOCmnTinyLock> g(m_propertyLock);
    for (const SOCmnPointer<SODaSProperty>& p : m_properties)
        if (p->getPropertyId() == propertyId)
            return p;
    return nullptr;
}

std::vector<SOCmnPointer<SODaSProperty>> SODaSItemTag::getPropertyObjects() const {
    std::lock_guard<SOCmnTinyLock> g(m_propertyLock);
    return m_properties;
}

void SODaSItemTag::handleRequest(SODaSRequest* request) {
    // Reads are completed with S_OK alone; any other operation is completed as a write with good
    // quality.
    if (request->getOperation() == SODaSRequest::kOperationRead)
        request->complete(S_OK);
    else
        request->complete(S_OK, false, OPC_QUALITY_GOOD, true);
}

void SODaSItemTag::handlePropertyRequest(SODaSProperty* /*property*/, SODaSRequest* request) {
    if (request->getOperation() == SODaSRequest::kOperationRead)
        request->complete(S_OK);
    else
        request->complete(S_OK, false, OPC_QUALITY_GOOD, true);
}

bool SODaSItemTag::isPropertySupported(std::uint32_t /*propertyId*/) {
    return false;
}

void SODaSItemTag::getProperties(std::vector<SODaSPropertyData>& /*list*/) {}

std::unique_lock<std::mutex> SODaSItemTag::lockPropertyValues() {
    // An empty unique_lock owns no mutex, so the default holds nothing and its destruction unlocks
    // nothing.
    return {};
}

bool SODaSItemTag::initProperty(SODaSProperty* /*property*/) {
    return false;
}
