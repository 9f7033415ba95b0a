#pragma once
// A DA node: a branch of the namespace that holds tags and further nodes. It can carry item
// properties; it is not an item that a client reads or writes.
//
// Thread contract: as SODaSItemTag.
#include "kit/SODaSItemTag.h"

class SODaSNode : public SODaSItemTag {
public:
    SODaSNode() : SODaSItemTag(kKitObjTypeNode, kIOModeConstant, kAccessRead) {}

protected:
    ~SODaSNode() override = default;
};
