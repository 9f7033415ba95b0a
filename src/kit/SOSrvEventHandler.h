#pragma once
// The application's handler of kit-wide events, installed on the combined entry.
//
// Thread contract: onLastClientGone() runs on the thread that released the last client's server
// object (a client's thread), with no kit lock held.
#include "kit/SOCmnObject.h"

class SOSrvEventHandler : public SOCmnObject {
public:
    SOSrvEventHandler() = default;
    // The last server object bound to a client (DA or AE) has been released. Default: nothing.
    virtual void onLastClientGone() {}

protected:
    ~SOSrvEventHandler() override = default;
};
