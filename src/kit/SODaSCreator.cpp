/*
 * Gives the default factory bodies: each method allocates the kit's own class with the arguments
 * it gets. An application overrides these methods to supply its own subclasses.
 */
#include "kit/SODaSCreator.h"

#include "kit/SODaSNode.h"
#include "kit/SODaSProperty.h"
#include "kit/SODaSRequest.h"
#include "kit/SODaSServer.h"
#include "kit/SODaSTag.h"

SODaSServer* SODaSCreator::createServer(bool publicGroups, std::uint8_t serverInstance) {
    return new SODaSServer(publicGroups, serverInstance);
}

// The operation and request type are passed straight to the constructor.
SODaSRequest* SODaSCreator::createRequest(std::uint8_t operation, std::uint8_t requestType) {
    return new SODaSRequest(operation, requestType);
}

SODaSTag* SODaSCreator::createTag() {
    return new SODaSTag();
}

SODaSNode* SODaSCreator::createNode() {
    return new SODaSNode();
}

SODaSProperty* SODaSCreator::createProperty(std::uint32_t propertyId, const SOCmnString& name) {
    return new SODaSProperty(propertyId, name);
}
