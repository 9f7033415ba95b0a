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
// Thread contract: every operation may be called from any thread. Iterators (begin/end/erase)
// are valid only while the caller holds the lock.
#include <cstddef>
#include <cstdint>
#include <list>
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
    ~KitList() = default;

    void lock() const { m_lock.lock(); }
    void unlock() const { m_lock.unlock(); }
    bool tryLock() const { return m_lock.try_lock(); }

    // Appends an entry without key.
    void add(const T& value) {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        m_entries.push_back(Entry{K{}, value, false});
    }
    // Appends an entry under key; false (nothing added) when the key is present.
    bool add(const K& key, const T& value) {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        if (m_index.count(key))
            return false;
        m_entries.push_back(Entry{key, value, true});
        m_index.emplace(key, std::prev(m_entries.end()));
        return true;
    }
    // The value under key, or a default value (a null pointer for object lists).
    T find(const K& key) const {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        auto it = m_index.find(key);
        return it == m_index.end() ? T{} : it->second->value;
    }
    bool find(const K& key, T& out) const {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        auto it = m_index.find(key);
        if (it == m_index.end())
            return false;
        out = it->second->value;
        return true;
    }
    bool contains(const K& key) const {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        return m_index.count(key) != 0;
    }
    // First value for which pred(value) holds, or a default value.
    template <class P>
    T findIf(P pred) const {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        for (const Entry& e : m_entries)
            if (pred(e.value))
                return e.value;
        return T{};
    }
    bool containsValue(const T& value) const {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        for (const Entry& e : m_entries)
            if (e.value == value)
                return true;
        return false;
    }

    // Removes the entry under key; false when there is none.
    bool remove(const K& key) {
        T gone{};
        {
            std::lock_guard<std::recursive_mutex> g(m_lock);
            auto it = m_index.find(key);
            if (it == m_index.end())
                return false;
            gone = std::move(it->second->value);
            m_entries.erase(it->second);
            m_index.erase(it);
        }
        return true;
    }
    // Removes the first entry holding value; false when there is none.
    bool removeValue(const T& value) {
        T gone{};
        {
            std::lock_guard<std::recursive_mutex> g(m_lock);
            for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
                if (it->value == value) {
                    gone = std::move(it->value);
                    eraseLocked(it);
                    return true;
                }
            }
        }
        return false;
    }
    // Removes every entry whose value satisfies pred; returns how many.
    template <class P>
    std::size_t removeIf(P pred) {
        std::vector<T> gone;
        {
            std::lock_guard<std::recursive_mutex> g(m_lock);
            for (auto it = m_entries.begin(); it != m_entries.end();) {
                if (pred(static_cast<const T&>(it->value))) {
                    gone.push_back(std::move(it->value));
                    it = eraseLocked(it);
                } else {
                    ++it;
                }
            }
        }
        return gone.size();
    }
    void removeAll() {
        std::list<Entry> gone;
        {
            std::lock_guard<std::recursive_mutex> g(m_lock);
            gone.swap(m_entries);
            m_index.clear();
        }
    }
    // Takes the first entry's value out; false when the list is empty.
    bool popFront(T& out) {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        if (m_entries.empty())
            return false;
        out = std::move(m_entries.front().value);
        eraseLocked(m_entries.begin());
        return true;
    }

    std::size_t size() const {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        return m_entries.size();
    }
    bool isEmpty() const { return size() == 0; }

    // A copy of the values in list order, taken under the lock.
    std::vector<T> snapshot() const {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        std::vector<T> v;
        v.reserve(m_entries.size());
        for (const Entry& e : m_entries)
            v.push_back(e.value);
        return v;
    }
    // Calls f(value) for each entry in order, holding the lock; when f returns bool, false ends
    // the walk.
    template <class F>
    void forEach(F f) const {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        for (const Entry& e : m_entries) {
            if constexpr (std::is_same_v<decltype(f(e.value)), bool>) {
                if (!f(e.value))
                    break;
            } else {
                f(e.value);
            }
        }
    }

    // Iteration for a caller that holds the lock.
    iterator begin() { return m_entries.begin(); }
    iterator end() { return m_entries.end(); }
    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }
    // Removes the entry at it (caller holds the lock); returns the next position.
    iterator erase(iterator it) {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        return eraseLocked(it);
    }

private:
    iterator eraseLocked(iterator it) {
        if (it->keyed)
            m_index.erase(it->key);
        return m_entries.erase(it);
    }

    mutable std::recursive_mutex m_lock;
    std::list<Entry> m_entries;
    std::unordered_map<K, iterator> m_index;
};
