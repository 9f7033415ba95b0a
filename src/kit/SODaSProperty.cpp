#include "kit/SODaSProperty.h"

#include "kit/SODaSEntry.h"

SODaSProperty::SODaSProperty(std::uint32_t propertyId, const SOCmnString& name)
    : SODaSItemTag(kKitObjTypeProperty, kIOModeDirect, kAccessRead), m_propertyId(propertyId) {
    setName(name);
}

void SODaSProperty::setDescription(const SOCmnString& description) {
    std::lock_guard<std::mutex> g(m_lock);
    m_description = description;
}

SOCmnString SODaSProperty::getDescription() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_description;
}

SOCmnPointer<SODaSItemTag> SODaSProperty::getParentItem() const {
    return kitCast<SODaSItemTag>(getParentBranch());
}

SOCmnString SODaSProperty::getItemID() const {
    SOCmnPointer<SODaSItemTag> item = getParentItem();
    if (!item)
        return SOCmnString();
    return SOCmnString::sprintf("%s%c%lu", item->getItemID().c_str(), SODaSEntry::kPropertyDelimiter,
                                static_cast<unsigned long>(m_propertyId));
}
