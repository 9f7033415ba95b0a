#pragma once
// Makes the kit build the server's own AE objects: server objects and subscriptions.
//
// Thread contract: called by the kit on client threads; stateless.
#include "kit/SOAeSCreator.h"

class CCreatorAE : public SOAeSCreator {
public:
    SOAeSServer* createServer(std::uint8_t serverInstance) override;
    SOAeSSubscription* createSubscription(SOAeSServer* server) override;

protected:
    ~CCreatorAE() override = default;
};
