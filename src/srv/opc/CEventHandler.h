#pragma once
// The server's handler of kit-wide events: a process that COM started ends when its last client
// has gone.
//
// Thread contract: onLastClientGone runs on the thread that released the last client's server
// object; it only revokes the class objects and posts to the hidden window.
#include "kit/SOSrvEventHandler.h"

class CEventHandler : public SOSrvEventHandler {
public:
    void onLastClientGone() override;

protected:
    ~CEventHandler() override = default;
};
