#pragma once
// The DA entry's factory: the kit builds every server object, request and property object it
// needs through the creator installed on the DA entry, so the application can put its own
// classes in their place. Each result carries one reference for the caller; null when nothing
// could be made.
//
// Thread contract: the kit calls the creator on the main thread (start) and on client threads.
#include <cstdint>

#include "kit/SOCmnObject.h"
#include "kit/SOCmnString.h"

class SODaSServer;
class SODaSRequest;
class SODaSTag;
class SODaSNode;
class SODaSProperty;

class SODaSCreator : public SOCmnObject {
public:
    SODaSCreator() = default;

    // publicGroups: the entry's own object for the public groups (no client).
    virtual SODaSServer* createServer(bool publicGroups, std::uint8_t serverInstance);
    virtual SODaSRequest* createRequest(std::uint8_t operation, std::uint8_t requestType);
    virtual SODaSTag* createTag();
    virtual SODaSNode* createNode();
    virtual SODaSProperty* createProperty(std::uint32_t propertyId, const SOCmnString& name);

protected:
    ~SODaSCreator() override = default;
};
