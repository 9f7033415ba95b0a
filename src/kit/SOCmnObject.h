#pragma once
// Reference-counted object base of the kit. Objects are created with a count of one; release()
// deletes the object when the count reaches zero. The user byte and the state bits are free for
// the derived classes (the server keeps a tag's kind in the user byte; a request's completed bit
// is 0x04).
//
// Thread contract: addRef/release and the accessors may be called from any thread.
#include <atomic>
#include <cstdint>

class SOCmnObject {
public:
    static constexpr std::uint8_t kStateCompleted = 0x04;

    SOCmnObject() = default;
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

    std::uint8_t getUserData() const { return m_userData.load(std::memory_order_relaxed); }
    void setUserData(std::uint8_t v) { m_userData.store(v, std::memory_order_relaxed); }

    std::uint8_t getObjectState() const { return m_objectState.load(std::memory_order_acquire); }
    void setObjectState(std::uint8_t v) { m_objectState.store(v, std::memory_order_release); }

protected:
    virtual ~SOCmnObject() = default;

private:
    std::atomic<long> m_refCount{1};
    std::atomic<std::uint8_t> m_userData{0};
    std::atomic<std::uint8_t> m_objectState{0};
};
