/*
 * Turns DiagEventData into the event objects handed to a sink, and writes and reads that data and
 * its originator as JSON. makeDiagEventObject gives a dispatch-only EventObject when the data
 * offers no event interface, and otherwise a DiagEvent whose getters read the same data and raise
 * ComError with an OIERROR name for an unset optional field. diagEventDataOf gets the data back
 * from either kind through their shared EventObject base. The JSON writers emit optional fields
 * only when they are set, and the readers treat an absent or null key as unset, so an unset field
 * stays unset through a write and a read.
 */
#include "oi/DiagEvent.h"

#include "oi/ComError.h"

#include <utility>

namespace oi {
namespace {

// Every unset optional field ends here as a ComError of E_FAIL whose description is the OIERROR
// name of code.
[[noreturn]] void notSupported(TOIError code) {
    throw ComError(E_FAIL, oiErrorName(code));
}

// Returns a copy of the value when set; the default code is the one for diagnostic events, and the
// originator's getter passes its own.
template <typename T>
T need(const std::optional<T>& v, TOIError code = OIERROR_FUNCTION_NOT_SUPPORTED_BY_DIAGEVENT_TYPE) {
    if (!v) {
        notSupported(code);
    }
    return *v;
}

// Answers from an immutable copy of the originator data; only the control input name can be unset.
class Originator final : public ICalvoraEventOriginator {
public:
    explicit Originator(EventOriginatorData d) : m_d(std::move(d)) {}
    std::int32_t getOriginatorType() override { return m_d.type; }
    std::string getUnitName() override { return m_d.unitName; }
    std::uint32_t getSerialNumber() override { return m_d.serialNumber; }
    std::int32_t getUnitType() override { return m_d.unitType; }
    std::string getControlInputName() override {
        return need(m_d.controlInputName, OIERROR_FUNCTION_NOT_SUPPORTED_BY_EVENT_ORIGINATOR_TYPE);
    }

private:
    const EventOriginatorData m_d;
};

// The object as handed to the sink. An object that does not offer the event interface is only a
// dispatch object; the data stays readable for bindings that forward it.
class EventObject : public IOiDispatch {
public:
    explicit EventObject(DiagEventData d) : m_d(std::move(d)) {}
    const DiagEventData& data() const { return m_d; }

protected:
    const DiagEventData m_d;
};

class DiagEvent final : public EventObject, public ICalvoraDiagEvent {
public:
    // The originator is built once here, so every getEventOriginator call returns the same object.
    explicit DiagEvent(DiagEventData d) : EventObject(std::move(d)) {
        if (m_d.originator) {
            m_originator = std::make_shared<Originator>(*m_d.originator);
        }
    }
    std::uint32_t getEventType() override { return m_d.type; }
    std::int32_t getEventGroup() override { return m_d.group; }
    std::int32_t getEventId() override { return m_d.id; }
    Date getTimestamp() override { return m_d.timestamp; }
    std::int32_t getState() override { return m_d.state; }
    std::string getSpareSwitchUnitName() override { return need(m_d.spareSwitchUnitName); }
    std::string getAudioInputName() override { return need(m_d.audioInputName); }
    std::string getOutputNames() override { return need(m_d.outputNames); }
    std::int32_t getCallPriority() override { return need(m_d.callPriority); }
    std::string getFaultText() override { return need(m_d.faultText); }
    std::shared_ptr<IOiDispatch> getEventOriginator() override {
        if (!m_originator) {
            notSupported(OIERROR_FUNCTION_NOT_SUPPORTED_BY_DIAGEVENT_TYPE);
        }
        return m_originator;
    }

private:
    std::shared_ptr<Originator> m_originator;
};

template <typename T>
void putOpt(nlohmann::json& j, const char* key, const std::optional<T>& v) {
    if (v) {
        j[key] = *v;
    }
}

// A null value counts as an absent key, and either resets v, so an earlier value never survives.
template <typename T>
void getOpt(const nlohmann::json& j, const char* key, std::optional<T>& v) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        v.reset();
    } else {
        v = it->get<T>();
    }
}

} // namespace

std::shared_ptr<IOiDispatch> makeDiagEventObject(DiagEventData data) {
    if (!data.offersEventInterface) {
        return std::make_shared<EventObject>(std::move(data));
    }
    auto ev = std::make_shared<DiagEvent>(std::move(data));
    // Aliasing constructor: ownership is shared with ev, while the pointer is the IOiDispatch
    // reached through the ICalvoraDiagEvent side.
    return std::shared_ptr<IOiDispatch>(ev, static_cast<ICalvoraDiagEvent*>(ev.get()));
}

const DiagEventData* diagEventDataOf(const IOiDispatch* object) {
    // dynamic_cast reaches the EventObject base from either kind of object, including through the
    // event-interface side of a DiagEvent; a null or other object gives nullptr.
    if (const auto* ev = dynamic_cast<const EventObject*>(object)) {
        return &ev->data();
    }
    return nullptr;
}

void to_json(nlohmann::json& j, const EventOriginatorData& d) {
    j = nlohmann::json{{"type", d.type},
                       {"unitName", d.unitName},
                       {"serialNumber", d.serialNumber},
                       {"unitType", d.unitType}};
    putOpt(j, "controlInputName", d.controlInputName);
}

void from_json(const nlohmann::json& j, EventOriginatorData& d) {
    // Only "type" is required; missing fields take an empty name, serial 0 and OIUT_NONE.
    d.type = j.at("type").get<std::int32_t>();
    d.unitName = j.value("unitName", std::string());
    d.serialNumber = j.value("serialNumber", std::uint32_t{0});
    d.unitType = j.value("unitType", std::int32_t{OIUT_NONE});
    getOpt(j, "controlInputName", d.controlInputName);
}

void to_json(nlohmann::json& j, const DiagEventData& d) {
    j = nlohmann::json{
        {"type", d.type}, {"group", d.group}, {"id", d.id}, {"timestamp", d.timestamp}, {"state", d.state}};
    putOpt(j, "spareSwitchUnitName", d.spareSwitchUnitName);
    putOpt(j, "audioInputName", d.audioInputName);
    putOpt(j, "outputNames", d.outputNames);
    putOpt(j, "callPriority", d.callPriority);
    putOpt(j, "faultText", d.faultText);
    putOpt(j, "originator", d.originator);
    // Written only when false and read back as true when absent, so the usual case adds no key.
    if (!d.offersEventInterface) {
        j["offersEventInterface"] = false;
    }
}

void from_json(const nlohmann::json& j, DiagEventData& d) {
    const auto& type = j.at("type");
    // "type" may be a name or a number; an unknown name throws a json other_error 501 rather than
    // a ComError.
    if (type.is_string()) {
        auto code = diagEventTypeFromName(type.get<std::string>());
        if (!code) {
            throw nlohmann::json::other_error::create(501, "unknown diagnostic event type name", &j);
        }
        d.type = *code;
    } else {
        d.type = type.get<std::uint32_t>();
    }
    // "group" and "id" are required (at throws when either is absent); timestamp defaults to 0.0
    // and state to OIDES_NEW.
    d.group = j.at("group").get<std::int32_t>();
    d.id = j.at("id").get<std::int32_t>();
    d.timestamp = j.value("timestamp", 0.0);
    d.state = j.value("state", std::int32_t{OIDES_NEW});
    getOpt(j, "spareSwitchUnitName", d.spareSwitchUnitName);
    getOpt(j, "audioInputName", d.audioInputName);
    getOpt(j, "outputNames", d.outputNames);
    getOpt(j, "callPriority", d.callPriority);
    getOpt(j, "faultText", d.faultText);
    getOpt(j, "originator", d.originator);
    d.offersEventInterface = j.value("offersEventInterface", true);
}

} // namespace oi
