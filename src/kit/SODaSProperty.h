#pragma once
// An item property as an object: a small record that its item (tag or node) holds, with an id, a
// name and a description (texts shared by every property of the same text), access rights (read
// only by default), a native data type, an I/O mode and a cache. A property with a constant value
// (setConstantValue) is answered from its cache; any other is served by its item's
// handlePropertyRequest(). The cache is made when it is first asked for or given a value, so the
// many properties that only describe their item carry none.
//
// The item holds one reference on each of its properties; a property knows its item by a back link
// that holds none (getParentItem() hands the item out only while it is alive, and an item that
// goes clears the back links of its properties).
//
// Its item id (getItemID, overridable) is the item's id, the DA entry's property delimiter and
// the property id in decimal; empty without an item.
//
// Thread contract: every operation may be called from any thread. The attributes are atomics; the
// texts and the back link are guarded by the property's own small lock, which is held for no more
// than a field's copy.
#include <atomic>
#include <cstdint>

#include "kit/SOCmnObject.h"
#include "kit/SOCmnPointer.h"
#include "kit/SODaSCache.h"

class SODaSItemTag;

class SODaSProperty : public SOCmnObject {
public:
    SODaSProperty(std::uint32_t propertyId, const SOCmnString& name);

    std::uint32_t getPropertyId() const { return m_propertyId; }
    SOCmnString getName() const;
    // False when the property belongs to an item (name it before it is added).
    bool setName(const SOCmnString& name);
    void setDescription(const SOCmnString& description);
    SOCmnString getDescription() const;
    // The item that holds the property, with a reference, or null.
    SOCmnPointer<SODaSItemTag> getParentItem() const;
    // Sets (item) or clears (null) the back link. The item's property operations call it; a
    // property made for one question only (not held by its item) links itself for that time.
    void setParentItem(SODaSItemTag* item);

    virtual SOCmnString getItemID() const;

    // The I/O mode byte, access rights and native data type, as for an item tag (see
    // SODaSItemTag). Defaults: direct, read only, VT_EMPTY.
    void setIOMode(std::uint8_t mode) { m_ioMode.store(mode, std::memory_order_relaxed); }
    std::uint8_t getIOMode() const { return m_ioMode.load(std::memory_order_relaxed); }
    std::uint8_t getIOModeKind() const;
    void setAccessRights(std::uint8_t rights) { m_accessRights.store(rights, std::memory_order_relaxed); }
    std::uint8_t getAccessRights() const { return m_accessRights.load(std::memory_order_relaxed); }
    void setNativeDatatype(VARTYPE vt) { m_nativeDatatype.store(vt, std::memory_order_relaxed); }
    VARTYPE getNativeDatatype() const { return m_nativeDatatype.load(std::memory_order_relaxed); }

    // The cache with a reference (never null; made on the first call).
    SOCmnPointer<SODaSCache> getCache() const;
    // The value becomes the cache's with quality good, and the I/O mode constant (the flag bit is
    // kept). A property without a native data type of its own takes the value's.
    bool setConstantValue(const platform::Variant& value);
    // Cache value, quality and time (a zero time stamps the current time).
    bool updateValue(const platform::Variant& value, std::uint16_t quality = OPC_QUALITY_GOOD,
                     platform::FileTime timeStamp = {});

    SOCmnString getObjTraceId() const override;

protected:
    ~SODaSProperty() override;

private:
    SODaSCache& cache() const;

    mutable SOCmnTinyLock m_lock; // texts and back link
    const std::uint32_t m_propertyId;
    std::atomic<std::uint8_t> m_ioMode;
    std::atomic<std::uint8_t> m_accessRights;
    std::atomic<VARTYPE> m_nativeDatatype{VT_EMPTY};
    SODaSItemTag* m_item = nullptr;
    SOCmnSharedString m_name;
    SOCmnSharedString m_description;
    mutable std::atomic<SODaSCache*> m_cache{nullptr};
};
