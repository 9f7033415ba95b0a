/*
 * Holds the AE entry's creator, event space and area space, and routes fired events to the server
 * objects. The creator is swapped and read under its own lock and handed out with a reference, so
 * a caller keeps the creator it got across a replacement. fireEvent holds a second lock across its
 * whole walk of servers, so two firings never interleave.
 */
#include "kit/SOAeSEntry.h"

#include "kit/SOAeSEvent.h"
#include "kit/SOAeSServer.h"
#include "kit/SOAsSEntry.h"

namespace {
std::vector<std::pair<std::string, std::string>> aeCategories() {
    return {{"{58E13251-AC87-11d1-84D5-00608CB8A7E9}", "OPC Event Server Version 1.0"}};
}
} // namespace

SOAeSEntry::SOAeSEntry()
    : SOSrvEntry(0, aeCategories()), m_creator(new SOAeSCreator()),
      m_eventSpaceRoot(new SOAeSEventSpaceRoot()), m_areaSpaceRoot(new SOAeSAreaSpaceRoot()) {}

void SOAeSEntry::setCreator(SOAeSCreator* creator) {
    // addRefed takes a reference of its own, so the caller keeps its reference; a null creator is
    // replaced by a new default one.
    SOCmnPointer<SOAeSCreator> c = SOCmnPointer<SOAeSCreator>::addRefed(creator);
    if (!c)
        c = SOCmnPointer<SOAeSCreator>(new SOAeSCreator());
    std::lock_guard<std::mutex> g(m_creatorLock);
    m_creator = c;
}

SOCmnPointer<SOAeSCreator> SOAeSEntry::getCreator() const {
    std::lock_guard<std::mutex> g(m_creatorLock);
    return m_creator;
}

SOCmnPointer<SOAeSAreaSpaceRoot> SOAeSEntry::getAreaSpaceRoot(std::uint8_t serverInstance) const {
    // Only instance 0 has an area space; any other instance gets null, which the server's area
    // lookups answer as "not found".
    return serverInstance == 0 ? m_areaSpaceRoot : nullptr;
}

void SOAeSEntry::fireEvent(SOAeSEvent* event, SOAeSSubscription* only) {
    // One firing at a time: each client's queue then holds the events in the same order.
    std::lock_guard<std::mutex> g(m_fireLock);
    for (const SOCmnPointer<SOSrvServer>& s : getServers())
        if (SOCmnPointer<SOAeSServer> ae = kitCast<SOAeSServer>(s))
            if (ae->deliverEvent(event, only))
                return; // the one subscription it was for
}

SOCmnPointer<SOAeSEntry> getSOAeSEntry() {
    SOCmnPointer<SOAsSEntry> e = SOAsSEntry::getInstance();
    return e ? e->getAEEntry() : nullptr;
}
