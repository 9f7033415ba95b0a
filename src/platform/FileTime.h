#pragma once
// Stand-in for FILETIME and the OLE DATE: points in time as the server's design exchanges them.
//
// FileTime counts 100-nanosecond intervals since 1601-01-01 00:00 UTC (0 means "no time").
// DATE is the OLE automation date: days since 1899-12-30 00:00 as a double, the fraction being
// the time of day; the calendar it describes is local time.
//
// Thread contract: pure functions and a value type; any thread.
#include <cstdint>
#include <string>

#include "platform/Clock.h"

namespace platform {

using DATE = double;

struct FileTime {
    std::uint64_t value = 0;

    static FileTime fromUnixMs(std::int64_t unixMs);
    std::int64_t toUnixMs() const;
    bool isZero() const { return value == 0; }
    friend bool operator==(const FileTime& a, const FileTime& b) { return a.value == b.value; }
    friend bool operator<(const FileTime& a, const FileTime& b) { return a.value < b.value; }
};

// The current time of the process clock (platform::clock()).
FileTime fileTimeNow();

// Calendar time of a DATE: the time of day rounded to milliseconds, at most 23:59:59.999 (the
// day never runs over), so a calendar time turned into a DATE reads back unchanged.
// False for a value outside the years 100..9999.
bool dateToLocalTime(DATE date, LocalTime& out);
// DATE of a calendar time (milliseconds kept as the fraction); false for an invalid calendar time.
bool localTimeToDate(const LocalTime& t, DATE& out);

// Conversions between UTC points and local calendar time (the process's time zone).
LocalTime fileTimeToLocalTime(FileTime t);
bool localTimeToFileTime(const LocalTime& t, FileTime& out);

// "YYYY-MM-DDThh:mm:ss.mmm" of the point in local time; the kit's form of a time in trace texts.
std::string formatIso8601Local(FileTime t);
// The same text of a calendar time as it stands.
std::string formatIso8601(const LocalTime& t);

} // namespace platform
