#pragma once
// A read or write of one item (a tag, or one of its properties) on behalf of a client.
//
// The kit creates requests through the DA creator, checks the access rights and then, by the
// item's I/O mode, either runs processCacheRequest() or hands the request to the application
// (its queue, or handleRequest() directly), and waits on the client's thread until the request is
// completed. complete() may be called from any thread, once: later calls are ignored, so a
// request cancelled by the kit (client gone, kit stopped) is simply skipped by its handler.
// Completion sets the object state bit 0x04.
//
// A completed read reports the value, quality and time of the request's cache (the item's, or
// the property's) at completion, unless the kit built a property value itself. A completed write
// with changeCacheValue stores the written value in that cache, with the quality given here, or
// else the quality the client wrote, or else good. A completed write reports (getReadResult) that
// quality (bad when it failed) and the time of its completion, with no value.
//
// Property value questions (type kTypeProperty) go through processPropertyRequest(): the kit
// builds the standard properties 1 to 6 from the item and takes every other value from the
// property object (its constant value, or its item's handlePropertyRequest()).
//
// Thread contract: every operation may be called from any thread; one lock guards the result.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "kit/SODaSCache.h"
#include "kit/SODaSItemTag.h"
#include "kit/SODaSProperty.h"
#include "platform/Event.h"
#include "platform/HResult.h"

class SODaSRequest : public SOCmnObject {
public:
    static constexpr std::uint8_t kOperationRead = 0;
    static constexpr std::uint8_t kOperationWrite = 1;

    static constexpr std::uint8_t kTypeCache = 0x01;    // read from the cache
    static constexpr std::uint8_t kTypeDevice = 0x02;   // read from the device, or a write
    static constexpr std::uint8_t kTypeProperty = 0x04; // value of an item property

    SODaSRequest(std::uint8_t operation, std::uint8_t requestType);

    std::uint8_t getOperation() const { return m_operation; }
    std::uint8_t getType() const { return m_type; }
    bool isDeviceRequest() const { return (m_type & kTypeDevice) != 0; }

    // The item the request is for (a tag or node; for a property, the item that holds it).
    SOCmnPointer<SODaSItemTag> getItem() const;
    // The property object when the request is for a property, else null.
    SOCmnPointer<SODaSProperty> getProperty() const;
    std::uint32_t getPropertyId() const { return m_propertyId; }
    // The item id the request is for (the property's when it is for one).
    SOCmnString getItemID() const;
    // The property's cache when the request is for a property object, else the item's.
    SOCmnPointer<SODaSCache> getCache() const;

    const platform::Variant& getWriteValue() const { return m_writeValue; }
    bool hasWriteQuality() const { return m_hasWriteQuality; }
    std::uint16_t getWriteQuality() const { return m_writeQuality; }

    void complete(HRESULT result = S_OK, bool validWriteQuality = false,
                  std::uint16_t writeQuality = OPC_QUALITY_GOOD, bool changeCacheValue = false);
    bool isCompleted() const { return (getObjectState() & kStateCompleted) != 0; }
    HRESULT getResult() const;
    void getReadResult(platform::Variant& value, std::uint16_t& quality, platform::FileTime& timeStamp) const;
    // Waits until completed; false on timeout.
    bool waitForCompletion(std::uint32_t timeoutMs = platform::kInfinite) const;
    // Kit (asynchronous calls): called once, on the completing thread and with no lock of the
    // request held, when the request completes; at once when it already has.
    void setCompletionCallback(std::function<void()> callback);

    // Hooks.
    // The step that answers a request from the cache. Kit: a property without a constant value
    // goes to its item's handlePropertyRequest(); a read completes with S_OK (the cache answers);
    // a write completes with S_OK and its value stored in the cache.
    virtual void processCacheRequest();
    // Builds the value of a property question; false when the item has no such property. A
    // request this leaves neither completed nor handed to a handler is completed with S_OK and
    // no value.
    virtual bool processPropertyRequest();

    // Set up by the kit before the request is processed.
    void setItem(SODaSItemTag* item, SODaSProperty* property, std::uint32_t propertyId);
    void setWriteValue(const platform::Variant& value, bool hasQuality, std::uint16_t quality);
    // Marks the request as handed to the application (queue or handler), so the kit waits for
    // its completion rather than completing it.
    void setHandedOver() { m_handedOver = true; }
    bool isHandedOver() const { return m_handedOver; }
    // The value of a property question built by the kit (completes the request).
    void completeWithValue(HRESULT result, const platform::Variant& value, std::uint16_t quality,
                           platform::FileTime timeStamp);

protected:
    ~SODaSRequest() override = default;

private:
    void finish(HRESULT result, const platform::Variant& value, std::uint16_t quality,
                platform::FileTime timeStamp);

    const std::uint8_t m_operation;
    const std::uint8_t m_type;
    SOCmnPointer<SODaSItemTag> m_item;
    SOCmnPointer<SODaSProperty> m_property;
    std::uint32_t m_propertyId = 0;
    platform::Variant m_writeValue;
    bool m_hasWriteQuality = false;
    std::uint16_t m_writeQuality = OPC_QUALITY_GOOD;
    std::atomic<bool> m_handedOver{false};
    std::atomic<bool> m_claimed{false};

    mutable std::mutex m_lock;
    mutable std::condition_variable m_done;
    HRESULT m_result = S_OK;
    platform::Variant m_readValue;
    std::uint16_t m_readQuality = OPC_QUALITY_BAD;
    platform::FileTime m_readTime;
    std::function<void()> m_onComplete;
};
