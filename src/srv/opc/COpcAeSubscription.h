#pragma once
// The server's AE subscription: when a client activates it, the network-controller connections
// are started (when configured so) and the current state of every tag is sent to it as events.
//
// Thread contract: onSetActive runs on the client's thread, with no kit lock held; the events it
// fires go through the kit's serialised event delivery.
#include "kit/SOAeSSubscription.h"

class COpcAeSubscription : public SOAeSSubscriptionDefault {
public:
    explicit COpcAeSubscription(std::uint8_t serverInstance = 0) : SOAeSSubscriptionDefault(serverInstance) {}

    void onSetActive(bool active) override;

protected:
    ~COpcAeSubscription() override = default;
};
