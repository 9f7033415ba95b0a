// Concurrent jobs and state reports on two call items: a command thread starts, stops and aborts
// calls while two controller threads answer the posted operations, register the calls and report
// their states, and now and then lose their connection. At the end every call is stopped and
// every item must be back at rest: no job left, no future kept, no sub-call left, its count at 0,
// and no publication that repeats the state before it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "srv/link/CallFakes.h"

namespace {

class CallStressTest : public calltest::CallFixture {
protected:
    // One controller: answers its unit's operations as a unit thread would, registers started
    // calls and reports their states as the event sink would.
    void controller(const std::string& unit, int seed) {
        std::uint32_t n = static_cast<std::uint32_t>(seed);
        auto next = [&n] { return n = n * 1103515245u + 12345u, (n >> 16) % 100; };
        while (!m_stop.load() || link.pendingCount() != 0) {
            calltest::FakeCallLink::Taken t = link.takeNext(unit);
            if (!t.op) {
                std::this_thread::yield();
                continue;
            }
            const std::uint32_t roll = next();
            if (roll < 5) {
                // The connection is lost: the queued item is cancelled and the sub-calls end faulty.
                t.item->cancel();
                t.item->release();
                manager->removeSubCallsForFaultySYC(SOCmnString(unit));
                continue;
            }
            if (t.op->kind == "start") {
                const std::int32_t id = m_nextId.fetch_add(1);
                const std::string item = m_itemOfStart(t);
                manager->addSubCallToItem(SOCmnString(item), SOCmnString(unit), id);
                const bool fails = roll < 15;
                if (fails && roll < 10)
                    report(unit, id, toi::kEnd, item); // ended on the controller before the answer
                t.op->code = fails ? 1 : 0;
                t.item->execute();
                t.item->release();
                if (!fails) {
                    report(unit, id, toi::kStart, item);
                    if (roll % 3 == 0)
                        report(unit, id, toi::kMessages, item);
                }
            } else {
                t.op->code = roll < 20 ? 1 : 0;
                t.item->execute();
                t.item->release();
                const std::int32_t id = t.op->callId;
                const std::string item = t.op->key.empty() ? "" : m_itemOfKey(t.op->key);
                report(unit, id, t.op->kind == "abort" ? toi::kAbort : toi::kEnd, item);
            }
        }
    }

    std::atomic<bool> m_stop{false};
    std::atomic<std::int32_t> m_nextId{1};
    std::function<std::string(const calltest::FakeCallLink::Taken&)> m_itemOfStart;
    std::function<std::string(const std::string&)> m_itemOfKey;
};

TEST_F(CallStressTest, ConcurrentJobsAndReportsLoseAndDoubleNothing) {
    const std::int32_t subCallsBefore = SubCallItem::instanceCounter();
    makeManager();
    twoDevices();
    SOCmnPointer<CTag> tag1(new CTag());
    tag1->setName("Call_1");
    CallItem* item1 = manager->getCallItem("Call_1");
    // Starts of Call_0 route to Z1/Z2, those of Call_1 to Z1b/Z2b, so a controller knows whose
    // start it answers from the routing, and whose stop from the item that holds the key.
    link.addDevice("D1b", "A", {"Z1b"});
    link.addDevice("D2b", "B", {"Z2b"});
    m_itemOfStart = [](const calltest::FakeCallLink::Taken& t) {
        return t.op->routing.find('b') != std::string::npos ? std::string("Call_1") : std::string("Call_0");
    };
    m_itemOfKey = [this, item1](const std::string& key) {
        return item1->getSubCall(SOCmnString(key)) ? std::string("Call_1") : std::string("Call_0");
    };

    std::thread a([this] { controller("A", 7); });
    std::thread b([this] { controller("B", 11); });
    constexpr int kRounds = 400;
    for (int i = 0; i < kRounds; ++i) {
        CTag* t = i % 2 ? tag1.get() : tag.get();
        manager->startCall(t, calltest::startCommand(i % 2 ? "Z1b,Z2b" : "Z1,Z2"));
        if (i % 5 == 0)
            manager->addToCall(t, "Z3");
        if (i % 3 == 0)
            manager->abortCall(t);
        else
            manager->stopCall(t);
        if (i % 11 == 0)
            manager->resetCall(t, 0);
    }
    // Stop whatever still runs until both items are at rest.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60); // only when broken
    while (std::chrono::steady_clock::now() < deadline) {
        bool quiet = true;
        for (CallItem* it : {item, item1}) {
            if (it->getSubCallCount() != 0 && it->getJobCount() == 0 && !it->hasScheduledSubJobs())
                it->stopCall();
            quiet =
                quiet && it->getSubCallCount() == 0 && it->getJobCount() == 0 && !it->hasScheduledSubJobs();
        }
        if (quiet && link.pendingCount() == 0)
            break;
        std::this_thread::yield();
    }
    m_stop.store(true);
    a.join();
    b.join();

    // The mix did reach the controllers (a start is ignored while the item's last call runs).
    EXPECT_GT(link.startedRoutings().size(), static_cast<std::size_t>(kRounds / 4));
    for (CallItem* it : {item, item1}) {
        const std::string name = it->getName().str();
        SCOPED_TRACE(name);
        EXPECT_EQ(it->getJobCount(), 0u);
        EXPECT_EQ(it->hasScheduledSubJobs(), 0);
        EXPECT_EQ(it->getSubCallCount(), 0u);
        EXPECT_EQ(it->getSubCallCounter(), 0);
        EXPECT_EQ(it->getState(), eInactive);
        EXPECT_EQ(it->getJobSupervisionTimer(), 0u);
        const std::vector<std::int32_t> states = published(name);
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), eInactive);
        for (std::size_t i = 1; i < states.size(); ++i)
            EXPECT_NE(states[i], states[i - 1]) << "at " << i;
    }
    EXPECT_FALSE(traced("not 0 on start call"));
    manager.reset();
    EXPECT_EQ(SubCallItem::instanceCounter(), subCallsBefore);
}

} // namespace
