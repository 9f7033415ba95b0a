/*
 * Builds the DA entry with its server categories, a default creator and the single namespace root.
 * It also finds the process's DA entry through SOAsSEntry.
 */
#include "kit/SODaSEntry.h"

#include "kit/SOAsSEntry.h"

namespace {
// OPC Foundation component categories of DA servers.
std::vector<std::pair<std::string, std::string>> daCategories() {
    return {{"{63D5F430-CFE4-11d1-B2C8-0060083BA1FB}", "OPC Data Access Servers Version 1.0"},
            {"{63D5F432-CFE4-11d1-B2C8-0060083BA1FB}", "OPC Data Access Servers Version 2.0"},
            {"{CC603642-66D7-48f1-B69A-B625E73652D7}", "OPC Data Access Servers Version 3.0"}};
}
} // namespace

SODaSEntry::SODaSEntry()
    : SOSrvEntry(0, daCategories()), m_creator(new SODaSCreator()),
      m_nameSpaceRoot(new SODaSNameSpaceRoot()) {}

void SODaSEntry::setCreator(SODaSCreator* creator) {
    // The reference is taken before the lock. A null creator is replaced by a new default one, so
    // m_creator is never null.
    SOCmnPointer<SODaSCreator> c = SOCmnPointer<SODaSCreator>::addRefed(creator);
    if (!c)
        c = SOCmnPointer<SODaSCreator>(new SODaSCreator());
    std::lock_guard<std::mutex> g(m_creatorLock);
    m_creator = c;
}

SOCmnPointer<SODaSCreator> SODaSEntry::getCreator() const {
    std::lock_guard<std::mutex> g(m_creatorLock);
    return m_creator;
}

SOCmnPointer<SODaSNameSpaceRoot> SODaSEntry::getNameSpaceRoot(std::uint8_t serverInstance) const {
    // Any instance other than 0 gets null.
    return serverInstance == 0 ? m_nameSpaceRoot : nullptr;
}

SOCmnPointer<SODaSEntry> getSODaSEntry() {
    SOCmnPointer<SOAsSEntry> e = SOAsSEntry::getInstance();
    // Null while the SOAsSEntry instance does not exist yet.
    return e ? e->getDAEntry() : nullptr;
}
