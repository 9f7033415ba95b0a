#pragma once
// The root of a DA namespace: nodes are its branches, tags its leaves. Its item id is empty.
//
// Thread contract: as SOCmnElement.
#include "kit/SOCmnElement.h"

class SODaSNameSpaceRoot : public SOCmnElement {
public:
    SODaSNameSpaceRoot() : SOCmnElement(kKitObjTypeNameSpaceRoot) {}

protected:
    ~SODaSNameSpaceRoot() override = default;
};
