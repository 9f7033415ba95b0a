#pragma once
// Named fault points for tests of failure paths that the real environment cannot produce on
// demand (the kit refusing to start, the string table missing). Production code asks
// failNow("name") at the point where the real failure would show; nothing is armed outside tests.
//
// Thread contract: any thread; arming and the checks take one lock.
#include <string>

namespace platform {

// True when a test armed the point.
bool failNow(const char* point);
void armFault(const std::string& point);
void disarmAllFaults();

} // namespace platform
