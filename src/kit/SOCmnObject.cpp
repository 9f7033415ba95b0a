#include "kit/SOCmnObject.h"

#include <cinttypes>

SOCmnString SOCmnObject::getObjTraceId() const {
    // Unnamed objects are told apart by type and address, as nothing else is stable about them.
    return SOCmnString::sprintf("[%8.8" PRIX32 "|%p]", m_objectType, static_cast<const void*>(this));
}
