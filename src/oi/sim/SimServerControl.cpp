/*
 * Serves one control connection: each request line is parsed as JSON, carried out against the
 * shared ControllerModel through execute(), and answered with exactly one reply line on the same
 * socket. The field helpers in the anonymous namespace check each request field and throw Refused
 * with a readable reason. execute() catches that, so a bad request gives an "ok": false reply and
 * the loop goes on to the next line. The session thread runs from start() until the peer closes, a
 * line cannot be read, or a reply cannot be sent; close() shuts the socket to end a blocked read
 * and then joins the thread.
 */
#include "oi/sim/SimServerControl.h"

#include "oi/DiagEvent.h"
#include "oi/OiTcpProtocol.h"

#include <limits>
#include <optional>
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

// Looks up a required member and returns a reference into the request; a missing member becomes a
// Refused naming the field.
const json& field(const json& req, const char* name) {
    const auto it = req.find(name);
    if (it == req.end()) {
        throw Refused(std::string("missing field '") + name + "'");
    }
    return *it;
}

// Accepts only a non-empty JSON string; a number, null or "" is refused with the same message.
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
    // The name must first pass textField, so an empty or non-text "call" is refused before the
    // lookup.
    std::string name = textField(req, "call");
    if (wire::findCall(name) == nullptr) {
        throw Refused("'" + name + "' is no call that the controller answers");
    }
    return name;
}

// A fallback of 0 or less makes the field required: in that case field() is called only for its
// throw, and control never reaches req.at().
int countField(const json& req, const char* name, int fallback) {
    if (!req.contains(name)) {
        if (fallback > 0) {
            return fallback;
        }
        field(req, name); // raises the "missing" refusal
    }
    const json& v = req.at(name);
    // The range is checked on the signed value before get<int>(), so the narrowing cannot lose
    // digits; 1000000 fits in int.
    if (!v.is_number_integer() || v.get<std::int64_t>() < 1 || v.get<std::int64_t>() > 1000000) {
        throw Refused(std::string("'") + name + "' must be an integer from 1 to 1000000");
    }
    return v.get<int>();
}

// A number field within [lo, hi]; fallback when absent (nullopt fallback: required).
std::int64_t numberField(const json& req, const char* name, std::int64_t lo, std::int64_t hi,
                         std::optional<std::int64_t> fallback = std::nullopt) {
    // A present field is always checked, even when a fallback exists; only an absent field takes
    // the fallback.
    if (!req.contains(name) && fallback) {
        return *fallback;
    }
    const json& v = field(req, name);
    // The unsigned test comes first because a value above INT64_MAX held as unsigned would wrap
    // negative under get<int64_t>(). For example, 2^63 with hi = INT64_MAX is refused by this test
    // instead of being read as INT64_MIN.
    if (!v.is_number_integer() ||
        (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(hi)) ||
        v.get<std::int64_t>() < lo || v.get<std::int64_t>() > hi) {
        throw Refused(std::string("'") + name + "' must be an integer from " + std::to_string(lo) + " to " +
                      std::to_string(hi));
    }
    return v.get<std::int64_t>();
}

// Absent gives an empty string, which callers cannot tell apart from an explicit "".
std::string optionalText(const json& req, const char* name) {
    if (!req.contains(name)) {
        return {};
    }
    const json& v = req.at(name);
    if (!v.is_string()) {
        throw Refused(std::string("'") + name + "' must be a text");
    }
    return v.get<std::string>();
}

// The sessions a script is for: "session" (a number) and/or "user" (a text); neither: all.
ControllerModel::Target targetOf(const json& req) {
    ControllerModel::Target t;
    // An absent session yields 0, a value no request can give explicitly because the lower bound
    // is 1.
    t.session =
        static_cast<SessionId>(numberField(req, "session", 1, std::numeric_limits<std::int64_t>::max(), 0));
    t.user = optionalText(req, "user");
    return t;
}

// Required, and limited to the full uint32 range so the cast keeps every value.
std::uint32_t callIdField(const json& req) {
    return static_cast<std::uint32_t>(numberField(req, "callId", 0, 0xFFFFFFFFll));
}

// Absent reads as false, so callers that negate it get true by default.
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

// Pushes one simulated callback from the controller into the model, as named by "cb" with its
// arguments in "args".
void inject(ControllerModel& model, const json& req) {
    const std::string cb = textField(req, "cb");
    // Copies args so that the diagEvent branch can edit its own copy of the event.
    const json args = req.contains("args") ? req.at("args") : json::object();
    if (!args.is_object()) {
        throw Refused("'args' must be an object");
    }
    // connectionBroken is handled before the callback table lookup and accepts only an empty args
    // object.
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
        // The size test rejects any extra member: exactly 2 keys without source and 3 with it.
        if (!args.contains("action") || !args.contains("event") || args.size() != (hasSource ? 3u : 2u) ||
            !wire::isKind(args.at("action"), wire::Kind::Int) ||
            (hasSource && !wire::isKind(args.at("source"), wire::Kind::Int))) {
            throw Refused("diagEvent takes action (integer), event (object) and optionally source");
        }
        const std::int32_t action = args.at("action").get<std::int32_t>();
        json event = args.at("event");
        // A type given as a name is replaced by its numeric code, so the wire check below sees
        // only numeric types.
        if (event.is_object() && event.contains("type") && event.at("type").is_string()) {
            const auto code = diagEventTypeFromName(event.at("type").get<std::string>());
            if (!code) {
                throw Refused("diagEvent: unknown event type '" + event.at("type").get<std::string>() + "'");
            }
            event["type"] = *code;
        }
        // The same checks a client applies to the line: nothing out of range gets through wrapped.
        if (!wire::isEventObject(event)) {
            throw Refused("diagEvent: the event is not a well-formed diagnostic event (docs/ncsim.md, "
                          "section 4)");
        }
        // Conversion errors from the JSON mapping are turned into Refused so the client sees the
        // cause.
        DiagEventData data;
        try {
            data = event.get<DiagEventData>();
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
    // After this match the lambdas below can call at() and get<>() without further checks on
    // presence or kind.
    if (!wire::matchesFields(args, spec->args)) {
        // Builds the expected list with separators only between names: for fields a and b it gives
        // "a, b".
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

// Turns the model's call log into a JSON array with one object per recorded call; "error" is added
// only for calls that recorded one.
json callLog(const ControllerModel& model) {
    json out = json::array();
    for (const CallRecord& r : model.callLog()) {
        json entry = {{"session", r.session}, {"call", r.method}, {"args", r.args}, {"size", r.size}};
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

// close() must run first: it shuts the socket so the reader thread leaves its blocking read and
// can be joined, and only then is the descriptor released.
SimServerControl::~SimServerControl() {
    close();
    m_socket.close();
}

// The thread captures this, so the object must outlive it; the destructor ensures that by joining
// through close().
void SimServerControl::start() {
    m_thread = std::thread([this] { run(); });
}

// Shutting both directions makes a blocked read in run() return, so the join below cannot wait
// forever on a silent client; calling this again is harmless since the thread is then no longer
// joinable.
void SimServerControl::close() {
    m_socket.shutdownBoth();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void SimServerControl::run() {
    OiTcpLineReader reader(m_socket.fd(), wire::kMaxLineBytes);
    std::string line;
    // Any result other than a full line ends the session: end of stream, a read error, or a line
    // over kMaxLineBytes.
    while (reader.next(line) == OiTcpLineReader::Result::Line) {
        json reply;
        // Checked before parsing, so a line with a NUL is refused whole and none of it is carried
        // out.
        if (line.find('\0') != std::string::npos) {
            // The parser would take the NUL for the end of the line and carry out what stands
            // before it.
            reply = {{"id", nullptr}, {"ok", false}, {"error", "a request line must not hold a NUL byte"}};
        } else if (auto req = wire::parseLine(line)) {
            reply = execute(*m_model, *req);
        } else {
            reply = {{"id", nullptr}, {"ok", false}, {"error", "not a JSON object within the limits"}};
        }
        // A reply that cannot be sent within the timeout ends the session, since the client could
        // no longer match replies to requests.
        if (!m_socket.sendAll(wire::toLine(reply), m_ioTimeoutMs)) {
            break;
        }
    }
    // The socket is shut on every way out of the loop; m_finished is set last so the owner sees
    // the session as finished only after it stops using the socket.
    m_socket.shutdownBoth();
    m_finished = true;
}

// Builds the reply as a success first and changes it only when a refusal or exception is caught,
// so each request gets exactly one reply object.
json SimServerControl::execute(ControllerModel& model, const json& request) {
    json reply = {{"id", nullptr}, {"ok", true}};
    try {
        if (!request.is_object()) {
            throw Refused("a request must be an object");
        }
        // The id is copied before the verb is checked, so even a reply to an unknown verb carries
        // the client's id; a structured id leaves it null.
        if (const auto id = request.find("id"); id != request.end()) {
            if (id->is_structured()) {
                throw Refused("'id' must be a number or a text");
            }
            reply["id"] = *id;
        }
        const std::string verb = textField(request, "verb");
        if (verb == "busy") {
            // busy passes a count fallback of 0, so "count" is required here, while most verbs
            // below default to 1.
            model.scriptBusy(methodField(request), countField(request, "count", 0), targetOf(request));
        } else if (verb == "fail") {
            // The hr range INT32_MIN..-1 admits only HRESULTs with the top bit set; E_FAIL is used
            // when hr is absent.
            model.scriptFailure(
                methodField(request), textField(request, "error"), countField(request, "count", 1),
                static_cast<HRESULT>(numberField(request, "hr", INT32_MIN, -1, E_FAIL)), targetOf(request));
        } else if (verb == "refuseLogons") {
            const int count = countField(request, "count", 0);
            // textField is called only when "error" is present, so an empty or non-text value is
            // refused rather than replaced by the default.
            const std::string error =
                request.contains("error") ? textField(request, "error") : "OIERROR_UNABLE_TO_MAKE_CONNECTION";
            model.refuseLogOns(count, error, targetOf(request));
        } else if (verb == "connectResult") {
            // Here hr is required and must be non-negative.
            model.scriptConnectResult(static_cast<HRESULT>(numberField(request, "hr", 0, INT32_MAX)),
                                      countField(request, "count", 1), targetOf(request));
        } else if (verb == "delay") {
            model.scriptDelay(methodField(request),
                              static_cast<std::uint32_t>(numberField(request, "ms", 0, 600000)),
                              countField(request, "count", 1), targetOf(request));
        } else if (verb == "hang") {
            model.scriptHang(methodField(request), countField(request, "count", 1), targetOf(request));
        } else if (verb == "release") {
            model.releaseHangs();
        } else if (verb == "dropAt") {
            // Without "call" the method stays empty and is passed on as such; with it, the name
            // must be one the controller answers.
            const std::string method = request.contains("call") ? methodField(request) : std::string();
            model.dropAtCall(countField(request, "nth", 1), method, targetOf(request));
        } else if (verb == "dropDuringReplay") {
            // "after" defaults to 0 and "group" to -1; group accepts only -1 to 2.
            model.dropDuringReplay(static_cast<int>(numberField(request, "after", 0, 1000000, 0)),
                                   static_cast<std::int32_t>(numberField(request, "group", -1, 2, -1)),
                                   targetOf(request));
        } else if (verb == "createCallResult") {
            model.scriptCreateCallId(
                static_cast<std::uint32_t>(numberField(request, "callId", 0, 0xFFFFFFFFll)),
                countField(request, "count", 1), targetOf(request));
        } else if (verb == "callDuration") {
            model.setCallDuration(static_cast<std::uint32_t>(numberField(request, "ms", 0, 86400000)));
        } else if (verb == "finishCall" || verb == "failCall") {
            // Both verbs share the id check and the refusal; only the model method differs.
            const std::uint32_t id = callIdField(request);
            if (!(verb == "finishCall" ? model.finishCall(id) : model.failCall(id))) {
                throw Refused("no started call " + std::to_string(id));
            }
        } else if (verb == "clearScripts") {
            model.clearScripts();
        } else if (verb == "raiseFault") {
            ScenarioFault f;
            // The type may be a name or a number; for any other kind, numberField below refuses
            // it.
            const json& type = field(request, "type");
            if (type.is_string()) {
                const auto code = diagEventTypeFromName(type.get<std::string>());
                if (!code) {
                    throw Refused("unknown event type '" + type.get<std::string>() + "'");
                }
                f.type = *code;
            } else {
                f.type = static_cast<std::uint32_t>(numberField(request, "type", 0, 0xFFFFFFFFll));
            }
            f.unit = optionalText(request, "unit");
            f.faultText = optionalText(request, "faultText");
            f.controlInput = optionalText(request, "controlInput");
            // The model's event id goes back in the reply so the client can later send
            // resolveFault with it.
            reply["eventId"] = model.raiseFault(f);
        } else if (verb == "resolveFault") {
            const auto id = static_cast<std::int32_t>(numberField(request, "eventId", INT32_MIN, INT32_MAX));
            if (!model.resolveFaultAtController(id)) {
                throw Refused("no open fault " + std::to_string(id));
            }
        } else if (verb == "unitMissing") {
            reply["eventId"] = model.unitMissing(textField(request, "unit"));
        } else if (verb == "unitBack") {
            reply["eventId"] = model.unitBack(textField(request, "unit"));
        } else if (verb == "spareSwitch") {
            // "back" absent or false passes true, i.e. a switch to the spare; back: true switches
            // the other way.
            reply["eventId"] = model.boosterSpareSwitch(
                textField(request, "unit"), textField(request, "spare"), !boolField(request, "back"));
        } else if (verb == "callStation") {
            // "end" is inverted the same way, so a request without it starts a call station event;
            // priority defaults to 0.
            reply["eventId"] = model.callStationEvent(
                textField(request, "station"), !boolField(request, "end"),
                optionalText(request, "audioInput"), optionalText(request, "outputs"),
                static_cast<std::int32_t>(numberField(request, "priority", INT32_MIN, INT32_MAX, 0)));
        } else if (verb == "cobraNetFault") {
            reply["eventId"] = model.cobraNetFault(textField(request, "unit"), boolField(request, "network"));
        } else if (verb == "drop") {
            model.dropConnections(targetOf(request));
        } else if (verb == "inject") {
            inject(model, request);
        } else if (verb == "omitReplayMarkers") {
            // Both flags name markers to omit, so each is inverted into the value the model takes;
            // absent flags keep both markers.
            model.setReplayMarkers(!boolField(request, "fault"), !boolField(request, "general"));
        } else if (verb == "calls") {
            reply["calls"] = callLog(model);
            reply["dropped"] = model.callLogDropped();
        } else {
            throw Refused("unknown verb '" + verb + "'");
        }
    } catch (const Refused& e) {
        reply["ok"] = false;
        reply["error"] = e.what();
    } catch (const std::invalid_argument& e) {
        reply["ok"] = false;
        reply["error"] = e.what();
    } catch (const std::exception& e) {
        reply["ok"] = false;
        reply["error"] = std::string("failed: ") + e.what();
    }
    return reply;
}

} // namespace oi::sim
