#pragma once
// Texts that come from outside (clients, controllers) and are written into a line of the server's
// own: every control character is written escaped, so that such a text can neither end the line
// early (a NUL, for whoever reads it as a C string) nor break it or forge one of its own. A tab
// stays unless the caller asks for it escaped, as the server's own texts use it to lay out values.
// The escapes: "\n", "\r", "\t", "\xHH" for the other C0 controls and DEL, "\u00HH" for the C1
// controls (U+0080..U+009F as UTF-8); every other byte is kept as it is. A backslash too, unless the
// caller asks for it escaped ("\\"): a quote whose reader must tell the sender's "\x00" from a NUL
// asks for it; the trace does not, as its own texts (paths among them) would read doubled.
//
// Thread contract: any thread; no state of its own.
#include <string>
#include <string_view>

namespace platform {

// Returns s itself when it holds nothing to escape, else the escaped copy kept in buffer.
enum class Tab { kept, escaped };
enum class Backslash { kept, escaped };
std::string_view escapeControls(std::string_view s, std::string& buffer, Tab tab = Tab::kept,
                                Backslash backslash = Backslash::kept);

} // namespace platform
