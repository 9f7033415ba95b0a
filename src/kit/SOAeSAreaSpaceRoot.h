#pragma once
// The root of the kit's own AE area space: areas are branches, sources leaves (plain elements).
// A server object that answers area questions from elsewhere overrides the AE server hooks.
//
// Thread contract: as SOCmnElement.
#include "kit/SOCmnElement.h"

class SOAeSAreaSpaceRoot : public SOCmnElement {
public:
    SOAeSAreaSpaceRoot() : SOCmnElement(kKitObjTypeAreaSpaceRoot) {}

protected:
    ~SOAeSAreaSpaceRoot() override = default;
};
