/*
 * Formats printf-style text into SOCmnString and keeps the process-wide pool behind
 * SOCmnSharedString. The constructor, under the pool lock, either takes another reference on a
 * live Text with the same bytes or allocates a new one and inserts it. release() drops a
 * reference, and only the holder that brings the count to zero takes the pool lock to remove the
 * entry and free the memory.
 */
#include "kit/SOCmnString.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

SOCmnString& SOCmnString::vformat(const char* fmt, va_list args) {
    if (!fmt) {
        m_s.clear();
        return *this;
    }
    char small[256];
    va_list copy;
    va_copy(copy, args);
    // vsnprintf consumes a va_list, so the size probe uses a copy and leaves args intact for the
    // second pass. n is the full length without the terminator: a 300-character result gives
    // n=300, which does not fit in 256 bytes, so a 301-byte buffer is used.
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) {
        m_s.clear();
    } else if (static_cast<std::size_t>(n) < sizeof small) {
        m_s.assign(small, static_cast<std::size_t>(n));
    } else {
        std::vector<char> big(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(big.data(), big.size(), fmt, args);
        m_s.assign(big.data(), static_cast<std::size_t>(n));
    }
    return *this;
}

SOCmnString& SOCmnString::format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vformat(fmt, args);
    va_end(args);
    return *this;
}

SOCmnString SOCmnString::sprintf(const char* fmt, ...) {
    SOCmnString s;
    va_list args;
    va_start(args, fmt);
    s.vformat(fmt, args);
    va_end(args);
    return s;
}

// The pool of shared texts. A text whose count reached zero may still be in the set until its
// last holder has taken the pool lock to drop it; a lookup that meets such a text puts a fresh
// one in its place, and the holder then only frees its own.
struct SOCmnSharedStringPool {
    using Text = SOCmnSharedString::Text;
    struct Hash {
        using is_transparent = void;
        // Hash and Eq are transparent so that find() can take a string_view without building a
        // Text. Both hash and compare the text bytes, so a view and a Text with equal content meet
        // in the same bucket.
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
        std::size_t operator()(const Text* t) const noexcept {
            return (*this)(std::string_view(t->data, t->size));
        }
    };
    struct Eq {
        using is_transparent = void;
        static std::string_view v(std::string_view s) { return s; }
        static std::string_view v(const Text* t) { return std::string_view(t->data, t->size); }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const noexcept {
            return v(a) == v(b);
        }
    };
    std::mutex lock;
    std::unordered_set<Text*, Hash, Eq> texts;

    static SOCmnSharedStringPool& instance() {
        // Never destroyed: holders in static objects may go after the pool would have.
        static auto* pool = new SOCmnSharedStringPool();
        return *pool;
    }
};

SOCmnSharedString::SOCmnSharedString(std::string_view s) {
    // An empty text keeps m_text null and never enters the pool.
    if (s.empty())
        return;
    SOCmnSharedStringPool& pool = SOCmnSharedStringPool::instance();
    std::lock_guard<std::mutex> g(pool.lock);
    auto it = pool.texts.find(s);
    if (it != pool.texts.end()) {
        Text* t = *it;
        // The count is raised only while it is above zero, because zero means the last holder is
        // already releasing. On failure compare_exchange_weak reloads n, so the loop retries with
        // the current count or gives up once it reads zero.
        std::uint32_t n = t->refs.load(std::memory_order_relaxed);
        while (n > 0) {
            if (t->refs.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
                m_text = t;
                return;
            }
        }
        pool.texts.erase(it); // dying: its holder frees it
    }
    // Text ends in data[1], so the allocation is the header up to data plus the bytes plus a
    // terminator. The placement new here is matched by the explicit destructor and free() in
    // release().
    void* mem = std::malloc(offsetof(Text, data) + s.size() + 1);
    if (!mem)
        throw std::bad_alloc();
    Text* t = new (mem) Text;
    t->refs.store(1, std::memory_order_relaxed);
    t->size = static_cast<std::uint32_t>(s.size());
    std::memcpy(t->data, s.data(), s.size());
    t->data[s.size()] = '\0';
    pool.texts.insert(t);
    m_text = t;
}

void SOCmnSharedString::release() {
    Text* t = std::exchange(m_text, nullptr);
    // fetch_sub returns the previous count, so only the holder that moved it from 1 to 0 goes on
    // to remove and free the Text.
    if (!t || t->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    SOCmnSharedStringPool& pool = SOCmnSharedStringPool::instance();
    {
        std::lock_guard<std::mutex> g(pool.lock);
        auto it = pool.texts.find(std::string_view(t->data, t->size));
        // The entry is erased only if it is this very Text. A constructor may already have put a
        // fresh Text with the same content in its place, and that one must stay.
        if (it != pool.texts.end() && *it == t)
            pool.texts.erase(it);
    }
    t->~Text();
    std::free(t);
}

std::size_t SOCmnSharedString::poolSize() {
    SOCmnSharedStringPool& pool = SOCmnSharedStringPool::instance();
    std::lock_guard<std::mutex> g(pool.lock);
    return pool.texts.size();
}
