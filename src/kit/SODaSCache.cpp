#include "kit/SODaSCache.h"

#include <algorithm>

SODaSCache::SODaSCache() : SOCmnObject(kKitObjTypeCache) {}

void SODaSCache::get(platform::Variant& value, std::uint16_t& quality, platform::FileTime& timeStamp) const {
    std::lock_guard<SOCmnTinyLock> g(m_lock);
    value = m_value;
    quality = m_quality;
    timeStamp = m_timeStamp;
}

platform::Variant SODaSCache::getValue() const {
    std::lock_guard<SOCmnTinyLock> g(m_lock);
    return m_value;
}

std::uint16_t SODaSCache::getQuality() const {
    std::lock_guard<SOCmnTinyLock> g(m_lock);
    return m_quality;
}

platform::FileTime SODaSCache::getTimeStamp() const {
    std::lock_guard<SOCmnTinyLock> g(m_lock);
    return m_timeStamp;
}

bool SODaSCache::hasValue() const {
    std::lock_guard<SOCmnTinyLock> g(m_lock);
    return !m_value.isEmpty();
}

void SODaSCache::set(const platform::Variant& value, std::uint16_t quality, platform::FileTime timeStamp) {
    if (timeStamp.isZero())
        timeStamp = platform::fileTimeNow();
    std::lock_guard<SOCmnTinyLock> g(m_lock);
    m_value = value;
    m_quality = quality;
    m_timeStamp = timeStamp;
    notifyLocked();
}

void SODaSCache::setQuality(std::uint16_t quality, platform::FileTime timeStamp) {
    if (timeStamp.isZero())
        timeStamp = platform::fileTimeNow();
    std::lock_guard<SOCmnTinyLock> g(m_lock);
    m_quality = quality;
    m_timeStamp = timeStamp;
    notifyLocked();
}

void SODaSCache::addObserver(SODaSCacheObserver* o) {
    std::lock_guard<SOCmnTinyLock> g(m_lock);
    if (!m_observers)
        m_observers = std::make_unique<std::vector<SODaSCacheObserver*>>();
    m_observers->push_back(o);
}

void SODaSCache::removeObserver(SODaSCacheObserver* o) {
    std::lock_guard<SOCmnTinyLock> g(m_lock);
    if (m_observers)
        m_observers->erase(std::remove(m_observers->begin(), m_observers->end(), o), m_observers->end());
}

void SODaSCache::notifyLocked() {
    if (!m_observers)
        return;
    for (SODaSCacheObserver* o : *m_observers)
        o->onCacheChanged();
}
