#pragma once
// How config.xml's attribute texts become numbers and flags.
//
// Numbers are read with automatic base: leading white space is skipped and one sign may follow;
// then "0x" (either case) introduces hexadecimal digits, a leading 0 octal digits, anything else
// decimal digits; reading stops at the first character that is no digit of that base, and no
// digit gives 0. Out of range, an unsigned number gives 4294967295 and a signed one 2147483647 or
// -2147483648; a minus in front of an unsigned number negates it modulo 2^32.
//
// Thread contract: pure functions.
#include <cstdint>
#include <string_view>

std::uint32_t parseUnsignedAttribute(std::string_view text);
std::int32_t parseSignedAttribute(std::string_view text);
// A TCP port: a decimal number (white space and sign as above). False, port unchanged, when the
// number is above 65535 (a negative number counts as its value modulo 2^32).
bool parseIpPortAttribute(std::string_view text, std::uint16_t& port);
// "true" or "1" in any case gives 1, anything else 0.
int parseBoolAttribute(std::string_view text);
// Two names equal without regard to case, as SOCmnString::equalsNoCase compares them, without
// making a copy of either: the readers of config.xml and of command texts match element,
// attribute, command and parameter names this way.
bool equalsNoCaseName(std::string_view a, std::string_view b);
