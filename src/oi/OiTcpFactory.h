#pragma once
// The process factory of production: every instance is a TCP binding (OiTcpOpenInterface) with the
// same options. Install it with oi::setOpenInterfaceFactory at start-up.
//
// Thread contract: createInstance from any thread; the options are fixed at construction.
#include "oi/OiTcpOpenInterface.h"
#include "oi/OpenInterfaceFactory.h"

namespace oi {

class OiTcpFactory final : public IOpenInterfaceFactory {
public:
    OiTcpFactory() = default;
    explicit OiTcpFactory(OiTcpOpenInterface::Options options) : m_options(options) {}

    HRESULT createInstance(std::unique_ptr<ICalvoraOpenInterface4>& out) override;

private:
    OiTcpOpenInterface::Options m_options;
};

} // namespace oi
