#include "srv/opc/CProperty.h"

#include "kit/SODaSEntry.h"
#include "kit/SODaSItemTag.h"

SOCmnString CProperty::getItemID() const {
    const std::uint32_t id = getPropertyId();
    // Ids up to 99 are the OPC standard properties, 2501..2598 reserved: neither is an item.
    if (id <= 99 || (id >= 2501 && id <= 2598))
        return SOCmnString();
    SOCmnPointer<SODaSItemTag> item = getParentItem();
    if (!item)
        return SOCmnString();
    return SOCmnString::sprintf("%s%c%s", item->getItemID().c_str(), SODaSEntry::kPropertyDelimiter,
                                getName().c_str());
}
