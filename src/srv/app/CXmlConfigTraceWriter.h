#pragma once
// Writing the trace options back into config.xml.
//
// Only the trace options change: everything from behind the first `trace` element's name up to
// the end of that element is replaced by the eight options (the masks on the trace element, the
// file options on one traceFile element inside it). Further `trace` elements, and `traceFile`
// elements standing outside the first trace element, get the same options in place of their
// attributes, since the reader would apply them over the saved ones at the next start. Every other
// byte stays as it was. The elements are found by parsing the file, so a "trace" in a comment, a
// text or an attribute value is never taken for one, and names match without regard to case and
// namespace as the reader's do. The namespace declarations on the tags rewritten stay, and the
// file names are written with every character beyond ASCII as a character reference, so that
// they read back the same in whatever encoding the file declares.
//
// Thread contract: the functions keep no state; callers serialise writes to the same file.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/HResult.h"

struct CXmlConfigTraceOptions {
    std::uint32_t errorMask = 0;
    std::uint32_t warningMask = 0;
    std::uint32_t infoMask = 0;
    std::uint32_t debugMask = 0;
    bool fileEnable = true;
    std::string traceFile1;
    std::string traceFile2;
    std::uint32_t maxFileSize = 0;
};

// The new file text for fileText. False with the reason in error when fileText holds no complete
// trace element before its first XML error, or is not in an encoding that keeps '<' as one byte.
bool rewriteTraceSection(std::string_view fileText, const CXmlConfigTraceOptions& options,
                         std::string& newText, std::string& error);

// Reads the file at path, rewrites its trace section and replaces the file (a new file written
// beside it, flushed and renamed over it, with the old file's mode and owner). S_OK when written;
// E_FAIL with an error trace saying why otherwise (the file then stays as it was).
HRESULT writeTraceOptionsToConfig(const std::string& path, const CXmlConfigTraceOptions& options);
