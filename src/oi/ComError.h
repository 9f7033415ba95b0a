#pragma once
// The error a failed Open Interface call raises. The Open Interface reports a failure as an HRESULT
// plus the description text of its error information, which is one of the OIERROR names
// (oi/OiTypes.h) or, from a broken peer, any other text; callers rely on nothing else. The
// description is kept whole (a NUL inside it is part of it): compare description(), never what().
// The HRESULT is always a failure: a success code given to it is taken as E_FAIL.
//
// Thread contract: an immutable value; copy it freely between threads.
#include "platform/HResult.h"

#include <stdexcept>
#include <string>

namespace oi {

class ComError : public std::runtime_error {
public:
    ComError(HRESULT hr, const std::string& description)
        : std::runtime_error(description), m_hr(hr < 0 ? hr : E_FAIL), m_description(description) {}

    HRESULT error() const { return m_hr; }
    // The error information's description: an OIERROR name or any other text (possibly empty).
    const std::string& description() const { return m_description; }

private:
    HRESULT m_hr;
    std::string m_description;
};

} // namespace oi
