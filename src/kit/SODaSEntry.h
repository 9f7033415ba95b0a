#pragma once
// The DA server's entry: its identity (SOSrvEntry), creator, namespace root, scan rate and
// delimiters. The DA entry's own "PublicGroups" server object is made at start and never bound
// to a client.
//
// Item ids: names below the namespace root are joined by the tree delimiter '.'; a property of
// an item is named by the item id, the property delimiter '#' and the property's id (decimal) or
// name.
//
// Thread contract: as SOSrvEntry; the creator and the scan rate are set before the kit starts.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "kit/SODaSCreator.h"
#include "kit/SODaSNameSpaceRoot.h"
#include "kit/SOSrvEntry.h"

class SODaSEntry : public SOSrvEntry {
public:
    static constexpr char kPropertyDelimiter = '#';
    static constexpr std::uint32_t kDefaultScanRate = 100;

    SODaSEntry();

    void setCreator(SODaSCreator* creator);
    SOCmnPointer<SODaSCreator> getCreator() const;

    // Namespace root of a server instance (only instance 0 exists), with a reference.
    SOCmnPointer<SODaSNameSpaceRoot> getNameSpaceRoot(std::uint8_t serverInstance = 0) const;

    // The scan rate in milliseconds: property 6 of every item, and the shortest group update rate.
    void setScanRate(std::uint32_t ms) { m_scanRate.store(ms == 0 ? 1 : ms, std::memory_order_relaxed); }
    std::uint32_t getScanRate() const { return m_scanRate.load(std::memory_order_relaxed); }

    char getTreeDelimiter() const { return '.'; }
    char getPropertyDelimiter() const { return kPropertyDelimiter; }

protected:
    ~SODaSEntry() override = default;

private:
    mutable std::mutex m_creatorLock;
    SOCmnPointer<SODaSCreator> m_creator;
    const SOCmnPointer<SODaSNameSpaceRoot> m_nameSpaceRoot;
    std::atomic<std::uint32_t> m_scanRate{kDefaultScanRate};
};

// The process-wide DA entry with a reference, or null before createKitGlobals.
SOCmnPointer<SODaSEntry> getSODaSEntry();
