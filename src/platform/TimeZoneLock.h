#pragma once
// One lock around the C library's time-zone conversions (localtime_r, mktime). The library
// serialises them with a lock of its own, but mktime re-reads the time-zone setting on every call
// and rewrites its cached copy when TZ is unset; holding our own lock as well keeps those writes
// ordered for every thread that converts local time, and for the race detector.
#include <mutex>

namespace platform {

std::mutex& timeZoneLock();

} // namespace platform
