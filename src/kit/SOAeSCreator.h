#pragma once
// The AE entry's factory for server objects and subscriptions; each result carries one reference
// for the caller, null when nothing could be made.
//
// Thread contract: called on client threads.
#include <cstdint>

#include "kit/SOCmnObject.h"

class SOAeSServer;
class SOAeSSubscription;

class SOAeSCreator : public SOCmnObject {
public:
    SOAeSCreator() = default;

    virtual SOAeSServer* createServer(std::uint8_t serverInstance);
    virtual SOAeSSubscription* createSubscription(SOAeSServer* server);

protected:
    ~SOAeSCreator() override = default;
};
