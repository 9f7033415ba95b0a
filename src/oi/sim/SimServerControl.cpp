#include "oi/sim/SimServerControl.h"

#include "oi/DiagEvent.h"
#include "oi/OiTcpProtocol.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace oi::sim {

namespace {

using nlohmann::json;

// A request that cannot be carried out; its text goes back to the client.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const json& field(const json& req, const char* name) {
    const auto it = req.find(name);
    if (it == req.end()) {
        throw Refused(std::string("missing field '") + name + "'");
    }
    return *it;
}

std::string textField(const json& req, const char* name) {
    const json& v = field(req, name);
    if (!v.is_string() || v.get_ref<const std::string&>().empty()) {
        throw Refused(std::string("'") + name + "' must be a non-empty text");
    }
    return v.get<std::string>();
}

// The method a script applies to: one the controller answers (docs/ncsim.md, section 3). A name
// the controller never sees would make the script wait forever without a word.
std::string methodField(const json& req) {
    std::string name = textField(req, "call");
    if (wire::findCall(name) == nullptr) {
        throw Refused("'" + name + "' is no call that the controller answers");
    }
    return name;
}

int countField(const json& req, const char* name, int fallback) {
    if (!req.contains(name)) {
        if (fallback > 0) {
            return fallback;
        }
        field(req, name); // raises the "missing" refusal
    }
    const json& v = req.at(name);
    if (!v.is_number_integer() || v.get<std::int64_t>() < 1 || v.get<std::int64_t>() > 1000000) {
        throw Refused(std::string("'") + name + "' must be an integer from 1 to 1000000");
    }
    return v.get<int>();
}

bool boolField(const json& req, const char* name) {
    if (!req.contains(name)) {
        return false;
    }
    const json& v = req.at(name);
    if (!v.is_boolean()) {
        throw Refused(std::string("'") + name + "' must be true or false");
    }
    return v.get<bool>();
}

void inject(ControllerModel& model, const json& req) {
    const std::string cb = textField(req, "cb");
    const json args = req.contains("args") ? req.at("args") : json::object();
    if (!args.is_object()) {
        throw Refused("'args' must be an object");
    }
    if (cb == "connectionBroken") {
        if (!args.empty()) {
            throw Refused("connectionBroken takes no arguments");
        }
        model.injectConnectionBroken();
        return;
    }
    if (cb == "diagEvent") {
        // As on the wire, but "source" may be left out and the type may be given by its name.
        const bool hasSource = args.contains("source");
        if (!args.contains("action") || !args.contains("event") || args.size() != (hasSource ? 3u : 2u) ||
            !wire::isKind(args.at("action"), wire::Kind::Int) ||
            (hasSource && !wire::isKind(args.at("source"), wire::Kind::Int))) {
            throw Refused("diagEvent takes action (integer), event (object) and optionally source");
        }
        const std::int32_t action = args.at("action").get<std::int32_t>();
        DiagEventData data;
        try {
            data = args.at("event").get<DiagEventData>();
        } catch (const std::exception& e) {
            throw Refused(std::string("diagEvent: bad event: ") + e.what());
        }
        model.injectDiagEvent(action, data);
        return;
    }
    const wire::CallbackSpec* spec = wire::findCallback(cb);
    if (spec == nullptr) {
        throw Refused("unknown callback '" + cb + "'");
    }
    if (!wire::matchesFields(args, spec->args)) {
        std::string expect;
        for (const wire::Field& f : spec->args) {
            expect += expect.empty() ? f.name : std::string(", ") + f.name;
        }
        throw Refused(cb + " takes exactly: " + expect);
    }
    const auto i32 = [&](const char* n) { return args.at(n).get<std::int32_t>(); };
    const auto u32 = [&](const char* n) { return args.at(n).get<std::uint32_t>(); };
    const auto text = [&](const char* n) { return args.at(n).get<std::string>(); };
    if (cb == "resourceState") {
        model.injectResourceState(text("resources"), i32("state"), i32("priority"), u32("callId"));
    } else if (cb == "faultAlarmState") {
        model.injectFaultAlarmState(i32("state"));
    } else if (cb == "evacAlarmState") {
        model.injectEvacAlarmState(i32("state"));
    } else if (cb == "callState") {
        model.injectCallState(u32("callId"), i32("state"));
    } else if (cb == "bgmRouting") {
        model.injectBgmRouting(text("channel"), args.at("added").get<VariantBool>(), text("routing"));
    }
}

json callLog(const ControllerModel& model) {
    json out = json::array();
    for (const CallRecord& r : model.callLog()) {
        json entry = {{"session", r.session}, {"call", r.method}, {"args", r.args}};
        if (!r.error.empty()) {
            entry["error"] = r.error;
        }
        out.push_back(std::move(entry));
    }
    return out;
}

} // namespace

SimServerControl::SimServerControl(std::shared_ptr<ControllerModel> model, OiTcpSocket socket,
                                   int ioTimeoutMs)
    : m_model(std::move(model)), m_socket(std::move(socket)), m_ioTimeoutMs(ioTimeoutMs) {}

SimServerControl::~SimServerControl() {
    close();
    m_socket.close();
}

void SimServerControl::start() {
    m_thread = std::thread([this] { run(); });
}

void SimServerControl::close() {
    m_socket.shutdownBoth();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void SimServerControl::run() {
    OiTcpLineReader reader(m_socket.fd(), wire::kMaxLineBytes);
    std::string line;
    while (reader.next(line) == OiTcpLineReader::Result::Line) {
        json reply;
        if (auto req = wire::parseLine(line)) {
            reply = execute(*m_model, *req);
        } else {
            reply = {{"id", nullptr}, {"ok", false}, {"error", "not a JSON object within the limits"}};
        }
        if (!m_socket.sendAll(wire::toLine(reply), m_ioTimeoutMs)) {
            break;
        }
    }
    m_socket.shutdownBoth();
    m_finished = true;
}

json SimServerControl::execute(ControllerModel& model, const json& request) {
    json reply = {{"id", nullptr}, {"ok", true}};
    try {
        if (!request.is_object()) {
            throw Refused("a request must be an object");
        }
        if (const auto id = request.find("id"); id != request.end()) {
            if (id->is_structured()) {
                throw Refused("'id' must be a number or a text");
            }
            reply["id"] = *id;
        }
        const std::string verb = textField(request, "verb");
        if (verb == "busy") {
            model.scriptBusy(methodField(request), countField(request, "count", 0));
        } else if (verb == "fail") {
            model.scriptFailure(methodField(request), textField(request, "error"),
                                countField(request, "count", 1));
        } else if (verb == "refuseLogons") {
            const int count = countField(request, "count", 0);
            if (request.contains("error")) {
                model.refuseLogOns(count, textField(request, "error"));
            } else {
                model.refuseLogOns(count);
            }
        } else if (verb == "drop") {
            model.dropConnections();
        } else if (verb == "inject") {
            inject(model, request);
        } else if (verb == "omitReplayMarkers") {
            model.setReplayMarkers(!boolField(request, "fault"), !boolField(request, "general"));
        } else if (verb == "calls") {
            reply["calls"] = callLog(model);
        } else {
            throw Refused("unknown verb '" + verb + "'");
        }
    } catch (const Refused& e) {
        reply["ok"] = false;
        reply["error"] = e.what();
    } catch (const std::exception& e) {
        reply["ok"] = false;
        reply["error"] = std::string("failed: ") + e.what();
    }
    return reply;
}

} // namespace oi::sim
