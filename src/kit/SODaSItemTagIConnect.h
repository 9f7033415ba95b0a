#pragma once
// The connection interface of a DA item tag: where the kit queues the tag's requests and which
// event it signals for them, one queue and event for reads and one for writes. A tag in the
// queue I/O mode whose interface names no queue has its requests answered from its cache.
//
// Thread contract: the kit calls the accessors on client threads; an override returns objects
// that outlive the tag's requests.
#include "kit/KitList.h"
#include "kit/SOCmnPointer.h"
#include "platform/Event.h"

class SODaSRequest;
using SODaSRequestQueue = KitList<SOCmnPointer<SODaSRequest>>;

class SODaSItemTagIConnect {
public:
    virtual SODaSRequestQueue* getReadQueue() { return nullptr; }
    virtual SODaSRequestQueue* getWriteQueue() { return nullptr; }
    virtual platform::Event* getReadEvent() { return nullptr; }
    virtual platform::Event* getWriteEvent() { return nullptr; }

protected:
    ~SODaSItemTagIConnect() = default;
};
