// What OPC DA and AE clients expect of the kit beyond plain reads: values in their canonical or
// requested type, item client handles and active state, validation, asynchronous calls with
// transaction ids and cancel, group refresh, maximum-age reads, the limits of a server object,
// property rights, and on the AE side returned attributes, the event-type filter and batching.
#include <gtest/gtest.h>

#include "KitTestServer.h"
#include "platform/Clock.h"

using namespace kittest;

namespace {

platform::Variant I4(std::int32_t v) {
    return platform::Variant::fromI4(v);
}
platform::Variant UI4(std::uint32_t v) {
    return platform::Variant::fromUI4(v);
}
platform::Variant Bstr(const char* v) {
    return platform::Variant::fromBstr(v);
}

class DaClientSideTest : public KitFixture {
protected:
    void SetUp() override {
        KitFixture::SetUp();
        node = add(root().get(), new SODaSNode(), "N", true);
    }
    SOCmnPointer<SODaSTag> tag(const char* name, VARTYPE canonical, const platform::Variant& v) {
        SOCmnPointer<SODaSTag> t = add(node.get(), new SODaSTag(), name);
        t->setNativeDatatype(canonical);
        t->updateValue(v);
        return t;
    }
    std::uint32_t group(KitDaClient& c, bool active = true) {
        std::uint32_t h = 0, revised = 0;
        EXPECT_EQ(c.addGroup(
                      "", active, 100,
                      [this](std::uint32_t, const std::vector<KitDataChange>& ch) { changes.add(ch); }, h,
                      revised),
                  S_OK);
        EXPECT_EQ(
            c.setAsyncCallback(h, [this](std::uint32_t, const KitAsyncCompletion& d) { done.add({d}); }),
            S_OK);
        return h;
    }
    SOCmnPointer<SODaSNode> node;
    Collector<KitDataChange> changes;
    Collector<KitAsyncCompletion> done;
};

// Each declared type against each requested one: served as VariantChangeType converts, or
// OPC_E_BADTYPE with no value; never a value of another type.
TEST_F(DaClientSideTest, ValuesAreServedInTheCanonicalOrTheRequestedType) {
    struct Case {
        const char* name;
        VARTYPE canonical;
        platform::Variant cached;
        VARTYPE requested;
        HRESULT result;
        platform::Variant expected;
    };
    const std::vector<Case> cases = {
        {"ui4 as declared i4", VT_I4, UI4(7), VT_EMPTY, S_OK, I4(7)},
        {"ui4 too big for i4", VT_I4, UI4(0x80000000u), VT_EMPTY, OPC_E_BADTYPE, {}},
        {"i4 as bstr", VT_I4, I4(-3), VT_BSTR, S_OK, Bstr("-3")},
        {"i4 as ui4", VT_I4, I4(12), VT_UI4, S_OK, UI4(12)},
        {"negative i4 as ui4", VT_I4, I4(-1), VT_UI4, OPC_E_BADTYPE, {}},
        {"i4 as bool", VT_I4, I4(2), VT_BOOL, S_OK, platform::Variant::fromBool(true)},
        {"i4 as r4", VT_I4, I4(5), VT_R4, S_OK, platform::Variant::fromR4(5.0f)},
        {"i4 as i2 overflow", VT_I4, I4(70000), VT_I2, OPC_E_BADTYPE, {}},
        {"bstr number as i4", VT_BSTR, Bstr("42"), VT_I4, S_OK, I4(42)},
        {"bstr text as i4", VT_BSTR, Bstr("<command/>"), VT_I4, OPC_E_BADTYPE, {}},
        {"bstr as declared", VT_BSTR, Bstr("x"), VT_EMPTY, S_OK, Bstr("x")},
        {"bool as bstr", VT_BOOL, platform::Variant::fromBool(false), VT_BSTR, S_OK, Bstr("False")},
        {"no value yet", VT_I4, {}, VT_BSTR, S_OK, {}},
    };
    auto c = daClient();
    std::vector<KitItemRead> reads;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = "T" + std::to_string(i);
        tag(name.c_str(), cases[i].canonical, cases[i].cached);
        reads.push_back(KitItemRead{"N." + name, cases[i].requested});
    }
    std::vector<KitItemValue> out;
    EXPECT_EQ(c->read(reads, KitDataSource::Cache, std::nullopt, out), S_FALSE);
    ASSERT_EQ(out.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(out[i].result, cases[i].result);
        EXPECT_EQ(out[i].value, cases[i].expected);
    }

    // The same conversions reach data changes, and the value property serves the canonical type.
    const std::uint32_t g = group(*c);
    std::vector<KitGroupItemResult> added;
    EXPECT_EQ(c->addItemDefs(g, {KitItemDef("N.T0", VT_BSTR, 10), KitItemDef("N.T9", VT_I4, 11)}, added),
              S_OK);
    EXPECT_EQ(added[0].canonicalDataType, VT_I4);
    ASSERT_TRUE(changes.waitFor(2));
    for (const KitDataChange& ch : changes.items()) {
        if (ch.clientHandle == 10) {
            EXPECT_EQ(ch.value, Bstr("7"));
            EXPECT_EQ(ch.result, S_OK);
        } else {
            EXPECT_EQ(ch.clientHandle, 11u);
            EXPECT_EQ(ch.result, OPC_E_BADTYPE);
            EXPECT_TRUE(ch.value.isEmpty());
        }
    }
    std::vector<KitItemProperty> props;
    c->getItemProperties("N.T0", {SODaSItemTag::kPropValue}, true, props);
    ASSERT_EQ(props.size(), 1u);
    EXPECT_EQ(props[0].value, I4(7));

    // A type the server does not serve is refused per item.
    EXPECT_EQ(c->validateItems(g, {KitItemDef("N.T0", 0x4000)}, added), S_FALSE);
    EXPECT_EQ(added[0].result, OPC_E_BADTYPE);
}

// Validation adds nothing; client handles and per-item activity shape the data changes.
TEST_F(DaClientSideTest, ClientHandlesActiveStateAndValidation) {
    SOCmnPointer<SODaSTag> a = tag("A", VT_I4, I4(1));
    SOCmnPointer<SODaSTag> b = tag("B", VT_I4, I4(2));
    auto c = daClient();
    const std::uint32_t g = group(*c);
    std::vector<KitGroupItemResult> res;
    EXPECT_EQ(c->validateItems(g, {KitItemDef("N.A"), KitItemDef("N.none")}, res), S_FALSE);
    EXPECT_EQ(res[0].result, S_OK);
    EXPECT_EQ(res[0].itemHandle, 0u);
    EXPECT_EQ(res[1].result, OPC_E_UNKNOWNITEMID);
    KitGroupState st;
    ASSERT_EQ(c->getGroupState(g, st), S_OK);
    EXPECT_EQ(st.itemCount, 0u);

    ASSERT_EQ(
        c->addItemDefs(g, {KitItemDef("N.A", VT_EMPTY, 100), KitItemDef("N.B", VT_EMPTY, 200, false)}, res),
        S_OK);
    ASSERT_TRUE(changes.waitFor(1));
    EXPECT_EQ(changes.items().size(), 1u) << "an inactive item sends nothing";
    EXPECT_EQ(changes.items()[0].clientHandle, 100u);

    std::vector<HRESULT> results;
    EXPECT_EQ(c->setClientHandles(g, {res[0].itemHandle, 999}, {101, 1}, results), S_FALSE);
    EXPECT_EQ(results, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE}));
    changes.clear();
    b->updateValue(I4(3)); // inactive: nothing
    EXPECT_EQ(c->setActiveState(g, {res[1].itemHandle}, true, results), S_OK);
    ASSERT_TRUE(changes.waitFor(1));
    EXPECT_EQ(changes.items()[0].clientHandle, 200u);
    EXPECT_EQ(changes.items()[0].value, I4(3));
    a->updateValue(I4(5));
    ASSERT_TRUE(changes.waitFor(2));
    EXPECT_EQ(changes.items()[1].clientHandle, 101u);
}

// Asynchronous reads and writes complete with their transaction ids; one cancelled while the
// application still holds its request ends with a cancel completion only; a completed one can no
// longer be cancelled.
TEST_F(DaClientSideTest, AsyncCallsCompleteOrAreCancelled) {
    SOCmnPointer<QueuedTag> q = add(node.get(), new QueuedTag(rt, WriteMode::CacheUpdate), "Q");
    q->updateValue(I4(4));
    auto c = daClient();
    const std::uint32_t g = group(*c, false);
    std::vector<KitGroupItemResult> res;
    ASSERT_EQ(c->addItemDefs(g, {KitItemDef("N.Q", VT_BSTR, 7)}, res), S_OK);
    const std::uint32_t h = res[0].itemHandle;

    std::uint32_t cancelId = 0;
    std::vector<HRESULT> per;
    ASSERT_EQ(c->asyncRead(g, {h, 55}, 21, std::nullopt, cancelId, per), S_FALSE);
    EXPECT_EQ(per, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE}));
    ASSERT_TRUE(done.waitFor(1));
    KitAsyncCompletion r = done.items()[0];
    EXPECT_EQ(r.kind, KitAsyncKind::Read);
    EXPECT_EQ(r.transactionId, 21u);
    EXPECT_EQ(r.cancelId, cancelId);
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].clientHandle, 7u);
    EXPECT_EQ(r.items[0].value, Bstr("4"));
    EXPECT_EQ(q->reads.load(), 1) << "an asynchronous read goes to the device";
    EXPECT_EQ(c->cancel(g, cancelId), E_FAIL);

    ASSERT_EQ(c->asyncWrite(g, {h}, {I4(9)}, 22, cancelId, per), S_OK);
    ASSERT_TRUE(done.waitFor(2));
    r = done.items()[1];
    EXPECT_EQ(r.kind, KitAsyncKind::Write);
    EXPECT_EQ(r.transactionId, 22u);
    EXPECT_EQ(r.items.at(0).result, S_OK);
    EXPECT_EQ(q->getCache()->getValue(), I4(9));

    rt.pause(); // the application holds the next request
    ASSERT_EQ(c->asyncRead(g, {h}, 23, std::nullopt, cancelId, per), S_OK);
    EXPECT_EQ(c->cancel(g, cancelId), S_OK);
    EXPECT_EQ(c->cancel(g, cancelId), E_FAIL);
    rt.resume();
    ASSERT_TRUE(done.waitFor(3));
    EXPECT_EQ(done.items()[2].kind, KitAsyncKind::Cancel);
    EXPECT_EQ(done.items()[2].transactionId, 23u);
    // The request still reaches the application and completes, but no read completion follows.
    EXPECT_TRUE(q->offered.wait(kGenerousMs));
    ASSERT_EQ(c->asyncRead(g, {h}, 24, std::nullopt, cancelId, per), S_OK);
    ASSERT_TRUE(done.waitFor(4));
    EXPECT_EQ(done.items()[3].transactionId, 24u);
    EXPECT_EQ(done.items().size(), 4u);
}

// A refresh sends the current values of the active items of an active group, with its
// transaction id; an inactive group, or one without active items, has nothing to refresh.
// Reads with a maximum age take the cache while its value is young enough.
TEST_F(DaClientSideTest, RefreshAndMaximumAge) {
    SOCmnPointer<QueuedTag> q = add(node.get(), new QueuedTag(rt, WriteMode::CacheUpdate), "Q");
    q->updateValue(I4(4));
    tag("A", VT_I4, I4(1));
    auto c = daClient();
    const std::uint32_t g = group(*c, false);
    std::vector<KitGroupItemResult> res;
    ASSERT_EQ(c->addItemDefs(g, {KitItemDef("N.Q", VT_EMPTY, 1), KitItemDef("N.A", VT_EMPTY, 2, false)}, res),
              S_OK);
    std::uint32_t cancelId = 0;
    EXPECT_EQ(c->refresh(g, KitDataSource::Cache, std::nullopt, 30, cancelId), E_FAIL);
    std::uint32_t revised = 0;
    ASSERT_EQ(c->setGroupState(g, true, std::nullopt, revised), S_OK);
    ASSERT_TRUE(changes.waitFor(1));
    ASSERT_EQ(c->refresh(g, KitDataSource::Cache, std::nullopt, 31, cancelId), S_OK);
    ASSERT_TRUE(done.waitFor(1));
    const KitAsyncCompletion r = done.items()[0];
    EXPECT_EQ(r.kind, KitAsyncKind::Refresh);
    EXPECT_EQ(r.transactionId, 31u);
    ASSERT_EQ(r.items.size(), 1u) << "only the active item";
    EXPECT_EQ(r.items[0].clientHandle, 1u);
    EXPECT_EQ(q->reads.load(), 0);
    std::vector<HRESULT> per;
    ASSERT_EQ(c->setActiveState(g, {res[0].itemHandle}, false, per), S_OK);
    EXPECT_EQ(c->refresh(g, KitDataSource::Cache, std::nullopt, 32, cancelId), E_FAIL);

    std::vector<KitItemValue> out;
    ASSERT_EQ(c->read({KitItemRead{"N.Q"}}, KitDataSource::Cache, 60000u, out), S_OK);
    EXPECT_EQ(q->reads.load(), 0) << "a fresh value comes from the cache";
    ASSERT_EQ(c->read({KitItemRead{"N.Q"}}, KitDataSource::Cache, 0u, out), S_OK);
    EXPECT_EQ(q->reads.load(), 1) << "maximum age 0 reads the device";
    q->updateValue(I4(4), OPC_QUALITY_GOOD, platform::FileTime{platform::fileTimeNow().value - 50'000'000u});
    ASSERT_EQ(c->read({KitItemRead{"N.Q"}}, KitDataSource::Cache, 1000u, out), S_OK);
    EXPECT_EQ(q->reads.load(), 2) << "a value older than the maximum age is read from the device";
}

// Groups and items beyond the limits are refused with E_OUTOFMEMORY, each add of one id counting;
// removing items makes room. Property values are read under the rights a read has.
TEST_F(DaClientSideTest, LimitsAndPropertyRights) {
    tag("A", VT_I4, I4(1));
    SOCmnPointer<SODaSTag> w = tag("W", VT_I4, I4(8));
    w->setAccessRights(SODaSItemTag::kAccessWrite);
    auto c = daClient();
    c->getServerObject()->setLimits(2, 3);
    const std::uint32_t g = group(*c);
    group(*c);
    std::uint32_t h = 0, revised = 0;
    EXPECT_EQ(c->addGroup("", true, 100, nullptr, h, revised), E_OUTOFMEMORY);

    std::vector<KitGroupItemResult> res;
    EXPECT_EQ(c->addItems(g, {"N.A", "N.A", "N.A", "N.A", "N.A"}, res), S_FALSE);
    std::vector<HRESULT> results;
    for (const auto& r : res)
        results.push_back(r.result);
    EXPECT_EQ(results, (std::vector<HRESULT>{S_OK, S_OK, S_OK, E_OUTOFMEMORY, E_OUTOFMEMORY}));
    EXPECT_EQ(c->removeItems(g, {res[0].itemHandle}, results), S_OK);
    EXPECT_EQ(c->addItems(g, {"N.A", "N.A"}, res), S_FALSE);
    EXPECT_EQ(res[0].result, S_OK);
    EXPECT_EQ(res[1].result, E_OUTOFMEMORY);

    std::vector<KitItemProperty> props;
    EXPECT_EQ(
        c->getItemProperties("N.W", {SODaSItemTag::kPropValue, SODaSItemTag::kPropAccessRights}, true, props),
        S_FALSE);
    ASSERT_EQ(props.size(), 2u);
    EXPECT_EQ(props[0].result, OPC_E_BADRIGHTS);
    EXPECT_TRUE(props[0].value.isEmpty());
    EXPECT_EQ(props[1].value, I4(SODaSItemTag::kAccessWrite));
}

class AeClientSideTest : public KitFixture {
protected:
    void SetUp() override {
        KitFixture::SetUp();
        SOCmnPointer<SOAeSEventSpaceRoot> es = ae->getEventSpaceRoot();
        SOCmnPointer<SOAeSCategory> cat(new SOAeSCategory(2, "Resource Event", OPC_SIMPLE_EVENT));
        for (auto [id, name, vt] : {std::tuple{5550u, "CV", VT_UI4}, std::tuple{10010u, "Call ID", VT_I4},
                                    std::tuple{10011u, "Call Item", VT_BSTR}}) {
            SOCmnPointer<SOAeSAttribute> a(new SOAeSAttribute(id, name, vt));
            ASSERT_TRUE(cat->addAttribute(a.get()));
        }
        ASSERT_TRUE(es->addCategory(cat.get()));
        clock = std::make_unique<platform::ScopedClock>(fake);
    }
    void TearDown() override {
        KitFixture::TearDown();
        clock.reset();
    }
    static void fire(std::uint32_t cv) {
        SOCmnPointer<SOAeSEvent> e = SOAeSEvent::createSimpleEvent(2, "D1.Zone1", 10, "m");
        ASSERT_TRUE(e);
        e->addAttributeValue(5550, UI4(cv));
        e->addAttributeValue(10010, I4(static_cast<std::int32_t>(cv) + 1000));
        ASSERT_TRUE(e->fire());
    }
    std::uint32_t subscribe(KitAeClient& c) {
        std::uint32_t h = 0;
        EXPECT_EQ(c.createSubscription(
                      true,
                      [this](std::uint32_t, const std::vector<KitAeEvent>& ev) {
                          batches.add({ev.size()});
                          events.add(ev);
                      },
                      h),
                  S_OK);
        return h;
    }
    platform::FakeClock fake;
    std::unique_ptr<platform::ScopedClock> clock;
    Collector<KitAeEvent> events;
    Collector<std::size_t> batches;
};

// A selection of returned attributes shapes every later event of the category, in the selected
// order; unknown categories and attributes are refused. Without a selection: every attribute.
TEST_F(AeClientSideTest, ReturnedAttributesAndEventTypes) {
    auto c = aeClient();
    const std::uint32_t s = subscribe(*c);
    std::vector<std::uint32_t> ids;
    ASSERT_EQ(c->getReturnedAttributes(s, 2, ids), S_OK);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{5550, 10010, 10011}));
    EXPECT_EQ(c->selectReturnedAttributes(s, 9, {}), E_INVALIDARG);
    EXPECT_EQ(c->selectReturnedAttributes(s, 2, {5550, 4}), E_INVALIDARG);
    fire(1);
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_EQ(events.items()[0].attributes.size(), 2u);

    ASSERT_EQ(c->selectReturnedAttributes(s, 2, {10011, 5550}), S_OK);
    fire(2);
    ASSERT_TRUE(events.waitFor(2));
    const auto attrs = events.items()[1].attributes;
    ASSERT_EQ(attrs.size(), 2u);
    EXPECT_EQ(attrs[0], (std::pair<std::uint32_t, platform::Variant>{10011, {}}));
    EXPECT_EQ(attrs[1], (std::pair<std::uint32_t, platform::Variant>{5550, UI4(2)}));

    // Only tracking events: the simple ones stay out. A mask without a known type is refused.
    KitAeFilter f;
    f.eventTypes = OPC_TRACKING_EVENT;
    ASSERT_EQ(c->setFilter(s, f), S_OK);
    f.eventTypes = 0;
    EXPECT_EQ(c->setFilter(s, f), E_INVALIDARG);
    f.eventTypes = 8;
    EXPECT_EQ(c->setFilter(s, f), E_INVALIDARG);
    fire(3);
    f.eventTypes = OPC_SIMPLE_EVENT;
    ASSERT_EQ(c->setFilter(s, f), S_OK);
    fire(4);
    ASSERT_TRUE(events.waitFor(3));
    EXPECT_EQ(events.items()[2].attributes.at(1).second, UI4(4));
}

// Events wait for the buffer time; maxSize full batches go at once, and no callback carries more.
// Waiting events of a subscription that is switched off are dropped. One subscription per
// server object beyond the limit is refused.
TEST_F(AeClientSideTest, BatchingAndTheSubscriptionLimit) {
    auto c = aeClient();
    const std::uint32_t s = subscribe(*c);
    ASSERT_EQ(c->setSubscriptionBuffering(s, 1000, 3), S_OK);
    for (std::uint32_t i = 1; i <= 7; ++i)
        fire(i);
    ASSERT_TRUE(events.waitFor(6));
    EXPECT_EQ(batches.items(), (std::vector<std::size_t>{3, 3}));
    fake.advance(1000);
    ASSERT_EQ(c->setSubscriptionBuffering(s, 1000, 3), S_OK); // wakes the delivery: the rest is due
    ASSERT_TRUE(events.waitFor(7));
    EXPECT_EQ(batches.items(), (std::vector<std::size_t>{3, 3, 1}));
    std::vector<std::uint32_t> order;
    for (const KitAeEvent& e : events.items())
        order.push_back(e.attributes.at(0).second.ui4());
    EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7}));

    fire(8);
    ASSERT_EQ(c->setSubscriptionActive(s, false), S_OK);
    fake.advance(2000);
    ASSERT_EQ(c->setSubscriptionActive(s, true), S_OK);
    fire(9);
    fake.advance(1000);
    ASSERT_EQ(c->setSubscriptionBuffering(s, 0, 0), S_OK);
    ASSERT_TRUE(events.waitFor(8));
    EXPECT_EQ(events.items().back().attributes.at(0).second, UI4(9))
        << "the event waiting at the switch-off went";

    c->getServerObject()->setMaxSubscriptions(2);
    std::uint32_t h = 0;
    EXPECT_EQ(c->createSubscription(false, nullptr, h), S_OK);
    EXPECT_EQ(c->createSubscription(false, nullptr, h), E_OUTOFMEMORY);
}

// The longest buffer time and no maximum size are revised, so a subscription holds a bounded
// number of events: under a storm the events past the cap go out at once, in order, none lost.
TEST_F(AeClientSideTest, TheWaitingEventsOfASubscriptionAreCapped) {
    constexpr std::uint32_t kCap = SOAeSSubscription::kMaxWaitingEvents;
    auto c = aeClient();
    const std::uint32_t s = subscribe(*c);
    ASSERT_EQ(c->setSubscriptionBuffering(s, 0xFFFFFFFFu, 0), S_OK);
    KitAeSubscriptionState st;
    ASSERT_EQ(c->getSubscriptionState(s, st), S_OK);
    EXPECT_EQ(st.bufferTime, SOAeSSubscription::kMaxBufferTime);
    EXPECT_EQ(st.maxSize, kCap);
    ASSERT_EQ(c->setSubscriptionBuffering(s, 100, kCap + 1), S_OK);
    ASSERT_EQ(c->getSubscriptionState(s, st), S_OK);
    EXPECT_EQ(st.maxSize, kCap);
    ASSERT_EQ(c->setSubscriptionBuffering(s, 0xFFFFFFFFu, 0), S_OK);

    // No time passes: only the cap sends.
    const std::uint32_t storm = 2 * kCap + kCap / 2;
    for (std::uint32_t i = 1; i <= storm; ++i)
        fire(i);
    ASSERT_TRUE(events.waitFor(2 * kCap));
    EXPECT_EQ(batches.items(), (std::vector<std::size_t>{kCap, kCap}));
    fake.advance(SOAeSSubscription::kMaxBufferTime);
    ASSERT_EQ(c->setSubscriptionBuffering(s, 0xFFFFFFFFu, 0), S_OK); // wakes the delivery
    ASSERT_TRUE(events.waitFor(storm));
    EXPECT_EQ(batches.items(), (std::vector<std::size_t>{kCap, kCap, kCap / 2}));
    const auto got = events.items();
    for (std::uint32_t i = 0; i < storm; ++i)
        ASSERT_EQ(got[i].attributes.at(0).second, UI4(i + 1));
}

} // namespace
