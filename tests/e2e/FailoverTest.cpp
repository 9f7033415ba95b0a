// A device with a backup controller, end to end with the three simulators: BuildingA runs on SYC1;
// when SYC1's simulator dies the pair switches to SYC1B at once, asks for the reset call through
// SYC1B once the Connection Break delay has passed, and keeps SYC1B when SYC1 returns with as
// many usable units (a tie keeps the active controller).
#include <gtest/gtest.h>

#include "e2e/ExampleSystem.h"

namespace e2e {
namespace {

constexpr std::uint32_t kConnectionBreakMs = 2000;

TEST(FailoverE2e, TheBackupTakesOverAtOnceAndResetsTheMainControllerAfterTheConnectionBreakDelay) {
    ExampleSystem system(kConnectionBreakMs);
    system.startController("SYC1");
    system.startController("SYC2");
    system.proxy = system.server.start();
    system.events = system.subscribe();

    // SYC1 runs first, so BuildingA is on it; the backup joins afterwards.
    ASSERT_TRUE(system.traced("setConnectionState: SYC1: 2 -> 3"));
    system.startController("SYC1B");
    ASSERT_TRUE(system.traced("setConnectionState: SYC1B: 2 -> 3"));
    EXPECT_EQ(system.tracedCount("Switch ComUnit"), 0u) << "a tie keeps the main controller";

    system.killController("SYC1");
    const auto lost = std::chrono::steady_clock::now();
    ASSERT_TRUE(system.traced("Switch ComUnit from: SYC1"));
    ASSERT_TRUE(system.traced("Switch ComUnit to: SYC1B"));
    ASSERT_TRUE(system.traced("Send reset main ComUnit to: SYC1B Connection Break"));
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lost);
    EXPECT_GE(waited.count(), kConnectionBreakMs - 200) << "the reset waits for the Connection Break delay";
    EXPECT_TRUE(system.traced("sendResetCall from SYC1B")) << "asked for on the backup's own thread";
    EXPECT_TRUE(system.traced("started reset Call OK")) << "the backup controller took the reset call";

    // SYC1 returns: once both run, equal usable units keep SYC1B active and no further reset goes out.
    system.startController("SYC1");
    ASSERT_TRUE(eventually([&] { return system.tracedCount("setConnectionState: SYC1: 2 -> 3") >= 2; }));
    const std::size_t resets = system.tracedCount("Send reset main ComUnit");
    ::poll(nullptr, 0, static_cast<int>(kConnectionBreakMs) + 500);
    EXPECT_EQ(system.tracedCount("Switch ComUnit to: SYC1\r"), 0u);
    EXPECT_EQ(system.tracedCount("Switch ComUnit to: SYC1B"), 1u);
    EXPECT_EQ(system.tracedCount("Send reset main ComUnit"), resets);
    EXPECT_EQ(system.events->wait(std::chrono::milliseconds(0)), std::nullopt)
        << "the client is still subscribed";

    system.stopServer();
}

} // namespace
} // namespace e2e
