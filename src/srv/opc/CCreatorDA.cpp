/*
 * Maps each kit factory call to the server's own class for that role and passes the arguments
 * through unchanged. Each object is made with kitNew, which raises the kit's out-of-memory
 * exception rather than returning null, unlike the AE creator.
 */
#include "srv/opc/CCreatorDA.h"

#include "kit/SOCmnException.h"
#include "srv/opc/CNode.h"
#include "srv/opc/CProperty.h"
#include "srv/opc/CRequest.h"
#include "srv/opc/CServerDA.h"
#include "srv/opc/CTag.h"

SODaSServer* CCreatorDA::createServer(bool publicGroups, std::uint8_t serverInstance) {
    return kitNew<CServerDA>(publicGroups, serverInstance);
}

SODaSRequest* CCreatorDA::createRequest(std::uint8_t operation, std::uint8_t requestType) {
    return kitNew<CRequest>(operation, requestType);
}

SODaSTag* CCreatorDA::createTag() {
    return kitNew<CTag>();
}

SODaSNode* CCreatorDA::createNode() {
    return kitNew<CNode>();
}

SODaSProperty* CCreatorDA::createProperty(std::uint32_t propertyId, const SOCmnString& name) {
    return kitNew<CProperty>(propertyId, name);
}
