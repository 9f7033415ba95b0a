#pragma once
// An AE event attribute of a category: id, description and the VARTYPE of its values. Its element
// name is the id in decimal.
//
// Thread contract: fixed after construction; any thread.
#include <cstdint>

#include "kit/SOCmnElement.h"
#include "platform/Variant.h"

class SOAeSAttribute : public SOCmnElement {
public:
    SOAeSAttribute(std::uint32_t id, const SOCmnString& description, VARTYPE datatype);

    std::uint32_t getAttributeId() const { return m_id; }
    const SOCmnString& getDescription() const { return m_description; }
    VARTYPE getDatatype() const { return m_datatype; }

protected:
    ~SOAeSAttribute() override = default;

private:
    const std::uint32_t m_id;
    const SOCmnString m_description;
    const VARTYPE m_datatype;
};
