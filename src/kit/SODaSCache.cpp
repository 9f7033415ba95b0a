/*
 * Keeps a tag's current value, quality and time stamp under one small lock and tells attached
 * observers of each change. The setters replace a zero time with the current time, write the
 * fields and call notifyLocked before they release the lock. Observers are chained through their
 * own link pointers into a circular list whose head is m_observers.
 */
#include "kit/SODaSCache.h"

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
    // The clock is read before the lock is taken, so the held section stays short.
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
    // A non-null link means the observer is already attached to some cache, so the call does
    // nothing.
    if (!o || o->m_nextObserver)
        return;
    if (!m_observers) {
        o->m_nextObserver = o->m_prevObserver = o;
        m_observers = o;
        return;
    }
    // For a list A, B, adding C gives last = B. C is then linked between B and the head A, so the
    // walk order becomes A, B, C.
    SODaSCacheObserver* last = m_observers->m_prevObserver;
    o->m_prevObserver = last;
    o->m_nextObserver = m_observers;
    last->m_nextObserver = o;
    m_observers->m_prevObserver = o;
}

void SODaSCache::removeObserver(SODaSCacheObserver* o) {
    std::lock_guard<SOCmnTinyLock> g(m_lock);
    if (!o || !o->m_nextObserver)
        return;
    // An observer linked to itself is the only one in its list.
    if (o->m_nextObserver == o) {
        if (m_observers == o)
            m_observers = nullptr;
    } else {
        o->m_prevObserver->m_nextObserver = o->m_nextObserver;
        o->m_nextObserver->m_prevObserver = o->m_prevObserver;
        // When the head leaves, its successor becomes the head, so arrival order is kept.
        if (m_observers == o)
            m_observers = o->m_nextObserver;
    }
    // Clearing both links marks the observer as detached, so a later add accepts it and a repeated
    // remove returns early.
    o->m_nextObserver = o->m_prevObserver = nullptr;
}

std::size_t SODaSCache::getObserverCount() const {
    std::lock_guard<SOCmnTinyLock> g(m_lock);
    std::size_t n = 0;
    if (const SODaSCacheObserver* o = m_observers)
        do {
            ++n;
            o = o->m_nextObserver;
        } while (o != m_observers);
    return n;
}

// The caller must hold m_lock. The walk starts at the head and stops when it comes back to the
// head.
void SODaSCache::notifyLocked() {
    SODaSCacheObserver* o = m_observers;
    if (!o)
        return;
    do {
        SODaSCacheObserver* next = o->m_nextObserver; // an observer does not detach while told
        o->onCacheChanged(m_value, m_quality, m_timeStamp);
        o = next;
    } while (o != m_observers);
}
