#pragma once
// An output alias of a device node: an alias id that a routing may name instead of a zone, with
// the zone it stands for normally and the zone used while the unit it names is in a failure state
// (see CNode::resolveOutputAlias). Its "visible" flag is kept but has no effect, since aliases are
// never in the address space.
//
// Thread contract: as CAliasInput.
#include "srv/opc/CAliasInput.h"

class CAliasOutput : public CAliasInput {
public:
    CAliasOutput() = default;

protected:
    ~CAliasOutput() override = default;
};
