// The DA side of the kit through the in-process client API, with the test server of
// KitTestServer.h: queued reads and writes, access rights, properties, browsing, groups.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "KitTestServer.h"
#include "kit/SODaSProperty.h"
#include "platform/Clock.h"

using namespace kittest;

namespace {

class DaServerTest : public KitFixture {
protected:
    void SetUp() override {
        KitFixture::SetUp();
        node = add(root().get(), new SODaSNode(), "N", true);
    }
    SOCmnPointer<QueuedTag> queuedTag(const char* name, WriteMode mode, std::int32_t initial = 5) {
        SOCmnPointer<QueuedTag> t = add(node.get(), new QueuedTag(rt, mode), name);
        t->updateValue(platform::Variant::fromI4(initial), OPC_QUALITY_GOOD);
        return t;
    }
    KitItemValue readOne(KitDaClient& c, const std::string& id, KitDataSource src = KitDataSource::Device) {
        std::vector<KitItemValue> out;
        c.read({id}, src, out);
        return out.empty() ? KitItemValue{} : out[0];
    }
    HRESULT writeOne(KitDaClient& c, const std::string& id, platform::Variant v,
                     std::optional<std::uint16_t> q = std::nullopt) {
        std::vector<HRESULT> res;
        c.write({KitItemWrite{id, std::move(v), q}}, res);
        return res.empty() ? E_UNEXPECTED : res[0];
    }
    SOCmnPointer<SODaSNode> node;
};

// A device read of a queued tag reaches the handler on the request thread, not on the client's;
// the request thread completes it and the answer comes from the cache. A cache read never
// reaches the handler.
TEST_F(DaServerTest, QueuedReadIsServedByTheRequestThreadAndAnsweredFromTheCache) {
    SOCmnPointer<QueuedTag> t = queuedTag("Q", WriteMode::CacheUpdate, 42);
    auto c = daClient();

    KitItemValue v = readOne(*c, "N.Q");
    EXPECT_EQ(v.result, S_OK);
    EXPECT_EQ(v.value, platform::Variant::fromI4(42));
    EXPECT_EQ(v.quality, OPC_QUALITY_GOOD);
    EXPECT_FALSE(v.timeStamp.isZero());
    EXPECT_EQ(t->reads.load(), 1);
    EXPECT_NE(t->handlerThread.load(), std::this_thread::get_id());

    v = readOne(*c, "N.Q", KitDataSource::Cache);
    EXPECT_EQ(v.result, S_OK);
    EXPECT_EQ(v.value, platform::Variant::fromI4(42));
    EXPECT_EQ(t->reads.load(), 1);
}

// While the request thread holds its queue for a batch, a client's queued read waits; it is
// answered once the batch is over.
TEST_F(DaServerTest, QueuedReadWaitsForTheBatchToEnd) {
    queuedTag("Q", WriteMode::CacheUpdate, 7);
    auto c = daClient();
    rt.pause();
    platform::Event done(platform::Event::Reset::Manual);
    KitItemValue v;
    std::thread client([&] {
        v = readOne(*c, "N.Q");
        done.set();
    });
    EXPECT_FALSE(done.wait(50));
    rt.resume();
    EXPECT_TRUE(done.wait(kGenerousMs));
    client.join();
    EXPECT_EQ(v.value, platform::Variant::fromI4(7));
}

// What the handler does with a write decides the result and the cache.
TEST_F(DaServerTest, WriteCompletedByTheHandlerWithAndWithoutCacheUpdate) {
    struct Case {
        const char* name;
        WriteMode mode;
        std::optional<std::uint16_t> clientQuality;
        HRESULT result;
        platform::Variant cacheValue;
        std::uint16_t cacheQuality;
    } cases[] = {
        {"NoCache", WriteMode::NoCacheUpdate, std::nullopt, S_OK, platform::Variant::fromI4(5),
         OPC_QUALITY_GOOD},
        {"Cache", WriteMode::CacheUpdate, std::nullopt, S_OK, platform::Variant::fromBstr("<cmd/>"),
         OPC_QUALITY_GOOD},
        {"CacheClientQuality", WriteMode::CacheUpdate, std::uint16_t{0x44}, S_OK,
         platform::Variant::fromBstr("<cmd/>"), 0x44},
        {"CacheHandlerQuality", WriteMode::CacheUpdateWithQuality, std::uint16_t{0x44}, S_OK,
         platform::Variant::fromBstr("<cmd/>"), OPC_QUALITY_UNCERTAIN},
        {"Refused", WriteMode::Refuse, std::nullopt, OPC_E_BADTYPE, platform::Variant::fromI4(5),
         OPC_QUALITY_GOOD},
    };
    auto c = daClient();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SOCmnPointer<QueuedTag> t = queuedTag(k.name, k.mode);
        EXPECT_EQ(
            writeOne(*c, std::string("N.") + k.name, platform::Variant::fromBstr("<cmd/>"), k.clientQuality),
            k.result);
        ASSERT_EQ(t->writtenValues().size(), 1u);
        EXPECT_EQ(t->writtenValues()[0], platform::Variant::fromBstr("<cmd/>"));
        EXPECT_EQ(t->getCache()->getValue(), k.cacheValue);
        EXPECT_EQ(t->getCache()->getQuality(), k.cacheQuality);
    }
}

// A write its handler leaves open stays queued and is offered again at the next request event.
TEST_F(DaServerTest, WriteLeftOpenIsOfferedAgainAtTheNextRequestEvent) {
    SOCmnPointer<QueuedTag> t = queuedTag("Q", WriteMode::LeaveOpenOnce);
    auto c = daClient();
    platform::Event done(platform::Event::Reset::Manual);
    HRESULT hr = E_UNEXPECTED;
    std::thread client([&] {
        hr = writeOne(*c, "N.Q", platform::Variant::fromBstr("x"));
        done.set();
    });
    // The first offer leaves it open; it stays queued until the event comes again.
    ASSERT_TRUE(t->offered.wait(kGenerousMs));
    EXPECT_FALSE(done.wait(30));
    rt.event()->set();
    EXPECT_TRUE(done.wait(kGenerousMs));
    client.join();
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(t->handled.load(), 2);
}

// Access rights are checked before anything reaches the handler.
TEST_F(DaServerTest, AccessRightsRefuseWritesAndReads) {
    SOCmnPointer<QueuedTag> ro = queuedTag("RO", WriteMode::CacheUpdate);
    ro->setAccessRights(SODaSItemTag::kAccessRead);
    SOCmnPointer<QueuedTag> wo = queuedTag("WO", WriteMode::CacheUpdate);
    wo->setAccessRights(SODaSItemTag::kAccessWrite);
    auto c = daClient();

    EXPECT_EQ(writeOne(*c, "N.RO", platform::Variant::fromI4(1)), OPC_E_BADRIGHTS);
    EXPECT_EQ(ro->handled.load(), 0);
    EXPECT_EQ(ro->getCache()->getValue(), platform::Variant::fromI4(5));
    EXPECT_EQ(readOne(*c, "N.RO").result, S_OK);
    EXPECT_EQ(readOne(*c, "N.WO").result, OPC_E_BADRIGHTS);
    EXPECT_EQ(writeOne(*c, "N.WO", platform::Variant::fromI4(1)), S_OK);

    std::vector<HRESULT> res;
    EXPECT_EQ(c->write({{"N.RO", platform::Variant::fromI4(1), {}},
                        {"N.WO", platform::Variant::fromI4(2), {}},
                        {"N.nothing", platform::Variant::fromI4(3), {}}},
                       res),
              S_FALSE);
    EXPECT_EQ(res, (std::vector<HRESULT>{OPC_E_BADRIGHTS, S_OK, OPC_E_UNKNOWNITEMID}));
}

// Standard properties 1 to 6, a property object, and a property the tag reports itself.
TEST_F(DaServerTest, PropertiesOneToSixAndTheTagsOwn) {
    SOCmnPointer<QueuedTag> t = queuedTag("Q", WriteMode::CacheUpdate, 42);
    SOCmnPointer<SODaSProperty> routing = t->addProperty(10000, "Routing");
    ASSERT_TRUE(routing);
    routing->setDescription("Routing");
    routing->setNativeDatatype(VT_BSTR);
    SOCmnPointer<SODaSProperty> hier = t->addProperty(6666, "HIERARCHY");
    hier->setConstantValue(platform::Variant::fromI4(0));
    EXPECT_EQ(hier->getCache()->getQuality(), 0xC0);
    EXPECT_FALSE(t->addProperty(6666, "again")) << "one object per id";
    auto c = daClient();

    std::vector<KitItemProperty> props;
    ASSERT_EQ(c->getItemProperties("N.Q", {}, true, props), S_FALSE); // 10000 is refused by the tag
    std::vector<std::uint32_t> ids;
    for (const auto& p : props)
        ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 10000, 6666, 5001}));

    auto byId = [&](std::uint32_t id) {
        for (const auto& p : props)
            if (p.id == id)
                return p;
        return KitItemProperty{};
    };
    EXPECT_EQ(byId(1).value, platform::Variant::fromI2(VT_I4));
    EXPECT_EQ(byId(1).description, "Item Canonical DataType");
    EXPECT_EQ(byId(2).value, platform::Variant::fromI4(42));
    EXPECT_EQ(byId(3).value, platform::Variant::fromI2(OPC_QUALITY_GOOD));
    EXPECT_EQ(byId(4).value.vt(), VT_DATE);
    EXPECT_EQ(byId(5).value, platform::Variant::fromI4(3));
    EXPECT_EQ(byId(6).value, platform::Variant::fromR4(100.0f));
    EXPECT_EQ(byId(6).description, "Server Scan Rate");
    for (std::uint32_t id = 1; id <= 6; ++id)
        EXPECT_EQ(byId(id).itemId, "") << id;
    EXPECT_EQ(byId(10000).result, OPC_E_BADRIGHTS);
    EXPECT_EQ(byId(10000).itemId, "N.Q#10000");
    EXPECT_EQ(byId(10000).dataType, VT_BSTR);
    EXPECT_EQ(byId(6666).value, platform::Variant::fromI4(0));
    // A constant property given no type of its own is of its value's type, as a property and as
    // an item.
    EXPECT_EQ(byId(6666).dataType, VT_I4);
    std::vector<KitGroupItemResult> asItems;
    std::uint32_t group = 0, rate = 0;
    ASSERT_EQ(c->addGroup("props", false, 1000, nullptr, group, rate), S_OK);
    ASSERT_EQ(c->validateItems(group, {KitItemDef("N.Q#6666")}, asItems), S_OK);
    EXPECT_EQ(asItems[0].canonicalDataType, VT_I4);
    EXPECT_EQ(byId(5001).value, platform::Variant::fromUI4(77));
    EXPECT_EQ(byId(5001).itemId, "N.Q#5001");

    // A chosen subset, in the order asked, an unknown id marked.
    ASSERT_EQ(c->getItemProperties("N.Q", {6, 5001, 9999}, false, props), S_FALSE);
    ASSERT_EQ(props.size(), 3u);
    EXPECT_EQ(props[0].id, 6u);
    EXPECT_EQ(props[1].id, 5001u);
    EXPECT_EQ(props[2].result, OPC_E_INVALID_PID);

    // Properties as items: by id or by name; the constant answers, the other goes to the tag.
    EXPECT_EQ(readOne(*c, "N.Q#5001").value, platform::Variant::fromUI4(77));
    EXPECT_EQ(readOne(*c, "N.Q#6666").value, platform::Variant::fromI4(0));
    EXPECT_EQ(readOne(*c, "N.Q#HIERARCHY").value, platform::Variant::fromI4(0));
    EXPECT_EQ(readOne(*c, "N.Q#Routing").result, OPC_E_BADRIGHTS);
    EXPECT_EQ(readOne(*c, "N.Q#2").result, OPC_E_UNKNOWNITEMID);
    EXPECT_EQ(readOne(*c, "N.Q#4242").result, OPC_E_UNKNOWNITEMID);

    std::vector<std::pair<HRESULT, std::string>> ids2;
    EXPECT_EQ(c->lookupItemIDs("N.Q", {1, 10000, 5001, 9999}, ids2), S_FALSE);
    ASSERT_EQ(ids2.size(), 4u);
    EXPECT_EQ(ids2[0].first, OPC_E_INVALID_PID);
    EXPECT_EQ(ids2[1], std::make_pair(S_OK, std::string("N.Q#10000")));
    EXPECT_EQ(ids2[2], std::make_pair(S_OK, std::string("N.Q#5001")));
    EXPECT_EQ(ids2[3].first, OPC_E_INVALID_PID);

    EXPECT_EQ(c->getItemProperties("N.missing", {}, false, props), OPC_E_UNKNOWNITEMID);
}

class HiddenTag : public SODaSTag {
public:
    bool isBrowsable(SOCmnObject*) override { return false; }
};

// Browsing keeps insertion order, applies the filter without regard to case and leaves out what
// is not browsable.
TEST_F(DaServerTest, BrowseWithFiltersInInsertionOrder) {
    add(node.get(), new SODaSTag(), "zone2");
    add(node.get(), new SODaSTag(), "Zone1");
    add(node.get(), new SODaSTag(), "Fault");
    add(node.get(), new HiddenTag(), "Hidden");
    SOCmnPointer<SODaSNode> sub = add(node.get(), new SODaSNode(), "Sub", true);
    add(sub.get(), new SODaSTag(), "Deep");
    add(root().get(), new SODaSNode(), "M", true);
    add(root().get(), new SODaSTag(), "Call_1");
    add(root().get(), new SODaSTag(), "Call_0");
    auto c = daClient();

    struct Case {
        std::string branch;
        KitBrowseType type;
        std::string filter;
        std::vector<std::string> names;
    } cases[] = {
        {"", KitBrowseType::Branches, "", {"N", "M"}},
        {"", KitBrowseType::Leaves, "", {"Call_1", "Call_0"}},
        {"", KitBrowseType::Leaves, "Call_#", {"Call_1", "Call_0"}},
        {"N", KitBrowseType::Leaves, "", {"zone2", "Zone1", "Fault"}},
        {"N", KitBrowseType::Leaves, "Z*", {"zone2", "Zone1"}},
        {"N", KitBrowseType::Leaves, "z*1", {"Zone1"}},
        {"N", KitBrowseType::Leaves, "[!z]*", {"Fault"}},
        {"N", KitBrowseType::Branches, "", {"Sub"}},
        {"N.Sub", KitBrowseType::Leaves, "", {"Deep"}},
        {"", KitBrowseType::Flat, "", {"Call_1", "Call_0", "N.zone2", "N.Zone1", "N.Fault", "N.Sub.Deep"}},
        {"N", KitBrowseType::Flat, "*Deep", {"N.Sub.Deep"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.branch + "/" + k.filter);
        std::vector<KitBrowseElement> out;
        ASSERT_EQ(c->browse(k.branch, k.type, k.filter, out), S_OK);
        std::vector<std::string> names;
        for (const auto& e : out)
            names.push_back(e.name);
        EXPECT_EQ(names, k.names);
    }
    std::vector<KitBrowseElement> out;
    EXPECT_EQ(c->browse("N", KitBrowseType::Branches, "", out), S_OK);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].itemId, "N.Sub");
    EXPECT_TRUE(out[0].isBranch);
    EXPECT_TRUE(out[0].hasChildren);
    EXPECT_EQ(c->browse("Nope", KitBrowseType::Leaves, "", out), OPC_E_UNKNOWNITEMID);
}

class GroupTest : public DaServerTest {
protected:
    void SetUp() override {
        DaServerTest::SetUp();
        clock = std::make_unique<platform::ScopedClock>(fake);
        a = add(node.get(), new SODaSTag(), "A");
        b = add(node.get(), new SODaSTag(), "B");
        a->updateValue(platform::Variant::fromI4(1));
        b->updateValue(platform::Variant::fromI4(2));
    }
    void TearDown() override {
        DaServerTest::TearDown();
        clock.reset();
    }
    std::uint32_t addGroup(KitDaClient& c, std::uint32_t rate, bool active = true) {
        std::uint32_t h = 0, revised = 0;
        c.addGroup(
            "", active, rate,
            [this](std::uint32_t, const std::vector<KitDataChange>& ch) { changes.add(ch); }, h, revised);
        return h;
    }
    platform::FakeClock fake;
    std::unique_ptr<platform::ScopedClock> clock;
    SOCmnPointer<SODaSTag> a, b;
    Collector<KitDataChange> changes;
};

// No group updates faster than the scan rate; a new group sends its items' values at once, then
// at most once per period the latest value of each changed item.
TEST_F(GroupTest, UpdateRateAndDataChanges) {
    auto c = daClient();
    std::uint32_t h = 0, revised = 0;
    EXPECT_EQ(c->addGroup(
                  "g", true, 10,
                  [this](std::uint32_t, const std::vector<KitDataChange>& ch) { changes.add(ch); }, h,
                  revised),
              OPC_S_UNSUPPORTEDRATE);
    EXPECT_EQ(revised, 100u);
    EXPECT_EQ(c->setGroupState(h, std::nullopt, 500u, revised), S_OK);
    EXPECT_EQ(revised, 500u);
    EXPECT_EQ(c->setGroupState(h, std::nullopt, 100u, revised), S_OK);

    std::vector<KitGroupItemResult> items;
    ASSERT_EQ(c->addItems(h, {"N.A", "N.B", "N.none"}, items), S_FALSE);
    EXPECT_EQ(items[2].result, OPC_E_UNKNOWNITEMID);
    ASSERT_TRUE(changes.waitFor(2));
    auto first = changes.items();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].itemId, "N.A");
    EXPECT_EQ(first[0].value, platform::Variant::fromI4(1));
    EXPECT_EQ(first[0].itemHandle, items[0].itemHandle);
    EXPECT_EQ(first[1].value, platform::Variant::fromI4(2));
    changes.clear();

    // Within one period: three updates of A go out as one change with the last value.
    a->updateValue(platform::Variant::fromI4(10));
    a->updateValue(platform::Variant::fromI4(11));
    a->updateValue(platform::Variant::fromI4(12));
    b->updateValue(platform::Variant::fromI4(2)); // same value and quality: not a change
    fake.advance(100);
    ASSERT_TRUE(changes.waitFor(1));
    auto second = changes.items();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].itemId, "N.A");
    EXPECT_EQ(second[0].value, platform::Variant::fromI4(12));
    EXPECT_EQ(changes.calls(), 1);
    changes.clear();

    // A change of the quality alone is a change.
    b->updateQuality(OPC_QUALITY_UNCERTAIN);
    fake.advance(100);
    ASSERT_TRUE(changes.waitFor(1));
    EXPECT_EQ(changes.items()[0].itemId, "N.B");
    EXPECT_EQ(changes.items()[0].quality, OPC_QUALITY_UNCERTAIN);
}

// An inactive group sends nothing; activating it sends the current values; removed items and
// groups send nothing more.
TEST_F(GroupTest, ActivationAndRemoval) {
    auto c = daClient();
    const std::uint32_t h = addGroup(*c, 100, false);
    std::vector<KitGroupItemResult> items;
    ASSERT_EQ(c->addItems(h, {"N.A", "N.B"}, items), S_OK);
    a->updateValue(platform::Variant::fromI4(3));
    std::uint32_t revised = 0;
    ASSERT_EQ(c->setGroupState(h, true, std::nullopt, revised), S_OK);
    ASSERT_TRUE(changes.waitFor(2));
    EXPECT_EQ(changes.items()[0].value, platform::Variant::fromI4(3));
    changes.clear();

    std::vector<HRESULT> res;
    EXPECT_EQ(c->removeItems(h, {items[0].itemHandle, 999}, res), S_FALSE);
    EXPECT_EQ(res, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE}));
    a->updateValue(platform::Variant::fromI4(4));
    b->updateValue(platform::Variant::fromI4(5));
    fake.advance(100);
    ASSERT_TRUE(changes.waitFor(1));
    EXPECT_EQ(changes.items().size(), 1u);
    EXPECT_EQ(changes.items()[0].itemId, "N.B");

    EXPECT_EQ(c->removeGroup(h), S_OK);
    EXPECT_EQ(c->removeGroup(h), E_INVALIDARG);
}

// A client that switches its group on and off many times within one update period leaves each
// item marked once; the next delivery sends every current value once.
TEST_F(GroupTest, SwitchingAGroupOnAndOffMarksEachItemOnce) {
    auto c = daClient();
    const std::uint32_t h = addGroup(*c, 100);
    std::vector<KitGroupItemResult> items;
    ASSERT_EQ(c->addItems(h, {"N.A", "N.B"}, items), S_OK);
    ASSERT_TRUE(changes.waitFor(2));
    changes.clear();

    std::uint32_t revised = 0;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(c->setGroupState(h, false, std::nullopt, revised), S_OK);
        ASSERT_EQ(c->setGroupState(h, true, std::nullopt, revised), S_OK);
    }
    SOCmnPointer<SODaSGroup> group = c->getServerObject()->getGroup(h);
    ASSERT_TRUE(group);
    EXPECT_LE(group->getPendingCount(), 2u);

    fake.advance(100);
    ASSERT_TRUE(changes.waitFor(2));
    const std::vector<KitDataChange> sent = changes.items();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].itemId, "N.A");
    EXPECT_EQ(sent[1].itemId, "N.B");
    EXPECT_EQ(group->getPendingCount(), 0u);
}

// An item made active again while its change waits for the period goes out once, with the
// latest value and the time stamp of that change; an item removed with a change waiting sends
// nothing, and the others of the round still go out.
TEST_F(GroupTest, ARoundSendsEachItemOnceWithItsLatestChange) {
    auto c = daClient();
    const std::uint32_t h = addGroup(*c, 100);
    auto n = add(node.get(), new SODaSTag(), "C");
    n->updateValue(platform::Variant::fromI4(7));
    std::vector<KitGroupItemResult> items;
    ASSERT_EQ(c->addItems(h, {"N.A", "N.B", "N.C"}, items), S_OK);
    ASSERT_TRUE(changes.waitFor(3));
    changes.clear();

    std::vector<HRESULT> res;
    ASSERT_EQ(c->setActiveState(h, {items[0].itemHandle}, false, res), S_OK);
    const platform::FileTime t1 = platform::FileTime::fromUnixMs(1765000001000);
    const platform::FileTime t2 = platform::FileTime::fromUnixMs(1765000002000);
    a->updateValue(platform::Variant::fromI4(20), OPC_QUALITY_GOOD, t1);
    ASSERT_EQ(c->setActiveState(h, {items[0].itemHandle}, true, res), S_OK);
    a->updateValue(platform::Variant::fromI4(21), OPC_QUALITY_UNCERTAIN, t2);
    b->updateValue(platform::Variant::fromI4(30), OPC_QUALITY_GOOD, t1);
    n->updateValue(platform::Variant::fromI4(8));
    ASSERT_EQ(c->removeItems(h, {items[2].itemHandle}, res), S_OK);
    fake.advance(100);
    ASSERT_TRUE(changes.waitFor(2));
    const std::vector<KitDataChange> sent = changes.items();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(changes.calls(), 1);
    for (const KitDataChange& ch : sent) {
        if (ch.itemId == "N.A") {
            EXPECT_EQ(ch.value, platform::Variant::fromI4(21));
            EXPECT_EQ(ch.quality, OPC_QUALITY_UNCERTAIN);
            EXPECT_EQ(ch.timeStamp, t2);
        } else {
            EXPECT_EQ(ch.itemId, "N.B");
            EXPECT_EQ(ch.value, platform::Variant::fromI4(30));
            EXPECT_EQ(ch.timeStamp, t1);
        }
    }
}

// Items come and go while another thread updates their tags and the delivery runs: nothing
// read after it went (the sanitizer presets check that), and once the updates stop the last
// value of each tag is what a group holding it sends.
TEST_F(GroupTest, ItemsComeAndGoWhileTheirTagsChange) {
    auto c = daClient();
    const std::uint32_t h = addGroup(*c, 100);
    std::atomic<bool> stop{false};
    std::atomic<std::int32_t> updates{0};
    std::int32_t last = 0;
    std::thread updater([&] {
        std::int32_t v = 100;
        while (!stop.load()) {
            a->updateValue(platform::Variant::fromI4(++v));
            b->updateValue(platform::Variant::fromI4(v));
            updates.store(v - 100);
        }
        last = v;
    });
    for (int i = 0; i < 200 || updates.load() < 20000; ++i) {
        std::vector<KitGroupItemResult> items;
        ASSERT_EQ(c->addItems(h, {"N.A", "N.B", "N.A"}, items), S_OK);
        fake.advance(50);
        std::vector<HRESULT> res;
        if (i % 2)
            c->removeItems(h, {items[0].itemHandle, items[1].itemHandle, items[2].itemHandle}, res);
        else
            c->getServerObject()->getGroup(h)->removeAllItems();
    }
    std::vector<KitGroupItemResult> items;
    ASSERT_EQ(c->addItems(h, {"N.A", "N.B"}, items), S_OK);
    stop = true;
    updater.join();
    // The last updates wait in the batch (or went out already); each item's latest change
    // carries the last value.
    auto lastOf = [&](std::uint32_t item) {
        platform::Variant v;
        for (const KitDataChange& ch : changes.items())
            if (ch.itemHandle == item)
                v = ch.value;
        return v;
    };
    const platform::Variant want = platform::Variant::fromI4(last);
    for (int i = 0; i < 100 && (lastOf(items[0].itemHandle) != want || lastOf(items[1].itemHandle) != want);
         ++i) {
        fake.advance(100);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(lastOf(items[0].itemHandle), want);
    EXPECT_EQ(lastOf(items[1].itemHandle), want);
}

// Items added while another thread empties the group (a session's teardown while the session still
// adds) and their tags change: an item that the emptying took is never left observing its tag
// after it went, so no change reaches freed memory (the sanitizer presets check that; a plain
// build mostly crashes), and once all is gone the tags have no observers.
TEST_F(GroupTest, ItemsAddedWhileTheGroupIsEmptiedElsewhere) {
    auto c = daClient();
    SOCmnPointer<SODaSGroup> group = c->getServerObject()->getGroup(addGroup(*c, 100));
    ASSERT_TRUE(group);
    std::vector<SODaSGroup::ItemSpec> specs;
    for (int i = 0; i < 8; ++i)
        specs.push_back(SODaSGroup::ItemSpec{i % 2 ? b.get() : a.get(), nullptr, i % 2 ? "N.B" : "N.A"});
    std::atomic<bool> done{false};
    std::thread updater([&] {
        for (std::int32_t v = 0; !done.load(); ++v) {
            a->updateValue(platform::Variant::fromI4(v));
            b->updateValue(platform::Variant::fromI4(v));
        }
    });
    std::thread emptier([&] {
        while (!done.load())
            group->removeAllItems();
    });
    for (int i = 0; i < 2000; ++i) {
        const std::vector<std::uint32_t> handles = group->addItems(specs);
        group->removeItem(handles[static_cast<std::size_t>(i) % handles.size()]);
        if (i % 64 == 0)
            fake.advance(100);
    }
    done = true;
    updater.join();
    emptier.join();
    group->removeAllItems();
    EXPECT_EQ(a->getCache()->getObserverCount(), 0u);
    EXPECT_EQ(b->getCache()->getObserverCount(), 0u);
}

// A change of a tag that lands after the delivery sent a new item's first value, while the add
// has not yet returned, goes out in the next period: the item observes its tag from the moment
// the delivery can see it.
TEST_F(GroupTest, AChangeWhileItemsAreBeingAddedIsNotLost) {
    auto c = daClient();
    SOCmnPointer<SODaSGroup> group = c->getServerObject()->getGroup(addGroup(*c, 100));
    ASSERT_TRUE(group);
    a->updateValue(platform::Variant::fromI4(100));
    struct Gap {
        SODaSServer* server;
        Collector<KitDataChange>* changes;
        SODaSTag* tag;
        bool firstSent = false;
    } gap{c->getServerObject().get(), &changes, a.get()};
    // In the gap: the delivery sends the first value, then the tag changes.
    SODaSGroup::setItemsAddedHookForTests(
        [](void* context) {
            Gap& g = *static_cast<Gap*>(context);
            g.server->wakeForGroup();
            g.firstSent = g.changes->waitFor(1);
            g.tag->updateValue(platform::Variant::fromI4(200));
        },
        &gap);
    struct Unhook {
        ~Unhook() { SODaSGroup::setItemsAddedHookForTests(nullptr, nullptr); }
    } unhook;
    group->addItem(a.get(), nullptr, "N.A");
    SODaSGroup::setItemsAddedHookForTests(nullptr, nullptr);
    ASSERT_TRUE(gap.firstSent);
    EXPECT_EQ(changes.items()[0].value, platform::Variant::fromI4(100));
    ASSERT_EQ(group->getPendingCount(), 1u) << "the change to 200 was not recorded";
    fake.advance(100);
    ASSERT_TRUE(changes.waitFor(2));
    EXPECT_EQ(changes.items().back().value, platform::Variant::fromI4(200));
}

} // namespace

// A cache's observers: told in the order they came; one detached from the front, the middle or
// the end leaves the others told as before; detaching twice or attaching twice changes nothing.
TEST(CacheObserverTest, DetachingFromAnyPlaceKeepsTheOthersInOrder) {
    struct Recorder final : SODaSCacheObserver {
        void onCacheChanged(const platform::Variant&, std::uint16_t, const platform::FileTime&) override {
            told->push_back(id);
        }
        int id = 0;
        std::vector<int>* told = nullptr;
    };
    std::vector<int> told;
    std::vector<Recorder> obs(5);
    SOCmnPointer<SODaSCache> cache(new SODaSCache());
    for (int i = 0; i < 5; ++i) {
        obs[i].id = i;
        obs[i].told = &told;
        cache->addObserver(&obs[i]);
    }
    cache->addObserver(&obs[2]);
    EXPECT_EQ(cache->getObserverCount(), 5u);
    struct Case {
        int detach;
        std::vector<int> expected;
    };
    for (const Case& k : {Case{2, {0, 1, 3, 4}}, Case{0, {1, 3, 4}}, Case{4, {1, 3}}, Case{4, {1, 3}},
                          Case{1, {3}}, Case{3, {}}}) {
        cache->removeObserver(&obs[k.detach]);
        told.clear();
        cache->set(platform::Variant::fromI4(k.detach), OPC_QUALITY_GOOD);
        EXPECT_EQ(told, k.expected) << "after detaching " << k.detach;
    }
    cache->addObserver(&obs[4]);
    told.clear();
    cache->setQuality(OPC_QUALITY_BAD);
    EXPECT_EQ(told, std::vector<int>{4});
    cache->removeObserver(&obs[4]);
}

// A session whose groups hold a quarter of a million items of one tag goes in a moment: each item
// leaves its tag's observers without a walk over the others (such a walk made this take many
// seconds, growing with the square of the items). The bound is far above what it takes, and it is
// on this thread's own processor time, which a host with every core busy does not stretch.
TEST_F(GroupTest, ItemsOfOneTagGoWithoutAWalkOverTheirTag) {
    constexpr std::size_t kGroups = 24;
    constexpr std::size_t kPerGroup = 10000;
    auto c = daClient();
    const std::vector<std::string> ids(kPerGroup, "N.A");
    std::vector<KitGroupItemResult> items;
    for (std::size_t g = 0; g < kGroups; ++g)
        ASSERT_EQ(c->addItems(addGroup(*c, 1000, false), ids, items), S_OK);
    EXPECT_EQ(a->getCache()->getObserverCount(), kGroups * kPerGroup);
    const auto threadTime = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto start = threadTime();
    c.reset();
    const auto took = threadTime() - start;
    EXPECT_EQ(a->getCache()->getObserverCount(), 0u);
    EXPECT_LT(took, std::chrono::seconds(4));
}
