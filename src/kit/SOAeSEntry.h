#pragma once
// The AE server's entry: its identity (SOSrvEntry), creator, event space and area space, and the
// kit-wide ordering of fired events.
//
// Thread contract: as SOSrvEntry; fireEvent() may be called from any thread and serialises all
// firing, so that every subscription sees the events in one order.
#include <cstdint>
#include <mutex>

#include "kit/SOAeSAreaSpaceRoot.h"
#include "kit/SOAeSCreator.h"
#include "kit/SOAeSEventSpaceRoot.h"
#include "kit/SOSrvEntry.h"

class SOAeSEvent;
class SOAeSSubscription;

class SOAeSEntry : public SOSrvEntry {
public:
    SOAeSEntry();

    void setCreator(SOAeSCreator* creator);
    SOCmnPointer<SOAeSCreator> getCreator() const;

    SOCmnPointer<SOAeSEventSpaceRoot> getEventSpaceRoot() const { return m_eventSpaceRoot; }
    // Area space root of a server instance (only instance 0 exists), with a reference.
    SOCmnPointer<SOAeSAreaSpaceRoot> getAreaSpaceRoot(std::uint8_t serverInstance = 0) const;

    // Kit: hands the event to every AE server object's matching subscriptions (to `only` alone
    // when it is given).
    void fireEvent(SOAeSEvent* event, SOAeSSubscription* only = nullptr);

protected:
    ~SOAeSEntry() override = default;

private:
    mutable std::mutex m_creatorLock;
    SOCmnPointer<SOAeSCreator> m_creator;
    const SOCmnPointer<SOAeSEventSpaceRoot> m_eventSpaceRoot;
    const SOCmnPointer<SOAeSAreaSpaceRoot> m_areaSpaceRoot;
    std::mutex m_fireLock;
};

// The process-wide AE entry with a reference, or null before createKitGlobals.
SOCmnPointer<SOAeSEntry> getSOAeSEntry();
