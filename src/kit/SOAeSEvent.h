#pragma once
// An AE event: made with createSimpleEvent(), given attribute values, then fired. fire() hands
// it to every active subscription whose filter matches it; each subscription's client gets the
// events in firing order, on its own delivery thread.
//
// An event whose time is zero is stamped with the current time when it is fired.
//
// Thread contract: one thread builds and fires an event; after fire() it is read only. fire()
// may be called from any thread; firing is serialised kit-wide.
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "kit/KitClientTypes.h"
#include "kit/SOCmnObject.h"
#include "kit/SOCmnPointer.h"
#include "kit/SOCmnString.h"
#include "platform/FileTime.h"
#include "platform/Variant.h"

class SOAeSCategory;
class SOAeSSubscription;

class SOAeSEvent : public SOCmnObject {
public:
    // A simple event of the category, from the process-wide AE entry's event space; null when it
    // has no such category.
    static SOCmnPointer<SOAeSEvent> createSimpleEvent(std::uint32_t categoryId, const SOCmnString& source,
                                                      std::uint32_t severity, const SOCmnString& message,
                                                      platform::FileTime time = {});

    // Sets an attribute's value (again: replaces it); false when the category has no such
    // attribute or the event was fired.
    bool addAttributeValue(std::uint32_t attributeId, const platform::Variant& value);
    bool getAttributeValue(std::uint32_t attributeId, platform::Variant& value) const;
    // Fires the event; false when it was fired before or the AE entry is gone. With a
    // subscription, the event goes to that one alone (when it is active and its filter matches),
    // as the current state that a subscription is sent when it becomes active.
    bool fire(SOAeSSubscription* only = nullptr);

    std::uint32_t getCategoryId() const { return m_categoryId; }
    std::uint32_t getEventType() const { return OPC_SIMPLE_EVENT; }
    const SOCmnString& getSource() const { return m_source; }
    std::uint32_t getSeverity() const { return m_severity; }
    const SOCmnString& getMessage() const { return m_message; }
    platform::FileTime getTime() const;
    // The event as a client gets it.
    KitAeEvent toClientEvent() const;

protected:
    SOAeSEvent(SOAeSCategory* category, const SOCmnString& source, std::uint32_t severity,
               const SOCmnString& message, platform::FileTime time);
    ~SOAeSEvent() override;

private:
    SOAeSCategory* const m_category; // referenced
    const std::uint32_t m_categoryId;
    const SOCmnString m_source;
    const std::uint32_t m_severity;
    const SOCmnString m_message;
    mutable std::mutex m_lock;
    platform::FileTime m_time;
    bool m_fired = false;
    std::vector<std::pair<std::uint32_t, platform::Variant>> m_attributes;
};
