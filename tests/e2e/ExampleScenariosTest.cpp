// The example system that scripts/run starts: one simulator scenario (examples/ncsim/<name>.json)
// per communication unit of examples/config.xml. Each must load as calvora-ncsim loads it, hold
// an existing fault (a controller's connection runs only once its fault replay has ended), and
// offer exactly the zones, zone groups, control outputs, BGM channels and units that config.xml
// configures for the device on that controller: a name the controller does not know leaves the
// server's tag for it without a state.
#include <gtest/gtest.h>

#include <expat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "oi/sim/ControllerModel.h"
#include "oi/sim/Scenario.h"

namespace {

namespace fs = std::filesystem;

const fs::path kExamples = fs::path(CALVORA_SOURCE_DIR) / "examples";

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// What a controller offers, as config.xml names it or as a scenario holds it.
struct Offer {
    std::set<std::string> zones, zoneGroups, controlOutputs, bgmChannels;
    std::map<std::string, std::int32_t> units; // name -> Open Interface unit type
    bool operator==(const Offer&) const = default;
};

struct Device {
    std::string controller, backup;
    std::vector<std::pair<std::string, std::string>> datapoints; // (type, name)
};

struct ExampleConfig {
    std::vector<std::string> comUnits;
    std::vector<Device> devices;

    // The union of the devices on `controller`, as main or as backup controller. A device's own
    // network-controller datapoint is the controller itself, not a unit of its scenario.
    Offer offerOf(const std::string& controller) const {
        static const std::map<std::string, std::int32_t> unitTypes = {
            {"Call station", 0},    {"Power amplifier", 2},   {"Audio expander", 3},
            {"Fiber interface", 4}, {"Cobranet expander", 5}, {"Multichannel interface", 7}};
        Offer o;
        for (const auto& d : devices) {
            if (d.controller != controller && d.backup != controller)
                continue;
            for (const auto& [type, name] : d.datapoints) {
                if (type == "Zone")
                    o.zones.insert(name);
                else if (type == "Zone group")
                    o.zoneGroups.insert(name);
                else if (type == "Control output")
                    o.controlOutputs.insert(name);
                else if (type == "BGM channel")
                    o.bgmChannels.insert(name);
                else if (auto it = unitTypes.find(type); it != unitTypes.end())
                    o.units[name] = it->second;
            }
        }
        return o;
    }
};

ExampleConfig readExampleConfig() {
    ExampleConfig config;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &config);
    XML_SetStartElementHandler(parser, [](void* user, const XML_Char* element, const XML_Char** attrs) {
        auto& c = *static_cast<ExampleConfig*>(user);
        std::map<std::string, std::string> a;
        for (int i = 0; attrs[i] != nullptr; i += 2)
            a[attrs[i]] = attrs[i + 1];
        if (std::strcmp(element, "communicationunit") == 0)
            c.comUnits.push_back(a["name"]);
        else if (std::strcmp(element, "device") == 0)
            c.devices.push_back({a["communicationunitname"], a["redundantunitname"], {}});
        else if (std::strcmp(element, "datapoint") == 0 && !c.devices.empty())
            c.devices.back().datapoints.emplace_back(a["datapointtypeid"], a["name"]);
    });
    const std::string text = readText(kExamples / "config.xml");
    const bool parsed = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    EXPECT_TRUE(parsed) << "examples/config.xml is not well-formed";
    return config;
}

Offer offerOf(const oi::sim::Scenario& s) {
    Offer o;
    o.zones.insert(s.zones.begin(), s.zones.end());
    for (const auto& g : s.zoneGroups)
        o.zoneGroups.insert(g.name);
    o.controlOutputs.insert(s.controlOutputs.begin(), s.controlOutputs.end());
    for (const auto& c : s.bgmChannels)
        o.bgmChannels.insert(c.name);
    for (const auto& u : s.units)
        o.units[u.name] = u.type;
    return o;
}

std::ostream& operator<<(std::ostream& os, const std::set<std::string>& names) {
    for (const auto& n : names)
        os << ' ' << n;
    return os;
}

std::ostream& operator<<(std::ostream& os, const Offer& o) {
    os << "zones:" << o.zones << "; zone groups:" << o.zoneGroups << "; control outputs:" << o.controlOutputs
       << "; BGM channels:" << o.bgmChannels << "; units:";
    for (const auto& [name, type] : o.units)
        os << ' ' << name << '(' << type << ')';
    return os;
}

TEST(ExampleScenarios, OnePerControllerLoadingAndMatchingItsDevice) {
    const ExampleConfig config = readExampleConfig();
    ASSERT_FALSE(config.comUnits.empty());

    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(kExamples / "ncsim"))
        if (e.path().extension() == ".json")
            files.insert(e.path().stem().string());
    EXPECT_EQ(files, std::set<std::string>(config.comUnits.begin(), config.comUnits.end()))
        << "examples/ncsim holds one scenario per communication unit of examples/config.xml";

    for (const auto& controller : config.comUnits) {
        SCOPED_TRACE(controller);
        const fs::path file = kExamples / "ncsim" / (controller + ".json");
        const auto json = nlohmann::json::parse(readText(file), nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << file << " is not JSON";
        oi::sim::Scenario scenario;
        ASSERT_NO_THROW(scenario = oi::sim::scenarioFromJson(json));
        // The simulator builds its model from the scenario; what the model refuses, it refuses.
        EXPECT_NO_THROW(oi::sim::ControllerModel{scenario});
        EXPECT_EQ(scenario.name, controller);
        EXPECT_FALSE(scenario.faults.empty());
        EXPECT_EQ(offerOf(scenario), config.offerOf(controller));
    }
}

} // namespace
