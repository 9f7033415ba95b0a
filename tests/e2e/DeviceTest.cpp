// The configured system as a client sees it: the device nodes with their fixed children and every
// datapoint of examples/config.xml in file order, the properties of unit tags and nodes, and no
// alias anywhere in the address space.
#include <gtest/gtest.h>

#include "e2e/ExampleSystem.h"

namespace e2e {
namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (std::string& l : splitLines(text))
        if (!l.empty())
            out.push_back(std::move(l));
    return out;
}

TEST(DeviceE2e, BrowseShowsTheDevicesWithTheirDatapointsInFileOrderAndNoAliases) {
    ExampleSystem system;
    auto proxy = system.server.start();

    auto [rc, root] = system.server.client({"browse"});
    ASSERT_EQ(rc, 0) << root;
    const auto rootItems = lines(root);
    ASSERT_GE(rootItems.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(rootItems.end() - 2, rootItems.end()),
              (std::vector<std::string>{"BuildingA", "BuildingB"}));

    auto [rcA, a] = system.server.client({"browse", "BuildingA"});
    ASSERT_EQ(rcA, 0) << a;
    std::vector<std::string> expected;
    for (const char* n : {"Fault", "Emergency", "State", "Zone1", "Zone2", "ZoneGroup1", "Out1", "ResetOut",
                          "BGM1", "SYC1", "SYC1B", "Amp1", "CST1", "AEX1", "CNX1", "FIB1", "MCI1"})
        expected.push_back(std::string("BuildingA.") + n);
    EXPECT_EQ(lines(a), expected);

    auto [rcB, b] = system.server.client({"browse", "BuildingB"});
    ASSERT_EQ(rcB, 0) << b;
    EXPECT_EQ(lines(b), (std::vector<std::string>{"BuildingB.Fault", "BuildingB.Emergency", "BuildingB.State",
                                                  "BuildingB.Zone3", "BuildingB.Zone4", "BuildingB.Out2",
                                                  "BuildingB.SYC2", "BuildingB.Amp2"}));

    // A unit tag carries its datapoint type, the node its hierarchy property.
    auto [rcP, amp] = system.server.client({"props", "BuildingA.Amp1"});
    EXPECT_NE(amp.find("5001\tDatapoint Type\t5012"), std::string::npos) << amp;
    EXPECT_NE(amp.find("10020\tEventId"), std::string::npos) << amp;
    auto [rcN, node] = system.server.client({"props", "BuildingA"});
    EXPECT_NE(node.find("6666\tHIERARCHY\t0"), std::string::npos) << node;

    // The aliases Mic, Hall and Lobby are nowhere: not browsable, not readable.
    auto [rcF, flat] = system.server.client({"browse", "--flat"});
    for (const char* alias : {"Mic", "Hall", "Lobby", "CST1Mic"})
        EXPECT_EQ(flat.find(std::string(".") + alias + "\n"), std::string::npos) << alias;
    for (const char* id : {"BuildingA.Hall", "BuildingA.Mic", "BuildingB.Lobby"}) {
        auto [rcR, read] = system.server.client({"read", id});
        EXPECT_NE(rcR, 0) << id << ": " << read;
    }
}

} // namespace
} // namespace e2e
