#pragma once
// Creation of Open Interface instances, one per controller connection. The process installs the
// factory it runs with (the TCP binding in production, the in-process controller model in tests);
// the communication units create their instances through it.
//
// Thread contract: createInstance may be called from any thread; install or remove the process
// factory while no unit creates instances (start-up, test set-up).
#include "oi/ICalvoraOpenInterface.h"
#include "platform/HResult.h"

#include <memory>

namespace oi {

class IOpenInterfaceFactory {
public:
    virtual ~IOpenInterfaceFactory() = default;
    // S_OK and a new instance, or a failing HRESULT and null (the component cannot be created).
    virtual HRESULT createInstance(std::unique_ptr<ICalvoraOpenInterface4>& out) = 0;
};

// The process factory; nullptr until one is installed.
IOpenInterfaceFactory* openInterfaceFactory();
void setOpenInterfaceFactory(IOpenInterfaceFactory* factory);

// Through the process factory; REGDB_E_CLASSNOTREG and null when none is installed.
HRESULT createOpenInterface(std::unique_ptr<ICalvoraOpenInterface4>& out);

// Installs a factory for the life of a scope (tests).
class ScopedOpenInterfaceFactory {
public:
    explicit ScopedOpenInterfaceFactory(IOpenInterfaceFactory& f) : m_previous(openInterfaceFactory()) {
        setOpenInterfaceFactory(&f);
    }
    ~ScopedOpenInterfaceFactory() { setOpenInterfaceFactory(m_previous); }
    ScopedOpenInterfaceFactory(const ScopedOpenInterfaceFactory&) = delete;
    ScopedOpenInterfaceFactory& operator=(const ScopedOpenInterfaceFactory&) = delete;

private:
    IOpenInterfaceFactory* m_previous;
};

} // namespace oi
