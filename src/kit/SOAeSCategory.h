#pragma once
// An AE event category of the event space: id, description, event type (1 simple) and its
// attributes (leaves, in the order they were added). Its element name is the id in decimal.
//
// Thread contract: built on the main thread; read from any thread.
#include <cstdint>
#include <vector>

#include "kit/SOAeSAttribute.h"
#include "kit/SOCmnElement.h"

class SOAeSCategory : public SOCmnElement {
public:
    SOAeSCategory(std::uint32_t id, const SOCmnString& description, std::uint32_t eventType = 1);

    std::uint32_t getCategoryId() const { return m_id; }
    const SOCmnString& getDescription() const { return m_description; }
    std::uint32_t getEventType() const { return m_eventType; }

    // Adds an attribute; false when the category has one of that id.
    bool addAttribute(SOAeSAttribute* attribute);
    SOCmnPointer<SOAeSAttribute> getAttribute(std::uint32_t attributeId) const;
    std::vector<SOCmnPointer<SOAeSAttribute>> getAttributes() const;

protected:
    ~SOAeSCategory() override = default;

private:
    const std::uint32_t m_id;
    const SOCmnString m_description;
    const std::uint32_t m_eventType;
};
