#pragma once
// Text that goes into an XML attribute value, quoted with ' or ": markup characters become
// entities, and tab, line feed and carriage return become character references so that a
// reader's attribute-value normalisation does not turn them into spaces.
//
// Thread contract: a pure function; any thread.
#include <string>
#include <string_view>

std::string xmlEscapeAttribute(std::string_view value);
