#include "kit/SOCmnString.h"

#include <cstdio>
#include <vector>

SOCmnString& SOCmnString::vformat(const char* fmt, va_list args) {
    if (!fmt) {
        m_s.clear();
        return *this;
    }
    char small[256];
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) {
        m_s.clear();
    } else if (static_cast<std::size_t>(n) < sizeof small) {
        m_s.assign(small, static_cast<std::size_t>(n));
    } else {
        std::vector<char> big(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(big.data(), big.size(), fmt, args);
        m_s.assign(big.data(), static_cast<std::size_t>(n));
    }
    return *this;
}

SOCmnString& SOCmnString::format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vformat(fmt, args);
    va_end(args);
    return *this;
}

SOCmnString SOCmnString::sprintf(const char* fmt, ...) {
    SOCmnString s;
    va_list args;
    va_start(args, fmt);
    s.vformat(fmt, args);
    va_end(args);
    return s;
}
