// The server's life as COM would lead it: a server started with "-embedding" ends after its last
// client, one started by hand keeps serving; a client that names a registered ProgID starts a
// stopped server and is served; after unregistration the ProgID is unknown to the client.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "e2e/E2eSupport.h"

using nlohmann::json;
using namespace e2e;

TEST(Activation, EmbeddedServerEndsAfterItsLastClientAHandStartedOneKeepsServing) {
    StagedServer staged;
    {
        auto embedded = staged.start({"-embedding"});
        auto [code, out] = staged.client({"status"});
        EXPECT_EQ(code, 0) << out;
        EXPECT_EQ(embedded->wait(kGenerous), std::optional<int>(0)) << embedded->output();
        EXPECT_FALSE(std::filesystem::exists(staged.socket()));
    }
    {
        auto byHand = staged.start();
        auto [code, out] = staged.client({"status"});
        EXPECT_EQ(code, 0) << out;
        // The kit has seen its last client go...
        ASSERT_TRUE(eventually([&] { return staged.traceHolds("Client 1 released"); })) << byHand->output();
        // ...and the server still serves.
        std::tie(code, out) = staged.client({"read", "Call_0"});
        EXPECT_EQ(code, 0) << out;
        EXPECT_FALSE(byHand->wait(std::chrono::milliseconds(0)).has_value());
        byHand->signal(SIGTERM);
        EXPECT_EQ(byHand->wait(kGenerous), std::optional<int>(0)) << byHand->output();
    }
}

TEST(Activation, ProgIdStartsAStoppedServerAndIsUnknownAfterUnregistration) {
    StagedServer staged;
    auto [code, out] = testsupport::runToEnd(staged.serverOptions({"-regserver"}), kGenerous);
    ASSERT_EQ(code, 0) << out;

    // Nothing runs: the client starts the server, which ends again after the client has left.
    // Clients one right after the other may meet the server on its way out; they are served
    // all the same, by a new one.
    for (const char* progId :
         {"Keltra.CalvoraProxy30.DA", "Keltra.CalvoraProxy30.DA.1", "Keltra.CalvoraProxy30.DA"}) {
        std::tie(code, out) = staged.client({"--progid", progId, "status"}, false);
        EXPECT_EQ(code, 0) << progId << "\n" << out;
        EXPECT_NE(out.find("Vendor: Keltra Security Systems"), std::string::npos) << out;
    }
    // `events` takes the AE class by default.
    std::tie(code, out) = staged.client({"events", "--source", "Call_0", "--count", "1"}, false);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("\tCall_0\t"), std::string::npos) << out;

    // Every server that was started this way ends once its clients are gone.
    EXPECT_TRUE(eventually([&] { return processesIn(staged.dir.path()).empty(); }))
        << processesIn(staged.dir.path()).size() << " server(s) still running";

    std::tie(code, out) = testsupport::runToEnd(staged.serverOptions({"-unregserver"}), kGenerous);
    ASSERT_EQ(code, 0) << out;
    std::tie(code, out) = staged.client({"--progid", "Keltra.CalvoraProxy30.DA", "status"}, false);
    EXPECT_EQ(code, 3) << out;
    EXPECT_NE(out.find("ProgID \"Keltra.CalvoraProxy30.DA\" is not registered"), std::string::npos) << out;
    EXPECT_TRUE(processesIn(staged.dir.path()).empty());
}

// A registered server whose executable is gone ends the activation at once with the reason.
TEST(Activation, RegisteredServerThatCannotBeStartedEndsTheClientWithThree) {
    StagedServer staged;
    auto [code, out] = testsupport::runToEnd(staged.serverOptions({"-regserver"}), kGenerous);
    ASSERT_EQ(code, 0) << out;
    std::filesystem::remove(staged.exe);
    std::tie(code, out) = staged.client({"--progid", "Keltra.CalvoraProxy30.DA", "status"}, false);
    EXPECT_EQ(code, 3) << out;
    EXPECT_NE(out.find("cannot be executed"), std::string::npos) << out;
}
