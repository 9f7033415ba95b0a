/*
 * Builds, fills and fires AE events. createSimpleEvent looks the category up in the process-wide
 * event space, and the event keeps its own reference on it until destruction. Attribute values can
 * be set only until fire(), which marks the event fired under its lock, stamps a zero time, and
 * then hands the event to the entry outside that lock.
 */
#include "kit/SOAeSEvent.h"

#include "kit/SOAeSCategory.h"
#include "kit/SOAeSEntry.h"

SOCmnPointer<SOAeSEvent> SOAeSEvent::createSimpleEvent(std::uint32_t categoryId, const SOCmnString& source,
                                                       std::uint32_t severity, const SOCmnString& message,
                                                       platform::FileTime time) {
    SOCmnPointer<SOAeSEntry> entry = getSOAeSEntry();
    if (!entry)
        return nullptr;
    SOCmnPointer<SOAeSCategory> category = entry->getEventSpaceRoot()->getCategory(categoryId);
    // A category that exists but is not of the simple event type also gives null.
    if (!category || category->getEventType() != OPC_SIMPLE_EVENT)
        return nullptr;
    return SOCmnPointer<SOAeSEvent>(new SOAeSEvent(category.get(), source, severity, message, time));
}

SOAeSEvent::SOAeSEvent(SOAeSCategory* category, const SOCmnString& source, std::uint32_t severity,
                       const SOCmnString& message, platform::FileTime time)
    : SOCmnObject(kKitObjTypeEvent), m_category(category), m_categoryId(category->getCategoryId()),
      m_source(source), m_severity(severity), m_message(message), m_time(time) {
    // The reference taken here is released in the destructor, so the category outlives each of its
    // events; category is dereferenced above and must not be null.
    m_category->addRef();
}

SOAeSEvent::~SOAeSEvent() {
    m_category->release();
}

bool SOAeSEvent::addAttributeValue(std::uint32_t attributeId, const platform::Variant& value) {
    // Only ids the category knows are accepted: an id with no attribute in the category returns
    // false and leaves the list untouched.
    if (!m_category->getAttribute(attributeId))
        return false;
    std::lock_guard<std::mutex> g(m_lock);
    if (m_fired)
        return false;
    // A linear search keeps the values in first-set order; setting an id again replaces its value
    // in place.
    for (auto& [id, v] : m_attributes) {
        if (id == attributeId) {
            v = value;
            return true;
        }
    }
    m_attributes.emplace_back(attributeId, value);
    return true;
}

bool SOAeSEvent::getAttributeValue(std::uint32_t attributeId, platform::Variant& value) const {
    std::lock_guard<std::mutex> g(m_lock);
    for (const auto& [id, v] : m_attributes) {
        if (id == attributeId) {
            value = v;
            return true;
        }
    }
    return false;
}

platform::FileTime SOAeSEvent::getTime() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_time;
}

bool SOAeSEvent::fire(SOAeSSubscription* only) {
    SOCmnPointer<SOAeSEntry> entry = getSOAeSEntry();
    if (!entry)
        return false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_fired)
            return false;
        // The flag is set under the lock before the event goes out, so a second fire() on another
        // thread returns false, and addAttributeValue refuses from here on.
        m_fired = true;
        if (m_time.isZero())
            m_time = platform::fileTimeNow();
    }
    // Called without the event's lock: delivery reads the event back through toClientEvent, which
    // takes m_lock, and a std::mutex cannot be taken twice by one thread.
    entry->fireEvent(this, only);
    return true;
}

KitAeEvent SOAeSEvent::toClientEvent() const {
    KitAeEvent e;
    e.source = m_source.str();
    e.message = m_message.str();
    e.eventType = OPC_SIMPLE_EVENT;
    e.category = m_categoryId;
    e.severity = m_severity;
    // Only the time and the attributes can change after construction, so only they are copied
    // under the lock.
    std::lock_guard<std::mutex> g(m_lock);
    e.time = m_time;
    e.attributes = m_attributes;
    return e;
}
