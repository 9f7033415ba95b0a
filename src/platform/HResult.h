/*
 * Defines HRESULT as a signed 32-bit value with helpers and constants, so that success and failure
 * are read from the sign alone. Constants are written as unsigned hexadecimal codes and converted
 * through hr(). SUCCEEDED and FAILED macros are provided for code written against the Windows
 * forms.
 */
#pragma once
// Result codes in the Windows HRESULT layout. The server's design speaks HRESULTs towards its
// clients and from its Open Interface calls, so the numbers are kept as they are on the wire.
#include <cstdint>

using HRESULT = std::int32_t;

namespace platform {
// The conversion keeps the bit pattern: 0x80004005u becomes a negative value, and 0x0004000Du a
// positive one.
constexpr HRESULT hr(std::uint32_t v) {
    return static_cast<HRESULT>(v);
}
// The top bit marks failure, so S_FALSE and OPC_S_CLAMP succeed while any code from 0x80000000 up
// fails.
constexpr bool succeeded(HRESULT h) {
    return h >= 0;
}
constexpr bool failed(HRESULT h) {
    return h < 0;
}
} // namespace platform

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = platform::hr(0x80004001u);
constexpr HRESULT E_NOINTERFACE = platform::hr(0x80004002u);
constexpr HRESULT E_POINTER = platform::hr(0x80004003u);
constexpr HRESULT E_ABORT = platform::hr(0x80004004u);
constexpr HRESULT E_FAIL = platform::hr(0x80004005u);
constexpr HRESULT E_UNEXPECTED = platform::hr(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = platform::hr(0x80070005u);
constexpr HRESULT E_HANDLE = platform::hr(0x80070006u);
constexpr HRESULT E_OUTOFMEMORY = platform::hr(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = platform::hr(0x80070057u);
constexpr HRESULT REGDB_E_CLASSNOTREG = platform::hr(0x80040154u);
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = platform::hr(0x80080005u);
constexpr HRESULT DISP_E_TYPEMISMATCH = platform::hr(0x80020005u);
constexpr HRESULT RPC_E_DISCONNECTED = platform::hr(0x80010108u);

// OPC Data Access results.
constexpr HRESULT OPC_E_INVALIDHANDLE = platform::hr(0xC0040001u);
constexpr HRESULT OPC_E_BADTYPE = platform::hr(0xC0040004u);
constexpr HRESULT OPC_E_PUBLIC = platform::hr(0xC0040005u);
constexpr HRESULT OPC_E_BADRIGHTS = platform::hr(0xC0040006u);
constexpr HRESULT OPC_E_UNKNOWNITEMID = platform::hr(0xC0040007u);
constexpr HRESULT OPC_E_INVALIDITEMID = platform::hr(0xC0040008u);
constexpr HRESULT OPC_E_INVALIDFILTER = platform::hr(0xC0040009u);
constexpr HRESULT OPC_E_UNKNOWNPATH = platform::hr(0xC004000Au);
constexpr HRESULT OPC_E_RANGE = platform::hr(0xC004000Bu);
constexpr HRESULT OPC_E_DUPLICATENAME = platform::hr(0xC004000Cu);
constexpr HRESULT OPC_S_UNSUPPORTEDRATE = platform::hr(0x0004000Du);
constexpr HRESULT OPC_S_CLAMP = platform::hr(0x0004000Eu);
constexpr HRESULT OPC_E_INVALID_PID = platform::hr(0xC0040203u);
// OPC Alarms & Events results.
constexpr HRESULT OPC_E_INVALIDBRANCHNAME = platform::hr(0xC0040203u + 0x00000000u);

#ifndef SUCCEEDED
// When SUCCEEDED already exists, both macros are left out and the existing definitions stay.
#define SUCCEEDED(h) (::platform::succeeded(h))
#define FAILED(h) (::platform::failed(h))
#endif
