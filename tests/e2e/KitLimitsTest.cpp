// A client that tries to make the server hold without end what it asks for: a million items in
// one group, one item added a hundred thousand times, groups and subscriptions opened in a loop.
// Each is refused at the documented limit with E_OUTOFMEMORY, the server's memory stays bounded
// and another client is served all along.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "e2e/E2eSupport.h"
#include "srv/opc/OpcManager.h"
#include "support/ProcessStatus.h"

using nlohmann::json;
using namespace e2e;
using testsupport::residentKiB;

namespace {

constexpr int kOutOfMemory = -2147024882; // E_OUTOFMEMORY
constexpr int kMaxItemsPerGroup = 10000;
constexpr int kMaxGroups = 64;
constexpr int kMaxSubscriptions = 64;

// Under the sanitizers the process keeps freed memory in quarantine and runs many times slower:
// fewer adds there, and no bound on its resident size.
constexpr int kAddRequests = kSanitized ? 10 : 100; // of 10,000 items each

// One request after the other (the answers to 10,000 items are large: a client that lets them
// pile up unread is disconnected).
std::vector<json> calls(LineSession& s, const std::vector<json>& requests) {
    std::vector<json> replies;
    for (const json& r : requests)
        replies.push_back(s.call(r));
    return replies;
}

} // namespace

TEST(KitLimits, HostileClientIsRefusedAtEachLimitAndOthersAreServed) {
    StagedServer staged;
    auto server = staged.start();
    LineSession good(staged.socket()), bad(staged.socket());
    ASSERT_TRUE(good.ok() && bad.ok());
    ASSERT_EQ(good.call({{"id", 1}, {"op", "open"}, {"server", "DA"}}).value("hr", -1), 0);
    ASSERT_EQ(bad.call({{"id", 1}, {"op", "open"}, {"server", "DA"}}).value("hr", -1), 0);
    const long before = residentKiB(server->pid());
    ASSERT_GT(before, 0);

    // A million adds into one group, 10,000 per request, all of the same id.
    ASSERT_EQ(bad.call({{"id", 2}, {"op", "addGroup"}, {"server", 1}, {"name", "big"}}).value("hr", -1), 0);
    const json ids(std::vector<std::string>(10000, "Call_0"));
    std::vector<json> adds;
    for (int i = 0; i < kAddRequests; ++i)
        adds.push_back({{"id", 100 + i}, {"op", "addItems"}, {"server", 1}, {"group", 1}, {"items", ids}});
    std::vector<json> replies = calls(bad, adds);
    int accepted = 0, refused = 0;
    for (const json& r : replies) {
        ASSERT_TRUE(r.is_object());
        for (const json& item : r["items"])
            (item["hr"] == 0 ? accepted : refused) += 1;
        if (r["hr"] != 0) {
            EXPECT_TRUE(r.contains("error"));
        }
    }
    EXPECT_EQ(accepted, kMaxItemsPerGroup);
    EXPECT_EQ(refused, kAddRequests * 10000 - kMaxItemsPerGroup);
    EXPECT_EQ(replies[1]["items"][0]["hr"], kOutOfMemory);
    EXPECT_TRUE(servesStatus(good));

    // Groups without end, also through a second server object of the same session.
    std::vector<json> groups;
    for (int i = 0; i < 200; ++i)
        groups.push_back({{"id", 300 + i}, {"op", "addGroup"}, {"server", 1}});
    replies = calls(bad, groups);
    int groupsMade = 1; // "big"
    for (const json& r : replies)
        groupsMade += r["hr"] == 0 ? 1 : 0;
    EXPECT_EQ(groupsMade, kMaxGroups);
    EXPECT_EQ(replies.back()["hr"], kOutOfMemory);
    ASSERT_EQ(bad.call({{"id", 3}, {"op", "open"}, {"server", "DA"}}).value("hr", -1), 0);
    EXPECT_EQ(bad.call({{"id", 4}, {"op", "addGroup"}, {"server", 2}}).value("hr", 0), kOutOfMemory);

    // One item a hundred thousand times into a fresh group: the same limit.
    ASSERT_EQ(bad.call({{"id", 5}, {"op", "removeGroup"}, {"server", 1}, {"group", 2}}).value("hr", -1), 0);
    json g = bad.call({{"id", 6}, {"op", "addGroup"}, {"server", 2}});
    ASSERT_EQ(g.value("hr", -1), 0);
    adds.clear();
    for (int i = 0; i < 10; ++i)
        adds.push_back({{"id", 600 + i},
                        {"op", "addItems"},
                        {"server", 2},
                        {"group", g["group"]},
                        {"items", std::vector<std::string>(10000, "Call_1")}});
    replies = calls(bad, adds);
    EXPECT_EQ(replies[0]["hr"], 0);
    for (std::size_t i = 1; i < replies.size(); ++i)
        EXPECT_EQ(replies[i]["hr"], 1) << "S_FALSE, every item refused";

    // AE subscriptions in a loop.
    ASSERT_EQ(bad.call({{"id", 7}, {"op", "open"}, {"server", "AE"}}).value("hr", -1), 0);
    std::vector<json> subs;
    for (int i = 0; i < 100; ++i)
        subs.push_back({{"id", 700 + i}, {"op", "subscribe"}, {"server", 3}});
    replies = calls(bad, subs);
    int subscribed = 0;
    for (const json& r : replies)
        subscribed += r["hr"] == 0 ? 1 : 0;
    EXPECT_EQ(subscribed, kMaxSubscriptions);
    EXPECT_EQ(replies.back()["hr"], kOutOfMemory);

    // Bounded: what the refused client holds is a few MB, not what it asked for.
    const long after = residentKiB(server->pid());
    if (!kSanitized) {
        EXPECT_LT(after - before, 200 * 1024) << before << " KiB before, " << after << " KiB after";
    }
    EXPECT_TRUE(servesStatus(good));
    json r = good.call({{"id", 9}, {"op", "read"}, {"server", 1}, {"items", {"Call_0"}}});
    EXPECT_EQ(r.value("hr", -1), 0);

    server->signal(SIGTERM);
    EXPECT_TRUE(server->wait(kGenerous).has_value());
}

namespace {

// Fills groups of a new DA server object with `groups` x 10,000 items of one tag.
void fillWithItems(LineSession& s, int groups) {
    ASSERT_EQ(s.call({{"id", 1}, {"op", "open"}, {"server", "DA"}}).value("hr", -1), 0);
    const json ids(std::vector<std::string>(kMaxItemsPerGroup, "Call_0"));
    for (int g = 1; g <= groups; ++g) {
        ASSERT_EQ(s.call({{"id", 2}, {"op", "addGroup"}, {"server", 1}, {"active", false}}).value("hr", -1),
                  0);
        ASSERT_EQ(s.call({{"id", 3}, {"op", "addItems"}, {"server", 1}, {"group", g}, {"items", ids}})
                      .value("hr", -1),
                  0);
    }
}

} // namespace

// Clients that hold the server's whole item budget (all of one tag): past it the server refuses
// and serves on; when they go, the budget is free again; and a SIGTERM while they hold it all
// ends the server within its documented stop time.
TEST(KitLimits, ClientsHoldingTheWholeBudgetAreRefusedPastItAndGoQuickly) {
    constexpr int kGroupsPerClient = kSanitized ? 2 : 15;
    constexpr int kBudget = 2 * kGroupsPerClient * kMaxItemsPerGroup;
    StagedServer staged;
    Subprocess::Options o = staged.serverOptions({});
    o.env["CALVORA_MAX_ITEMS"] = std::to_string(kBudget);
    Subprocess server(o);
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.waitForLine("calvora-proxy: serving", kGenerous)) << server.output();
    LineSession watcher(staged.socket());
    ASSERT_EQ(watcher.call({{"id", 1}, {"op", "open"}, {"server", "DA"}}).value("hr", -1), 0);
    const long idleKiB = residentKiB(server.pid());

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto a = std::make_unique<LineSession>(staged.socket());
        auto b = std::make_unique<LineSession>(staged.socket());
        fillWithItems(*a, kGroupsPerClient);
        fillWithItems(*b, kGroupsPerClient);
        json past = watcher.call({{"id", 2}, {"op", "addGroup"}, {"server", 1}});
        past = watcher.call(
            {{"id", 3}, {"op", "addItems"}, {"server", 1}, {"group", past["group"]}, {"items", {"Call_0"}}});
        EXPECT_EQ(past["items"][0]["hr"], kOutOfMemory) << past.dump();
        EXPECT_EQ(past.value("error", ""),
                  "the server holds at most " + std::to_string(kBudget) + " items over all its clients");
        EXPECT_TRUE(servesStatus(watcher));
        if (round == 1) {
            // The documented stop: the shutdown request, the fixed pause of 10 s for the clients
            // to let go (these do not), then the teardown of the whole budget, which takes a
            // moment idle and a few seconds with every core busy. What must not happen is a stop
            // that pauses twice or whose teardown hangs: either takes it past two pauses, a bound
            // that load alone (which stretches only the teardown) does not reach. Every client is
            // told first.
            constexpr auto kPause = std::chrono::milliseconds(OpcManager::kShutdownPauseMs);
            const auto start = std::chrono::steady_clock::now();
            server.signal(SIGTERM);
            for (LineSession* client : {a.get(), b.get(), &watcher})
                EXPECT_EQ(client->event("shutdown").value("reason", ""), "Server shutdown");
            EXPECT_EQ(server.wait(kGenerous), std::optional<int>(0));
            EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * kPause);
            break;
        }
        a.reset();
        b.reset();
        EXPECT_TRUE(eventually([&] {
            json r = watcher.call(
                {{"id", 4}, {"op", "addItems"}, {"server", 1}, {"group", 1}, {"items", {"Call_0"}}});
            return r.value("hr", -1) == 0;
        })) << "the budget given back";
        if (!kSanitized) {
            // The memory of the items that went is handed back to the system, not kept.
            long after = 0;
            EXPECT_TRUE(eventually([&] {
                after = residentKiB(server.pid());
                return after <= 2 * idleKiB;
            })) << "resident "
                << after << " KiB after the clients left, " << idleKiB << " KiB idle";
        }
        ASSERT_EQ(
            watcher.call({{"id", 5}, {"op", "removeGroup"}, {"server", 1}, {"group", 1}}).value("hr", -1), 0);
    }
}
