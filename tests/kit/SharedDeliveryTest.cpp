// The server objects of one client on one delivery thread: every callback of the client runs on
// that thread, each object's in its own order; a release waits for its own object's running
// callback and for no other; the thread is joined when the last object goes and comes back with
// the next one.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "KitTestServer.h"
#include "kit/SOSrvDelivery.h"

using namespace kittest;

namespace {

class SharedDeliveryTest : public KitFixture {
protected:
    std::unique_ptr<KitDaClient> daOn(const std::shared_ptr<SOSrvDelivery>& d) {
        std::unique_ptr<KitDaClient> c;
        EXPECT_EQ(KitDaClient::create(c, d), S_OK);
        return c;
    }
    std::unique_ptr<KitAeClient> aeOn(const std::shared_ptr<SOSrvDelivery>& d) {
        std::unique_ptr<KitAeClient> c;
        EXPECT_EQ(KitAeClient::create(c, d), S_OK);
        return c;
    }
};

struct Seen {
    std::string who;
    std::string reason;
    std::thread::id thread;
};

TEST_F(SharedDeliveryTest, ObjectsOfOneClientShareOneThreadAndKeepTheirOwnOrder) {
    auto d = SOSrvDelivery::create();
    EXPECT_FALSE(d->isRunning()) << "no object, no thread";
    std::mutex lock;
    std::vector<Seen> seen;
    std::condition_variable cv;
    auto record = [&](std::string who) {
        return [&, who](const std::string& reason) {
            std::lock_guard g(lock);
            seen.push_back({who, reason, std::this_thread::get_id()});
            cv.notify_all();
        };
    };
    auto d1 = daOn(d);
    auto d2 = daOn(d);
    auto a1 = aeOn(d);
    auto other = daClient(); // a client of its own
    d1->setShutdownCallback(record("d1"));
    d2->setShutdownCallback(record("d2"));
    a1->setShutdownCallback(record("a1"));
    other->setShutdownCallback(record("other"));
    EXPECT_EQ(d->attachedCount(), 3u);

    constexpr int kRounds = 50;
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(da->sendShutdownRequest(std::to_string(i)));
        ASSERT_TRUE(ae->sendShutdownRequest(std::to_string(i)));
    }
    {
        std::unique_lock g(lock);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::milliseconds(kGenerousMs),
                                [&] { return seen.size() == 4u * kRounds; }));
    }
    std::set<std::thread::id> sessionThreads;
    std::map<std::string, std::vector<std::string>> reasons;
    std::thread::id otherThread;
    for (const Seen& s : seen) {
        reasons[s.who].push_back(s.reason);
        if (s.who == "other")
            otherThread = s.thread;
        else
            sessionThreads.insert(s.thread);
    }
    EXPECT_EQ(sessionThreads.size(), 1u);
    EXPECT_EQ(sessionThreads.count(otherThread), 0u);
    for (const char* who : {"d1", "d2", "a1", "other"}) {
        ASSERT_EQ(reasons[who].size(), static_cast<std::size_t>(kRounds)) << who;
        for (int i = 0; i < kRounds; ++i)
            EXPECT_EQ(reasons[who][i], std::to_string(i)) << who;
    }

    d1->release();
    a1->release();
    EXPECT_TRUE(d->isRunning());
    d2->release(); // the last one: the thread is joined before release returns
    EXPECT_FALSE(d->isRunning());
    EXPECT_EQ(d->attachedCount(), 0u);

    // The next object of the client brings the thread back.
    auto again = daOn(d);
    EXPECT_TRUE(d->isRunning());
    std::promise<std::thread::id> got;
    again->setShutdownCallback([&](const std::string&) { got.set_value(std::this_thread::get_id()); });
    ASSERT_TRUE(da->sendShutdownRequest("again"));
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::milliseconds(kGenerousMs)), std::future_status::ready);
    EXPECT_NE(f.get(), std::this_thread::get_id());
    again.reset();
    EXPECT_FALSE(d->isRunning());
}

// While one object's callback runs, another object of the same client is released at once and
// never called again; the running object's own release waits for its callback.
TEST_F(SharedDeliveryTest, ReleaseWaitsOnlyForItsOwnRunningCallback) {
    auto d = SOSrvDelivery::create();
    auto first = daOn(d);
    auto second = daOn(d);
    platform::Event entered(platform::Event::Reset::Manual);
    platform::Event gate(platform::Event::Reset::Manual);
    std::atomic<int> firstCalls{0}, secondCalls{0};
    first->setShutdownCallback([&](const std::string&) {
        ++firstCalls;
        entered.set();
        gate.wait(platform::kInfinite);
    });
    second->setShutdownCallback([&](const std::string&) { ++secondCalls; });
    ASSERT_TRUE(da->sendShutdownRequest("x"));
    ASSERT_TRUE(entered.wait(kGenerousMs));

    second->release(); // does not wait for the first object's callback
    std::atomic<bool> firstReleased{false};
    std::thread releaser([&] {
        first->release();
        firstReleased = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(firstReleased.load()) << "returned while its callback still ran";
    gate.set();
    releaser.join();
    EXPECT_TRUE(firstReleased.load());
    EXPECT_EQ(firstCalls.load(), 1);
    EXPECT_EQ(secondCalls.load(), 0) << "a released object was called";
    EXPECT_FALSE(d->isRunning());
}

// A callback may release every object of its client, itself included; the thread then ends on
// its own and is joined by the delivery's owner.
TEST_F(SharedDeliveryTest, CallbackReleasesEveryObjectOfItsClient) {
    auto d = SOSrvDelivery::create();
    auto a = daOn(d);
    auto b = aeOn(d);
    KitDaClient* rawA = a.get();
    KitAeClient* rawB = b.get();
    auto done = std::make_shared<platform::Event>(platform::Event::Reset::Manual);
    std::atomic<int> bCalls{0};
    a->setShutdownCallback([rawA, rawB, done](const std::string&) {
        rawB->release();
        rawA->release();
        done->set();
    });
    b->setShutdownCallback([&](const std::string&) { ++bCalls; });
    ASSERT_TRUE(da->sendShutdownRequest("x"));
    ae->sendShutdownRequest("x"); // finds the AE object released when the first callback was quick
    ASSERT_TRUE(done->wait(kGenerousMs));
    EXPECT_TRUE(a->isReleased());
    EXPECT_TRUE(b->isReleased());
    EXPECT_EQ(bCalls.load(), 0);
    EXPECT_EQ(d->attachedCount(), 0u);
    EXPECT_EQ(handler->calls.load(), 1);
    d.reset(); // joins the thread that ended on its own
}

} // namespace
