// A scenario file as the simulator reads it at start: the JSON text, the members it takes, and a
// controller model built from the result. A file is either refused with a reason (an exception
// the simulator reports) or yields a model that starts and stops.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>

#include "oi/sim/ControllerModel.h"
#include "oi/sim/Scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    oi::sim::Scenario scenario;
    try {
        scenario = oi::sim::scenarioFromJson(nlohmann::json::parse(text), oi::sim::Scenario{});
    } catch (const std::exception& e) {
        if (e.what() == nullptr || *e.what() == '\0')
            __builtin_trap(); // a refusal names its reason
        return 0;
    }
    try {
        oi::sim::ControllerModel model(std::move(scenario));
    } catch (const std::exception& e) {
        if (e.what() == nullptr || *e.what() == '\0')
            __builtin_trap();
    }
    return 0;
}
