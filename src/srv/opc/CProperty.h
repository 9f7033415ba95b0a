#pragma once
// The server's item property: its item id is built from the property's name (the kit's own form
// has the id), and properties that are no real items (the OPC standard and reserved ranges) have
// none.
//
// Thread contract: as SODaSProperty.
#include "kit/SODaSProperty.h"

class CProperty : public SODaSProperty {
public:
    CProperty(std::uint32_t propertyId, const SOCmnString& name) : SODaSProperty(propertyId, name) {}

    SOCmnString getItemID() const override;

protected:
    ~CProperty() override = default;
};
