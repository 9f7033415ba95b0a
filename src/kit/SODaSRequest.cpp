/*
 * Sets up, runs and completes one read or write request. setItem() and setWriteValue() prepare it.
 * processCacheRequest() and processPropertyRequest() then either complete it at once or mark it
 * handed over and pass it to the item's handlePropertyRequest(). complete() and
 * completeWithValue() let only their first caller through, and finish() stores the outcome under
 * m_lock, sets the completed state bit, wakes every waiter and runs any stored callback.
 * waitForCompletion() and setCompletionCallback() test the completed bit under the same lock, so
 * neither can miss a completion that happens on another thread.
 */
#include "kit/SODaSRequest.h"

#include "kit/SODaSEntry.h"

SODaSRequest::SODaSRequest(std::uint8_t operation, std::uint8_t requestType)
    : SOCmnObject(kKitObjTypeRequest), m_operation(operation), m_type(requestType) {}

void SODaSRequest::setItem(SODaSItemTag* item, SODaSProperty* property, std::uint32_t propertyId) {
    // Each pointer takes its own reference, so the item and property stay alive for the request's
    // whole life, even if they leave the namespace meanwhile.
    m_item = SOCmnPointer<SODaSItemTag>::addRefed(item);
    m_property = SOCmnPointer<SODaSProperty>::addRefed(property);
    // A property object's own id wins; the passed id counts only without an object, as for the
    // standard properties 1 to 6.
    m_propertyId = property ? property->getPropertyId() : propertyId;
}

void SODaSRequest::setWriteValue(const platform::Variant& value, bool hasQuality, std::uint16_t quality) {
    m_writeValue = value;
    m_hasWriteQuality = hasQuality;
    m_writeQuality = quality;
}

SOCmnPointer<SODaSItemTag> SODaSRequest::getItem() const {
    return m_item;
}

SOCmnPointer<SODaSProperty> SODaSRequest::getProperty() const {
    return m_property;
}

SOCmnString SODaSRequest::getItemID() const {
    if (m_property)
        return m_property->getItemID();
    return m_item ? m_item->getItemID() : SOCmnString();
}

SOCmnPointer<SODaSCache> SODaSRequest::getCache() const {
    if (m_property)
        return m_property->getCache();
    return m_item ? m_item->getCache() : nullptr;
}

HRESULT SODaSRequest::getResult() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_result;
}

void SODaSRequest::getReadResult(platform::Variant& value, std::uint16_t& quality,
                                 platform::FileTime& timeStamp) const {
    std::lock_guard<std::mutex> g(m_lock);
    value = m_readValue;
    quality = m_readQuality;
    timeStamp = m_readTime;
}

bool SODaSRequest::waitForCompletion(std::uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> g(m_lock);
    auto done = [this] { return isCompleted(); };
    if (timeoutMs == platform::kInfinite) {
        m_done.wait(g, done);
        return true;
    }
    return m_done.wait_for(g, std::chrono::milliseconds(timeoutMs), done);
}

void SODaSRequest::complete(HRESULT result, bool validWriteQuality, std::uint16_t writeQuality,
                            bool changeCacheValue) {
    // exchange() lets exactly one completion through, so a handler that completes a request the
    // kit has already cancelled changes nothing.
    if (m_claimed.exchange(true))
        return;
    platform::Variant value;
    std::uint16_t quality = OPC_QUALITY_BAD;
    platform::FileTime time;
    SOCmnPointer<SODaSCache> cache = getCache();
    if (m_operation == kOperationWrite) {
        // A write's outcome carries when it ended and the quality its value was taken with (bad
        // for a write that failed).
        time = platform::fileTimeNow();
        // Example: a valid writeQuality of 0x40 is reported as 0x40; without one, the client's
        // quality is used if it sent one, else good. A failed write keeps bad.
        if (SUCCEEDED(result))
            quality =
                validWriteQuality ? writeQuality : (m_hasWriteQuality ? m_writeQuality : OPC_QUALITY_GOOD);
        // The cache changes only on success and only when the completer asks for it, with the same
        // quality and time that are reported.
        if (SUCCEEDED(result) && cache && changeCacheValue)
            cache->set(m_writeValue, quality, time);
    } else if (SUCCEEDED(result) && cache) {
        // A failed read, or one with no cache, reports an empty value, bad quality and a zero
        // time.
        cache->get(value, quality, time);
    }
    finish(result, value, quality, time);
}

void SODaSRequest::completeWithValue(HRESULT result, const platform::Variant& value, std::uint16_t quality,
                                     platform::FileTime timeStamp) {
    if (m_claimed.exchange(true))
        return;
    finish(result, value, quality, timeStamp);
}

void SODaSRequest::finish(HRESULT result, const platform::Variant& value, std::uint16_t quality,
                          platform::FileTime timeStamp) {
    std::function<void()> onComplete;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_result = result;
        m_readValue = value;
        m_readQuality = quality;
        m_readTime = timeStamp;
        orObjectState(kStateCompleted);
        // The callback is moved out under the lock, so setCompletionCallback() sees either a
        // stored callback or the completed bit, never neither. It runs after the lock is released,
        // because it may call getResult(), which locks the non-recursive m_lock.
        onComplete = std::move(m_onComplete);
        m_onComplete = nullptr;
    }
    m_done.notify_all();
    if (onComplete)
        onComplete();
}

void SODaSRequest::setCompletionCallback(std::function<void()> callback) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        // If the request is not yet complete, finish() will run the stored callback later;
        // otherwise the callback runs here, outside the lock.
        if (!isCompleted()) {
            m_onComplete = std::move(callback);
            return;
        }
    }
    if (callback)
        callback();
}

void SODaSRequest::processCacheRequest() {
    // Only a property that is not constant goes to its item; a constant property, or the item
    // itself, is answered from its cache.
    if (m_property && m_property->getIOModeKind() != SODaSItemTag::kIOModeConstant) {
        if (!m_item) {
            complete(E_FAIL);
            return;
        }
        // Marked before the hand-over, so the kit waits even when the handler completes the
        // request later on another thread.
        setHandedOver();
        m_item->handlePropertyRequest(m_property.get(), this);
        return;
    }
    if (m_operation == kOperationRead)
        complete(S_OK);
    else
        complete(S_OK, false, OPC_QUALITY_GOOD, true);
}

bool SODaSRequest::processPropertyRequest() {
    if (!m_item)
        return false;
    // The standard ids are built from the item even when a property object exists. The cache is
    // read once, so value, quality and time come from the same moment.
    if (SODaSItemTag::isStandardProperty(m_propertyId)) {
        platform::Variant v;
        platform::Variant cacheValue;
        std::uint16_t cacheQuality = OPC_QUALITY_BAD;
        platform::FileTime cacheTime;
        m_item->getCache()->get(cacheValue, cacheQuality, cacheTime);
        switch (m_propertyId) {
        case SODaSItemTag::kPropCanonicalDatatype:
            v = platform::Variant::fromI2(static_cast<std::int16_t>(m_item->getNativeDatatype()));
            break;
        case SODaSItemTag::kPropValue:
            v = cacheValue;
            break;
        case SODaSItemTag::kPropQuality:
            v = platform::Variant::fromI2(static_cast<std::int16_t>(cacheQuality));
            break;
        case SODaSItemTag::kPropTimestamp:
            // A zero cache time, or a failed conversion, leaves the value empty.
            if (!cacheTime.isZero()) {
                platform::DATE d = 0;
                if (platform::localTimeToDate(platform::fileTimeToLocalTime(cacheTime), d))
                    v = platform::Variant::fromDate(d);
            }
            break;
        case SODaSItemTag::kPropAccessRights:
            v = platform::Variant::fromI4(m_item->getAccessRights());
            break;
        case SODaSItemTag::kPropScanRate: {
            SOCmnPointer<SODaSEntry> entry = getSODaSEntry();
            v = platform::Variant::fromR4(
                static_cast<float>(entry ? entry->getScanRate() : SODaSEntry::kDefaultScanRate));
            break;
        }
        default:
            break;
        }
        // Built values carry quality good and the current time, not the cache's quality and time.
        completeWithValue(S_OK, v, OPC_QUALITY_GOOD, platform::fileTimeNow());
        return true;
    }
    // A non-standard id without an object yields false; propertyValue() then completes with
    // OPC_E_INVALID_PID.
    if (!m_property)
        return false;
    if (m_property->getIOModeKind() == SODaSItemTag::kIOModeConstant) {
        complete(S_OK);
        return true;
    }
    setHandedOver();
    m_item->handlePropertyRequest(m_property.get(), this);
    return true;
}
