// The alarm and event area space as a person browses it with calvora-opc: the device nodes are
// the areas, their tags the sources, and a wildcard filter picks names exactly. (The end of a
// server at its last client, with and without "-embedding", is proven in ActivationTest.cpp.)
#include <gtest/gtest.h>

#include "e2e/E2eSupport.h"

using namespace e2e;

TEST(ServerClasses, AreasAndFilteredSourcesListExactlyTheMatchingNames) {
    StagedServer staged;
    auto server = staged.start();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> names; // the whole output, in this order
    };
    const Case cases[] = {
        {{"areas"}, {"BuildingA", "BuildingB"}},
        {{"sources", "BuildingA", "--filter", "Z*"}, {"Zone1", "Zone2", "ZoneGroup1"}},
        {{"sources", "BuildingA", "--filter", "Zone#"}, {"Zone1", "Zone2"}},
    };
    for (const auto& c : cases) {
        auto [code, out] = staged.client(c.args);
        EXPECT_EQ(code, 0) << c.args[0] << "\n" << out;
        EXPECT_EQ(splitLines(out), c.names) << c.args[0] << "\n" << out;
    }
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(kGenerous), std::optional<int>(0)) << server->output();
}
