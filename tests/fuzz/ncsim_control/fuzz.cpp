// What a test script sends to the simulator's control socket: request lines read by a control
// session (line splitting, size and depth limits, every verb and its fields) against a fresh model
// of the demo controller. Every request gets exactly one reply line, a JSON object with "ok"; an
// input with a line over 1 MiB ends the connection there, as documented.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "../support/FuzzSupport.h"
#include "oi/OiTcpProtocol.h"
#include "oi/sim/ControllerModel.h"
#include "oi/sim/Scenario.h"
#include "oi/sim/SimServerControl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto model = std::make_shared<oi::sim::ControllerModel>(oi::sim::demoScenario());
    std::string received;
    {
        fuzzsupport::SocketPair pair;
        oi::sim::SimServerControl control(model, oi::OiTcpSocket(pair.release()), 10000);
        control.start();
        received = fuzzsupport::exchange(pair.peer(), input);
        control.close();
    }
    model.reset();
    // Whole lines only: the last piece without its '\n' is never read as a request.
    std::size_t requests = 0;
    for (char c : input)
        requests += c == '\n';
    const auto replies = fuzzsupport::splitLines(received);
    // A line over 1 MiB ends the control connection (docs/ncsim.md): no request is answered
    // twice, but those before it may go unanswered.
    const bool cut = fuzzsupport::hasOverlongLine(input, oi::wire::kMaxLineBytes);
    if (cut ? replies.size() > requests : replies.size() != requests)
        __builtin_trap();
    for (std::string_view line : replies) {
        const auto reply = nlohmann::json::parse(line, nullptr, false);
        if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean())
            __builtin_trap();
    }
    return 0;
}
