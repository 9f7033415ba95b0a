#pragma once
// The kit's string: UTF-8 text over std::string, with the few operations the server relies on.
//
// Thread contract: a value type; one thread at a time per object.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

class SOCmnString {
public:
    SOCmnString() = default;
    SOCmnString(const char* s) : m_s(s ? s : "") {}
    SOCmnString(std::string s) : m_s(std::move(s)) {}
    SOCmnString(std::string_view s) : m_s(s) {}

    const std::string& str() const { return m_s; }
    const char* c_str() const { return m_s.c_str(); }
    operator const std::string&() const { return m_s; }
    operator std::string_view() const { return m_s; }
    bool isEmpty() const { return m_s.empty(); }
    std::size_t getLength() const { return m_s.size(); }
    void empty() { m_s.clear(); }

    SOCmnString toLower() const {
        std::string r = m_s;
        std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
        return r;
    }
    bool equalsNoCase(std::string_view o) const {
        return m_s.size() == o.size() && std::equal(m_s.begin(), m_s.end(), o.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               });
    }

    SOCmnString& operator+=(std::string_view o) {
        m_s += o;
        return *this;
    }
    friend SOCmnString operator+(const SOCmnString& a, std::string_view b) { return SOCmnString(a.m_s + std::string(b)); }
    friend bool operator==(const SOCmnString& a, const SOCmnString& b) { return a.m_s == b.m_s; }
    friend bool operator==(const SOCmnString& a, const char* b) { return a.m_s == (b ? b : ""); }
    friend bool operator<(const SOCmnString& a, const SOCmnString& b) { return a.m_s < b.m_s; }

private:
    std::string m_s;
};
