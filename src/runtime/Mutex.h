#pragma once
// The server's lock: a re-entrant critical section, and its scoped guard that can leave the lock
// early (before calling out into other objects) and take it again.
//
// Thread contract: a Mutex is shared between threads; the thread that holds it may lock it again
// and must unlock it as often. A MutexGuard belongs to the thread that made it.
#include <mutex>

class Mutex {
public:
    explicit Mutex(int unused = 0) { (void)unused; }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    Mutex(Mutex&&) = delete;

    void lock() { m_mutex.lock(); }
    // 1 when the caller now holds the lock, else 0.
    int tryLock() { return m_mutex.try_lock() ? 1 : 0; }
    void unlock() { m_mutex.unlock(); }

    // So that std::lock_guard and std::condition_variable_any can use it as well.
    bool try_lock() { return m_mutex.try_lock(); }

private:
    std::recursive_mutex m_mutex;
};

class MutexGuard {
public:
    explicit MutexGuard(Mutex* m) : m_mutex(m) {
        if (m_mutex) {
            m_mutex->lock();
            m_locked = true;
        }
    }
    explicit MutexGuard(Mutex& m) : MutexGuard(&m) {}
    ~MutexGuard() { unlock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

    void unlock() {
        if (m_mutex && m_locked) {
            m_locked = false;
            m_mutex->unlock();
        }
    }
    void relock() {
        if (m_mutex && !m_locked) {
            m_mutex->lock();
            m_locked = true;
        }
    }
    bool isLocked() const { return m_locked; }

private:
    Mutex* m_mutex;
    bool m_locked = false;
};
