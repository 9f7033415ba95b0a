/*
 * Makes a string safe to show on one line: control bytes, DEL, UTF-8 encoded C1 controls and, on
 * request, tabs and backslashes are replaced by visible escapes. When nothing needs escaping, the
 * input view is returned unchanged and the buffer is not touched. Otherwise the result is written
 * to the caller's buffer, and the returned view is valid only while that buffer is unchanged.
 */
#include "platform/ControlEscape.h"

namespace platform {

std::string_view escapeControls(std::string_view s, std::string& buffer, Tab tab, Backslash backslash) {
    const auto needsEscape = [&](std::size_t i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20)
            return b != '\t' || tab == Tab::escaped;
        if (b == 0x7F)
            return true;
        if (b == '\\')
            return backslash == Backslash::escaped;
        // C1 controls (U+0080..U+009F) as UTF-8.
        return b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F;
    };
    std::size_t i = 0;
    // Looks for the first byte to escape; a string with none is returned without any copy.
    while (i < s.size() && !needsEscape(i))
        ++i;
    if (i == s.size())
        return s;
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The clean prefix is copied once; escaping then starts at the first flagged byte.
    buffer.assign(s.substr(0, i));
    for (; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (!needsEscape(i)) {
            buffer.push_back(s[i]);
        } else if (b == '\n') {
            buffer.append("\\n");
        } else if (b == '\r') {
            buffer.append("\\r");
        } else if (b == '\t') {
            buffer.append("\\t");
        } else if (b == '\\') {
            buffer.append("\\\\");
        } else if (b == 0xC2) {
            const auto c1 = static_cast<unsigned char>(s[++i]);
            buffer.append("\\u00").push_back(kHex[c1 >> 4]);
            buffer.push_back(kHex[c1 & 0x0F]);
        } else {
            // Any other flagged byte becomes a two-digit hex escape: 0x01 gives \x01 and DEL gives
            // \x7F.
            buffer.append("\\x").push_back(kHex[b >> 4]);
            buffer.push_back(kHex[b & 0x0F]);
        }
    }
    return buffer;
}

} // namespace platform
