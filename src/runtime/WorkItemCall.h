#pragma once
// A target object and one of its member functions, kept without naming the target's class, so that
// items and completion callbacks are typed only by what they pass and return (Args and R), as
// their callers name them.
//
// Thread contract: a value type; set before the item is posted, called by the executing thread.
#include <cstddef>
#include <cstring>
#include <functional>
#include <type_traits>
#include <utility>

template <class R, class... Args>
class MemberCall {
public:
    MemberCall() = default;

    // A null target or a null function leaves the call unset: it is then never made.
    template <class T, class M>
    requires std::is_member_function_pointer_v<M> MemberCall(T* target, M fn) {
        static_assert(std::is_invocable_r_v<R, M, T*, Args...>,
                      "the member function cannot be called with these arguments");
        static_assert(sizeof(M) <= sizeof(m_fn) && std::is_trivially_copyable_v<M>);
        if (!target || fn == nullptr)
            return;
        m_target = target;
        std::memcpy(m_fn, &fn, sizeof(M));
        m_call = &thunk<T, M>;
    }

    // No function at all: the call is unset.
    template <class T>
    MemberCall(T*, std::nullptr_t) {}

    bool isSet() const { return m_call != nullptr; }

    // Only when isSet().
    R operator()(Args... args) const { return m_call(m_target, m_fn, std::forward<Args>(args)...); }

private:
    template <class T, class M>
    static R thunk(void* target, const unsigned char* fnBytes, Args... args) {
        M fn = nullptr;
        std::memcpy(&fn, fnBytes, sizeof(M));
        if constexpr (std::is_void_v<R>)
            std::invoke(fn, static_cast<T*>(target), std::forward<Args>(args)...);
        else
            return std::invoke(fn, static_cast<T*>(target), std::forward<Args>(args)...);
    }

    void* m_target = nullptr;
    R (*m_call)(void*, const unsigned char*, Args...) = nullptr;
    // A member function pointer is two words in the ABI we build for, whatever the class.
    alignas(void*) unsigned char m_fn[2 * sizeof(void*)] = {};
};
