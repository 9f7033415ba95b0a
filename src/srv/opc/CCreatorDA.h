#pragma once
// Makes the kit build the server's own DA objects: server objects, requests, tags, properties.
//
// Thread contract: called by the kit on the main thread and on client threads; stateless.
#include "kit/SODaSCreator.h"

class CCreatorDA : public SODaSCreator {
public:
    SODaSServer* createServer(bool publicGroups, std::uint8_t serverInstance) override;
    SODaSRequest* createRequest(std::uint8_t operation, std::uint8_t requestType) override;
    SODaSTag* createTag() override;
    SODaSNode* createNode() override;
    SODaSProperty* createProperty(std::uint32_t propertyId, const SOCmnString& name) override;

protected:
    ~CCreatorDA() override = default;
};
