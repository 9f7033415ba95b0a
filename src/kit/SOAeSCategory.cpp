/*
 * Builds the event space's elements and finds them again. Attributes and categories take their id
 * in decimal as element name, so a lookup by id formats the id the same way and searches the
 * parent's leaves (attributes) or branches (categories). Listings copy the parent's list and keep
 * only the entries that cast to the wanted type.
 */
#include "kit/SOAeSCategory.h"

#include "kit/SOAeSEventSpaceRoot.h"

SOAeSAttribute::SOAeSAttribute(std::uint32_t id, const SOCmnString& description, VARTYPE datatype)
    : SOCmnElement(kKitObjTypeAttribute), m_id(id), m_description(description), m_datatype(datatype) {
    // This name must match the one getAttribute formats: id 7 becomes "7", and findLeaf("7") then
    // finds this attribute.
    setName(SOCmnString::sprintf("%lu", static_cast<unsigned long>(id)));
}

SOAeSCategory::SOAeSCategory(std::uint32_t id, const SOCmnString& description, std::uint32_t eventType)
    : SOCmnElement(kKitObjTypeCategory), m_id(id), m_description(description), m_eventType(eventType) {
    setName(SOCmnString::sprintf("%lu", static_cast<unsigned long>(id)));
}

bool SOAeSCategory::addAttribute(SOAeSAttribute* attribute) {
    return addLeaf(attribute);
}

SOCmnPointer<SOAeSAttribute> SOAeSCategory::getAttribute(std::uint32_t attributeId) const {
    return kitCast<SOAeSAttribute>(
        findLeaf(SOCmnString::sprintf("%lu", static_cast<unsigned long>(attributeId))));
}

std::vector<SOCmnPointer<SOAeSAttribute>> SOAeSCategory::getAttributes() const {
    std::vector<SOCmnPointer<SOAeSAttribute>> out;
    // snapshot() copies the list under its lock, so the casts below run without holding it.
    for (const SOCmnPointer<SOCmnElement>& e : getLeafList().snapshot())
        if (SOCmnPointer<SOAeSAttribute> a = kitCast<SOAeSAttribute>(e))
            out.push_back(a);
    return out;
}

SOCmnPointer<SOAeSCategory> SOAeSEventSpaceRoot::getCategory(std::uint32_t categoryId) const {
    return kitCast<SOAeSCategory>(
        findBranch(SOCmnString::sprintf("%lu", static_cast<unsigned long>(categoryId))));
}

std::vector<SOCmnPointer<SOAeSCategory>> SOAeSEventSpaceRoot::getCategories() const {
    std::vector<SOCmnPointer<SOAeSCategory>> out;
    for (const SOCmnPointer<SOCmnElement>& e : getBranchList().snapshot())
        if (SOCmnPointer<SOAeSCategory> c = kitCast<SOAeSCategory>(e))
            out.push_back(c);
    return out;
}
