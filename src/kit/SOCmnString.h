#pragma once
// The kit's string: UTF-8 text over std::string, with the few operations the server relies on.
//
// Thread contract: a value type; one thread at a time per object.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

class SOCmnString {
public:
    SOCmnString() = default;
    SOCmnString(const char* s) : m_s(s ? s : "") {}
    SOCmnString(std::string s) : m_s(std::move(s)) {}
    SOCmnString(std::string_view s) : m_s(s) {}

    const std::string& str() const { return m_s; }
    std::string& str() { return m_s; }
    const char* c_str() const { return m_s.c_str(); }
    operator const std::string&() const { return m_s; }
    operator std::string_view() const { return m_s; }
    bool isEmpty() const { return m_s.empty(); }
    std::size_t getLength() const { return m_s.size(); }
    void empty() { m_s.clear(); }

    // printf-style formatting into this string; outside input belongs in the arguments.
    SOCmnString& format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    SOCmnString& vformat(const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
    static SOCmnString sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

    SOCmnString toLower() const {
        std::string r = m_s;
        std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
        return r;
    }
    bool equalsNoCase(std::string_view o) const {
        return m_s.size() == o.size() && std::equal(m_s.begin(), m_s.end(), o.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) ==
                          std::tolower(static_cast<unsigned char>(b));
               });
    }
    // Position of the first occurrence of c / s at or after from, or npos.
    std::size_t find(char c, std::size_t from = 0) const { return m_s.find(c, from); }
    std::size_t find(std::string_view s, std::size_t from = 0) const { return m_s.find(s, from); }
    SOCmnString left(std::size_t n) const { return m_s.substr(0, std::min(n, m_s.size())); }
    SOCmnString mid(std::size_t from) const { return from < m_s.size() ? m_s.substr(from) : std::string(); }
    static constexpr std::size_t npos = std::string::npos;

    SOCmnString& operator+=(std::string_view o) {
        m_s += o;
        return *this;
    }
    SOCmnString& operator+=(char c) {
        m_s += c;
        return *this;
    }
    friend SOCmnString operator+(const SOCmnString& a, std::string_view b) {
        return SOCmnString(a.m_s + std::string(b));
    }
    friend bool operator==(const SOCmnString& a, const SOCmnString& b) { return a.m_s == b.m_s; }
    friend bool operator==(const SOCmnString& a, const char* b) { return a.m_s == (b ? b : ""); }
    friend bool operator<(const SOCmnString& a, const SOCmnString& b) { return a.m_s < b.m_s; }

private:
    std::string m_s;
};

template <>
struct std::hash<SOCmnString> {
    std::size_t operator()(const SOCmnString& s) const noexcept { return std::hash<std::string>()(s.str()); }
};

// An immutable text shared by every holder of the same text: equal texts made through the
// constructor are one allocation in a process-wide pool, so names that many objects carry (the
// names and descriptions of item properties) cost a pointer each. The pool drops a text when its
// last holder goes.
//
// Thread contract: a value type; one thread at a time per object. The pool may be used from any
// thread (its own lock); the text of a held value never changes.
class SOCmnSharedString {
public:
    SOCmnSharedString() = default;
    explicit SOCmnSharedString(std::string_view s);
    SOCmnSharedString(const SOCmnSharedString& o) : m_text(o.m_text) {
        if (m_text)
            m_text->refs.fetch_add(1, std::memory_order_relaxed);
    }
    SOCmnSharedString(SOCmnSharedString&& o) noexcept : m_text(std::exchange(o.m_text, nullptr)) {}
    SOCmnSharedString& operator=(SOCmnSharedString o) noexcept {
        std::swap(m_text, o.m_text);
        return *this;
    }
    ~SOCmnSharedString() { release(); }

    std::string_view view() const {
        return m_text ? std::string_view(m_text->data, m_text->size) : std::string_view();
    }
    SOCmnString str() const { return SOCmnString(view()); }
    bool isEmpty() const { return !m_text; }
    friend bool operator==(const SOCmnSharedString& a, const SOCmnSharedString& b) {
        return a.m_text == b.m_text;
    }

    // Texts in the pool now (for tests).
    static std::size_t poolSize();

private:
    struct Text {
        std::atomic<std::uint32_t> refs;
        std::uint32_t size;
        char data[1];
    };
    void release();
    friend struct SOCmnSharedStringPool;

    Text* m_text = nullptr;
};
