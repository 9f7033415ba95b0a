#pragma once
// The root of the AE event space: the categories are its branches, in the order added.
//
// Thread contract: as SOCmnElement.
#include <cstdint>
#include <vector>

#include "kit/SOAeSCategory.h"
#include "kit/SOCmnElement.h"

class SOAeSEventSpaceRoot : public SOCmnElement {
public:
    SOAeSEventSpaceRoot() : SOCmnElement(kKitObjTypeEventSpaceRoot) {}

    // Adds a category; false when one of that id exists.
    bool addCategory(SOAeSCategory* category) { return addBranch(category); }
    SOCmnPointer<SOAeSCategory> getCategory(std::uint32_t categoryId) const;
    std::vector<SOCmnPointer<SOAeSCategory>> getCategories() const;

protected:
    ~SOAeSEventSpaceRoot() override = default;
};
