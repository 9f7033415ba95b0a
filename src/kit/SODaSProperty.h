#pragma once
// An item property as an object: an additional element of its item (tag or node) with an id, a
// description, access rights (read only by default) and a cache. A property with a constant
// value (setConstantValue) is answered from its cache; any other is served by its item's
// handlePropertyRequest().
//
// Its item id (getItemID, overridable) is the item's id, the DA entry's property delimiter and
// the property id in decimal; empty without an item.
//
// Thread contract: as SODaSItemTag.
#include <cstdint>
#include <mutex>

#include "kit/SODaSItemTag.h"

class SODaSProperty : public SODaSItemTag {
public:
    SODaSProperty(std::uint32_t propertyId, const SOCmnString& name);

    std::uint32_t getPropertyId() const { return m_propertyId; }
    void setDescription(const SOCmnString& description);
    SOCmnString getDescription() const;
    // The item that holds the property, with a reference, or null.
    SOCmnPointer<SODaSItemTag> getParentItem() const;

    SOCmnString getItemID() const override;

protected:
    ~SODaSProperty() override = default;

private:
    const std::uint32_t m_propertyId;
    mutable std::mutex m_lock;
    SOCmnString m_description;
};
