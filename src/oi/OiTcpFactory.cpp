/*
 * Creates each instance with the factory's options; if allocation fails, out stays empty and the
 * result is E_OUTOFMEMORY.
 */
#include "oi/OiTcpFactory.h"

#include <new>

namespace oi {

HRESULT OiTcpFactory::createInstance(std::unique_ptr<ICalvoraOpenInterface4>& out) {
    out.reset(new (std::nothrow) OiTcpOpenInterface(m_options));
    return out ? S_OK : E_OUTOFMEMORY;
}

} // namespace oi
