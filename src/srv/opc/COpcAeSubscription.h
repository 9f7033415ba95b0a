#pragma once
// The server's AE subscription: when a client activates it, the network-controller connections
// are started (when configured so) and the current state of every tag is sent to it as events,
// to it alone: the other active subscriptions have had that state already. A refresh sends the
// current state of every tag the same way, to this subscription only, marked as the refresh's
// events (message "Refresh"; a call tag's says its state).
//
// Thread contract: onSetActive runs on the client's thread, with no kit lock held. It posts the
// snapshot of the tags to the application thread (where the tags' live updates run, so the two
// are ordered) without waiting for it; only while that thread does not run is the snapshot taken
// on the client's thread. The events go through the kit's serialised event delivery.
#include "kit/SOAeSSubscription.h"

class COpcAeSubscription : public SOAeSSubscriptionDefault {
public:
    explicit COpcAeSubscription(std::uint8_t serverInstance = 0) : SOAeSSubscriptionDefault(serverInstance) {}

    void onSetActive(bool active) override;
    void onRefresh(std::uint32_t refreshId) override;

protected:
    ~COpcAeSubscription() override = default;
};
