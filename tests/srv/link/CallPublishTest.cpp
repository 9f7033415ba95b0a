// Publication of a call item's state on the application thread's side: the call tag's value and
// the Call Event, only when the value changes.
#include <gtest/gtest.h>

#include "srv/link/CallFakes.h"
#include "srv/opc/OpcFixture.h"

namespace {

class CallPublishTest : public opctest::OpcFixture {};

TEST_F(CallPublishTest, TagValueAndCallEventOnlyOnChange) {
    startServer(opctest::configWith(opctest::stateCells("0") + R"(<addressspace nrcallitems="1"/>)"));
    auto events = subscribe(aeClient());
    KitDaClient& da = daClient();
    calltest::FakeCallLink link;
    platform::FakeClock clock;
    TimerQueue timers(nullptr, clock);
    SOCmnPointer<CallItem> item(new CallItem("Call_0", &link, &timers));

    struct Step {
        std::uint32_t state;
        std::uint32_t cv;      // the tag's value afterwards
        const char* eventText; // the Call Event fired, or null
    };
    const Step steps[] = {
        {eStart, 11, "Start"},
        {eStart, 11, nullptr},              // unchanged: no event, no write
        {eStartFaulty, 12, "Start Faulty"}, // a faulty state takes its own cell
        {eUndefined, 12, nullptr},          // no cell: nothing
        {eEndFaulty, 18, "End Faulty"},
        {eInactive, 10, "Inactive"},
    };
    std::vector<std::string> expected;
    for (const Step& s : steps) {
        EXPECT_EQ(item->_setCurrentValue("Call_0", s.state), 1);
        // Reads serve the call tag's canonical type (VT_I4).
        EXPECT_EQ(read(da, "Call_0", KitDataSource::Cache).value,
                  platform::Variant::fromI4(static_cast<std::int32_t>(s.cv)))
            << s.state;
        if (s.eventText)
            expected.push_back(s.eventText);
    }
    EXPECT_EQ(item->_setCurrentValue("Call_7", eStart), 1); // no such tag: nothing

    // The activation of the subscription sent the tag's value first; the Call Events follow.
    std::vector<KitAeEvent> calls;
    for (std::size_t n = 1; calls.size() < expected.size() + 1; ++n) {
        ASSERT_TRUE(events->waitFor(n));
        calls.clear();
        for (const KitAeEvent& e : events->items())
            if (e.source == "Call_0")
                calls.push_back(e);
    }
    ASSERT_FALSE(calls.empty());
    calls.erase(calls.begin());
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].message, expected[i]);
        EXPECT_EQ(calls[i].category, CallItem::kCallEventCategory);
        EXPECT_EQ(calls[i].severity, CallItem::kCallEventSeverity);
        EXPECT_EQ(calls[i].source, "Call_0");
        ASSERT_EQ(calls[i].attributes.size(), 1u);
        EXPECT_EQ(calls[i].attributes[0].first, 5550u);
    }
    EXPECT_EQ(calls[0].attributes[0].second, platform::Variant::fromUI4(11));
    EXPECT_TRUE(traceLines->contains("setCallItemState: callItem='Call_0' szCVState='Start' dwCV='11'"));
}

} // namespace
