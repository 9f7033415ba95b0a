// What a test script sends to the simulator's control socket: request lines read by a control
// session (line splitting, size and depth limits, every verb and its fields) against a fresh model
// of the demo controller. Every whole request line of at most 1 MiB gets exactly one reply line, in
// order: a JSON object with "ok", the request's id (null for a request without one, or for a line
// that is no JSON object), and on "ok" false the reason as "error". A line over 1 MiB ends the
// connection there, as documented: the lines before it may go unanswered, it and those after it
// are not answered (the seeds hold a request of exactly 1 MiB and the same one byte longer, each
// between two short requests).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "../support/FuzzSupport.h"
#include "oi/OiTcpProtocol.h"
#include "oi/sim/ControllerModel.h"
#include "oi/sim/Scenario.h"
#include "oi/sim/SimServerControl.h"

namespace {

using nlohmann::json;

// The documented limit of a line ('\r' included, '\n' not), stated here on its own so that a
// limit changed in the simulator shows up as a finding.
constexpr std::size_t kLineLimit = 1u << 20;

// A request line within the limit as the session reads it: nullopt when it refuses it as a line
// (no JSON object within the limits, or a NUL byte). Whitespace at the end of a line changes
// nothing of its JSON: without it, a long line is judged apart from the size limit of the
// protocol's own checks.
std::optional<json> readRequest(std::string_view line) {
    const std::size_t end = line.find_last_not_of(" \t\r");
    return oi::wire::parseLine(line.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

} // namespace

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
    auto requests = fuzzsupport::splitLines(input);
    if (!input.empty() && input.back() != '\n')
        requests.pop_back();
    // The lines up to the first one over the limit.
    std::size_t answerable = 0;
    while (answerable < requests.size() && requests[answerable].size() <= kLineLimit)
        ++answerable;
    const bool cut = fuzzsupport::hasOverlongLine(input, kLineLimit);
    const auto replies = fuzzsupport::splitLines(received);
    if (cut ? replies.size() > answerable : replies.size() != requests.size())
        __builtin_trap();
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const auto reply = json::parse(replies[i], nullptr, false);
        if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean() || !reply.contains("id"))
            __builtin_trap();
        const auto request = readRequest(requests[i]);
        json id = nullptr;
        if (request) {
            const auto it = request->find("id");
            if (it != request->end() && !it->is_structured())
                id = *it;
        }
        if (reply["id"] != id)
            __builtin_trap(); // the reply does not name its request
        const bool ok = reply["ok"].get<bool>();
        if (!request && ok)
            __builtin_trap(); // a line that is no JSON object within the limits is refused
        if (!ok && (!reply.contains("error") || !reply["error"].is_string() || reply["error"].empty()))
            __builtin_trap(); // a refusal names its reason
    }
    return 0;
}
