#pragma once
// Time as the server sees it: a 64-bit millisecond tick count that only moves forward, and the
// local wall-clock time with milliseconds. Code that measures time takes it from a Clock so that
// tests can drive time with FakeClock instead of sleeping.
//
// Thread contract: every operation may be called from any thread.
#include <atomic>
#include <cstdint>
#include <mutex>

namespace platform {

struct LocalTime {
    int year = 1970;
    int month = 1;     // 1..12
    int dayOfWeek = 4; // 0 = Sunday
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary start; never goes back.
    virtual std::uint64_t tickMs() = 0;
    // The same count, cheaper to read and up to a few milliseconds behind tickMs() (never ahead of
    // it): for the checks of long periods that run after every piece of work. Default: tickMs().
    virtual std::uint64_t coarseTickMs() { return tickMs(); }
    // Local time now.
    virtual LocalTime localTime() = 0;
    // Milliseconds since 1970-01-01 UTC.
    virtual std::int64_t unixTimeMs() = 0;
};

// The real clock: steady tick, system time for wall clock.
class SystemClock final : public Clock {
public:
    std::uint64_t tickMs() override;
    // The kernel's tick of the same monotonic clock, read without the time-stamp counter.
    std::uint64_t coarseTickMs() override;
    LocalTime localTime() override;
    std::int64_t unixTimeMs() override;
};

// A clock that moves only when a test says so.
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::uint64_t startTick = 1000, std::int64_t unixMs = 1765000000000);
    std::uint64_t tickMs() override { return m_tick.load(); }
    LocalTime localTime() override;
    std::int64_t unixTimeMs() override { return m_unixMs.load(); }
    void advance(std::uint64_t ms) {
        m_tick += ms;
        m_unixMs += static_cast<std::int64_t>(ms);
    }
    void setTick(std::uint64_t t) { m_tick = t; }
    void setUnixTimeMs(std::int64_t ms) { m_unixMs = ms; }

private:
    std::atomic<std::uint64_t> m_tick;
    std::atomic<std::int64_t> m_unixMs;
};

// Local time of a point given as milliseconds since 1970 (UTC).
LocalTime toLocalTime(std::int64_t unixMs);

SystemClock& systemClock();
// The clock of the process: the system clock unless a test installed another one.
Clock& clock();
// Installs a clock for the process (nullptr restores the system clock). Tests only.
void setClock(Clock* c);

// Scoped installation of a fake clock for a test.
class ScopedClock {
public:
    explicit ScopedClock(Clock& c) { setClock(&c); }
    ~ScopedClock() { setClock(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

} // namespace platform
