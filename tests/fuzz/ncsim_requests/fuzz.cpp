// What a client sends to the simulator: call lines read by a client connection of the simulator
// (line splitting, size and depth limits, the call checks, the calls made on the controller model,
// the replies and callbacks written back), against a fresh model of the demo controller whose
// log-on is user "admin", password "pw". Its log-on challenge always hands out the same nonce,
// 0123456789abcdef four times, so that an input can hold a proof that logs on (the seeds do). Every
// line that comes back must pass the checks the binding applies to what it reads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "../support/FuzzSupport.h"
#include "oi/OiTcpProtocol.h"
#include "oi/sim/ControllerModel.h"
#include "oi/sim/Scenario.h"
#include "oi/sim/SimServerConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    oi::sim::Scenario scenario = oi::sim::demoScenario();
    scenario.password = "pw";
    auto model = std::make_shared<oi::sim::ControllerModel>(std::move(scenario));
    std::string received;
    {
        fuzzsupport::SocketPair pair;
        oi::sim::SimServerConnection::Options options;
        options.ioTimeoutMs = 10000;
        options.makeNonce = [] {
            return std::string("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
        };
        oi::sim::SimServerConnection connection(model, oi::OiTcpSocket(pair.release()), options);
        if (!connection.start())
            __builtin_trap();
        received = fuzzsupport::exchange(pair.peer(), input);
        connection.close();
    }
    model.reset();
    for (std::string_view line : fuzzsupport::splitLines(received)) {
        const auto msg = oi::wire::parseLine(line);
        if (!msg)
            __builtin_trap(); // the simulator wrote something that is no line of the protocol
        const oi::wire::CallbackSpec* cb = nullptr;
        if (msg->contains("id") || msg->contains("refused") || oi::wire::isCallbackLine(*msg, &cb))
            continue;
        __builtin_trap(); // neither a reply nor a known callback
    }
    return 0;
}
