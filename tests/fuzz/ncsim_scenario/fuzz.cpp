// A scenario file as the simulator reads it at start: the text, the members it takes, and a
// controller model built from the result. A file is either refused with a reason (an exception
// the simulator reports) or yields a model that starts and stops; a file that holds a NUL byte is
// refused (JSON text never holds one; read up to it, the rest of the file would be dropped unseen).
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
        scenario = oi::sim::scenarioFromText(text, oi::sim::Scenario{});
    } catch (const std::exception& e) {
        if (e.what() == nullptr || *e.what() == '\0')
            __builtin_trap(); // a refusal names its reason
        return 0;
    }
    if (text.find('\0') != std::string_view::npos)
        __builtin_trap(); // a file with a NUL byte is refused
    try {
        oi::sim::ControllerModel model(std::move(scenario));
    } catch (const std::exception& e) {
        if (e.what() == nullptr || *e.what() == '\0')
            __builtin_trap();
    }
    return 0;
}
