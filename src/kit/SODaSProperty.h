#pragma once
// An item property as an object: a small record that its item (tag or node) holds, with an id, a
// name and a description (texts shared by every property of the same text), access rights (read
// only by default), a native data type, an I/O mode and a cache. A property with a constant value
// (setConstantValue) is answered from its cache; any other is served by its item's
// handlePropertyRequest(). The cache is made when it is first asked for or given a value, so the
// many properties that only describe their item carry none.
//
// The name and the description are kept together as one shared record (SODaSPropertyTexts): the
// many properties of the same two texts (the same property of every tag of a kind) hold one.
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
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "kit/SOCmnObject.h"
#include "kit/SOCmnPointer.h"
#include "kit/SODaSCache.h"

class SODaSItemTag;

// A name and a description, shared: equal pairs of texts are one record in a pool (the record of
// two empty texts is no record at all). The record is immutable; a copy takes a reference.
//
// Thread contract: any thread; the pool has its own lock, taken only to make a handle from texts
// and to drop a record's last reference.
class SODaSPropertyTexts {
public:
    SODaSPropertyTexts() = default;
    SODaSPropertyTexts(std::string_view name, std::string_view description);
    SODaSPropertyTexts(const SODaSPropertyTexts& o) noexcept : m_record(o.m_record) {
        if (m_record)
            addRef(m_record);
    }
    SODaSPropertyTexts(SODaSPropertyTexts&& o) noexcept : m_record(std::exchange(o.m_record, nullptr)) {}
    SODaSPropertyTexts& operator=(SODaSPropertyTexts o) noexcept {
        std::swap(m_record, o.m_record);
        return *this;
    }
    ~SODaSPropertyTexts() { release(); }

    std::string_view name() const;
    std::string_view description() const;
    friend bool operator==(const SODaSPropertyTexts& a, const SODaSPropertyTexts& b) {
        return a.m_record == b.m_record;
    }

    // Records in the pool now (for tests).
    static std::size_t poolSize();

private:
    struct Record;
    static void addRef(Record* r) noexcept;
    void release() noexcept;
    friend struct SODaSPropertyTextsPool;

    Record* m_record = nullptr;
};

class SODaSProperty : public SOCmnObject {
public:
    SODaSProperty(std::uint32_t propertyId, const SOCmnString& name);

    std::uint32_t getPropertyId() const { return m_propertyId; }
    SOCmnString getName() const;
    // False when the property belongs to an item (name it before it is added).
    bool setName(const SOCmnString& name);
    // Name and description at once; false when the property belongs to an item.
    bool setTexts(const SODaSPropertyTexts& texts);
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
    // Replaces the texts with the record that change() makes of the current one, unless the
    // property belongs to an item and mayBeLinked is false. The pool is not used under m_lock.
    template <class Change>
    bool changeTexts(Change&& change, bool mayBeLinked);

    // Declared smallest first: the first two fill the object base's tail padding.
    // Texts and back link. One byte, so that it and the small attributes fill the object base's
    // tail: the record is 56 bytes.
    mutable SOCmnByteLock m_lock;
    std::atomic<std::uint8_t> m_ioMode;
    const std::uint32_t m_propertyId;
    std::atomic<VARTYPE> m_nativeDatatype{VT_EMPTY};
    std::atomic<std::uint8_t> m_accessRights;
    SODaSItemTag* m_item = nullptr;
    SODaSPropertyTexts m_texts;
    mutable std::atomic<SODaSCache*> m_cache{nullptr};
};
