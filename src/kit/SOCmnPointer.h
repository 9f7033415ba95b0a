#pragma once
// Intrusive smart pointer over SOCmnObject-derived classes. Construction from a raw pointer
// takes over the reference the caller holds (no addRef), as the kit's lookups return referenced
// objects; copying adds a reference; destruction releases it.
//
// Thread contract: a pointer object is used by one thread at a time; the object it points to
// follows its own contract.
#include <cstddef>
#include <utility>

template <class T>
class SOCmnPointer {
public:
    SOCmnPointer() = default;
    SOCmnPointer(std::nullptr_t) {}
    explicit SOCmnPointer(T* p) : m_p(p) {}
    SOCmnPointer(const SOCmnPointer& o) : m_p(o.m_p) {
        if (m_p)
            m_p->addRef();
    }
    SOCmnPointer(SOCmnPointer&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    template <class U>
    SOCmnPointer(const SOCmnPointer<U>& o) : m_p(o.get()) {
        if (m_p)
            m_p->addRef();
    }
    ~SOCmnPointer() { reset(); }

    SOCmnPointer& operator=(const SOCmnPointer& o) {
        if (o.m_p)
            o.m_p->addRef();
        reset();
        m_p = o.m_p;
        return *this;
    }
    SOCmnPointer& operator=(SOCmnPointer&& o) noexcept {
        if (this != &o) {
            reset();
            m_p = std::exchange(o.m_p, nullptr);
        }
        return *this;
    }

    // Takes over a reference the caller already holds.
    void attach(T* p) {
        reset();
        m_p = p;
    }
    // Gives up the reference without releasing it.
    T* detach() { return std::exchange(m_p, nullptr); }
    // Adds a reference of its own.
    static SOCmnPointer addRefed(T* p) {
        if (p)
            p->addRef();
        return SOCmnPointer(p);
    }
    void reset() {
        if (T* p = std::exchange(m_p, nullptr))
            p->release();
    }

    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    bool isNotNull() const { return m_p != nullptr; }
    bool operator==(const SOCmnPointer& o) const { return m_p == o.m_p; }

private:
    T* m_p = nullptr;
};

// Creates a new object holding the one reference it starts with.
template <class T, class... A>
SOCmnPointer<T> makeKitObject(A&&... args) {
    return SOCmnPointer<T>(new T(std::forward<A>(args)...));
}

// The same object as a pointer to a derived (or other) class, with a reference of its own; null
// when the object is not of that class.
template <class T, class U>
SOCmnPointer<T> kitCast(const SOCmnPointer<U>& p) {
    return SOCmnPointer<T>::addRefed(dynamic_cast<T*>(p.get()));
}
template <class T, class U>
SOCmnPointer<T> kitCast(U* p) {
    return SOCmnPointer<T>::addRefed(dynamic_cast<T*>(p));
}
