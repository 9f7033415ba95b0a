// BGM routing reports applied to a channel tag: names taken from the last, whole-name matching,
// removal, the routing text and the routing property changed together, and tags that take none.
#include "../opc/OpcFixture.h"
#include "kit/SODaSProperty.h"
#include "srv/app/NamedId.h"
#include "srv/opc/CTag.h"

using namespace opctest;

namespace {

SOCmnPointer<CTag> channel(const char* type = "BGM channel") {
    SOCmnPointer<CTag> t(new CTag());
    t->setName("BGM1");
    t->setDatapointType(type);
    t->initProperties();
    return t;
}

} // namespace

TEST_F(OpcFixture, BgmRoutingReportsEditTheChannelRouting) {
    ASSERT_EQ(opc->init(), 1);
    struct Case {
        const char* start;
        const char* names;
        bool added;
        const char* expected;
    };
    const Case cases[] = {
        {"Z3", "Z1,Z2", true, "Z3,Z2,Z1"}, // names are taken from the last one
        {"Z10", "Z1", true, "Z10,Z1"},     // whole names: Z1 is not in Z10
        {"Z1", "Z1", true, "Z1"},          // already routed
        {"", "Z1,,Z2", true, "Z2,Z1"},     // empty names skipped
        {"Z1,Z1", "Z1", true, "Z1,Z1"},    {"Z1,Z2,Z3", "Z2", false, "Z1,Z3"},
        {"Z1", "Z1", false, ""},           {"Z10,Z1,Z11", "Z1", false, "Z10,Z11"}, // whole names only
        {"Z1,Z2,Z1", "Z1", false, "Z2"},   {"Z1,Z2", "Z3", false, "Z1,Z2"},
    };
    for (const Case& c : cases) {
        SOCmnPointer<CTag> tag = channel();
        // The routing as the channel's property holds it before the report.
        SOCmnPointer<SODaSProperty> p = tag->getProperty(nid::Routing);
        ASSERT_TRUE(p);
        p->setConstantValue(platform::Variant::fromBstr(c.start));
        ASSERT_TRUE(tag->applyBgmRouting(c.names, c.added)) << c.names;
        EXPECT_EQ(tag->getBgmRouting().str(), c.expected) << c.start << " / " << c.names;
        EXPECT_EQ(tag->getRoutingPropertyText().str(), c.expected) << c.start << " / " << c.names;
    }
}

TEST_F(OpcFixture, BgmRoutingOnlyOnAChannelWithRoutingProperty) {
    ASSERT_EQ(opc->init(), 1);
    // A zone has no routing property and is no channel; an alarm tag has a routing property but is
    // no channel either.
    for (const char* type : {"Zone", "Fault"}) {
        SOCmnPointer<CTag> tag = channel(type);
        EXPECT_FALSE(tag->applyBgmRouting("Z1", true)) << type;
        EXPECT_TRUE(tag->getBgmRouting().isEmpty()) << type;
    }
    // A channel whose routing property was renamed after the tag was built has none by its name.
    SOCmnPointer<CTag> tag = channel();
    const SOCmnString name = namedId(nid::Routing).getName();
    namedId(nid::Routing).setName("Zones");
    EXPECT_FALSE(tag->applyBgmRouting("Z1", true));
    namedId(nid::Routing).setName(name);
    EXPECT_TRUE(tag->applyBgmRouting("Z1", true));
    EXPECT_EQ(tag->getBgmRouting().str(), "Z1");
}

TEST(BgmRoutingNames, ListContainsWholeNamesOnly) {
    EXPECT_TRUE(CTag::listContainsName("Z1,Z2", "Z2"));
    EXPECT_TRUE(CTag::listContainsName("Z1", "Z1"));
    EXPECT_FALSE(CTag::listContainsName("Z10,Z2", "Z1"));
    EXPECT_FALSE(CTag::listContainsName("AZ1", "Z1"));
    EXPECT_FALSE(CTag::listContainsName("Z1", ""));
    EXPECT_FALSE(CTag::listContainsName("", "Z1"));
}
