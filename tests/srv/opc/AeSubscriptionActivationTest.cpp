// The AE subscription's activation: the snapshot of the tags is taken on the application thread,
// behind whatever that thread has queued, and the client's call does not wait for it.
#include <gtest/gtest.h>

#include "OpcFixture.h"
#include "kit/SOAsSEntry.h"
#include "kit/SODaSEntry.h"
#include "platform/Event.h"
#include "srv/opc/CTag.h"
#include "support/TestServerApp.h"

using namespace opctest;

namespace {

// Holds the application thread until released.
struct Blocker {
    platform::Event entered{platform::Event::Reset::Manual};
    platform::Event go{platform::Event::Reset::Manual};
    int hold(std::uint32_t) {
        entered.set();
        go.wait(10000);
        return 1;
    }
};

TEST_F(OpcFixture, ActivationSnapshotIsPostedToTheApplicationThread) {
    TestServerApp* app = TestServerApp::install();
    ASSERT_EQ(app->initCommandTables(), 1);
    startServer(configWith(stateCells() + R"(<addressspace nrcallitems="2"/>)"));
    app->start();
    Blocker blocker;
    ASSERT_TRUE(app->postUpdate(0, &blocker, &Blocker::hold, false));
    ASSERT_TRUE(blocker.entered.wait(10000));

    // The subscription is active at once, but its snapshot waits behind the blocked thread.
    auto events = subscribe(aeClient());
    EXPECT_FALSE(events->waitFor(1, 100));
    // An update queued after the activation comes after the snapshot: never an older value last.
    struct Update {
        int apply(std::uint32_t v) {
            SOCmnPointer<SOCmnElement> leaf =
                SOAsSEntry::getInstance()->getDAEntry()->getNameSpaceRoot()->findLeaf("Call_1");
            CTag* tag = dynamic_cast<CTag*>(leaf.get());
            tag->updateValue(platform::Variant::fromUI4(v));
            tag->initAE("Start", CTag::InitAEMode::Activation);
            return 1;
        }
    } update;
    ASSERT_TRUE(app->postUpdate(11, &update, &Update::apply, false));
    blocker.go.set();
    ASSERT_TRUE(events->waitFor(3));
    const auto seen = events->items();
    ASSERT_EQ(seen[0].source, "Call_0");
    ASSERT_EQ(seen[1].source, "Call_1");
    EXPECT_EQ(seen[1].message, "Inactive");
    EXPECT_EQ(seen[2].source, "Call_1");
    EXPECT_EQ(seen[2].attributes.at(0).second, platform::Variant::fromI4(11));
    app->stop();
    CServerApp::deleteInstance();
}

} // namespace
