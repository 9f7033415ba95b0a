#include "kit/SODaSProperty.h"

#include <functional>
#include <mutex>
#include <unordered_set>

#include "kit/SODaSEntry.h"
#include "kit/SODaSItemTag.h"

// ---- shared texts -------------------------------------------------------------------------------

struct SODaSPropertyTexts::Record {
    std::atomic<std::uint32_t> refs;
    SOCmnSharedString name;
    SOCmnSharedString description;
};

// The pool of text records, keyed by the two shared texts (equal texts are one shared text, so
// their addresses identify a pair). A record whose count reached zero may still be in the set
// until its last holder has taken the pool lock to drop it; a lookup that meets such a record puts
// a fresh one in its place, and the holder then only frees its own.
struct SODaSPropertyTextsPool {
    using Record = SODaSPropertyTexts::Record;
    struct Key {
        const char* name;
        const char* description;
        static Key of(const Record* r) { return {r->name.view().data(), r->description.view().data()}; }
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(Key k) const noexcept {
            const std::size_t a = std::hash<const void*>()(k.name);
            return a ^
                   (std::hash<const void*>()(k.description) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
        }
        std::size_t operator()(const Record* r) const noexcept { return (*this)(Key::of(r)); }
    };
    struct Eq {
        using is_transparent = void;
        static Key k(Key k) { return k; }
        static Key k(const Record* r) { return Key::of(r); }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const noexcept {
            return k(a).name == k(b).name && k(a).description == k(b).description;
        }
    };
    std::mutex lock;
    std::unordered_set<Record*, Hash, Eq> records;

    static SODaSPropertyTextsPool& instance() {
        // Never destroyed: holders in static objects may go after the pool would have.
        static auto* pool = new SODaSPropertyTextsPool();
        return *pool;
    }
};

SODaSPropertyTexts::SODaSPropertyTexts(std::string_view name, std::string_view description) {
    if (name.empty() && description.empty())
        return;
    SOCmnSharedString n(name), d(description); // the string pool's lock is not taken under ours
    const SODaSPropertyTextsPool::Key key{n.view().data(), d.view().data()};
    SODaSPropertyTextsPool& pool = SODaSPropertyTextsPool::instance();
    std::lock_guard<std::mutex> g(pool.lock);
    auto it = pool.records.find(key);
    if (it != pool.records.end()) {
        Record* r = *it;
        std::uint32_t count = r->refs.load(std::memory_order_relaxed);
        while (count > 0) {
            if (r->refs.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) {
                m_record = r;
                return; // n and d drop their references after the pool lock
            }
        }
        pool.records.erase(it); // dying: its holder frees it
    }
    auto* r = new Record{{1}, std::move(n), std::move(d)};
    pool.records.insert(r);
    m_record = r;
}

void SODaSPropertyTexts::addRef(Record* r) noexcept {
    r->refs.fetch_add(1, std::memory_order_relaxed);
}

void SODaSPropertyTexts::release() noexcept {
    Record* r = std::exchange(m_record, nullptr);
    if (!r || r->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    SODaSPropertyTextsPool& pool = SODaSPropertyTextsPool::instance();
    {
        std::lock_guard<std::mutex> g(pool.lock);
        auto it = pool.records.find(SODaSPropertyTextsPool::Key::of(r));
        if (it != pool.records.end() && *it == r)
            pool.records.erase(it);
    }
    delete r; // its texts go back to the string pool outside our lock
}

std::string_view SODaSPropertyTexts::name() const {
    return m_record ? m_record->name.view() : std::string_view();
}

std::string_view SODaSPropertyTexts::description() const {
    return m_record ? m_record->description.view() : std::string_view();
}

std::size_t SODaSPropertyTexts::poolSize() {
    SODaSPropertyTextsPool& pool = SODaSPropertyTextsPool::instance();
    std::lock_guard<std::mutex> g(pool.lock);
    return pool.records.size();
}

// ---- property -----------------------------------------------------------------------------------

// Many properties are held per tag; their record is kept at 56 bytes (64 with the allocator's
// header) on this platform.
static_assert(sizeof(void*) != 8 || sizeof(SODaSProperty) <= 56);

SODaSProperty::SODaSProperty(std::uint32_t propertyId, const SOCmnString& name)
    : SOCmnObject(kKitObjTypeProperty), m_ioMode(SODaSItemTag::kIOModeDirect), m_propertyId(propertyId),
      m_accessRights(SODaSItemTag::kAccessRead), m_texts(name.str(), std::string_view()) {}

SODaSProperty::~SODaSProperty() {
    if (SODaSCache* c = m_cache.load(std::memory_order_acquire))
        c->release();
}

SOCmnString SODaSProperty::getName() const {
    std::lock_guard<SOCmnByteLock> g(m_lock);
    return SOCmnString(m_texts.name());
}

template <class Change>
bool SODaSProperty::changeTexts(Change&& change, bool mayBeLinked) {
    // The new record is made outside the lock; a change by another thread in between makes it again
    // from that one, so that concurrent changes of the name and the description both hold.
    for (;;) {
        SODaSPropertyTexts current;
        {
            std::lock_guard<SOCmnByteLock> g(m_lock);
            if (m_item && !mayBeLinked)
                return false;
            current = m_texts;
        }
        SODaSPropertyTexts next = change(current);
        std::lock_guard<SOCmnByteLock> g(m_lock);
        if (m_item && !mayBeLinked)
            return false;
        if (m_texts == current) {
            std::swap(m_texts, next);
            return true; // the old record is dropped after the lock, with next
        }
    }
}

bool SODaSProperty::setName(const SOCmnString& name) {
    return changeTexts(
        [&](const SODaSPropertyTexts& t) { return SODaSPropertyTexts(name.str(), t.description()); }, false);
}

bool SODaSProperty::setTexts(const SODaSPropertyTexts& texts) {
    SODaSPropertyTexts next = texts;
    std::lock_guard<SOCmnByteLock> g(m_lock);
    if (m_item)
        return false;
    std::swap(m_texts, next);
    return true; // the old record is dropped after the lock, with next
}

void SODaSProperty::setDescription(const SOCmnString& description) {
    changeTexts([&](const SODaSPropertyTexts& t) { return SODaSPropertyTexts(t.name(), description.str()); },
                true);
}

SOCmnString SODaSProperty::getDescription() const {
    std::lock_guard<SOCmnByteLock> g(m_lock);
    return SOCmnString(m_texts.description());
}

SOCmnPointer<SODaSItemTag> SODaSProperty::getParentItem() const {
    std::lock_guard<SOCmnByteLock> g(m_lock);
    // The item clears this link (under this lock) before its memory goes, so the pointer is
    // valid here; tryAddRef fails while it is being destroyed.
    if (m_item && m_item->tryAddRef())
        return SOCmnPointer<SODaSItemTag>(m_item);
    return nullptr;
}

void SODaSProperty::setParentItem(SODaSItemTag* item) {
    std::lock_guard<SOCmnByteLock> g(m_lock);
    m_item = item;
}

SOCmnString SODaSProperty::getItemID() const {
    SOCmnPointer<SODaSItemTag> item = getParentItem();
    if (!item)
        return SOCmnString();
    return SOCmnString::sprintf("%s%c%lu", item->getItemID().c_str(), SODaSEntry::kPropertyDelimiter,
                                static_cast<unsigned long>(m_propertyId));
}

std::uint8_t SODaSProperty::getIOModeKind() const {
    return getIOMode() & SODaSItemTag::kIOModeMask;
}

SODaSCache& SODaSProperty::cache() const {
    SODaSCache* c = m_cache.load(std::memory_order_acquire);
    if (c)
        return *c;
    auto* made = new SODaSCache();
    if (m_cache.compare_exchange_strong(c, made, std::memory_order_acq_rel, std::memory_order_acquire))
        return *made;
    made->release(); // another thread was first
    return *c;
}

SOCmnPointer<SODaSCache> SODaSProperty::getCache() const {
    return SOCmnPointer<SODaSCache>::addRefed(&cache());
}

bool SODaSProperty::setConstantValue(const platform::Variant& value) {
    // A property given no type of its own is of its value's type: its canonical type must be the
    // one it serves.
    VARTYPE none = VT_EMPTY;
    m_nativeDatatype.compare_exchange_strong(none, value.vt(), std::memory_order_relaxed);
    cache().set(value, OPC_QUALITY_GOOD);
    m_ioMode.store(
        static_cast<std::uint8_t>((getIOMode() & SODaSItemTag::kIOModeFlag) | SODaSItemTag::kIOModeConstant),
        std::memory_order_relaxed);
    return true;
}

bool SODaSProperty::updateValue(const platform::Variant& value, std::uint16_t quality,
                                platform::FileTime timeStamp) {
    cache().set(value, quality, timeStamp);
    return true;
}

SOCmnString SODaSProperty::getObjTraceId() const {
    SOCmnString n = getName();
    return n.isEmpty() ? SOCmnObject::getObjTraceId() : n;
}
