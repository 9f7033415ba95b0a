#pragma once
// The DA server object of one client: holds the client's calls back until the address space and
// the I/O are ready (the OPC manager's start-up events), and knows the server's property names.
//
// Thread contract: hooks run on the client's threads; the waits block only that client.
#include "kit/SODaSServer.h"

class CServerDA : public SODaSServer {
public:
    CServerDA(bool publicGroups, std::uint8_t serverInstance) : SODaSServer(publicGroups, serverInstance) {}

    HRESULT waitForNameSpaceStartup() override;
    HRESULT waitForIOStartup() override;
    std::uint32_t getPropertyIDByName(const SOCmnString& name) override;
    // A property that the item holds as an object answers with its own item id (named after the
    // property, as the property lists show it); any other one gets the kit's numeric form.
    HRESULT getPropertyItemID(SODaSItemTag* item, std::uint32_t propertyId, SOCmnString& itemId) override;

protected:
    ~CServerDA() override = default;
};

// The start-up wait of the server objects: "1: first", the wait, then "2: OK" (S_OK) or
// "3: failed" (S_FALSE), traced under the hook's name.
HRESULT waitForStartupEvent(platform::Event* event, const char* traceId);
