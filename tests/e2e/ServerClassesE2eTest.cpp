// The alarm and event area space as a person browses it with calvora-opc: the device nodes are
// the areas, their tags the sources (printed as `events --source` takes them), and a wildcard
// filter picks names exactly; and the two server classes as registration writes them. (The end
// of a server at its last client, with and without "-embedding", is proven in ActivationTest.cpp.)
#include <gtest/gtest.h>

#include <tuple>

#include "e2e/E2eSupport.h"
#include "platform/Registry.h"
#include "srv/opc/OpcManager.h"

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
        {{"sources", "BuildingA", "--filter", "Z*"},
         {"BuildingA.Zone1", "BuildingA.Zone2", "BuildingA.ZoneGroup1"}},
        {{"sources", "BuildingA", "--filter", "Zone#"}, {"BuildingA.Zone1", "BuildingA.Zone2"}},
    };
    for (const auto& c : cases) {
        auto [code, out] = staged.client(c.args);
        EXPECT_EQ(code, 0) << c.args[0] << "\n" << out;
        EXPECT_EQ(splitLines(out), c.names) << c.args[0] << "\n" << out;
    }
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(kGenerous), std::optional<int>(0)) << server->output();
}

// -regserver writes each server class under its own ProgIDs: the DA ProgIDs name the DA class id
// and the AE ProgIDs the AE class id, each class points back to its own ProgIDs, its own
// executable and socket, and only its own component categories; -unregserver removes them again.
TEST(ServerClasses, RegistrationPutsEachClassIdUnderItsOwnProgIds) {
    StagedServer staged(false);
    auto [code, out] = testsupport::runToEnd(staged.serverOptions({"-regserver"}), kGenerous);
    ASSERT_EQ(code, 0) << out;
    platform::Registry reg(staged.registry);
    auto value = [&](const std::string& key, const std::string& name = "") {
        std::string v;
        return reg.getValue(key, name, v) ? v : std::string("<missing>");
    };
    struct Class {
        const char* progId;
        const char* versionIndependent;
        const char* classId;
        std::vector<std::string> categories;
    } classes[] = {
        {"Keltra.CalvoraProxy30.DA.1",
         "Keltra.CalvoraProxy30.DA",
         OpcManager::kDAClassId,
         {"{63D5F430-CFE4-11d1-B2C8-0060083BA1FB}", "{63D5F432-CFE4-11d1-B2C8-0060083BA1FB}",
          "{CC603642-66D7-48f1-B69A-B625E73652D7}"}},
        {"Keltra.CalvoraProxy30.AE.1",
         "Keltra.CalvoraProxy30.AE",
         OpcManager::kAEClassId,
         {"{58E13251-AC87-11d1-84D5-00608CB8A7E9}"}},
    };
    EXPECT_NE(std::string(OpcManager::kDAClassId), OpcManager::kAEClassId);
    for (const Class& c : classes) {
        SCOPED_TRACE(c.progId);
        const std::string clsKey = std::string("CLSID\\") + c.classId;
        EXPECT_EQ(value(std::string(c.progId) + "\\CLSID"), c.classId);
        EXPECT_EQ(value(std::string(c.versionIndependent) + "\\CLSID"), c.classId);
        EXPECT_EQ(value(std::string(c.versionIndependent) + "\\CurVer"), c.progId);
        EXPECT_EQ(value(clsKey + "\\ProgID"), c.progId);
        EXPECT_EQ(value(clsKey + "\\VersionIndependentProgID"), c.versionIndependent);
        EXPECT_EQ(value(clsKey), "Calvora Proxy V3.0");
        EXPECT_EQ(value(clsKey, "Vendor"), "Keltra Security Systems");
        EXPECT_EQ(value(clsKey + "\\LocalServer32"), staged.exe);
        EXPECT_EQ(value(clsKey + "\\LocalServer32", "Socket"), staged.socket());
        EXPECT_EQ(reg.enumSubKeys(clsKey + "\\Implemented Categories"), c.categories);
    }

    std::tie(code, out) = testsupport::runToEnd(staged.serverOptions({"-unregserver"}), kGenerous);
    ASSERT_EQ(code, 0) << out;
    platform::Registry after(staged.registry);
    for (const Class& c : classes) {
        EXPECT_FALSE(after.keyExists(c.progId)) << c.progId;
        EXPECT_FALSE(after.keyExists(c.versionIndependent)) << c.versionIndependent;
        EXPECT_FALSE(after.keyExists(std::string("CLSID\\") + c.classId)) << c.classId;
    }
}

// Every property item of the address space reports as its canonical type the type of the values
// it serves: in the properties list, when added as an item, and in what a read gives.
TEST(ServerClasses, EveryPropertyItemIsOfTheTypeItServes) {
    StagedServer staged;
    auto server = staged.start();
    LineSession s(staged.socket());
    ASSERT_TRUE(s.ok());
    int id = 1;
    auto call = [&](nlohmann::json req) {
        req["id"] = id++;
        return s.call(req);
    };
    ASSERT_EQ(call({{"op", "open"}, {"server", "DA"}})["hr"], 0);
    const nlohmann::json g = call({{"op", "addGroup"}, {"server", 1}, {"active", false}});
    ASSERT_EQ(g["hr"], 0);
    const nlohmann::json leaves = call({{"op", "browse"}, {"server", 1}, {"branch", ""}, {"type", "flat"}});
    ASSERT_GT(leaves["elements"].size(), 10u);
    int served = 0;
    for (const auto& leaf : leaves["elements"]) {
        const nlohmann::json props =
            call({{"op", "properties"}, {"server", 1}, {"itemId", leaf["itemId"]}, {"values", true}});
        for (const auto& p : props["properties"]) {
            if (p["itemId"] == "" || p["hr"] != 0 || p["value"]["type"] == "VT_EMPTY")
                continue;
            SCOPED_TRACE(p.dump());
            ++served;
            EXPECT_EQ(p["dataType"], p["value"]["type"]);
            const nlohmann::json v = call(
                {{"op", "validateItems"}, {"server", 1}, {"group", g["group"]}, {"items", {p["itemId"]}}});
            EXPECT_EQ(v["items"][0]["dataType"], p["value"]["type"]);
            const nlohmann::json r = call({{"op", "read"}, {"server", 1}, {"items", {p["itemId"]}}});
            EXPECT_EQ(r["values"][0]["value"]["type"], p["value"]["type"]);
        }
    }
    EXPECT_GT(served, 10);
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(kGenerous), std::optional<int>(0)) << server->output();
}
