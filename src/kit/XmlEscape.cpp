/*
 * Copies the value character by character, replacing the five markup characters with named
 * entities and tab, line feed and carriage return with numeric references; every other byte is
 * copied unchanged. For example, a<"b becomes a&lt;&quot;b.
 */
#include "kit/XmlEscape.h"

std::string xmlEscapeAttribute(std::string_view value) {
    std::string out;
    // Reserving the input's size is only a lower bound, since each escape makes the output longer.
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\t':
            out += "&#9;";
            break;
        case '\n':
            out += "&#10;";
            break;
        case '\r':
            out += "&#13;";
            break;
        default:
            out += c;
        }
    }
    return out;
}
