#pragma once
// The cache of a DA tag or property: the current value with its quality and time stamp.
//
// Observers (the kit's group items) are told of every change while the cache's lock is held;
// they may only take locks that come after it (the kit's group locks) and must not call out.
// An observer detaches before it goes.
//
// Thread contract: every operation may be called from any thread; one lock guards the value, the
// quality, the time and the observer list. The lock is the kit's small one: it is held only for
// copies of the value and the observers' short marking, never across a wait or a call out. The
// observer list is made when the first observer comes (most caches are never observed).
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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
    virtual void onCacheChanged() = 0;

protected:
    ~SODaSCacheObserver() = default;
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

    void addObserver(SODaSCacheObserver* o);
    void removeObserver(SODaSCacheObserver* o);

protected:
    ~SODaSCache() override = default;

private:
    void notifyLocked();

    mutable SOCmnTinyLock m_lock;
    std::uint16_t m_quality = OPC_QUALITY_BAD;
    platform::Variant m_value;
    platform::FileTime m_timeStamp;
    std::unique_ptr<std::vector<SODaSCacheObserver*>> m_observers;
};
