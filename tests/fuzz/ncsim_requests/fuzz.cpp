// What a client sends to the simulator: call lines read by a client connection of the simulator
// (line splitting, size and depth limits, the call checks, the calls made on the controller model,
// the replies and callbacks written back), against a fresh model of the demo controller whose
// log-on is user "admin", password "pw". Its log-on challenge always hands out the same nonce,
// 0123456789abcdef four times, so that an input can hold a proof that logs on (the seeds do). Every
// line that comes back must pass the checks the binding applies to what it reads, and the replies
// answer the requests in their order: every whole line while each is a call line of at most
// 1 MiB, none from the first line that is not one (the seeds hold a call of exactly 1 MiB and the
// same one byte longer, each between two short calls).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../support/FuzzSupport.h"
#include "oi/OiTcpProtocol.h"
#include "oi/sim/ControllerModel.h"
#include "oi/sim/Scenario.h"
#include "oi/sim/SimServerConnection.h"

namespace {

// The documented limit of a line ('\r' included, '\n' not), stated here on its own so that a
// limit changed in the simulator shows up as a finding.
constexpr std::size_t kLineLimit = 1u << 20;

// The id of a call line within the limit, or 0 when the line is none. Whitespace at the end of a
// line changes nothing of its JSON: without it, a long line is judged apart from the size limit
// of the protocol's own checks.
std::uint64_t callId(std::string_view line) {
    if (line.size() > kLineLimit)
        return 0;
    const std::size_t end = line.find_last_not_of(" \t\r");
    const auto msg = oi::wire::parseLine(line.substr(0, end == std::string_view::npos ? 0 : end + 1));
    const oi::wire::CallSpec* spec = nullptr;
    if (!msg || !oi::wire::isCallLine(*msg, &spec))
        return 0;
    return msg->at("id").get<std::uint64_t>();
}

} // namespace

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
    std::vector<std::uint64_t> replies;
    for (std::string_view line : fuzzsupport::splitLines(received)) {
        const auto msg = oi::wire::parseLine(line);
        if (!msg)
            __builtin_trap(); // the simulator wrote something that is no line of the protocol
        const oi::wire::CallbackSpec* cb = nullptr;
        if (msg->contains("id")) {
            if (!(*msg)["id"].is_number_unsigned())
                __builtin_trap();
            replies.push_back((*msg)["id"].get<std::uint64_t>());
        } else if (!msg->contains("refused") && !oi::wire::isCallbackLine(*msg, &cb)) {
            __builtin_trap(); // neither a reply nor a known callback
        }
    }

    // The requests the replies answer, in order: the whole lines up to the first that is no call
    // line within the limit.
    auto lines = fuzzsupport::splitLines(input);
    const bool lastIsWhole = !input.empty() && input.back() == '\n';
    const bool lastOverlong = !lines.empty() && lines.back().size() > kLineLimit;
    if (!lastIsWhole && !lines.empty())
        lines.pop_back(); // a last piece without its '\n' is no request
    std::vector<std::uint64_t> answerable;
    for (std::string_view line : lines) {
        const std::uint64_t id = callId(line);
        if (id == 0)
            break;
        answerable.push_back(id);
    }
    // A connection ended by a line it refuses drops the replies not yet written: those that came
    // are the first ones. Otherwise every request is answered.
    const bool ended = answerable.size() < lines.size() || (!lastIsWhole && lastOverlong);
    if (replies.size() > answerable.size() || (!ended && replies.size() != answerable.size()))
        __builtin_trap(); // a reply to a line that is no call within the limit, or a call unanswered
    for (std::size_t i = 0; i < replies.size(); ++i)
        if (replies[i] != answerable[i])
            __builtin_trap(); // a reply out of order, or with another id than its request's
    return 0;
}
