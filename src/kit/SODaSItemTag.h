#pragma once
// A DA element with a value: the base of tags (leaves), nodes (branches) and properties. It has a
// cache, access rights, a native data type, an I/O mode that decides how the kit serves its reads
// and writes, item properties (property objects among its additional elements) and the hooks
// through which the application serves requests and answers property questions.
//
// I/O modes (low 7 bits; bit 7 is a flag the application may set, kept and otherwise unused):
//   kIOModeCache    reads are answered from the cache, writes go into the cache;
//   kIOModeQueue    device reads and all writes are put into the queue that the connection
//                   interface names and its event is signalled; the application's thread calls
//                   handleRequest() and completes them. Reads from the cache stay with the cache;
//   kIOModeDirect   device reads and writes call handleRequest() on the client's thread;
//   kIOModeConstant reads are answered from the cache (setConstantValue).
// Every request of a client goes through the request's processCacheRequest() when it is
// answered from the cache, so a request class can change that step.
//
// Properties: ids 1 to 6 are the kit's standard properties (canonical data type, value, quality,
// time stamp, access rights, the DA entry's scan rate); property objects added with addProperty()
// come next, in insertion order (the item holds them in a list of its own, not as elements); getProperties()
// may append records of properties that exist only when asked (isPropertySupported/initProperty then set up
// the object the kit creates).
//
// Thread contract: attributes are atomics and may be read and set from any thread; the property
// list has its own small lock (held for no more than a copy of the list's pointers) and may be
// used from any thread; the hooks run on the threads the class comments of SODaSRequest and
// SODaSServer name.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "kit/SOCmnElement.h"
#include "kit/SODaSCache.h"
#include "kit/SODaSItemTagIConnect.h"
#include "kit/SODaSProperty.h"
#include "platform/Variant.h"

class SODaSRequest;

// One property as getProperties() reports it.
struct SODaSPropertyData {
    std::uint32_t id = 0;
    SOCmnString name;
    VARTYPE datatype = VT_EMPTY;
    SOCmnString description;
    SOCmnString itemID;
};

// One property of a set that addProperties() makes: its id, texts, access rights and native data
// type (VT_EMPTY: the type of the value it is given).
struct SODaSPropertySpec {
    std::uint32_t id = 0;
    SODaSPropertyTexts texts;
    std::uint8_t accessRights = 0x01; // read
    VARTYPE datatype = VT_EMPTY;
};

class SODaSItemTag : public SOCmnElement, public SODaSItemTagIConnect {
public:
    static constexpr std::uint8_t kIOModeCache = 0x01;
    static constexpr std::uint8_t kIOModeQueue = 0x02;
    static constexpr std::uint8_t kIOModeDirect = 0x03;
    static constexpr std::uint8_t kIOModeConstant = 0x04;
    static constexpr std::uint8_t kIOModeMask = 0x7F;
    static constexpr std::uint8_t kIOModeFlag = 0x80;

    static constexpr std::uint8_t kAccessRead = 0x01;
    static constexpr std::uint8_t kAccessWrite = 0x02;
    static constexpr std::uint8_t kAccessReadWrite = 0x03;

    // Ids of the standard properties.
    static constexpr std::uint32_t kPropCanonicalDatatype = 1;
    static constexpr std::uint32_t kPropValue = 2;
    static constexpr std::uint32_t kPropQuality = 3;
    static constexpr std::uint32_t kPropTimestamp = 4;
    static constexpr std::uint32_t kPropAccessRights = 5;
    static constexpr std::uint32_t kPropScanRate = 6;
    static bool isStandardProperty(std::uint32_t id) { return id >= 1 && id <= 6; }
    // Description of a standard property ("Item Value"), or null.
    static const char* getStandardPropertyName(std::uint32_t id);

    // Whether clients may ask for values in this type (VT_EMPTY: the canonical type).
    static bool isSupportedType(VARTYPE vt);
    // A value as a client gets it: in the requested type, or (VT_EMPTY) in the canonical one, as
    // VariantChangeType converts it. An empty value, or one without a type to convert to, stays as
    // it is. OPC_E_BADTYPE (out empty) when the value does not convert.
    static HRESULT convertValue(const platform::Variant& in, VARTYPE canonical, VARTYPE requested,
                                platform::Variant& out);

    // The whole I/O-mode byte (mode and flag).
    void setIOMode(std::uint8_t mode) { m_ioMode.store(mode, std::memory_order_relaxed); }
    std::uint8_t getIOMode() const { return m_ioMode.load(std::memory_order_relaxed); }
    std::uint8_t getIOModeKind() const { return getIOMode() & kIOModeMask; }
    void setAccessRights(std::uint8_t rights) { m_accessRights.store(rights, std::memory_order_relaxed); }
    std::uint8_t getAccessRights() const { return m_accessRights.load(std::memory_order_relaxed); }
    void setNativeDatatype(VARTYPE vt) { m_nativeDatatype.store(vt, std::memory_order_relaxed); }
    VARTYPE getNativeDatatype() const { return m_nativeDatatype.load(std::memory_order_relaxed); }

    // The cache with a reference (never null for a tag or property).
    SOCmnPointer<SODaSCache> getCache() const { return m_cache; }
    // The value becomes the cache's with quality good, and the I/O mode constant (the flag bit is
    // kept).
    bool setConstantValue(const platform::Variant& value);
    // The application's update of the value: cache value, quality and time (a zero time stamps
    // the current time). Groups that hold the item see the change.
    bool updateValue(const platform::Variant& value, std::uint16_t quality = OPC_QUALITY_GOOD,
                     platform::FileTime timeStamp = {});
    // The same without a new value: quality and time only.
    bool updateQuality(std::uint16_t quality, platform::FileTime timeStamp = {});

    // Creates a property object through the DA entry's creator, adds it and returns it with a
    // reference for the caller; null when the id is taken or no creator can make one.
    SOCmnPointer<SODaSProperty> addProperty(std::uint32_t propertyId, const SOCmnString& name);
    // Adds a set of properties in one step, in the order given: each made through the DA entry's
    // creator (looked up once) and set up from its spec, then all added under one hold of the
    // property list's lock. A spec whose id the item holds already (or that comes earlier in the
    // set) is skipped, as is one the creator makes nothing for. Returns how many were added.
    std::size_t addProperties(std::span<const SODaSPropertySpec> specs);
    // The property object with that id, or null.
    SOCmnPointer<SODaSProperty> getProperty(std::uint32_t propertyId) const;
    // The property objects in the order added.
    std::vector<SOCmnPointer<SODaSProperty>> getPropertyObjects() const;
    // Takes a property object from the item (its back link is cleared); false when the item does
    // not hold it.
    bool removeProperty(SODaSProperty* property);
    bool removeAdditionalElement(SODaSProperty* property) { return removeProperty(property); }
    using SOCmnElement::removeAdditionalElement;

    // Hooks.
    // Serves a request handed to the application (queue or direct I/O mode); completes it now or
    // later. Default: completes a read from the cache, stores a write into it.
    virtual void handleRequest(SODaSRequest* request);
    // Serves a read or write of one of the item's property objects that has no constant value.
    // Default: answers from the property's cache (reads), stores into it (writes).
    virtual void handlePropertyRequest(SODaSProperty* property, SODaSRequest* request);
    // Whether a property that is not a standard one and no object exists for this item.
    // Default: false.
    virtual bool isPropertySupported(std::uint32_t propertyId);
    // Appends records of such properties. Default: none.
    virtual void getProperties(std::vector<SODaSPropertyData>& list);
    // Sets up a property object the kit created for such a property; false when the item has no
    // such property. Default: false.
    virtual bool initProperty(SODaSProperty* property);
    // Held while the kit reads the values of one property question (SODaSServer::
    // getItemProperties), so that properties the item changes together under a lock of its own
    // are read as one set. Under it the kit takes only the caches' and requests' own locks and
    // calls handlePropertyRequest(), which must then complete without waiting for another thread
    // and without this lock. Default: no lock.
    virtual std::unique_lock<std::mutex> lockPropertyValues();

protected:
    SODaSItemTag(std::uint32_t objectType, std::uint8_t ioMode, std::uint8_t accessRights);
    ~SODaSItemTag() override;

private:
    const SOCmnPointer<SODaSCache> m_cache;
    mutable SOCmnTinyLock m_propertyLock;
    std::vector<SOCmnPointer<SODaSProperty>> m_properties;
    std::atomic<std::uint8_t> m_ioMode;
    std::atomic<std::uint8_t> m_accessRights;
    std::atomic<VARTYPE> m_nativeDatatype{VT_EMPTY};
};

// What a client addresses by an item id: a tag, or one of its properties (property set). The kit
// reads the attributes that decide how the item is served through it; target->... reads as it
// would on the tag.
struct SODaSItemTarget {
    SODaSItemTag* item = nullptr;
    SODaSProperty* property = nullptr;

    VARTYPE getNativeDatatype() const {
        return property ? property->getNativeDatatype() : item->getNativeDatatype();
    }
    std::uint8_t getAccessRights() const {
        return property ? property->getAccessRights() : item->getAccessRights();
    }
    SOCmnPointer<SODaSCache> getCache() const { return property ? property->getCache() : item->getCache(); }
    const SODaSItemTarget* operator->() const { return this; }
};
