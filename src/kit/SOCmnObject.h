#pragma once
// Reference-counted object base of the kit. Objects are created with a count of one; release()
// deletes the object when the count reaches zero. The user byte and the state bits are free for
// the derived classes (the server keeps a tag's kind in the user byte; a request's completed bit
// is 0x04). The object type is a bit set fixed at construction that tells the kit's object kinds
// apart (is() tests for all bits of a type).
//
// Thread contract: addRef/release and the accessors may be called from any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "kit/SOCmnString.h"

// Object types of the kit. A type is a set of bits; a more special kind carries the bits of the
// more general one, so is(kKitObjTypeElement) holds for every element.
constexpr std::uint32_t kKitObjTypeElement = 0x00000001;
constexpr std::uint32_t kKitObjTypeBranch = 0x00000003;  // element with children
constexpr std::uint32_t kKitObjTypeLeaf = 0x00000005;    // element without branches
constexpr std::uint32_t kKitObjTypeRoot = 0x0000000B;    // top branch of a tree
constexpr std::uint32_t kKitObjTypeItemTag = 0x00000011; // DA element with a value and properties
constexpr std::uint32_t kKitObjTypeTag = 0x00000035;     // DA leaf tag
constexpr std::uint32_t kKitObjTypeNode = 0x00000053;    // DA branch tag
constexpr std::uint32_t kKitObjTypeProperty = 0x00000091;
constexpr std::uint32_t kKitObjTypeNameSpaceRoot = 0x0000010B;
constexpr std::uint32_t kKitObjTypeObjectRoot = 0x0000020B;
constexpr std::uint32_t kKitObjTypeCategory = 0x00000803;
constexpr std::uint32_t kKitObjTypeAttribute = 0x00001005;
constexpr std::uint32_t kKitObjTypeEventSpaceRoot = 0x0000200B;
constexpr std::uint32_t kKitObjTypeAreaSpaceRoot = 0x0001000B;
constexpr std::uint32_t kKitObjTypeRequest = 0x00020000;
constexpr std::uint32_t kKitObjTypeGroup = 0x00040003;
constexpr std::uint32_t kKitObjTypeCache = 0x00080000;
constexpr std::uint32_t kKitObjTypeEvent = 0x00100000;
constexpr std::uint32_t kKitObjTypeSubscription = 0x00200000;
// Server objects: every one carries kKitObjTypeServer; an AE server object carries all the bits
// 0x80004500, a DA server object does not.
constexpr std::uint32_t kKitObjTypeServer = 0x80000105;
constexpr std::uint32_t kKitObjTypeServerDA = 0x80002105;
constexpr std::uint32_t kKitObjTypeServerAE = 0x80004505;

// A lock of one word for the many small objects of the kit (elements, item properties, caches),
// whose guarded steps are short and seldom contended: it spins briefly, then sleeps on the word.
// Not re-entrant. Meets the Lockable requirements (std::lock_guard, std::unique_lock). `Word` is
// the lock's size: four bytes (SOCmnTinyLock), or one where an object's layout has a spare byte
// (SOCmnByteLock).
//
// The word holds the locked bit and the count of sleepers (threads asleep waiting for it). While
// any thread sleeps, the lock goes only to a sleeper: an unlock wakes the sleepers and leaves the
// lock free for one of them, and a thread that comes meanwhile (the one that has just let go among
// them) neither takes it nor lines up until a sleeper has it. So a thread that takes the lock again
// and again (the updating thread of a tag that changes without pause) cannot keep a sleeper out,
// as it could if the woken sleeper had to win a race against it: with one sleeper, the holder's
// next release is the sleeper's turn; with several, each release goes to one of those asleep at
// the time. The price is a wake per hand-over while there are sleepers; without them a lock and
// an unlock are one atomic step each. A byte counts up to 127 sleepers; a thread beyond that
// yields until there is room to line up.
//
// Thread contract: any thread.
template <class Word>
class SOCmnTinyLockOf {
public:
    void lock() noexcept {
        for (int spin = 0; spin < 64; ++spin) {
            Word expected = 0;
            if (m_state.compare_exchange_weak(expected, kLocked, std::memory_order_acquire,
                                              std::memory_order_relaxed))
                return;
        }
        lockSlow();
    }
    bool try_lock() noexcept {
        Word expected = 0;
        return m_state.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                               std::memory_order_relaxed);
    }
    void unlock() noexcept {
        if (m_state.fetch_sub(kLocked, std::memory_order_release) != kLocked)
            m_state.notify_all(); // sleepers: one of them takes it over
    }
    // The threads asleep waiting for the lock now (for tests and diagnostics).
    std::size_t sleeperCount() const noexcept {
        return static_cast<std::size_t>(m_state.load(std::memory_order_relaxed) / kSleeper);
    }

private:
    static constexpr Word kLocked = 1;
    static constexpr Word kSleeper = 2; // the count of sleepers, in the bits above the locked bit
    static constexpr Word kMaxSleepers = static_cast<Word>(~Word{0}) / kSleeper;

    void lockSlow() noexcept {
        Word s = m_state.load(std::memory_order_relaxed);
        for (;;) {
            if (s == 0) {
                if (m_state.compare_exchange_weak(s, kLocked, std::memory_order_acquire,
                                                  std::memory_order_relaxed))
                    return;
            } else if ((s & kLocked) && s / kSleeper < kMaxSleepers) {
                // Lines up only behind a holder: a free lock with sleepers is being handed over.
                if (m_state.compare_exchange_weak(s, static_cast<Word>(s + kSleeper),
                                                  std::memory_order_relaxed, std::memory_order_relaxed))
                    break;
            } else {
                std::this_thread::yield();
                s = m_state.load(std::memory_order_relaxed);
            }
        }
        // Asleep until an unlock; then, when the lock is free, one of the sleepers takes it and
        // leaves the count in the same step.
        s += kSleeper;
        for (;;) {
            m_state.wait(s, std::memory_order_relaxed);
            s = m_state.load(std::memory_order_relaxed);
            while (!(s & kLocked))
                if (m_state.compare_exchange_weak(s, static_cast<Word>(s - kSleeper + kLocked),
                                                  std::memory_order_acquire, std::memory_order_relaxed))
                    return;
        }
    }

    std::atomic<Word> m_state{0};
};
using SOCmnTinyLock = SOCmnTinyLockOf<std::uint32_t>;
using SOCmnByteLock = SOCmnTinyLockOf<std::uint8_t>;

class SOCmnObject {
public:
    static constexpr std::uint8_t kStateCompleted = 0x04;

    SOCmnObject() = default;
    explicit SOCmnObject(std::uint32_t objectType) : m_objectType(objectType) {}
    SOCmnObject(const SOCmnObject&) = delete;
    SOCmnObject& operator=(const SOCmnObject&) = delete;

    long addRef() { return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    long release() {
        long n = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0)
            delete this;
        return n;
    }
    long getRefCount() const { return m_refCount.load(std::memory_order_relaxed); }
    // Adds a reference only while the object is still alive (count above zero). The kit uses it
    // for back links (a child's parent) that hold no reference of their own.
    bool tryAddRef() {
        long n = m_refCount.load(std::memory_order_relaxed);
        while (n > 0) {
            if (m_refCount.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel,
                                                 std::memory_order_relaxed))
                return true;
        }
        return false;
    }

    std::uint32_t getObjectType() const { return m_objectType; }
    // True when the object's type carries all the bits of type.
    bool is(std::uint32_t type) const { return (m_objectType & type) == type; }

    std::uint8_t getUserData() const { return m_userData.load(std::memory_order_relaxed); }
    void setUserData(std::uint8_t v) { m_userData.store(v, std::memory_order_relaxed); }

    std::uint8_t getObjectState() const { return m_objectState.load(std::memory_order_acquire); }
    void setObjectState(std::uint8_t v) { m_objectState.store(v, std::memory_order_release); }
    // Sets or clears state bits atomically; returns the state before.
    std::uint8_t orObjectState(std::uint8_t bits) {
        return m_objectState.fetch_or(bits, std::memory_order_acq_rel);
    }
    std::uint8_t andObjectState(std::uint8_t bits) {
        return m_objectState.fetch_and(bits, std::memory_order_acq_rel);
    }

    // The id under which the object appears in trace lines. Default: the kit's id for an
    // unnamed object, its type and address.
    virtual SOCmnString getObjTraceId() const;

protected:
    virtual ~SOCmnObject() = default;

private:
    std::atomic<long> m_refCount{1};
    const std::uint32_t m_objectType = 0;
    std::atomic<std::uint8_t> m_userData{0};
    std::atomic<std::uint8_t> m_objectState{0};
};
