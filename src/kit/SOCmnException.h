#pragma once
// The kit's exception: a code and a text. The kit and the server raise it for an allocation
// failure ("Out of memory", code 1); nothing in the kit catches it.
//
// Thread contract: a value type.
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <utility>

class SOCmnException : public std::exception {
public:
    static constexpr std::uint32_t kCodeOutOfMemory = 1;

    SOCmnException(std::uint32_t code, std::string text) : m_code(code), m_text(std::move(text)) {}
    std::uint32_t getCode() const noexcept { return m_code; }
    const std::string& getText() const noexcept { return m_text; }
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    std::uint32_t m_code;
    std::string m_text;
};

// Raises the kit exception "Out of memory" (code 1).
[[noreturn]] void kitThrowOutOfMemory();

// Allocates with new and turns std::bad_alloc into the kit exception, as every kit allocation
// failure is reported that way.
template <class T, class... A>
T* kitNew(A&&... args) {
    try {
        return new T(std::forward<A>(args)...);
    } catch (const std::bad_alloc&) {
        kitThrowOutOfMemory();
    }
}
