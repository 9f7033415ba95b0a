#include "kit/SODaSProperty.h"

#include <mutex>

#include "kit/SODaSEntry.h"
#include "kit/SODaSItemTag.h"

SODaSProperty::SODaSProperty(std::uint32_t propertyId, const SOCmnString& name)
    : SOCmnObject(kKitObjTypeProperty), m_propertyId(propertyId), m_ioMode(SODaSItemTag::kIOModeDirect),
      m_accessRights(SODaSItemTag::kAccessRead), m_name(name.str()) {}

SODaSProperty::~SODaSProperty() {
    if (SODaSCache* c = m_cache.load(std::memory_order_acquire))
        c->release();
}

SOCmnString SODaSProperty::getName() const {
    std::lock_guard<SOCmnTinyLock> g(m_lock);
    return m_name.str();
}

bool SODaSProperty::setName(const SOCmnString& name) {
    SOCmnSharedString text(name.str()); // the pool's lock is not taken under m_lock
    std::lock_guard<SOCmnTinyLock> g(m_lock);
    if (m_item)
        return false;
    std::swap(m_name, text);
    return true;
}

void SODaSProperty::setDescription(const SOCmnString& description) {
    SOCmnSharedString text(description.str());
    std::lock_guard<SOCmnTinyLock> g(m_lock);
    std::swap(m_description, text);
}

SOCmnString SODaSProperty::getDescription() const {
    std::lock_guard<SOCmnTinyLock> g(m_lock);
    return m_description.str();
}

SOCmnPointer<SODaSItemTag> SODaSProperty::getParentItem() const {
    std::lock_guard<SOCmnTinyLock> g(m_lock);
    // The item clears this link (under this lock) before its memory goes, so the pointer is
    // valid here; tryAddRef fails while it is being destroyed.
    if (m_item && m_item->tryAddRef())
        return SOCmnPointer<SODaSItemTag>(m_item);
    return nullptr;
}

void SODaSProperty::setParentItem(SODaSItemTag* item) {
    std::lock_guard<SOCmnTinyLock> g(m_lock);
    m_item = item;
}

SOCmnString SODaSProperty::getItemID() const {
    SOCmnPointer<SODaSItemTag> item = getParentItem();
    if (!item)
        return SOCmnString();
    return SOCmnString::sprintf("%s%c%lu", item->getItemID().c_str(), SODaSEntry::kPropertyDelimiter,
                                static_cast<unsigned long>(m_propertyId));
}

std::uint8_t SODaSProperty::getIOModeKind() const {
    return getIOMode() & SODaSItemTag::kIOModeMask;
}

SODaSCache& SODaSProperty::cache() const {
    SODaSCache* c = m_cache.load(std::memory_order_acquire);
    if (c)
        return *c;
    auto* made = new SODaSCache();
    if (m_cache.compare_exchange_strong(c, made, std::memory_order_acq_rel, std::memory_order_acquire))
        return *made;
    made->release(); // another thread was first
    return *c;
}

SOCmnPointer<SODaSCache> SODaSProperty::getCache() const {
    return SOCmnPointer<SODaSCache>::addRefed(&cache());
}

bool SODaSProperty::setConstantValue(const platform::Variant& value) {
    // A property given no type of its own is of its value's type: its canonical type must be the
    // one it serves.
    VARTYPE none = VT_EMPTY;
    m_nativeDatatype.compare_exchange_strong(none, value.vt(), std::memory_order_relaxed);
    cache().set(value, OPC_QUALITY_GOOD);
    m_ioMode.store(
        static_cast<std::uint8_t>((getIOMode() & SODaSItemTag::kIOModeFlag) | SODaSItemTag::kIOModeConstant),
        std::memory_order_relaxed);
    return true;
}

bool SODaSProperty::updateValue(const platform::Variant& value, std::uint16_t quality,
                                platform::FileTime timeStamp) {
    cache().set(value, quality, timeStamp);
    return true;
}

SOCmnString SODaSProperty::getObjTraceId() const {
    SOCmnString n = getName();
    return n.isEmpty() ? SOCmnObject::getObjTraceId() : n;
}
