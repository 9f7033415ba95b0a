/*
 * The default factory: a plain AE server object for an instance, and a subscription bound to its
 * server's instance (0 without a server).
 */
#include "kit/SOAeSCreator.h"

#include "kit/SOAeSServer.h"
#include "kit/SOAeSSubscription.h"

SOAeSServer* SOAeSCreator::createServer(std::uint8_t serverInstance) {
    return new SOAeSServer(serverInstance);
}

SOAeSSubscription* SOAeSCreator::createSubscription(SOAeSServer* server) {
    return new SOAeSSubscription(server ? server->getServerInstance() : 0);
}
