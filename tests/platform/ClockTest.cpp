// The system clock's two tick counts, and the fake clock that tests install in its place.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/Clock.h"

using namespace platform;

TEST(Clock, CoarseTickCountsFromTheSameStartAndNeverRunsAhead) {
    SystemClock c;
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t coarse = c.coarseTickMs();
        const std::uint64_t precise = c.tickMs();
        ASSERT_LE(coarse, precise);
        // A kernel tick is at most 10 ms; the margin covers a preemption between the two reads.
        ASSERT_LE(precise - coarse, 1000u);
    }
}

TEST(Clock, FakeClockMovesOnlyWhenTold) {
    FakeClock c(5000, 0);
    EXPECT_EQ(c.tickMs(), 5000u);
    c.advance(250);
    EXPECT_EQ(c.tickMs(), 5250u);
    EXPECT_EQ(c.coarseTickMs(), 5250u);
    EXPECT_EQ(c.unixTimeMs(), 250);
    ScopedClock scope(c);
    EXPECT_EQ(&platform::clock(), &c);
}
