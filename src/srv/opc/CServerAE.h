#pragma once
// The AE server object of one client. Its area space is the DA namespace: areas are the
// namespace's branches (device nodes), sources its leaves (tags). Like the DA server object it
// holds the client's calls back until the address space and the I/O are ready.
//
// Thread contract: hooks run on the client's threads; m_daNameSpaceRoot is fixed at construction.
#include "kit/SOAeSServer.h"
#include "kit/SODaSNameSpaceRoot.h"

class CServerAE : public SOAeSServer {
public:
    explicit CServerAE(std::uint8_t serverInstance = 0);

    HRESULT waitForAreaSpaceStartup() override;
    HRESULT waitForIOStartup() override;
    bool isAreaName(const SOCmnString& name) override;
    bool isSourceName(const SOCmnString& name) override;
    bool supportsAreaBrowsing() override { return true; }
    void browseAreaSpace(const SOCmnString& areaPath, bool areas, const SOCmnString& filter,
                         std::vector<SOCmnString>& names) override;

protected:
    ~CServerAE() override = default;

private:
    // A branch (or leaf) of that path or, at any level, of that name below the DA root.
    SOCmnPointer<SOCmnElement> find(const SOCmnString& name, bool branch) const;

    const SOCmnPointer<SODaSNameSpaceRoot> m_daNameSpaceRoot;
};
