/*
 * Throws the kit exception that kitNew reports every std::bad_alloc as.
 */
#include "kit/SOCmnException.h"

void kitThrowOutOfMemory() {
    throw SOCmnException(SOCmnException::kCodeOutOfMemory, "Out of memory");
}
