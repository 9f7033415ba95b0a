/*
 * Implements the real clock on the standard steady and system clocks, converts Unix milliseconds
 * to local calendar time, and keeps the process-wide clock pointer. clock() returns the installed
 * clock, or the system clock when none is installed.
 */
#include "platform/Clock.h"

#include "platform/TimeZoneLock.h"

#include <chrono>
#include <ctime>

namespace platform {

std::uint64_t SystemClock::tickMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::int64_t SystemClock::unixTimeMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::uint64_t SystemClock::coarseTickMs() {
    // steady_clock is CLOCK_MONOTONIC: the coarse reading counts from the same start.
    timespec ts{};
    // If the coarse clock cannot be read, the precise tick is used, which keeps the same starting
    // point.
    if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0)
        return tickMs();
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

LocalTime SystemClock::localTime() {
    return toLocalTime(unixTimeMs());
}

LocalTime toLocalTime(std::int64_t unixMs) {
    // Division truncates toward zero, so a negative remainder is moved into the previous second:
    // -1500 gives secs -1 and ms -500, corrected to secs -2 and ms 500.
    std::time_t secs = static_cast<std::time_t>(unixMs / 1000);
    int ms = static_cast<int>(unixMs % 1000);
    if (ms < 0) {
        ms += 1000;
        --secs;
    }
    std::tm tm{};
    {
        // The conversion reads shared time-zone state, so it runs under the same lock as other
        // users of timeZoneLock().
        std::lock_guard<std::mutex> guard(timeZoneLock());
        localtime_r(&secs, &tm);
    }
    LocalTime t;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.dayOfWeek = tm.tm_wday;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    t.millisecond = ms;
    return t;
}

FakeClock::FakeClock(std::uint64_t startTick, std::int64_t unixMs) : m_tick(startTick), m_unixMs(unixMs) {}

LocalTime FakeClock::localTime() {
    return toLocalTime(m_unixMs.load());
}

SystemClock& systemClock() {
    static SystemClock c;
    return c;
}

namespace {
std::atomic<Clock*> g_clock{nullptr};
}

Clock& clock() {
    // The acquire load pairs with the release store in setClock(), so a clock installed on one
    // thread is seen fully built on another.
    Clock* c = g_clock.load(std::memory_order_acquire);
    return c ? *c : systemClock();
}

void setClock(Clock* c) {
    g_clock.store(c, std::memory_order_release);
}

} // namespace platform
