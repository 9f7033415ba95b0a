#pragma once
// The error a failed Open Interface call raises. The Open Interface reports a failure as an HRESULT
// plus the description text of its error information, which is one of the OIERROR names
// (oi/OiTypes.h) or, from a broken peer, any other text; callers rely on nothing else.
//
// Thread contract: an immutable value; copy it freely between threads.
#include "platform/HResult.h"

#include <stdexcept>
#include <string>

namespace oi {

class ComError : public std::runtime_error {
public:
    ComError(HRESULT hr, const std::string& description) : std::runtime_error(description), m_hr(hr) {}

    HRESULT error() const { return m_hr; }
    // The error information's description: an OIERROR name or any other text (possibly empty).
    std::string description() const { return what(); }

private:
    HRESULT m_hr;
};

} // namespace oi
