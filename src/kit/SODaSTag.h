#pragma once
// A DA tag: a leaf of the namespace with a value. Defaults: cache I/O mode, readable and
// writeable, native data type VT_EMPTY, quality bad until the first value.
//
// Thread contract: as SODaSItemTag.
#include "kit/SODaSItemTag.h"

class SODaSTag : public SODaSItemTag {
public:
    SODaSTag() : SODaSItemTag(kKitObjTypeTag, kIOModeCache, kAccessReadWrite) {}

protected:
    ~SODaSTag() override = default;
};
