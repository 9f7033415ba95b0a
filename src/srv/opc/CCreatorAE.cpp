/*
 * Builds the AE server and subscription objects for the kit; nothrow new hands an allocation
 * failure to the kit as null.
 */
#include "srv/opc/CCreatorAE.h"

#include <new>

#include "srv/opc/COpcAeSubscription.h"
#include "srv/opc/CServerAE.h"

SOAeSServer* CCreatorAE::createServer(std::uint8_t serverInstance) {
    return new (std::nothrow) CServerAE(serverInstance);
}

SOAeSSubscription* CCreatorAE::createSubscription(SOAeSServer* server) {
    // Without a server the subscription gets server instance 0.
    return new (std::nothrow) COpcAeSubscription(server ? server->getServerInstance() : 0);
}
