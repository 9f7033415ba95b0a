#pragma once
// What a simulated network controller is made of: its name and versions, its resources, BGM
// channels, units and the faults that exist when it starts. The simulator process reads it from a
// small JSON file; tests fill it in directly.
//
// JSON form (every member optional except "name"; names are case-sensitive):
//   { "name": "NC1", "serialNumber": 1, "openInterfaceVersion": "...", "controllerVersion": "...",
//     "zones": ["Z1", "Z2"], "zoneGroups": [{"name": "G1", "zones": ["Z1", "Z2"]}],
//     "controlOutputs": ["CO1"], "bgmChannels": [{"name": "BGM1", "routing": ["Z1"]}],
//     "units": [{"name": "AMP1", "type": 2, "serialNumber": 4660}],
//     "faults": [{"type": "AMPFAILURE", "unit": "AMP1", "state": 0, "faultText": "",
//                 "controlInput": ""}],
//     "evacAlarm": 2, "callDuration": 3000 }
// The accepted user name and password are not part of the file (the simulator takes them from
// its options and environment).
//
// Thread contract: a plain value.
#include "oi/OiTypes.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace oi::sim {

struct ScenarioZoneGroup {
    std::string name;
    std::vector<std::string> zones;
};

struct ScenarioBgmChannel {
    std::string name;
    std::vector<std::string> routing; // zones (or zone groups) the channel plays in at start
};

struct ScenarioUnit {
    std::string name;
    std::int32_t type = OIUT_POWERAMPLIFIER; // TOIUnitType
    std::uint32_t serialNumber = 0;
};

struct ScenarioFault {
    std::uint32_t type = OIDET_AMPFAILURE; // TOIDiagEventType of the fault group
    std::string unit;                      // originating unit; empty: the controller itself
    std::int32_t state = OIDES_NEW;        // TOIDiagEventState
    std::string faultText;                 // USERINJECTEDFAULT only
    std::string controlInput;              // the input's own name (SYSTEMINPUTCONTACT); empty: none
};

struct Scenario {
    std::string name = "NC";
    std::uint32_t serialNumber = 1;
    std::string openInterfaceVersion = "3.00.0001";
    std::string controllerVersion = "4.10.0001";
    std::string userName = "admin";
    std::string password; // never logged
    std::vector<std::string> zones;
    std::vector<ScenarioZoneGroup> zoneGroups;
    std::vector<std::string> controlOutputs;
    std::vector<ScenarioBgmChannel> bgmChannels;
    std::vector<ScenarioUnit> units;
    std::vector<ScenarioFault> faults;
    std::int32_t evacAlarm = OIAS_INACTIVE; // TOIAlarmState
    // How long the messages of a call play, in ms, before the controller ends it on its own;
    // 0: until it is stopped.
    std::uint32_t callDurationMs = 0;
};

// Reads the JSON form into a scenario whose userName and password are left as given in base.
// Throws std::invalid_argument with a text naming the offending member.
Scenario scenarioFromJson(const nlohmann::json& j, Scenario base = {});

// Reads a scenario file's content as scenarioFromJson does. Also throws std::invalid_argument for
// content holding a NUL byte (JSON text never holds one), and nlohmann::json::parse_error for
// content that is no JSON.
Scenario scenarioFromText(std::string_view content, Scenario base = {});

// A ready-made scenario for tests and trying things by hand: zones Z1..Z4, zone group G1 (Z1, Z2),
// control output CO1, BGM channel BGM1 routed to Z3, units AMP1 (amplifier) and CST1 (call
// station), one existing fault (AMPFAILURE on AMP1, state NEW).
Scenario demoScenario();

} // namespace oi::sim
