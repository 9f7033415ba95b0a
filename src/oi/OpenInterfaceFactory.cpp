/*
 * Keeps the process-wide factory in one atomic pointer and creates instances through it, so that
 * out is null exactly when the result is a failure or E_POINTER.
 */
#include "oi/OpenInterfaceFactory.h"

#include <atomic>

namespace oi {
namespace {
std::atomic<IOpenInterfaceFactory*> g_factory{nullptr};
}

IOpenInterfaceFactory* openInterfaceFactory() {
    return g_factory.load();
}

void setOpenInterfaceFactory(IOpenInterfaceFactory* factory) {
    g_factory.store(factory);
}

HRESULT createOpenInterface(std::unique_ptr<ICalvoraOpenInterface4>& out) {
    out.reset();
    IOpenInterfaceFactory* f = g_factory.load();
    if (f == nullptr) {
        return REGDB_E_CLASSNOTREG;
    }
    // A success other than S_OK is passed through unchanged, provided an instance came with it.
    HRESULT hr = f->createInstance(out);
    if (platform::failed(hr)) {
        out.reset();
    } else if (!out) {
        // A factory that reports success but gives no instance is turned into E_POINTER.
        hr = E_POINTER;
    }
    return hr;
}

} // namespace oi
