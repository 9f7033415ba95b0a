/*
 * Turns a JSON document into a Scenario laid over a base scenario: a member absent from the
 * document keeps base's value, and only "name" is required. Small helpers check each member's JSON
 * kind and integer range. Each failure throws std::invalid_argument with the prefix "scenario: "
 * and a label naming the member, such as "zones[2]". scenarioFromText refuses NUL bytes, then
 * parses and hands the value to scenarioFromJson. demoScenario builds a fixed scenario in code,
 * with no JSON involved.
 */
#include "oi/sim/Scenario.h"

#include <limits>
#include <stdexcept>
#include <utility>

namespace oi::sim {
namespace {

using nlohmann::json;

// Every check fails through here, so a caller catching std::invalid_argument sees all scenario
// errors with one prefix.
[[noreturn]] void bad(const std::string& what) {
    throw std::invalid_argument("scenario: " + what);
}

// Gives a pointer into j, or null when the key is absent; callers first make sure j is an object.
const json* member(const json& j, const char* key) {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

// There is no conversion: a number such as 5 is refused, not read as "5".
std::string text(const json& j, const std::string& where) {
    if (!j.is_string()) {
        bad(where + " must be a text");
    }
    return j.get<std::string>();
}

// An integer that T holds as it stands: -1 for an unsigned member, or a value past 32 bits, is
// refused rather than wrapped into some other serial number or type.
template <typename T>
T number(const json& j, const std::string& where) {
    // Stays false for floats, booleans, strings and null, so 2.0 is refused even though it is
    // whole.
    bool fits = false;
    // The unsigned branch comes first, because is_number_integer is also true for unsigned values
    // and get<int64_t> cannot hold those above INT64_MAX. For uint32_t, 4294967296 fails here and
    // -1 fails the signed range check below.
    if (j.is_number_unsigned()) {
        fits = j.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    } else if (j.is_number_integer()) {
        const auto v = j.get<std::int64_t>();
        fits = v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
               v <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
    }
    if (!fits) {
        bad(where + " must be an integer from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
            std::to_string(std::numeric_limits<T>::max()));
    }
    // The value was checked against T's range above, so this conversion cannot wrap.
    return j.get<T>();
}

// The index goes into the label, so the third bad entry of "zones" is reported as "zones[2]".
std::vector<std::string> texts(const json& j, const std::string& where) {
    if (!j.is_array()) {
        bad(where + " must be a list of texts");
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < j.size(); ++i) {
        out.push_back(text(j[i], where + "[" + std::to_string(i) + "]"));
    }
    return out;
}

// Returns the same reference so that callers can range-for over it right after the check.
const json& list(const json& j, const std::string& where) {
    if (!j.is_array()) {
        bad(where + " must be a list");
    }
    return j;
}

} // namespace

Scenario scenarioFromJson(const json& j, Scenario base) {
    if (!j.is_object()) {
        bad("the document must be an object");
    }
    // Starting from base keeps every member the document leaves out, including userName and
    // password, which the JSON form never sets.
    Scenario s = std::move(base);
    // "name" is required even when base already has one.
    const json* name = member(j, "name");
    if (name == nullptr) {
        bad("\"name\" is missing");
    }
    s.name = text(*name, "name");
    if (const json* v = member(j, "serialNumber")) {
        s.serialNumber = number<std::uint32_t>(*v, "serialNumber");
    }
    if (const json* v = member(j, "openInterfaceVersion")) {
        s.openInterfaceVersion = text(*v, "openInterfaceVersion");
    }
    if (const json* v = member(j, "controllerVersion")) {
        s.controllerVersion = text(*v, "controllerVersion");
    }
    if (const json* v = member(j, "zones")) {
        // Assigning replaces base's zones outright, and likewise for controlOutputs. Zone groups,
        // BGM channels, units and faults below are appended to base's lists.
        s.zones = texts(*v, "zones");
    }
    if (const json* v = member(j, "controlOutputs")) {
        s.controlOutputs = texts(*v, "controlOutputs");
    }
    if (const json* v = member(j, "zoneGroups")) {
        for (const auto& g : list(*v, "zoneGroups")) {
            // A non-object entry and an object without "name" give the same error.
            const json* n = g.is_object() ? member(g, "name") : nullptr;
            if (n == nullptr) {
                bad("every zone group needs a \"name\"");
            }
            // The group's zone names are not checked against s.zones.
            ScenarioZoneGroup group{text(*n, "zoneGroups.name"), {}};
            if (const json* z = member(g, "zones")) {
                group.zones = texts(*z, "zoneGroups.zones");
            }
            s.zoneGroups.push_back(std::move(group));
        }
    }
    if (const json* v = member(j, "bgmChannels")) {
        for (const auto& c : list(*v, "bgmChannels")) {
            const json* n = c.is_object() ? member(c, "name") : nullptr;
            if (n == nullptr) {
                bad("every BGM channel needs a \"name\"");
            }
            ScenarioBgmChannel channel{text(*n, "bgmChannels.name"), {}};
            if (const json* r = member(c, "routing")) {
                channel.routing = texts(*r, "bgmChannels.routing");
            }
            s.bgmChannels.push_back(std::move(channel));
        }
    }
    if (const json* v = member(j, "units")) {
        for (const auto& u : list(*v, "units")) {
            const json* n = u.is_object() ? member(u, "name") : nullptr;
            if (n == nullptr) {
                bad("every unit needs a \"name\"");
            }
            ScenarioUnit unit;
            unit.name = text(*n, "units.name");
            if (const json* t = member(u, "type")) {
                // Only the int32 range is checked, not whether the number is a known unit type;
                // when the member is absent, ScenarioUnit's default applies.
                unit.type = number<std::int32_t>(*t, "units.type");
            }
            if (const json* t = member(u, "serialNumber")) {
                unit.serialNumber = number<std::uint32_t>(*t, "units.serialNumber");
            }
            s.units.push_back(std::move(unit));
        }
    }
    if (const json* v = member(j, "faults")) {
        for (const auto& f : list(*v, "faults")) {
            if (!f.is_object()) {
                bad("every fault must be an object");
            }
            ScenarioFault fault;
            if (const json* t = member(f, "type")) {
                // A text is taken as a type name and looked up; any other value must be an
                // unsigned 32-bit number, which is not checked against known types.
                if (t->is_string()) {
                    auto code = diagEventTypeFromName(t->get<std::string>());
                    if (!code) {
                        bad("unknown fault type \"" + t->get<std::string>() + "\"");
                    }
                    fault.type = *code;
                } else {
                    fault.type = number<std::uint32_t>(*t, "faults.type");
                }
            }
            if (const json* t = member(f, "unit")) {
                fault.unit = text(*t, "faults.unit");
            }
            if (const json* t = member(f, "state")) {
                fault.state = number<std::int32_t>(*t, "faults.state");
            }
            if (const json* t = member(f, "faultText")) {
                fault.faultText = text(*t, "faults.faultText");
            }
            if (const json* t = member(f, "controlInput")) {
                fault.controlInput = text(*t, "faults.controlInput");
            }
            s.faults.push_back(std::move(fault));
        }
    }
    if (const json* v = member(j, "evacAlarm")) {
        s.evacAlarm = number<std::int32_t>(*v, "evacAlarm");
    }
    if (const json* v = member(j, "callDuration")) {
        // The JSON key "callDuration" fills the field callDurationMs.
        s.callDurationMs = number<std::uint32_t>(*v, "callDuration");
    }
    return s;
}

Scenario scenarioFromText(std::string_view content, Scenario base) {
    // The JSON parser ends its input at a NUL byte: the document before it would be read and the
    // rest of the file dropped unseen.
    if (const std::size_t nul = content.find('\0'); nul != std::string_view::npos) {
        bad("a NUL byte at offset " + std::to_string(nul) +
            ": a scenario file is JSON text, which holds none");
    }
    // A parse error comes out of json::parse before any scenario member is read.
    return scenarioFromJson(json::parse(content), std::move(base));
}

Scenario demoScenario() {
    Scenario s;
    s.name = "NC1";
    s.zones = {"Z1", "Z2", "Z3", "Z4"};
    s.zoneGroups = {{"G1", {"Z1", "Z2"}}};
    s.controlOutputs = {"CO1"};
    s.bgmChannels = {{"BGM1", {"Z3"}}};
    // Braced entries follow the member order of ScenarioUnit: name, type, serialNumber.
    s.units = {{"AMP1", OIUT_POWERAMPLIFIER, 0x12000001u}, {"CST1", OIUT_CALLSTATION, 0x01000002u}};
    // Braced entries follow the member order of ScenarioFault: type, unit, state, faultText,
    // controlInput.
    s.faults = {{OIDET_AMPFAILURE, "AMP1", OIDES_NEW, "", ""}};
    return s;
}

} // namespace oi::sim
