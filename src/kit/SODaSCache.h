#pragma once
// The cache of a DA tag or property: the current value with its quality and time stamp.
//
// Observers (the kit's group items) are told of every change, with the new value, quality and
// time, while the cache's lock is held; they may only take locks that come after it (a group's
// change batch) and must not call out.
// An observer detaches before it goes. The observers form a list through the observers
// themselves, in the order they came: attaching and detaching cost the same however many
// observers a cache has (a tag may be observed by hundreds of thousands of items, and a session
// that goes detaches all of its own), and the list costs an empty cache one pointer.
//
// Thread contract: every operation may be called from any thread; one lock guards the value, the
// quality, the time and the observer list. The lock is the kit's small one: it is held only for
// copies of the value and the observers' short marking, never across a wait or a call out. The
// lock spins a few tries and then sleeps, so a waiter never burns a core while it is held; a
// sleeping waiter is handed the lock at a release, so a tag that changes without pause (its
// updating thread taking the lock again at once) does not keep an add, a removal or the
// delivery's read of that tag waiting. A group's lock comes before a cache's (SODaSGroup).
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "kit/SOCmnObject.h"
#include "platform/FileTime.h"
#include "platform/Variant.h"

// OPC qualities the kit and the server use.
constexpr std::uint16_t OPC_QUALITY_BAD = 0x00;
constexpr std::uint16_t OPC_QUALITY_CONFIG_ERROR = 0x04;
constexpr std::uint16_t OPC_QUALITY_UNCERTAIN = 0x40;
constexpr std::uint16_t OPC_QUALITY_GOOD = 0xC0;

class SODaSCacheObserver {
public:
    // The cache's state after the change; the references are valid only during the call.
    virtual void onCacheChanged(const platform::Variant& value, std::uint16_t quality,
                                const platform::FileTime& timeStamp) = 0;

protected:
    virtual ~SODaSCacheObserver() = default;

private:
    friend class SODaSCache;
    // The cache's list links, guarded by the lock of the cache the observer is attached to; both
    // null while it is attached to none.
    SODaSCacheObserver* m_nextObserver = nullptr;
    SODaSCacheObserver* m_prevObserver = nullptr;
};

class SODaSCache : public SOCmnObject {
public:
    SODaSCache();

    // Value, quality and time in one consistent read.
    void get(platform::Variant& value, std::uint16_t& quality, platform::FileTime& timeStamp) const;
    platform::Variant getValue() const;
    std::uint16_t getQuality() const;
    platform::FileTime getTimeStamp() const;
    bool hasValue() const;

    // Sets value, quality and time (a zero time takes the current time).
    void set(const platform::Variant& value, std::uint16_t quality, platform::FileTime timeStamp = {});
    // Changes the quality only, stamping the current time (or the given one).
    void setQuality(std::uint16_t quality, platform::FileTime timeStamp = {});

    // An observer is attached to at most one cache at a time; attaching one that is attached
    // already, or detaching one that is not, changes nothing.
    void addObserver(SODaSCacheObserver* o);
    void removeObserver(SODaSCacheObserver* o);
    std::size_t getObserverCount() const;

protected:
    ~SODaSCache() override = default;

private:
    void notifyLocked();

    mutable SOCmnTinyLock m_lock;
    std::uint16_t m_quality = OPC_QUALITY_BAD;
    platform::Variant m_value;
    platform::FileTime m_timeStamp;
    // The first observer; the list is circular, so its m_prevObserver is the last one.
    SODaSCacheObserver* m_observers = nullptr;
};
