#pragma once
// The root of an entry's server objects: each server object is a leaf, named "PublicGroups" for
// the DA entry's own object and "Client <n>" for a client's.
//
// Thread contract: as SOCmnElement.
#include "kit/SOCmnElement.h"

class SOSrvObjectRoot : public SOCmnElement {
public:
    SOSrvObjectRoot() : SOCmnElement(kKitObjTypeObjectRoot) {}
    // True when it holds any server object.
    bool hasServers() const { return !getLeafList().isEmpty(); }

protected:
    ~SOSrvObjectRoot() override = default;
};
