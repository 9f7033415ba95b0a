// The item requests of a DA server object: making them, handing them to the item's I/O mode
// and waiting for them, and the synchronous read and write calls.
#include <optional>
#include <string>
#include <vector>

#include "kit/SODaSEntry.h"
#include "kit/SODaSServer.h"

// Uses the entry's creator when there is an entry. Without one, the static overload gets a null
// creator and builds a plain SODaSRequest.
SOCmnPointer<SODaSRequest> SODaSServer::makeRequest(std::uint8_t operation, std::uint8_t type) const {
    SOCmnPointer<SODaSEntry> entry = getSODaSEntry();
    return makeRequest(entry ? entry->getCreator() : nullptr, operation, type);
}

// Static, so that read can fetch the creator once and pass it for every item. When a creator is
// given, it decides the request's class.
SOCmnPointer<SODaSRequest> SODaSServer::makeRequest(const SOCmnPointer<SODaSCreator>& creator,
                                                    std::uint8_t operation, std::uint8_t type) {
    return SOCmnPointer<SODaSRequest>(creator ? creator->createRequest(operation, type)
                                              : new SODaSRequest(operation, type));
}

void SODaSServer::dispatchRequest(SODaSRequest* req) {
    SOCmnPointer<SODaSItemTag> item = req->getItem();
    SOCmnPointer<SODaSProperty> prop = req->getProperty();
    const SODaSItemTarget target{item.get(), prop.get()};
    const bool write = req->getOperation() == SODaSRequest::kOperationWrite;
    const std::uint8_t needed = write ? SODaSItemTag::kAccessWrite : SODaSItemTag::kAccessRead;
    // Rights are checked first. A request without the needed right completes with OPC_E_BADRIGHTS
    // and is never put in m_pending.
    if ((target->getAccessRights() & needed) == 0) {
        req->complete(OPC_E_BADRIGHTS);
        return;
    }
    // m_pending takes its own reference here; finishRequest takes it out again once the request
    // has completed.
    m_pending.add(SOCmnPointer<SODaSRequest>::addRefed(req));
    // A late cancel (client gone, kit stopped) must still reach this request.
    if (isDisconnected()) {
        req->complete(E_FAIL);
        return;
    }
    // A property read, and any request that is not a device request, goes through the cache step.
    // A device request on a tag goes by the tag's I/O mode. A queue mode without a queue, or any
    // other mode, falls back to the cache step.
    if (prop || !req->isDeviceRequest()) {
        req->processCacheRequest();
    } else {
        switch (item->getIOModeKind()) {
        case SODaSItemTag::kIOModeQueue: {
            SODaSRequestQueue* queue = write ? item->getWriteQueue() : item->getReadQueue();
            platform::Event* event = write ? item->getWriteEvent() : item->getReadEvent();
            if (queue) {
                // The request is marked as handed over before it is queued. Otherwise the check at
                // the end could complete with E_FAIL a request that the queue's consumer has yet
                // to answer.
                req->setHandedOver();
                queue->add(SOCmnPointer<SODaSRequest>::addRefed(req));
                if (event)
                    event->set();
            } else {
                req->processCacheRequest();
            }
            break;
        }
        case SODaSItemTag::kIOModeDirect:
            req->setHandedOver();
            item->handleRequest(req);
            break;
        default:
            req->processCacheRequest();
            break;
        }
    }
    // Without this, the wait in finishRequest would never end for a request that nobody goes on to
    // complete.
    if (!req->isCompleted() && !req->isHandedOver())
        req->complete(E_FAIL); // a cache step that neither answered nor handed the request on
}

void SODaSServer::finishRequest(SODaSRequest* req) {
    // Blocks until the request has completed, then drops the reference that dispatchRequest gave
    // m_pending.
    req->waitForCompletion();
    m_pending.removeValue(SOCmnPointer<SODaSRequest>::addRefed(req));
}

HRESULT SODaSServer::read(const std::vector<std::string>& itemIds, KitDataSource source,
                          std::vector<KitItemValue>& out) {
    std::vector<KitItemRead> items;
    items.reserve(itemIds.size());
    for (const std::string& id : itemIds)
        items.push_back(KitItemRead{id, VT_EMPTY});
    // No max age is passed, so the source alone picks cache or device for each item.
    return read(items, source, std::nullopt, out);
}

std::uint8_t SODaSServer::readType(KitDataSource source, std::optional<std::uint32_t> maxAge,
                                   const SODaSCache& cache) {
    // Cases in order: without a max age the source decides; kMaxAgeCache always reads the cache; a
    // max age of 0, or a cache without a value, reads the device.
    if (!maxAge)
        return source == KitDataSource::Cache ? SODaSRequest::kTypeCache : SODaSRequest::kTypeDevice;
    if (*maxAge == kMaxAgeCache)
        return SODaSRequest::kTypeCache;
    if (*maxAge == 0 || !cache.hasValue())
        return SODaSRequest::kTypeDevice;
    const platform::FileTime stamp = cache.getTimeStamp();
    const platform::FileTime now = platform::fileTimeNow();
    // A zero stamp reads the device; a stamp later than now reads the cache.
    if (stamp.isZero() || stamp.value > now.value)
        return stamp.isZero() ? SODaSRequest::kTypeDevice : SODaSRequest::kTypeCache;
    // Dividing the stamp difference by 10000 gives the milliseconds compared with maxAge. A
    // difference of 5000000 is 500 ms, so a maxAge of 1000 reads the cache and a maxAge of 400
    // reads the device.
    const std::uint64_t ageMs = (now.value - stamp.value) / 10000u;
    return ageMs <= *maxAge ? SODaSRequest::kTypeCache : SODaSRequest::kTypeDevice;
}

HRESULT SODaSServer::read(const std::vector<KitItemRead>& items, KitDataSource source,
                          std::optional<std::uint32_t> maxAge, std::vector<KitItemValue>& out) {
    out.clear();
    HRESULT hr = startupWait(true);
    if (FAILED(hr))
        return hr;
    out.resize(items.size());
    // reqs stays null for items refused before dispatch; the second loop keeps their result as it
    // is.
    std::vector<SOCmnPointer<SODaSRequest>> reqs(items.size());
    std::vector<VARTYPE> canonical(items.size(), VT_EMPTY);
    // Taken once for all items: the entry's lookup goes through the process-wide entry lock, which
    // every session's reads would otherwise contend for, item by item.
    const SOCmnPointer<SODaSEntry> entry = getSODaSEntry();
    const SOCmnPointer<SODaSNameSpaceRoot> root =
        entry ? entry->getNameSpaceRoot(getServerInstance()) : nullptr;
    const SOCmnPointer<SODaSCreator> creator = entry ? entry->getCreator() : nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        out[i].itemId = items[i].itemId;
        if (!SODaSItemTag::isSupportedType(items[i].requestedType)) {
            out[i].result = OPC_E_BADTYPE;
            continue;
        }
        SOCmnPointer<SODaSItemTag> item;
        SOCmnPointer<SODaSProperty> prop;
        out[i].result = resolveItem(root, items[i].itemId, item, prop);
        if (FAILED(out[i].result))
            continue;
        if (!prop && item->is(kKitObjTypeNode)) {
            out[i].result = OPC_E_UNKNOWNITEMID;
            continue;
        }
        const SODaSItemTarget target{item.get(), prop.get()};
        canonical[i] = target->getNativeDatatype();
        reqs[i] =
            makeRequest(creator, SODaSRequest::kOperationRead, readType(source, maxAge, *target->getCache()));
        if (!reqs[i]) {
            out[i].result = E_OUTOFMEMORY;
            continue;
        }
        reqs[i]->setItem(item.get(), prop.get(), 0);
        dispatchRequest(reqs[i].get());
    }
    // Waiting starts only after every request has been dispatched, so slow device reads run side
    // by side rather than one after another.
    bool anyFailed = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (reqs[i]) {
            finishRequest(reqs[i].get());
            out[i].result = reqs[i]->getResult();
            platform::Variant raw;
            reqs[i]->getReadResult(raw, out[i].quality, out[i].timeStamp);
            // The value is converted from the canonical type to the requested one only for a
            // successful read; a failed conversion replaces the read's result.
            if (SUCCEEDED(out[i].result))
                out[i].result =
                    SODaSItemTag::convertValue(raw, canonical[i], items[i].requestedType, out[i].value);
        }
        anyFailed = anyFailed || FAILED(out[i].result);
    }
    return anyFailed ? S_FALSE : S_OK;
}

HRESULT SODaSServer::write(const std::vector<KitItemWrite>& items, std::vector<HRESULT>& results) {
    results.clear();
    HRESULT hr = startupWait(true);
    if (FAILED(hr))
        return hr;
    results.assign(items.size(), S_OK);
    std::vector<SOCmnPointer<SODaSRequest>> reqs(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        SOCmnPointer<SODaSItemTag> item;
        SOCmnPointer<SODaSProperty> prop;
        results[i] = resolveItem(items[i].itemId, item, prop);
        if (FAILED(results[i]))
            continue;
        if (!prop && item->is(kKitObjTypeNode)) {
            results[i] = OPC_E_UNKNOWNITEMID;
            continue;
        }
        // Writes always use the device type; there is no cache or device choice as in read.
        reqs[i] = makeRequest(SODaSRequest::kOperationWrite, SODaSRequest::kTypeDevice);
        if (!reqs[i]) {
            results[i] = E_OUTOFMEMORY;
            continue;
        }
        reqs[i]->setItem(item.get(), prop.get(), 0);
        // The flag tells the request whether a quality was given, so an absent quality is not the
        // same as a quality of 0.
        reqs[i]->setWriteValue(items[i].value, items[i].quality.has_value(), items[i].quality.value_or(0));
        dispatchRequest(reqs[i].get());
    }
    bool anyFailed = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (reqs[i]) {
            finishRequest(reqs[i].get());
            results[i] = reqs[i]->getResult();
        }
        anyFailed = anyFailed || FAILED(results[i]);
    }
    return anyFailed ? S_FALSE : S_OK;
}
