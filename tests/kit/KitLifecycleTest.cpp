// The kit's life and its clients: start-up waits, the last client, the shutdown request,
// reference counts after release, stop and revocation, registration.
#include <gtest/gtest.h>

#include <thread>

#include "KitTestServer.h"
#include "platform/Registry.h"

using namespace kittest;

namespace {

class KitLifecycleTest : public KitFixture {};

// A client whose first call comes while the namespace is not ready waits in the start-up hook,
// on its own thread; another client is served meanwhile; opening the gate lets the first go on.
TEST_F(KitLifecycleTest, ClientBlockedInStartupWaitUntilReleased) {
    add(root().get(), new SODaSTag(), "T");
    gates.nameSpace.event.reset();
    auto early = daClient();
    std::vector<KitBrowseElement> out;
    HRESULT hr = E_UNEXPECTED;
    platform::Event done(platform::Event::Reset::Manual);
    std::thread t([&] {
        hr = early->browse("", KitBrowseType::Leaves, "", out);
        done.set();
    });
    ASSERT_TRUE(gates.nameSpace.entered.wait(kGenerousMs));

    auto other = daClient(); // creating a client does not wait
    KitServerStatus st;
    EXPECT_EQ(other->getStatus(st), S_OK);
    auto aeOther = aeClient();
    std::vector<KitAeCategory> cats;
    EXPECT_EQ(aeOther->queryEventCategories(OPC_ALL_EVENTS, cats), S_OK); // other gate, not held
    EXPECT_FALSE(done.isSet());

    gates.nameSpace.event.set();
    ASSERT_TRUE(done.wait(kGenerousMs));
    t.join();
    EXPECT_EQ(hr, S_OK);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, "T");
}

// A hook result other than S_OK ends the client's call.
TEST_F(KitLifecycleTest, FailedStartupWaitEndsTheCall) {
    auto c = daClient();
    gates.forcedResult = S_FALSE;
    std::vector<KitBrowseElement> out;
    EXPECT_EQ(c->browse("", KitBrowseType::Leaves, "", out), E_FAIL);
    std::vector<KitItemValue> values;
    EXPECT_EQ(c->read({"T"}, KitDataSource::Cache, values), E_FAIL);
    gates.forcedResult = E_ACCESSDENIED;
    EXPECT_EQ(c->browse("", KitBrowseType::Leaves, "", out), E_ACCESSDENIED);
}

// Calls on a group wait for what they need before they look at the group: the asynchronous ones
// for the namespace and then the I/O start-up, adding and validating items for the namespace, the
// others for nothing (they only check that the client is still there). An unknown group gives
// E_INVALIDARG, a failed wait its own code; an asynchronous call then leaves no cancel id, and no
// call per-item results.
TEST_F(KitLifecycleTest, GroupCallsWaitForStartupBeforeTheGroup) {
    auto c = daClient();
    std::vector<HRESULT> per;
    std::vector<KitGroupItemResult> items;
    KitGroupState state;
    std::uint32_t revised = 0;
    struct Row {
        const char* name;
        int nameSpaceWaits;
        int ioWaits;
        bool async;        // resets the cancel id
        bool resultsInPer; // clears `per` first
        std::function<HRESULT(std::uint32_t&)> call;
    };
    const std::uint32_t unknown = 99;
    const Row rows[] = {
        {"asyncRead", 1, 1, true, true,
         [&](std::uint32_t& id) { return c->asyncRead(unknown, {1}, 1, std::nullopt, id, per); }},
        {"asyncWrite", 1, 1, true, true,
         [&](std::uint32_t& id) {
             return c->asyncWrite(unknown, {1}, {platform::Variant::fromI4(1)}, 2, id, per);
         }},
        {"refresh", 1, 1, true, false,
         [&](std::uint32_t& id) { return c->refresh(unknown, KitDataSource::Cache, std::nullopt, 3, id); }},
        {"addItems", 1, 0, false, false, [&](std::uint32_t&) { return c->addItems(unknown, {"T"}, items); }},
        {"validateItems", 1, 0, false, false,
         [&](std::uint32_t&) { return c->validateItems(unknown, {KitItemDef("T")}, items); }},
        {"removeGroup", 0, 0, false, false, [&](std::uint32_t&) { return c->removeGroup(unknown); }},
        {"setGroupState", 0, 0, false, false,
         [&](std::uint32_t&) { return c->setGroupState(unknown, true, 100u, revised); }},
        {"setActiveState", 0, 0, false, true,
         [&](std::uint32_t&) { return c->setActiveState(unknown, {1}, true, per); }},
        {"removeItems", 0, 0, false, true, [&](std::uint32_t&) { return c->removeItems(unknown, {1}, per); }},
        {"getGroupState", 0, 0, false, false,
         [&](std::uint32_t&) { return c->getGroupState(unknown, state); }},
        {"setGroupClientHandle", 0, 0, false, false,
         [&](std::uint32_t&) { return c->setGroupClientHandle(unknown, 5); }},
        {"setKeepAlive", 0, 0, false, false,
         [&](std::uint32_t&) { return c->setKeepAlive(unknown, 1000, revised); }},
        {"setAsyncCallback", 0, 0, false, false,
         [&](std::uint32_t&) { return c->setAsyncCallback(unknown, nullptr); }},
        {"cancel", 0, 0, false, false, [&](std::uint32_t&) { return c->cancel(unknown, 1); }},
    };
    for (const Row& row : rows) {
        const int nameSpaceWaits = gates.nameSpace.waits.load();
        const int ioWaits = gates.io.waits.load();
        std::uint32_t cancelId = 77;
        per.assign(1, E_UNEXPECTED);
        EXPECT_EQ(row.call(cancelId), E_INVALIDARG) << row.name;
        if (row.async) {
            EXPECT_EQ(cancelId, 0u) << row.name;
        }
        if (row.resultsInPer) {
            EXPECT_TRUE(per.empty()) << row.name;
        }
        EXPECT_EQ(gates.nameSpace.waits.load(), nameSpaceWaits + row.nameSpaceWaits) << row.name;
        EXPECT_EQ(gates.io.waits.load(), ioWaits + row.ioWaits) << row.name;
        if (row.nameSpaceWaits == 0)
            continue;

        gates.forcedResult = E_ACCESSDENIED;
        cancelId = 77;
        EXPECT_EQ(row.call(cancelId), E_ACCESSDENIED) << row.name;
        if (row.async) {
            EXPECT_EQ(cancelId, 0u) << row.name;
        }
        EXPECT_EQ(gates.io.waits.load(), ioWaits + row.ioWaits)
            << row.name << ": no I/O wait after a failed one";
        gates.forcedResult = S_OK;
    }
}

// Calls on a subscription: those that wait (for the I/O start-up) do so before they look at the
// subscription, the others only check that the client is still there; an unknown subscription
// gives E_INVALIDARG.
TEST_F(KitLifecycleTest, SubscriptionCallsWaitOrNotBeforeTheSubscription) {
    auto a = aeClient();
    KitAeFilter filter;
    KitAeSubscriptionState state;
    std::vector<std::uint32_t> attrs{5};
    struct Row {
        const char* name;
        bool waitsForIO;
        std::function<HRESULT(std::uint32_t)> call;
    };
    const Row rows[] = {
        {"setFilter", false, [&](std::uint32_t s) { return a->setFilter(s, filter); }},
        {"getFilter", false, [&](std::uint32_t s) { return a->getFilter(s, filter); }},
        {"setSubscriptionActive", true, [&](std::uint32_t s) { return a->setSubscriptionActive(s, true); }},
        {"setSubscriptionBuffering", false,
         [&](std::uint32_t s) { return a->setSubscriptionBuffering(s, 100, 10); }},
        {"getSubscriptionState", false, [&](std::uint32_t s) { return a->getSubscriptionState(s, state); }},
        {"selectReturnedAttributes", true,
         [&](std::uint32_t s) { return a->selectReturnedAttributes(s, 1, {}); }},
        {"getReturnedAttributes", true,
         [&](std::uint32_t s) { return a->getReturnedAttributes(s, 1, attrs); }},
        {"refresh", true, [&](std::uint32_t s) { return a->refresh(s, nullptr); }},
        {"cancelRefresh", false, [&](std::uint32_t s) { return a->cancelRefresh(s); }},
        {"removeSubscription", false, [&](std::uint32_t s) { return a->removeSubscription(s); }},
    };
    for (const Row& row : rows) {
        const int nameSpaceWaits = gates.nameSpace.waits.load();
        const int ioWaits = gates.io.waits.load();
        EXPECT_EQ(row.call(99), E_INVALIDARG) << row.name;
        EXPECT_EQ(gates.io.waits.load(), ioWaits + (row.waitsForIO ? 1 : 0)) << row.name;
        EXPECT_EQ(gates.nameSpace.waits.load(), nameSpaceWaits) << row.name;
    }
    EXPECT_TRUE(attrs.empty()) << "getReturnedAttributes answers nothing for an unknown subscription";
}

// onLastClientGone comes with the release of the last client object, DA and AE counted together,
// and not for the entry's own public-groups object.
TEST_F(KitLifecycleTest, LastClientReleaseReachesOnLastClientGone) {
    auto d1 = daClient();
    auto d2 = daClient();
    auto a1 = aeClient();
    EXPECT_EQ(as->getClientCount(), 3u);
    d1->release();
    d1->release(); // a second release changes nothing
    d2.reset();
    EXPECT_EQ(handler->calls.load(), 0);
    a1->release();
    EXPECT_EQ(handler->calls.load(), 1);
    EXPECT_EQ(as->getClientCount(), 0u);
    KitServerStatus st;
    EXPECT_EQ(a1->getStatus(st), RPC_E_DISCONNECTED);

    auto again = daClient();
    again.reset();
    EXPECT_EQ(handler->calls.load(), 2);
    EXPECT_TRUE(da->getObjectRoot()->findLeaf("PublicGroups")) << "the public-groups object stays";
}

// The shutdown request reaches every client of the entry it is sent through, with its reason.
TEST_F(KitLifecycleTest, ShutdownRequestReachesEveryClient) {
    EXPECT_FALSE(da->sendShutdownRequest("Server shutdown")) << "no client: nothing sent";
    EXPECT_FALSE(ae->sendShutdownRequest("Server shutdown"));
    Collector<std::string> got;
    auto d1 = daClient();
    auto d2 = daClient();
    auto a1 = aeClient();
    d1->setShutdownCallback([&](const std::string& r) { got.add({"d1:" + r}); });
    d2->setShutdownCallback([&](const std::string& r) { got.add({"d2:" + r}); });
    a1->setShutdownCallback([&](const std::string& r) { got.add({"a1:" + r}); });
    EXPECT_TRUE(ae->sendShutdownRequest("Server shutdown"));
    EXPECT_TRUE(da->sendShutdownRequest("Server shutdown"));
    ASSERT_TRUE(got.waitFor(3));
    auto items = got.items();
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items,
              (std::vector<std::string>{"a1:Server shutdown", "d1:Server shutdown", "d2:Server shutdown"}));
}

// A client may release itself from its own callback.
TEST_F(KitLifecycleTest, ReleaseFromOwnCallback) {
    auto c = daClient();
    // Shared with the callback: the delivery thread may still be leaving set() when the test ends.
    auto released = std::make_shared<platform::Event>(platform::Event::Reset::Manual);
    KitDaClient* raw = c.get();
    c->setShutdownCallback([raw, released](const std::string&) {
        raw->release();
        released->set();
    });
    ASSERT_TRUE(da->sendShutdownRequest("bye"));
    ASSERT_TRUE(released->wait(kGenerousMs));
    EXPECT_TRUE(c->isReleased());
    EXPECT_EQ(handler->calls.load(), 1);
}

// After a client's release nothing of it is left: its server objects and subscriptions are gone
// and the tags it used are held by the namespace alone.
TEST_F(KitLifecycleTest, ReferenceCountsReturnWhenAClientIsReleased) {
    SOCmnPointer<SODaSTag> tag = add(root().get(), new SODaSTag(), "T");
    tag->updateValue(platform::Variant::fromI4(1));
    const long tagRefs = tag->getRefCount();
    const int servers = g_liveServers.load();
    const int subscriptions = g_liveSubscriptions.load();
    {
        auto d = daClient();
        auto a = aeClient();
        std::uint32_t g = 0, rate = 0;
        ASSERT_EQ(d->addGroup(
                      "g", true, 100, [](std::uint32_t, const std::vector<KitDataChange>&) {}, g, rate),
                  S_OK);
        std::vector<KitGroupItemResult> items;
        ASSERT_EQ(d->addItems(g, {"T", "T"}, items), S_OK);
        std::vector<KitItemValue> values;
        ASSERT_EQ(d->read({"T"}, KitDataSource::Device, values), S_OK);
        std::uint32_t s = 0;
        ASSERT_EQ(a->createSubscription(
                      true, [](std::uint32_t, const std::vector<KitAeEvent>&) {}, s),
                  S_OK);
        EXPECT_GT(tag->getRefCount(), tagRefs);
        EXPECT_EQ(g_liveServers.load(), servers + 2);
        EXPECT_EQ(g_liveSubscriptions.load(), subscriptions + 1);
    }
    EXPECT_EQ(tag->getRefCount(), tagRefs);
    EXPECT_EQ(g_liveServers.load(), servers);
    EXPECT_EQ(g_liveSubscriptions.load(), subscriptions);
}

// A tag whose handler keeps its requests without completing them.
class StuckTag : public SODaSTag {
public:
    StuckTag() { setIOMode(kIOModeDirect); }
    void handleRequest(SODaSRequest*) override { entered.set(); }
    platform::Event entered{platform::Event::Reset::Automatic};
};

// Stopping the kit ends every waiting request with E_FAIL, disconnects the clients and takes no
// new ones; so does a client's own release for its requests.
TEST_F(KitLifecycleTest, StopEndsWaitingRequestsAndRefusesClients) {
    SOCmnPointer<StuckTag> t = add(root().get(), new StuckTag(), "S");
    auto c = daClient();
    HRESULT hr = E_UNEXPECTED;
    std::thread w([&] {
        std::vector<HRESULT> res;
        c->write({{"S", platform::Variant::fromI4(1), {}}}, res);
        hr = res.empty() ? E_UNEXPECTED : res[0];
    });
    ASSERT_TRUE(t->entered.wait(kGenerousMs));
    as->stop();
    w.join();
    EXPECT_EQ(hr, E_FAIL);
    KitServerStatus st;
    EXPECT_EQ(c->getStatus(st), RPC_E_DISCONNECTED);
    std::unique_ptr<KitDaClient> late;
    EXPECT_EQ(KitDaClient::create(late), CO_E_SERVER_EXEC_FAILURE);
    c.reset();
    EXPECT_EQ(handler->calls.load(), 0) << "no last-client call once the kit has stopped";
}

// Once the kit has stopped, every call of a client that is still there says so, also those about
// groups and subscriptions it made before.
TEST_F(KitLifecycleTest, EveryCallAfterStopIsDisconnected) {
    add(root().get(), new SODaSTag(), "T");
    auto d = daClient();
    auto a = aeClient();
    std::uint32_t g = 0, rate = 0, s = 0;
    ASSERT_EQ(d->addGroup("g", true, 100, nullptr, g, rate), S_OK);
    ASSERT_EQ(a->createSubscription(false, nullptr, s), S_OK);
    as->stop();

    KitServerStatus st;
    std::vector<KitBrowseElement> browsed;
    std::vector<KitItemProperty> props;
    std::vector<std::pair<HRESULT, std::string>> ids;
    std::vector<KitItemValue> values;
    std::vector<HRESULT> results;
    std::vector<KitGroupItemResult> items;
    std::vector<KitAeCategory> cats;
    std::vector<KitAeAttribute> attrs;
    std::vector<std::string> areas;
    KitAeFilter filter;
    KitAeSubscriptionState state;
    KitGroupState groupState;
    std::vector<std::uint32_t> attrIds;
    std::uint32_t cancelId = 0;
    const std::pair<const char*, HRESULT> calls[] = {
        {"DA getStatus", d->getStatus(st)},
        {"browse", d->browse("", KitBrowseType::Leaves, "", browsed)},
        {"getItemProperties", d->getItemProperties("T", {}, false, props)},
        {"lookupItemIDs", d->lookupItemIDs("T", {1}, ids)},
        {"read", d->read({"T"}, KitDataSource::Cache, values)},
        {"write", d->write({{"T", platform::Variant::fromI4(1), {}}}, results)},
        {"addGroup", d->addGroup("h", true, 100, nullptr, g, rate)},
        {"setGroupState", d->setGroupState(g, false, std::nullopt, rate)},
        {"addItems", d->addItems(g, {"T"}, items)},
        {"asyncRead", d->asyncRead(g, {1}, 1, std::nullopt, cancelId, results)},
        {"asyncWrite", d->asyncWrite(g, {1}, {platform::Variant::fromI4(1)}, 2, cancelId, results)},
        {"DA refresh", d->refresh(g, KitDataSource::Cache, std::nullopt, 3, cancelId)},
        {"cancel", d->cancel(g, 1)},
        {"removeItems", d->removeItems(g, {1}, results)},
        {"validateItems", d->validateItems(g, {KitItemDef("T")}, items)},
        {"setActiveState", d->setActiveState(g, {1}, true, results)},
        {"getGroupState", d->getGroupState(g, groupState)},
        {"setGroupClientHandle", d->setGroupClientHandle(g, 5)},
        {"setKeepAlive", d->setKeepAlive(g, 1000, rate)},
        {"setAsyncCallback", d->setAsyncCallback(g, nullptr)},
        {"removeGroup", d->removeGroup(g)},
        {"AE getStatus", a->getStatus(st)},
        {"queryEventCategories", a->queryEventCategories(OPC_ALL_EVENTS, cats)},
        {"queryEventAttributes", a->queryEventAttributes(1, attrs)},
        {"browseAreas", a->browseAreas("", true, "", areas)},
        {"createSubscription", a->createSubscription(false, nullptr, s)},
        {"setFilter", a->setFilter(s, filter)},
        {"getFilter", a->getFilter(s, filter)},
        {"setSubscriptionActive", a->setSubscriptionActive(s, true)},
        {"setSubscriptionBuffering", a->setSubscriptionBuffering(s, 100, 10)},
        {"getSubscriptionState", a->getSubscriptionState(s, state)},
        {"selectReturnedAttributes", a->selectReturnedAttributes(s, 1, {})},
        {"getReturnedAttributes", a->getReturnedAttributes(s, 1, attrIds)},
        {"AE refresh", a->refresh(s, nullptr)},
        {"cancelRefresh", a->cancelRefresh(s)},
        {"removeSubscription", a->removeSubscription(s)},
    };
    for (const auto& [name, hr] : calls)
        EXPECT_EQ(hr, RPC_E_DISCONNECTED) << name;
}

TEST_F(KitLifecycleTest, ReleaseEndsTheClientsWaitingRequests) {
    SOCmnPointer<StuckTag> t = add(root().get(), new StuckTag(), "S");
    auto c = daClient();
    HRESULT hr = E_UNEXPECTED;
    SOCmnPointer<SODaSServer> server = c->getServerObject();
    std::thread w([&] {
        std::vector<KitItemValue> res;
        server->read({"S"}, KitDataSource::Device, res);
        hr = res.empty() ? E_UNEXPECTED : res[0].result;
    });
    ASSERT_TRUE(t->entered.wait(kGenerousMs));
    c->release();
    w.join();
    EXPECT_EQ(hr, E_FAIL);
}

TEST_F(KitLifecycleTest, RevokedClassObjectsTakeNoClient) {
    auto c = daClient();
    as->revokeClassObjects();
    std::unique_ptr<KitAeClient> late;
    EXPECT_EQ(KitAeClient::create(late), CO_E_SERVER_EXEC_FAILURE);
    KitServerStatus st;
    EXPECT_EQ(c->getStatus(st), S_OK) << "existing clients go on";
    EXPECT_EQ(st.vendor, "Kit Test Vendor");
    EXPECT_EQ(st.majorVersion, 4);
    EXPECT_EQ(st.minorVersion, 0x0201);
    EXPECT_EQ(st.buildNumber, 0);
    EXPECT_EQ(st.serverState, OPC_STATUS_RUNNING);
    EXPECT_FALSE(st.startTime.isZero());
    EXPECT_FALSE(st.currentTime < st.startTime);
}

TEST_F(KitLifecycleTest, RegistrationWritesAndRemovesTheStoreEntries) {
    ASSERT_EQ(as->registerServer(), S_OK);
    ASSERT_EQ(as->registerCategories(), S_OK);
    platform::Registry reg;
    std::string v;
    ASSERT_TRUE(reg.getValue("Test.Kit.1\\CLSID", "", v));
    EXPECT_TRUE(v == "{DA-TEST}" || v == "{AE-TEST}");
    ASSERT_TRUE(reg.getValue("CLSID\\{DA-TEST}", "", v));
    EXPECT_EQ(v, "Kit test server");
    ASSERT_TRUE(reg.getValue("CLSID\\{DA-TEST}", "Vendor", v));
    EXPECT_EQ(v, "Kit Test Vendor");
    ASSERT_TRUE(reg.getValue("CLSID\\{AE-TEST}\\LocalServer32", "", v));
    EXPECT_FALSE(v.empty());
    EXPECT_EQ(reg.enumSubKeys("CLSID\\{DA-TEST}\\Implemented Categories").size(), 3u);
    EXPECT_EQ(reg.enumSubKeys("CLSID\\{AE-TEST}\\Implemented Categories").size(), 1u);

    ASSERT_EQ(as->unregisterServer(), S_OK);
    ASSERT_EQ(as->unregisterCategories(), S_OK);
    EXPECT_FALSE(reg.keyExists("CLSID\\{DA-TEST}"));
    EXPECT_FALSE(reg.keyExists("Test.Kit.1"));
    EXPECT_FALSE(reg.keyExists("AppID\\{AE-TEST}"));
}

} // namespace
