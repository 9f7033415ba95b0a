#pragma once
// What the communication unit's source files share and nothing else includes: the trace id of the
// unit's own traces.

namespace comunit {

inline constexpr const char* kTraceId = "CCommunicationUnit";

} // namespace comunit
