#pragma once
// The kit's synchronized list: entries in insertion order, each optionally under a key (a string
// or a number), found by key through a hash index. The list has its own re-entrant lock; every
// operation takes it, and a caller that walks the list, or must see several operations as one,
// holds it across the whole walk (Guard, or lock()/unlock()), during which it may also add and
// remove entries. Keys are unique: adding under a key that is present fails.
//
// Values are held by copy; for kit objects the value type is SOCmnPointer<T>, so the list holds
// one reference on each object. Values that leave the list are destroyed after the lock is left
// where the operation allows it (remove, removeAll, removeIf), so that a destructor that reaches
// back into the list cannot trip over a half-changed list.
//
// An empty list that was never locked or added to is a single pointer: the lock, the entries and
// the index live in a block made on first use (lock, add or iteration) and kept until the list is
// destroyed. Reads of a list without its block answer as an empty list does.
//
// Thread contract: every operation may be called from any thread. Iterators (begin/end/erase)
// are valid only while the caller holds the lock. The block is published once with
// compare-and-swap and never changes afterwards.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/SOCmnString.h"

template <class T, class K = SOCmnString>
class KitList {
public:
    struct Entry {
        K key{};
        T value{};
        bool keyed = false;
    };
    using iterator = typename std::list<Entry>::iterator;
    using const_iterator = typename std::list<Entry>::const_iterator;

    class Guard {
    public:
        explicit Guard(const KitList& l) : m_l(&l) { m_l->lock(); }
        ~Guard() { unlock(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        void unlock() {
            if (m_l) {
                m_l->unlock();
                m_l = nullptr;
            }
        }

    private:
        const KitList* m_l;
    };

    KitList() = default;
    KitList(const KitList&) = delete;
    KitList& operator=(const KitList&) = delete;
    ~KitList() { delete m_body.load(std::memory_order_acquire); }

    void lock() const { body().lock.lock(); }
    void unlock() const { m_body.load(std::memory_order_acquire)->lock.unlock(); }
    bool tryLock() const { return body().lock.try_lock(); }

    // Appends an entry without key.
    void add(const T& value) {
        Body& b = body();
        std::lock_guard<std::recursive_mutex> g(b.lock);
        b.entries.push_back(Entry{K{}, value, false});
    }
    // Appends an entry under key; false (nothing added) when the key is present.
    bool add(const K& key, const T& value) {
        Body& b = body();
        std::lock_guard<std::recursive_mutex> g(b.lock);
        if (b.index.count(key))
            return false;
        b.entries.push_back(Entry{key, value, true});
        b.index.emplace(key, std::prev(b.entries.end()));
        return true;
    }
    // The value under key, or a default value (a null pointer for object lists).
    T find(const K& key) const {
        Body* b = existing();
        if (!b)
            return T{};
        std::lock_guard<std::recursive_mutex> g(b->lock);
        auto it = b->index.find(key);
        return it == b->index.end() ? T{} : it->second->value;
    }
    bool find(const K& key, T& out) const {
        Body* b = existing();
        if (!b)
            return false;
        std::lock_guard<std::recursive_mutex> g(b->lock);
        auto it = b->index.find(key);
        if (it == b->index.end())
            return false;
        out = it->second->value;
        return true;
    }
    bool contains(const K& key) const {
        Body* b = existing();
        if (!b)
            return false;
        std::lock_guard<std::recursive_mutex> g(b->lock);
        return b->index.count(key) != 0;
    }
    // First value for which pred(value) holds, or a default value.
    template <class P>
    T findIf(P pred) const {
        Body* b = existing();
        if (!b)
            return T{};
        std::lock_guard<std::recursive_mutex> g(b->lock);
        for (const Entry& e : b->entries)
            if (pred(e.value))
                return e.value;
        return T{};
    }
    bool containsValue(const T& value) const {
        Body* b = existing();
        if (!b)
            return false;
        std::lock_guard<std::recursive_mutex> g(b->lock);
        for (const Entry& e : b->entries)
            if (e.value == value)
                return true;
        return false;
    }

    // Removes the entry under key; false when there is none.
    bool remove(const K& key) {
        Body* b = existing();
        if (!b)
            return false;
        T gone{};
        {
            std::lock_guard<std::recursive_mutex> g(b->lock);
            auto it = b->index.find(key);
            if (it == b->index.end())
                return false;
            gone = std::move(it->second->value);
            b->entries.erase(it->second);
            b->index.erase(it);
        }
        return true;
    }
    // Removes the first entry holding value; false when there is none.
    bool removeValue(const T& value) {
        Body* b = existing();
        if (!b)
            return false;
        T gone{};
        {
            std::lock_guard<std::recursive_mutex> g(b->lock);
            for (auto it = b->entries.begin(); it != b->entries.end(); ++it) {
                if (it->value == value) {
                    gone = std::move(it->value);
                    eraseLocked(*b, it);
                    return true;
                }
            }
        }
        return false;
    }
    // Removes every entry whose value satisfies pred; returns how many.
    template <class P>
    std::size_t removeIf(P pred) {
        Body* b = existing();
        if (!b)
            return 0;
        std::vector<T> gone;
        {
            std::lock_guard<std::recursive_mutex> g(b->lock);
            for (auto it = b->entries.begin(); it != b->entries.end();) {
                if (pred(static_cast<const T&>(it->value))) {
                    gone.push_back(std::move(it->value));
                    it = eraseLocked(*b, it);
                } else {
                    ++it;
                }
            }
        }
        return gone.size();
    }
    void removeAll() {
        Body* b = existing();
        if (!b)
            return;
        std::list<Entry> gone;
        {
            std::lock_guard<std::recursive_mutex> g(b->lock);
            gone.swap(b->entries);
            b->index.clear();
        }
    }
    // Takes the first entry's value out; false when the list is empty.
    bool popFront(T& out) {
        Body* b = existing();
        if (!b)
            return false;
        std::lock_guard<std::recursive_mutex> g(b->lock);
        if (b->entries.empty())
            return false;
        out = std::move(b->entries.front().value);
        eraseLocked(*b, b->entries.begin());
        return true;
    }

    std::size_t size() const {
        Body* b = existing();
        if (!b)
            return 0;
        std::lock_guard<std::recursive_mutex> g(b->lock);
        return b->entries.size();
    }
    bool isEmpty() const { return size() == 0; }

    // A copy of the values in list order, taken under the lock.
    std::vector<T> snapshot() const {
        std::vector<T> v;
        Body* b = existing();
        if (!b)
            return v;
        std::lock_guard<std::recursive_mutex> g(b->lock);
        v.reserve(b->entries.size());
        for (const Entry& e : b->entries)
            v.push_back(e.value);
        return v;
    }
    // Calls f(value) for each entry in order, holding the lock; when f returns bool, false ends
    // the walk.
    template <class F>
    void forEach(F f) const {
        Body* b = existing();
        if (!b)
            return;
        std::lock_guard<std::recursive_mutex> g(b->lock);
        for (const Entry& e : b->entries) {
            if constexpr (std::is_same_v<decltype(f(e.value)), bool>) {
                if (!f(e.value))
                    break;
            } else {
                f(e.value);
            }
        }
    }

    // Iteration for a caller that holds the lock.
    iterator begin() { return body().entries.begin(); }
    iterator end() { return body().entries.end(); }
    const_iterator begin() const { return body().entries.begin(); }
    const_iterator end() const { return body().entries.end(); }
    // Removes the entry at it (caller holds the lock); returns the next position.
    iterator erase(iterator it) {
        Body& b = body();
        std::lock_guard<std::recursive_mutex> g(b.lock);
        return eraseLocked(b, it);
    }

private:
    struct Body {
        std::recursive_mutex lock;
        std::list<Entry> entries;
        std::unordered_map<K, iterator> index;
    };

    // The block, or null when the list never needed one (then it is empty and unlocked).
    Body* existing() const { return m_body.load(std::memory_order_acquire); }
    // The block, made when first needed; two threads that race to make it end with one.
    Body& body() const {
        Body* b = existing();
        if (b)
            return *b;
        auto made = std::make_unique<Body>();
        if (m_body.compare_exchange_strong(b, made.get(), std::memory_order_acq_rel,
                                           std::memory_order_acquire))
            return *made.release();
        return *b;
    }

    static iterator eraseLocked(Body& b, iterator it) {
        if (it->keyed)
            b.index.erase(it->key);
        return b.entries.erase(it);
    }

    mutable std::atomic<Body*> m_body{nullptr};
};
