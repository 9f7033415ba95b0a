// The application object: the timeout walk over the unit pairs, loading the configuration, the
// start of the unit threads, the time synchronisation and the global error state.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/LiveCounters.h"
#include "srv/link/CComUnit.h"
#include "srv/link/CComUnitPair.h"
#include "srv/link/CallManager.h"
#include "srv/link/UnitManager.h"
#include "srv/opc/OpcFixture.h"
#include "support/TestServerApp.h"

namespace {

using Refreshes = std::vector<std::string>;

// A unit whose thread start can be counted.
class CountingUnit : public CComUnit {
public:
    using CComUnit::CComUnit;
    std::atomic<int> threadStarts{0};

protected:
    void onThreadStart() override { ++threadStarts; }
};

class ServerAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        app = TestServerApp::install();
        ASSERT_EQ(app->initCommandTables(), 1);
    }
    void TearDown() override {
        CServerApp::deleteInstance();
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }

    // A unit in the connection map, in the given state and with both flags cleared. The map
    // keeps it alive until cleanup.
    CountingUnit* addUnit(const char* name, std::uint32_t state = CComUnit::kRunning) {
        auto* unit = new CountingUnit(name);
        EXPECT_EQ(app->addComUnit(unit), 1);
        unit->setConnectionState(state);
        unit->testAndClearUnitTagsChanged();
        unit->testAndClearResourceTagsChanged();
        unit->release();
        return unit;
    }
    void addPair(const char* device, const char* mainUnit) {
        auto* pair = new CComUnitPair(device);
        pair->setMainUnit(mainUnit);
        EXPECT_EQ(app->addUnitPair(pair), 1);
        pair->release();
    }
    // The refreshes of one walk step, and its result.
    Refreshes step(int expectedResult) {
        app->refreshed.clear();
        EXPECT_EQ(app->onTimeout(), expectedResult);
        return app->refreshed;
    }

    void writeConfig(const std::string& text) {
        dir = std::filesystem::temp_directory_path() /
              ("appctl-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "config.xml") << text;
        app->setConfigurationFile((dir / "config.xml").string());
    }

    TestServerApp* app = nullptr;
    std::filesystem::path dir;
};

TEST_F(ServerAppTest, WalkServesOnePairPerTimeoutInMapOrderAndResumesBehindTheLastServed) {
    CComUnit* a = addUnit("NC_A");
    CComUnit* b = addUnit("NC_B");
    CComUnit* c = addUnit("NC_C");
    addPair("DevA", "NC_A");
    addPair("DevB", "NC_B");
    addPair("DevC", "NC_C");

    for (CComUnit* u : {a, b, c})
        u->setUnitTagsChanged();
    EXPECT_EQ(step(1), Refreshes{"unit:NC_A"});
    EXPECT_EQ(step(1), Refreshes{"unit:NC_B"});
    EXPECT_EQ(step(1), Refreshes{"unit:NC_C"});
    EXPECT_EQ(step(0), Refreshes{});

    // The walk begins behind the pair it served last, so a busy pair cannot starve the others.
    a->setUnitTagsChanged();
    b->setResourceTagsChanged();
    EXPECT_EQ(step(1), Refreshes{"unit:NC_A"});
    a->setUnitTagsChanged();
    EXPECT_EQ(step(1), Refreshes{"resource:NC_B"});
    EXPECT_EQ(step(1), Refreshes{"unit:NC_A"});
    EXPECT_EQ(step(0), Refreshes{});

    // A walk that found no work keeps the stored position: the next one still begins behind A.
    a->setUnitTagsChanged();
    b->setUnitTagsChanged();
    EXPECT_EQ(step(1), Refreshes{"unit:NC_B"});
}

TEST_F(ServerAppTest, WalkSkipsAConnectedUnitUntilItRunsAndServesBothFlagsInOneStep) {
    CComUnit* a = addUnit("NC_A", CComUnit::kConnected);
    CComUnit* b = addUnit("NC_B", CComUnit::kDisconnected);
    addPair("DevA", "NC_A");
    addPair("DevB", "NC_B");
    addPair("DevNone", "NoSuchUnit"); // a pair without active unit is passed over

    a->setUnitTagsChanged();
    a->setResourceTagsChanged();
    b->setResourceTagsChanged();
    EXPECT_EQ(step(1), Refreshes{"resource:NC_B"}); // a disconnected unit is looked at
    EXPECT_EQ(step(0), Refreshes{});

    // State 2 kept both flags; reaching state 3 gets them served together at the next timeout.
    a->setConnectionState(CComUnit::kRunning);
    EXPECT_EQ(step(1), (Refreshes{"unit:NC_A", "resource:NC_A"}));
    EXPECT_EQ(step(0), Refreshes{});
    EXPECT_EQ(a->testAndClearUnitTagsChanged(), 0);
}

TEST_F(ServerAppTest, WalkWithoutPairsReturnsAtOnce) {
    addUnit("NC_A")->setUnitTagsChanged(); // a unit that no device names has no pair
    EXPECT_EQ(step(0), Refreshes{});
    CServerApp::deleteInstance();
    app = TestServerApp::install(); // not even the maps exist yet
    EXPECT_EQ(step(0), Refreshes{});
}

TEST_F(ServerAppTest, LoadReadsTheWholeConfigurationBeforeTheThreadStarts) {
    writeConfig(R"(<?xml version="1.0" encoding="UTF-8"?>
<cfg:CONFIGURATION30 xmlns:cfg="urn:test">
  <initcomonstartup>false</initcomonstartup>
  <command id="set time" name="Uhrzeit" description="Stellt die Uhr"/>
  <parameter ID="Volume" name="Lautstaerke" displayname="Pegel"/>
  <ReconnectSyc WaitTimeSpan="0x4E20"/>
  <ParallelReconnect WaitTimeSpan="7000"/>
  <addressspace nrcallitems="3" callendfaultytoinactiveperiod="5" waitforlastexistingevent="12"/>
</cfg:CONFIGURATION30>
)");
    ASSERT_EQ(app->load(), 1);
    EXPECT_TRUE(app->isRunning());
    EXPECT_GT(app->commandLookupsDuringRead, 0);
    EXPECT_FALSE(app->threadRanDuringRead);

    CallManager* calls = app->getCallManager();
    ASSERT_NE(calls, nullptr);
    EXPECT_EQ(calls->getItemCount(), 3u);
    for (const char* name : {"Call_0", "Call_1", "Call_2"})
        EXPECT_NE(calls->getCallItem(name), nullptr) << name;
    EXPECT_EQ(calls->getCallItem("Call_3"), nullptr);
    EXPECT_EQ(calls->isEndFaultyMode(), 1u);
    EXPECT_EQ(calls->getCallItem("Call_0")->getEndFaultyPeriod(), 5000u);

    EXPECT_EQ(app->m_nrCallItems, 3u);
    EXPECT_EQ(app->m_callEndFaultyToInactivePeriod, 5);
    EXPECT_EQ(app->m_waitForLastExistingEvent, 12);
    EXPECT_EQ(app->m_initComOnStartup, 0);
    EXPECT_EQ(app->m_reconnectWaitTime, 20000u);
    EXPECT_EQ(app->getUnitManager()->getParallelReconnectDelay(), 7000u);

    // Renames reach the parser's lookups; the fixed ids stay.
    EXPECT_EQ(app->findCommandByName("UHRZEIT"), 13);
    EXPECT_EQ(app->findCommandByName("Set time"), -1);
    EXPECT_EQ(app->findCommandById("Set time"), 13);
    EXPECT_EQ(app->getCommandTables().command(13)->description, "Stellt die Uhr");
    EXPECT_EQ(app->findParameterByName("lautstaerke"), 9);
    EXPECT_EQ(app->getCommandTables().parameter(9)->displayName, "Pegel");
    EXPECT_EQ(app->getCommandTables().parameter(9)->description, "Volume to be set");
}

TEST_F(ServerAppTest, LoadWithoutCallItemsOrEndFaultyPeriodKeepsTheDefaults) {
    writeConfig("<configuration30><addressspace nrcallitems=\"0\"/></configuration30>");
    ASSERT_EQ(app->load(), 1);
    EXPECT_EQ(app->getCallManager()->getItemCount(), 0u);
    EXPECT_EQ(app->getCallManager()->isEndFaultyMode(), 0u);
    EXPECT_EQ(app->m_initComOnStartup, 1);
    EXPECT_EQ(app->m_reconnectWaitTime, CServerApp::kDefaultReconnectWaitTimeMs);
    EXPECT_EQ(app->getUnitManager()->getParallelReconnectDelay(),
              UnitManager::kDefaultParallelReconnectDelayMs);
}

TEST_F(ServerAppTest, LoadFailsWithoutAReadableVersion30FileAndStartsNoThread) {
    app->setConfigurationFile("/nonexistent-dir/config.xml");
    EXPECT_EQ(app->load(), 0);
    EXPECT_FALSE(app->isRunning());

    writeConfig("<configuration20><addressspace nrcallitems=\"2\"/></configuration20>");
    EXPECT_EQ(app->load(), 0);
    EXPECT_FALSE(app->isRunning());
    EXPECT_EQ(app->getCallManager()->getItemCount(), 0u);
}

TEST_F(ServerAppTest, SubscriptionActivationStartsEveryUnitOnceAndNoneAfterStop) {
    CountingUnit* a = addUnit("NC_A", CComUnit::kDisconnected);
    CountingUnit* b = addUnit("NC_B", CComUnit::kDisconnected);

    app->m_initComOnStartup = 0;
    EXPECT_EQ(app->onSubscriptionActivated(), 1);
    EXPECT_FALSE(a->isRunning());
    EXPECT_FALSE(b->isRunning());

    // Two clients activating at once, and again later: one thread per unit.
    app->m_initComOnStartup = 1;
    std::thread other([&] { app->onSubscriptionActivated(); });
    app->onSubscriptionActivated();
    other.join();
    app->onSubscriptionActivated();
    EXPECT_TRUE(a->isRunning());
    EXPECT_TRUE(b->isRunning());

    app->stop();
    EXPECT_FALSE(a->isRunning());
    EXPECT_FALSE(b->isRunning());
    app->onSubscriptionActivated();
    EXPECT_FALSE(a->isRunning());
    EXPECT_FALSE(b->isRunning());
    // onThreadStart is the first thing a started thread does; stop() has joined both threads.
    EXPECT_EQ(a->threadStarts.load(), 1);
    EXPECT_EQ(b->threadStarts.load(), 1);
}

TEST_F(ServerAppTest, TimeSynchronisationAsksOnlyConnectedOrRunningUnits) {
    const std::int32_t itemsBefore = LiveCount<LiveKind::WorkItemBase>::count();
    CComUnit* down = addUnit("NC_1", CComUnit::kDisconnected);
    CComUnit* connected = addUnit("NC_2", CComUnit::kConnected);
    CComUnit* running = addUnit("NC_3", CComUnit::kRunning);

    app->syncTimeOnUnits();
    EXPECT_EQ(down->getQueueLength(0), 0u);
    EXPECT_EQ(connected->getQueueLength(0), 1u);
    EXPECT_EQ(running->getQueueLength(0), 1u);
    EXPECT_EQ(running->getQueueLength(1), 0u);

    // The queued requests go with the units: nothing is left behind.
    app->cleanup();
    EXPECT_EQ(LiveCount<LiveKind::WorkItemBase>::count(), itemsBefore);
}

TEST_F(ServerAppTest, StopEndsTheApplicationThreadAndCleanupEmptiesTheMaps) {
    addUnit("NC_A");
    addPair("DevA", "NC_A");
    writeConfig("<configuration30><addressspace nrcallitems=\"1\"/></configuration30>");
    ASSERT_EQ(app->load(), 1);
    ASSERT_TRUE(app->isRunning());
    app->stop();
    EXPECT_FALSE(app->isRunning());
    EXPECT_EQ(app->startAllComUnits(), 0);

    app->cleanup();
    EXPECT_EQ(app->getCallManager()->getItemCount(), 0u);
    EXPECT_FALSE(app->findComUnit("NC_A"));
    EXPECT_FALSE(app->findUnitPair("DevA"));
}

} // namespace

// ---- global error state on the kit's real event space and "Error" tag ---------------------------

namespace {

class GlobalErrorTest : public opctest::OpcFixture {
protected:
    void SetUp() override {
        OpcFixture::SetUp();
        app = TestServerApp::install();
        ASSERT_EQ(app->initCommandTables(), 1);
        startServer(opctest::configWith(opctest::stateCells()));
        events = subscribe(aeClient());
    }
    void TearDown() override {
        CServerApp::deleteInstance();
        OpcFixture::TearDown();
    }
    // The Global Error Events received so far.
    std::vector<KitAeEvent> globalErrorEvents(std::size_t atLeast) {
        std::vector<KitAeEvent> found;
        for (std::size_t seen = 0;; seen = events->items().size()) {
            found.clear();
            for (const KitAeEvent& e : events->items())
                if (e.category == CServerApp::kGlobalErrorCategory)
                    found.push_back(e);
            if (found.size() >= atLeast || !events->waitFor(seen + 1))
                return found;
        }
    }

    TestServerApp* app = nullptr;
    std::shared_ptr<opctest::Collector<KitAeEvent>> events;
};

TEST_F(GlobalErrorTest, FiresAGlobalErrorEventThenWritesTheErrorTag) {
    struct Case {
        std::uint32_t state;
        const char* message;
        std::int32_t cv; // from the Error row of the test's state cells; no cell: 0xFFFFFFFF
    };
    const Case cases[] = {{20, "Configuration failure", -1}, {0, "OK", 0}, {1, "Open Interface failure", 1}};
    for (const Case& c : cases)
        EXPECT_EQ(app->globalErrorState(c.state), 1);

    const auto fired = globalErrorEvents(3);
    ASSERT_EQ(fired.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].state);
        EXPECT_EQ(fired[i].source, "Error");
        EXPECT_EQ(fired[i].severity, 256u);
        EXPECT_EQ(fired[i].message, cases[i].message);
        ASSERT_EQ(fired[i].attributes.size(), 1u);
        EXPECT_EQ(fired[i].attributes[0].first, 5550u);
        EXPECT_EQ(fired[i].attributes[0].second, platform::Variant::fromI4(cases[i].cv));
    }
    // Reads serve the tag's canonical type (VT_I4).
    const KitItemValue v = read(daClient(), "Error", KitDataSource::Cache);
    EXPECT_EQ(v.value, platform::Variant::fromI4(1));
    EXPECT_EQ(v.quality, 0xC0);
}

TEST_F(GlobalErrorTest, PostedStateIsPublishedOnTheApplicationThread) {
    app->postGlobalErrorState(1); // waits in the queue until the thread runs
    app->start();
    const auto fired = globalErrorEvents(1);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].message, "Open Interface failure");
}

} // namespace
