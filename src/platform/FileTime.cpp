/*
 * Converts between three time forms: FileTime counts from 1601 in UTC, DATE counts days from
 * 1899-12-30 in local calendar time, and LocalTime holds the calendar fields. DATE conversions are
 * pure calendar arithmetic on Hinnant's day-number algorithms and never consult the time zone.
 * FileTime to LocalTime goes through Unix milliseconds and the process time zone, with mktime
 * serialized under timeZoneLock().
 */
#include "platform/FileTime.h"

#include "platform/TimeZoneLock.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace platform {

namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kUnixEpochIn100ns = 116444736000000000ull;
// Days between 1899-12-30 (DATE 0) and 1970-01-01.
constexpr std::int64_t kDateToUnixDays = 25569;
// Together these bound dateToLocalTime to the years 100..9999, the same range validCalendar
// accepts.
constexpr DATE kMinDate = -657434.0; // 0100-01-01
constexpr DATE kMaxDate = 2958466.0; // 10000-01-01, exclusive

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counting years from March puts the leap day last. For 1970-01-01 the year becomes 1969, doy
    // 306 and doe 135080, and era 4 adds 584388, giving 719468 - 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

bool validCalendar(const LocalTime& t) {
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.year < 100 || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1 ||
        t.day > kDays[t.month - 1] || t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 ||
        t.second < 0 || t.second > 59 || t.millisecond < 0 || t.millisecond > 999)
        return false;
    // The month table lets February reach 29; that day is kept only in a leap year, so 1900-02-29
    // fails and 2000-02-29 passes.
    if (t.month == 2 && t.day == 29) {
        const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
        return leap;
    }
    return true;
}

} // namespace

FileTime FileTime::fromUnixMs(std::int64_t unixMs) {
    const std::int64_t v = static_cast<std::int64_t>(kUnixEpochIn100ns) + unixMs * 10000;
    // A time before 1601 clamps to 0, the no-time value.
    return FileTime{v < 0 ? 0u : static_cast<std::uint64_t>(v)};
}

std::int64_t FileTime::toUnixMs() const {
    // Division truncates toward zero, so a sub-millisecond remainder before 1970 moves the result
    // towards 1970.
    return (static_cast<std::int64_t>(value) - static_cast<std::int64_t>(kUnixEpochIn100ns)) / 10000;
}

FileTime fileTimeNow() {
    return FileTime::fromUnixMs(clock().unixTimeMs());
}

bool dateToLocalTime(DATE date, LocalTime& out) {
    if (!(date >= kMinDate && date < kMaxDate))
        return false;
    // The integer part counts days; the fraction is the time of day, also for dates before
    // 1899-12-30, where -1.25 is 1899-12-29 06:00.
    const double days = std::trunc(date);
    // For -1.25, days is -1 and the fraction 0.25, so dayMs is 21600000 (06:00), and unixDays
    // -25570 gives 1899-12-29.
    const double fraction = std::fabs(date - days);
    // The time of day is rounded to milliseconds as a whole: a DATE made from a whole second
    // often lies a hair below it and must read as that second, not as the one before with 999
    // milliseconds. The day never runs over into the next one.
    long long dayMs = std::llround(fraction * 86400000.0);
    // A fraction just below 1 rounds to 86400000 and is held at 23:59:59.999.
    if (dayMs > 86399999)
        dayMs = 86399999;
    const long ms = static_cast<long>(dayMs % 1000);
    const std::int64_t unixDays = static_cast<std::int64_t>(days) - kDateToUnixDays;
    int y = 0, m = 0, d = 0;
    civilFromDays(unixDays, y, m, d);
    const long secs = static_cast<long>(dayMs / 1000);
    out.year = y;
    out.month = m;
    out.day = d;
    // Adding 7 keeps the C++ remainder non-negative: -25570 % 7 is -6, and (-6 + 7 + 4) % 7 is 5,
    // a Friday with Sunday as 0.
    out.dayOfWeek = static_cast<int>(((unixDays % 7) + 7 + 4) % 7); // 1970-01-01 was a Thursday
    out.hour = static_cast<int>(secs / 3600);
    out.minute = static_cast<int>((secs / 60) % 60);
    out.second = static_cast<int>(secs % 60);
    out.millisecond = static_cast<int>(ms);
    return true;
}

bool localTimeToDate(const LocalTime& t, DATE& out) {
    if (!validCalendar(t))
        return false;
    const std::int64_t days =
        daysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) + kDateToUnixDays;
    const double fraction = (t.hour * 3600.0 + t.minute * 60.0 + t.second + t.millisecond / 1000.0) / 86400.0;
    // Before DATE 0 the fraction is subtracted, mirroring dateToLocalTime: 1899-12-29 06:00 gives
    // days -1 and the DATE -1.25.
    out = days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
    return true;
}

LocalTime fileTimeToLocalTime(FileTime t) {
    return toLocalTime(t.toUnixMs());
}

bool localTimeToFileTime(const LocalTime& t, FileTime& out) {
    if (!validCalendar(t))
        return false;
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // -1 lets mktime decide whether daylight saving applies at that local time.
    tm.tm_isdst = -1;
    std::time_t secs = 0;
    {
        std::lock_guard<std::mutex> guard(timeZoneLock());
        // -1 is also the valid result one second before the Unix epoch, so only a set errno marks
        // failure.
        errno = 0;
        secs = std::mktime(&tm);
        if (secs == static_cast<std::time_t>(-1) && errno != 0)
            return false;
    }
    const std::int64_t unixMs = static_cast<std::int64_t>(secs) * 1000 + t.millisecond;
    // This bound is kUnixEpochIn100ns / 10000: times before 1601-01-01 UTC have no FileTime.
    if (unixMs < -11644473600000LL)
        return false;
    out = FileTime::fromUnixMs(unixMs);
    return true;
}

std::string formatIso8601(const LocalTime& t) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.millisecond);
    return buf;
}

std::string formatIso8601Local(FileTime t) {
    return formatIso8601(fileTimeToLocalTime(t));
}

std::mutex& timeZoneLock() {
    // A function-local static is initialized once, safely across threads, on first use.
    static std::mutex lock;
    return lock;
}

} // namespace platform
