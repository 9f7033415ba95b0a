// The AE side of the kit through the in-process client API: categories and attributes, area
// browsing, filters, firing order and the activation hook.
#include <gtest/gtest.h>

#include <malloc.h>

#include <thread>

#include "KitTestServer.h"
#include "kit/KitBudget.h"
#include "support/Sanitizer.h"

using namespace kittest;

namespace {

std::size_t heapInUse() {
    struct mallinfo2 mi = ::mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

class AeServerTest : public KitFixture {
protected:
    void SetUp() override {
        KitFixture::SetUp();
        SOCmnPointer<SOAeSEventSpaceRoot> es = ae->getEventSpaceRoot();
        addCategory(es.get(), 1, "Call Event", {{5550, "CV", VT_I4}});
        addCategory(es.get(), 2, "Resource Event", {{5550, "CV", VT_UI4}, {10010, "Call ID", VT_I4}});
        addCategory(es.get(), 7, "Unit Event", {{5550, "CV", VT_I4}, {10014, "Description", VT_BSTR}});
        SOCmnPointer<SOAeSAreaSpaceRoot> as0 = ae->getAreaSpaceRoot();
        SOCmnPointer<SOCmnElement> d1 = add(as0.get(), new SOCmnElement(), "D1", true);
        SOCmnPointer<SOCmnElement> d2 = add(as0.get(), new SOCmnElement(), "D2", true);
        add(d1.get(), new SOCmnElement(), "Zone1");
        add(d1.get(), new SOCmnElement(), "zone2");
        add(d1.get(), new SOCmnElement(), "Fault");
        add(d2.get(), new SOCmnElement(), "Zone1");
        add(as0.get(), new SOCmnElement(), "Call_0");
    }
    struct Attr {
        std::uint32_t id;
        const char* name;
        VARTYPE vt;
    };
    void addCategory(SOAeSEventSpaceRoot* es, std::uint32_t id, const char* name, std::vector<Attr> attrs) {
        SOCmnPointer<SOAeSCategory> c(new SOAeSCategory(id, name, OPC_SIMPLE_EVENT));
        for (const Attr& a : attrs) {
            SOCmnPointer<SOAeSAttribute> at(new SOAeSAttribute(a.id, a.name, a.vt));
            ASSERT_TRUE(c->addAttribute(at.get()));
        }
        ASSERT_TRUE(es->addCategory(c.get()));
    }
    static bool fire(std::uint32_t cat, const char* source, std::uint32_t severity, const std::string& msg) {
        SOCmnPointer<SOAeSEvent> e = SOAeSEvent::createSimpleEvent(cat, source, severity, msg.c_str());
        if (!e)
            return false;
        e->addAttributeValue(5550, platform::Variant::fromI4(static_cast<std::int32_t>(severity)));
        return e->fire();
    }
    std::uint32_t subscribe(KitAeClient& c, Collector<KitAeEvent>& into, const KitAeFilter* filter = nullptr,
                            bool active = true) {
        std::uint32_t h = 0;
        EXPECT_EQ(c.createSubscription(
                      false, [&into](std::uint32_t, const std::vector<KitAeEvent>& ev) { into.add(ev); }, h),
                  S_OK);
        if (filter) {
            EXPECT_EQ(c.setFilter(h, *filter), S_OK);
        }
        if (active) {
            EXPECT_EQ(c.setSubscriptionActive(h, true), S_OK);
        }
        return h;
    }
    void onSetActive(bool active) override {
        ++activations;
        if (active && fireOnActivate)
            fire(1, "Call_0", 1, "OnSetActive");
    }
    // What earlier tests delivered: the count of delivered events starts again from nothing.
    static void flushDeliveredEvents() {
        KitBudget& budget = KitBudget::instance();
        ASSERT_EQ(budget.getEventWaitCount(), 0u) << "an earlier test left an event wait open";
        budget.beginEventWait();
        budget.giveEvents(KitBudget::kReleaseAfterEvents);
        budget.endEventWait();
    }
    std::atomic<int> activations{0};
    std::atomic<bool> fireOnActivate{false};
};

TEST_F(AeServerTest, CategoriesAndAttributes) {
    auto c = aeClient();
    std::vector<KitAeCategory> cats;
    ASSERT_EQ(c->queryEventCategories(OPC_ALL_EVENTS, cats), S_OK);
    ASSERT_EQ(cats.size(), 3u);
    EXPECT_EQ(cats[0].id, 1u);
    EXPECT_EQ(cats[1].description, "Resource Event");
    EXPECT_EQ(cats[2].id, 7u);
    ASSERT_EQ(c->queryEventCategories(OPC_CONDITION_EVENT, cats), S_OK);
    EXPECT_TRUE(cats.empty());

    std::vector<KitAeAttribute> attrs;
    ASSERT_EQ(c->queryEventAttributes(2, attrs), S_OK);
    ASSERT_EQ(attrs.size(), 2u);
    EXPECT_EQ(attrs[0].id, 5550u);
    EXPECT_EQ(attrs[0].dataType, VT_UI4);
    EXPECT_EQ(attrs[1].description, "Call ID");
    EXPECT_EQ(c->queryEventAttributes(4, attrs), E_INVALIDARG);
}

TEST_F(AeServerTest, CreateSimpleEventForAMissingCategoryGivesNothing) {
    EXPECT_FALSE(SOAeSEvent::createSimpleEvent(4, "Call_0", 1, "x"));
    SOCmnPointer<SOAeSEvent> e = SOAeSEvent::createSimpleEvent(2, "D1.Zone1", 5, "In use");
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->addAttributeValue(10010, platform::Variant::fromI4(17)));
    EXPECT_FALSE(e->addAttributeValue(10014, platform::Variant::fromBstr("not in category 2")));
    EXPECT_TRUE(e->fire());
    EXPECT_FALSE(e->fire()) << "an event goes out once";
    EXPECT_FALSE(e->addAttributeValue(5550, platform::Variant::fromUI4(1)));
}

TEST_F(AeServerTest, AreaAndSourceBrowsing) {
    auto c = aeClient();
    struct Case {
        std::string path;
        bool areas;
        std::string filter;
        std::vector<std::string> names;
    } cases[] = {
        {"", true, "", {"D1", "D2"}},
        {"", false, "", {"Call_0"}},
        {"D1", false, "", {"Zone1", "zone2", "Fault"}},
        {"D1", false, "Z*", {"Zone1", "zone2"}},
        {"D1", true, "", {}},
        {"D2", false, "[!z]*", {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path + "/" + k.filter);
        std::vector<std::string> out;
        ASSERT_EQ(c->browseAreas(k.path, k.areas, k.filter, out), S_OK);
        EXPECT_EQ(out, k.names);
    }
    std::vector<std::string> out;
    EXPECT_EQ(c->browseAreas("D9", false, "", out), E_INVALIDARG);
}

// Each filter field on its own, and all together: every subscription gets exactly the events its
// filter lets through, in firing order.
TEST_F(AeServerTest, DeliveryHonoursEachFilterField) {
    std::vector<std::unique_ptr<Collector<KitAeEvent>>> got;
    Collector<KitAeEvent> last; // subscribed last, so it is served last for every event
    auto c = aeClient();        // goes before the collectors its callbacks fill
    struct Case {
        const char* name;
        KitAeFilter filter;
        std::vector<std::string> expected; // messages
    };
    std::vector<Case> cases = {
        {"none", {}, {"e1", "e2", "e3", "e4", "e5"}},
        {"categories", {{2, 7}, 1, 1000, {}, {}}, {"e2", "e3", "e4", "e5"}},
        {"severity", {{}, 100, 500, {}, {}}, {"e2", "e4"}},
        {"sources", {{}, 1, 1000, {}, {"*.zone*"}}, {"e2", "e4"}},
        {"exact source", {{}, 1, 1000, {}, {"D2.Zone1"}}, {"e4"}},
        {"areas", {{}, 1, 1000, {"D1"}, {}}, {"e2", "e3"}},
        {"area pattern", {{}, 1, 1000, {"D?"}, {}}, {"e2", "e3", "e4"}},
        {"all", {{2}, 100, 1000, {"D*"}, {"*Zone1"}}, {"e2", "e4"}},
    };
    for (const Case& k : cases) {
        got.push_back(std::make_unique<Collector<KitAeEvent>>());
        subscribe(*c, *got.back(), &k.filter);
    }
    subscribe(*c, last);

    ASSERT_TRUE(fire(1, "Call_0", 1, "e1"));
    ASSERT_TRUE(fire(2, "D1.Zone1", 200, "e2"));
    ASSERT_TRUE(fire(7, "D1.Fault", 999, "e3"));
    ASSERT_TRUE(fire(2, "D2.Zone1", 500, "e4"));
    ASSERT_TRUE(fire(7, "Call_0", 50, "e5"));
    ASSERT_TRUE(last.waitFor(5));

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // A delivery cycle may take an event for one subscription before it was queued for the
        // next ones: the last subscription's events say nothing about the others'.
        got[i]->waitFor(cases[i].expected.size());
        std::vector<std::string> msgs;
        for (const KitAeEvent& e : got[i]->items())
            msgs.push_back(e.message);
        EXPECT_EQ(msgs, cases[i].expected);
    }
    const KitAeEvent e2 = last.items()[1];
    EXPECT_EQ(e2.source, "D1.Zone1");
    EXPECT_EQ(e2.category, 2u);
    EXPECT_EQ(e2.severity, 200u);
    EXPECT_EQ(e2.eventType, OPC_SIMPLE_EVENT);
    EXPECT_FALSE(e2.time.isZero());
    ASSERT_EQ(e2.attributes.size(), 1u);
    EXPECT_EQ(e2.attributes[0].first, 5550u);
    EXPECT_EQ(e2.attributes[0].second, platform::Variant::fromI4(200));
}

TEST_F(AeServerTest, FiltersNamingNoAreaOrSourceAreRefused) {
    auto c = aeClient();
    std::uint32_t h = 0;
    ASSERT_EQ(c->createSubscription(false, nullptr, h), S_OK);
    EXPECT_EQ(c->setFilter(h, {{}, 1, 1000, {"D9"}, {}}), E_INVALIDARG);
    EXPECT_EQ(c->setFilter(h, {{}, 1, 1000, {}, {"D1.Zone9"}}), E_INVALIDARG);
    EXPECT_EQ(c->setFilter(h, {{}, 600, 500, {}, {}}), E_INVALIDARG);
    EXPECT_EQ(c->setFilter(h, {{}, 0, 500, {}, {}}), E_INVALIDARG);
    EXPECT_EQ(c->setFilter(h, {{}, 1, 1000, {"D1", "X*"}, {"D1.Zone1", "Q?"}}), S_OK);
    KitAeFilter f;
    ASSERT_EQ(c->getFilter(h, f), S_OK);
    EXPECT_EQ(f.areas.size(), 2u);
    EXPECT_EQ(c->setFilter(h + 100, {}), E_INVALIDARG);
}

// Events fired from two threads reach two clients in one and the same order, and each thread's
// events in the order that thread fired them.
TEST_F(AeServerTest, FiringOrderIsKeptForEveryClient) {
    Collector<KitAeEvent> got1, got2;
    auto c1 = aeClient();
    auto c2 = aeClient();
    subscribe(*c1, got1);
    subscribe(*c2, got2);
    constexpr int kPerThread = 200;
    auto firer = [](const char* prefix) {
        for (int i = 0; i < kPerThread; ++i)
            fire(1, "Call_0", 1, prefix + std::to_string(i));
    };
    std::thread a(firer, "a");
    std::thread b(firer, "b");
    a.join();
    b.join();
    ASSERT_TRUE(got1.waitFor(2 * kPerThread));
    ASSERT_TRUE(got2.waitFor(2 * kPerThread));
    std::vector<std::string> m1, m2;
    for (const KitAeEvent& e : got1.items())
        m1.push_back(e.message);
    for (const KitAeEvent& e : got2.items())
        m2.push_back(e.message);
    EXPECT_EQ(m1, m2);
    int nextA = 0, nextB = 0;
    for (const std::string& m : m1) {
        if (m[0] == 'a')
            EXPECT_EQ(m, "a" + std::to_string(nextA++));
        else
            EXPECT_EQ(m, "b" + std::to_string(nextB++));
    }
    EXPECT_EQ(nextA, kPerThread);
    EXPECT_EQ(nextB, kPerThread);
}

// The activation hook runs once per change of state, after the subscription is active, so the
// events it fires reach it; an inactive or removed subscription gets nothing.
TEST_F(AeServerTest, ActivationHookAndInactiveSubscriptions) {
    fireOnActivate = true;
    Collector<KitAeEvent> got, watcher;
    auto c = aeClient();
    subscribe(*c, watcher, nullptr, true); // activation 1
    const std::uint32_t h = subscribe(*c, got, nullptr, false);
    ASSERT_TRUE(fire(1, "Call_0", 1, "while inactive"));
    EXPECT_EQ(c->setSubscriptionActive(h, true), S_OK); // activation 2: fires "OnSetActive"
    EXPECT_EQ(c->setSubscriptionActive(h, true), S_OK); // no change, no hook
    ASSERT_TRUE(got.waitFor(1));
    EXPECT_EQ(got.items()[0].message, "OnSetActive");
    EXPECT_EQ(activations.load(), 2);
    EXPECT_EQ(c->setSubscriptionActive(h, false), S_OK);
    EXPECT_EQ(activations.load(), 3);
    ASSERT_TRUE(fire(1, "Call_0", 1, "after"));
    EXPECT_EQ(c->removeSubscription(h), S_OK);
    EXPECT_EQ(c->removeSubscription(h), E_INVALIDARG);
    ASSERT_TRUE(watcher.waitFor(4)); // its own OnSetActive, "while inactive", the second, "after"
    EXPECT_EQ(got.items().size(), 1u);
}

// A storm: events pile up in many subscriptions while the client's delivery is held, then go out.
// Once they are delivered the room they took is free again and handed back to the system.
TEST_F(AeServerTest, AStormsMemoryGoesBackOnceItIsDelivered) {
    constexpr int kSubscriptions = 64;
    constexpr int kEvents = 2000; // 128,000 deliveries: past KitBudget::kReleaseAfterEvents
    KitBudget& budget = KitBudget::instance();
    { KitBudget::Teardown flush; } // what earlier tests freed
    platform::Event gate{platform::Event::Reset::Manual};
    std::atomic<std::size_t> delivered{0};
    auto c = aeClient();
    for (int i = 0; i < kSubscriptions; ++i) {
        std::uint32_t h = 0;
        ASSERT_EQ(c->createSubscription(
                      true,
                      [&](std::uint32_t, const std::vector<KitAeEvent>& ev) {
                          gate.wait(kGenerousMs);
                          delivered += ev.size();
                      },
                      h),
                  S_OK);
    }
    const std::size_t heapBefore = heapInUse();
    const std::size_t releasesBefore = budget.getReleaseCount();
    for (int i = 0; i < kEvents; ++i)
        ASSERT_TRUE(fire(1, "Call_0", 1, "storm"));
    EXPECT_EQ(budget.getReleaseCount(), releasesBefore) << "handed back while the storm still waits";
    gate.set();
    for (int i = 0; i < 10000 && (delivered.load() < std::size_t{kSubscriptions} * kEvents ||
                                  budget.getReleaseCount() == releasesBefore);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(delivered.load(), std::size_t{kSubscriptions} * kEvents);
    EXPECT_EQ(budget.getReleaseCount(), releasesBefore + 1);
    // Freed memory sits in quarantine under a sanitizer: the heap says nothing there.
    if (!testsupport::kSanitized) {
        // The storm's waiting lists alone took 64 x 2,000 events (some 15 MB).
        EXPECT_LT(heapInUse(), heapBefore + (4u << 20)) << heapBefore << " bytes in use before the storm";
    }
}

// A storm that comes while the client's callback is slow: the cycle that runs the callback has
// taken everything that waited before, so it must not take the storm for drained. Once the storm
// has gone out, its memory goes back, for one subscription as for many.
TEST_F(AeServerTest, AStormDuringASlowCallbackGoesBackOnceItHasDrained) {
    constexpr std::size_t kStorm = KitBudget::kReleaseAfterEvents;
    constexpr std::size_t kNone = ~std::size_t{0};
    KitBudget& budget = KitBudget::instance();
    platform::Event entered{platform::Event::Reset::Manual};
    platform::Event gate{platform::Event::Reset::Manual};
    std::atomic<std::size_t> delivered{0};
    std::atomic<std::size_t> releasesAtStorm{kNone}; // when the storm's first batch arrived
    auto c = aeClient();
    std::uint32_t h = 0;
    ASSERT_EQ(c->createSubscription(
                  true,
                  [&](std::uint32_t, const std::vector<KitAeEvent>& ev) {
                      if (delivered.fetch_add(ev.size()) == 0) {
                          entered.set();
                          gate.wait(kGenerousMs);
                      } else if (releasesAtStorm.load() == kNone) {
                          releasesAtStorm = budget.getReleaseCount();
                      }
                  },
                  h),
              S_OK);
    const std::size_t releasesBefore = budget.getReleaseCount();
    ASSERT_TRUE(fire(1, "Call_0", 1, "first"));
    ASSERT_TRUE(entered.wait(kGenerousMs));
    for (std::size_t i = 0; i < kStorm; ++i)
        ASSERT_TRUE(fire(1, "Call_0", 1, "storm"));
    gate.set();
    for (std::uint32_t ms = 0; ms < kGenerousMs && (delivered.load() < kStorm + 1 ||
                                                    budget.getReleaseCount() == releasesAtStorm.load());
         ++ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(delivered.load(), kStorm + 1);
    ASSERT_NE(releasesAtStorm.load(), kNone);
    EXPECT_EQ(budget.getReleaseCount(), releasesAtStorm.load() + 1)
        << "no hand-back once the storm had drained";
    EXPECT_EQ(releasesAtStorm.load(), releasesBefore) << "handed back while the storm still waited";
}

// The last event of a storm is queued while the cycle that delivers the rest is still running:
// it finds the wait open and begins none, and it is too little to hold the wait, so that cycle
// ends the wait before the count is reached. Its delivery, with no wait under way, brings the
// hand-back.
TEST_F(AeServerTest, AStormsLastEventAfterItsWaitHasEndedStillBringsTheHandBack) {
    constexpr std::size_t kRest = KitBudget::kReleaseAfterEvents - 1;
    KitBudget& budget = KitBudget::instance();
    flushDeliveredEvents();
    const std::size_t releasesBefore = budget.getReleaseCount();
    platform::Event entered{platform::Event::Reset::Manual};
    platform::Event gate{platform::Event::Reset::Manual};
    std::atomic<std::size_t> delivered{0};
    auto c = aeClient();
    std::uint32_t h = 0;
    ASSERT_EQ(c->createSubscription(
                  true,
                  [&](std::uint32_t, const std::vector<KitAeEvent>& ev) {
                      // Held in the cycle that delivers the rest, before it looks at the wait.
                      if ((delivered += ev.size()) == kRest) {
                          entered.set();
                          gate.wait(kGenerousMs);
                      }
                  },
                  h),
              S_OK);
    for (std::size_t i = 0; i < kRest; ++i)
        ASSERT_TRUE(fire(1, "Call_0", 1, "storm"));
    ASSERT_TRUE(entered.wait(kGenerousMs));
    ASSERT_TRUE(fire(1, "Call_0", 1, "last"));
    EXPECT_EQ(budget.getReleaseCount(), releasesBefore) << "handed back before the count was reached";
    gate.set();
    for (std::uint32_t ms = 0;
         ms < kGenerousMs && (delivered.load() < kRest + 1 || budget.getReleaseCount() == releasesBefore);
         ++ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(delivered.load(), kRest + 1);
    EXPECT_EQ(budget.getReleaseCount(), releasesBefore + 1) << "the storm's memory was held";
}

// Three AE clients keep an event waiting for a long buffer time. Meanwhile a teardown's memory
// goes back when it ends, and a storm's to a fourth client once it has gone out: whatever the
// three hold.
TEST_F(AeServerTest, HandBacksWhileOtherAeClientsHaveEventsWaiting) {
    KitBudget& budget = KitBudget::instance();
    { KitBudget::Teardown flush; } // what earlier tests freed
    KitAeFilter unitEvents;
    unitEvents.categories = {7};
    Collector<KitAeEvent> waiting;
    std::vector<std::unique_ptr<KitAeClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(aeClient());
        const std::uint32_t h = subscribe(*clients.back(), waiting, &unitEvents);
        ASSERT_EQ(clients.back()->setSubscriptionBuffering(h, SOAeSSubscription::kMaxBufferTime, 0), S_OK);
    }
    ASSERT_TRUE(fire(7, "Call_0", 1, "waits a minute"));

    std::size_t releasesBefore = budget.getReleaseCount();
    {
        KitBudget::Teardown teardown;
        for (std::size_t i = 0; i < KitBudget::kReleaseAfterItems; ++i)
            ASSERT_TRUE(budget.takeItem());
        budget.giveItems(KitBudget::kReleaseAfterItems);
    }
    EXPECT_EQ(budget.getReleaseCount(), releasesBefore + 1) << "the teardown's memory was held";

    KitAeFilter callEvents;
    callEvents.categories = {1};
    Collector<KitAeEvent> stormed;
    auto fourth = aeClient();
    subscribe(*fourth, stormed, &callEvents);
    releasesBefore = budget.getReleaseCount();
    for (std::size_t i = 0; i < KitBudget::kReleaseAfterEvents; ++i)
        ASSERT_TRUE(fire(1, "Call_0", 1, "storm"));
    ASSERT_TRUE(stormed.waitFor(KitBudget::kReleaseAfterEvents));
    for (std::uint32_t ms = 0; ms < kGenerousMs && budget.getReleaseCount() == releasesBefore; ++ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(budget.getReleaseCount(), releasesBefore + 1) << "the storm's memory was held";
    EXPECT_TRUE(waiting.items().empty()) << "the events did not wait";
}

// Clients come and go, subscriptions are added, removed, switched and rebuffered, events are
// fired and items torn down, all at once. Every teardown hands its memory back, and every event
// wait that began has ended once the clients have gone.
TEST_F(AeServerTest, EventWaitsAndTeardownsStayBalancedUnderConcurrentChange) {
    constexpr int kChurners = 3;
    constexpr int kRounds = 60;
    constexpr int kTeardowns = 20;
    KitBudget& budget = KitBudget::instance();
    { KitBudget::Teardown flush; } // what earlier tests freed
    const std::size_t releasesBefore = budget.getReleaseCount();
    const int serversBefore = g_liveServers.load();
    std::atomic<bool> firing{true};
    std::atomic<std::size_t> delivered{0};
    const KitAeEventCallback count = [&](std::uint32_t, const std::vector<KitAeEvent>& ev) {
        delivered += ev.size();
        if (ev.size() % 3 == 0)
            std::this_thread::yield(); // now and then a slower client
    };
    std::vector<std::thread> firers;
    for (int f = 0; f < 2; ++f)
        firers.emplace_back([&] {
            while (firing.load())
                fire(1, "Call_0", 1, "stress");
        });
    std::vector<std::thread> workers;
    for (int t = 0; t < kChurners; ++t)
        workers.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                auto c = aeClient();
                std::uint32_t a = 0, b = 0;
                EXPECT_EQ(c->createSubscription(true, count, a), S_OK);
                EXPECT_EQ(c->createSubscription(r % 2 == 0, count, b), S_OK);
                // Now and then a pile of events waits a few ms: a storm's room, held across cycles.
                EXPECT_EQ(c->setSubscriptionBuffering(b, static_cast<std::uint32_t>((r + t) % 3) * 2,
                                                      r % 2 ? 0 : 2),
                          S_OK);
                EXPECT_EQ(c->setSubscriptionActive(b, true), S_OK);
                EXPECT_EQ(c->setSubscriptionActive(a, false), S_OK);
                EXPECT_EQ(c->setSubscriptionActive(a, true), S_OK);
                if (r == kRounds / 2) {
                    // Halfway, events reach the clients while the others go on changing: a
                    // subscription of one round may well go before any event reaches it.
                    const std::size_t seen = delivered.load();
                    for (std::uint32_t ms = 0; ms < kGenerousMs && delivered.load() == seen; ++ms)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    EXPECT_GT(delivered.load(), seen) << "no event reached the clients";
                }
                EXPECT_EQ(c->removeSubscription(r % 2 == 0 ? a : b), S_OK);
                if (r % 3 == 0)
                    c->release(); // else the client goes with the subscription it has left
            }
        });
    workers.emplace_back([&] {
        for (int i = 0; i < kTeardowns; ++i) {
            KitBudget::Teardown teardown;
            for (std::size_t n = 0; n < KitBudget::kReleaseAfterItems; ++n)
                EXPECT_TRUE(budget.takeItem());
            budget.giveItems(KitBudget::kReleaseAfterItems);
        }
    });
    for (std::thread& w : workers)
        w.join();
    firing = false;
    for (std::thread& f : firers)
        f.join();
    // A released object may end on its delivery thread a moment later.
    for (std::uint32_t ms = 0;
         ms < kGenerousMs && (g_liveServers.load() != serversBefore || budget.getEventWaitCount() != 0); ++ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(g_liveServers.load(), serversBefore);
    EXPECT_EQ(budget.getEventWaitCount(), 0u);
    EXPECT_EQ(budget.getTeardownCount(), 0u);
    EXPECT_GE(budget.getReleaseCount(), releasesBefore + kTeardowns) << "a teardown's memory was held";
    EXPECT_GT(delivered.load(), 0u);
}

} // namespace

// A refresh: its events only to its own subscription, through the filter, in full batches as
// they fill and the rest at its end with the last one marked; a cancelled or stale refresh takes
// nothing more and ends with an empty last batch.
TEST_F(AeServerTest, RefreshBatchesFilterAndCancel) {
    SOCmnPointer<SOAeSSubscription> sub(new SOAeSSubscription());
    KitAeFilter f;
    f.categories = {1};
    sub->setFilter(f);
    sub->setBuffering(60000, 2); // a long buffer time does not hold refresh events back
    int wakes = 0;
    auto event = [](std::uint32_t cat, const char* source) {
        SOCmnPointer<SOAeSEvent> e = SOAeSEvent::createSimpleEvent(cat, source, 1, "Refresh");
        e->addAttributeValue(5550, platform::Variant::fromI4(0));
        return e;
    };
    auto take = [&](bool& last) {
        std::vector<std::vector<KitAeEvent>> batches;
        EXPECT_TRUE(sub->takeRefresh(batches, last));
        std::vector<std::size_t> sizes;
        for (const auto& b : batches)
            sizes.push_back(b.size());
        return sizes;
    };
    const std::uint32_t id =
        sub->beginRefresh([](std::uint32_t, const std::vector<KitAeEvent>&, bool) {}, [&] { ++wakes; });
    ASSERT_NE(id, 0u);
    EXPECT_EQ(sub->beginRefresh(nullptr, nullptr), 0u) << "one refresh at a time";
    EXPECT_FALSE(sub->isActive()) << "a refresh needs no active subscription";
    EXPECT_TRUE(sub->refreshEvent(id, *event(1, "Call_0")));
    EXPECT_FALSE(sub->refreshEvent(id, *event(2, "D1.Zone1"))) << "the filter holds";
    EXPECT_FALSE(sub->refreshEvent(id + 1, *event(1, "Call_1"))) << "another refresh's event";
    EXPECT_EQ(wakes, 0);
    EXPECT_TRUE(sub->refreshEvent(id, *event(1, "Call_1")));
    EXPECT_TRUE(sub->refreshEvent(id, *event(1, "Call_2")));
    EXPECT_EQ(wakes, 1) << "a full batch is due at once";
    bool last = true;
    EXPECT_EQ(take(last), (std::vector<std::size_t>{2}));
    EXPECT_FALSE(last);
    sub->endRefresh(id);
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(take(last), (std::vector<std::size_t>{1}));
    EXPECT_TRUE(last);
    std::vector<std::vector<KitAeEvent>> none;
    EXPECT_FALSE(sub->takeRefresh(none, last)) << "over";
    EXPECT_FALSE(sub->cancelRefresh());

    const std::uint32_t second =
        sub->beginRefresh([](std::uint32_t, const std::vector<KitAeEvent>&, bool) {}, [&] { ++wakes; });
    ASSERT_NE(second, 0u);
    EXPECT_NE(second, id);
    EXPECT_TRUE(sub->refreshEvent(second, *event(1, "Call_0")));
    EXPECT_TRUE(sub->cancelRefresh());
    EXPECT_FALSE(sub->refreshEvent(second, *event(1, "Call_1"))) << "cancelled";
    sub->endRefresh(second); // the application's late end changes nothing
    EXPECT_EQ(take(last), (std::vector<std::size_t>{0}));
    EXPECT_TRUE(last);
}
