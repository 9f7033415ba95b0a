// The controller model's diagnostic events: the subscription to the three groups with the replay of
// the existing events, the events' originators, and the controller's own happenings in the general
// and call groups (units missing and back, booster spare switches, call-station calls).
#include "oi/sim/ControllerModel.h"

#include "oi/sim/ControllerModelInternal.h"

#include <algorithm>
#include <stdexcept>

namespace oi::sim {

using detail::json;
using detail::on;
using detail::Sink;

// An empty name or the controller's own name gives the network controller as originator. Otherwise
// the units are scanned and the last unit with that name wins. An unknown name returns o as
// default-constructed.
EventOriginatorData ControllerModel::originatorOf(const std::string& unit) const {
    EventOriginatorData o;
    if (unit.empty() || unit == m_scenario.name) {
        o.type = OIEOT_NETWORKCONTROLLER;
        o.unitName = m_scenario.name;
        o.serialNumber = m_scenario.serialNumber;
        o.unitType = OIUT_NETWORKCONTROLLER;
        return o;
    }
    for (const auto& u : m_scenario.units) {
        if (u.name == unit) {
            o.type = OIEOT_UNIT;
            o.unitName = u.name;
            o.serialNumber = u.serialNumber;
            o.unitType = u.type;
        }
    }
    return o;
}

// The id comes from m_nextEventId, which is shared with faults, switch events and call-station
// events, so no two of these share an id.
DiagEventData ControllerModel::unitConnectEvent(const std::string& unit) {
    DiagEventData e;
    e.type = OIDET_UNITCONNECT;
    e.group = OIEG_GENERALEVENTGROUP;
    e.id = m_nextEventId++;
    e.timestamp = now();
    e.state = OIDES_NEW;
    e.originator = originatorOf(unit);
    return e;
}

// The event object is built once and captured by each queued callback. Only sessions subscribed to
// the general group receive it.
void ControllerModel::emitGeneral(std::int32_t action, const DiagEventData& event) {
    auto object = makeDiagEventObject(event);
    const auto a = static_cast<TOIDiagEventAction>(action);
    enqueueAll([](const Session& s) { return s.groups.count(OIEG_GENERALEVENTGROUP) != 0; },
               [object, a](Sink& k) { return k.raw_diagEvent(0, a, object); });
}

// The group must lie between the call and fault groups inclusive. Turning a group on again replays
// the stored events again. Call events are never stored, so the call group has nothing to replay.
void ControllerModel::setSubscription(SessionId s, VariantBool onFlag, std::int32_t group) {
    Lock lk(m_mutex);
    Session& session = begin(lk, s, "setSubscription", json{{"on", onFlag}, {"group", group}});
    // Turning a group off sends nothing.
    if (group < OIEG_CALLEVENTGROUP || group > OIEG_FAULTEVENTGROUP) {
        fail(OIERROR_INVALID_PARAMETERS);
    }
    if (!on(onFlag)) {
        session.groups.erase(group);
        return;
    }
    session.groups.insert(group);
    if (group != OIEG_CALLEVENTGROUP) {
        replay(s, group);
    }
}

// The fault group replays m_faults in list order; the general group replays m_general. Each event
// is sent as EXISTING, and the last one as EXISTING_LAST when the marker is set. With no stored
// events, nothing is sent, not even a marker.
void ControllerModel::replay(SessionId s, std::int32_t group) {
    std::vector<DiagEventData> events;
    bool marker = true;
    if (group == OIEG_FAULTEVENTGROUP) {
        for (const auto& f : m_faults) {
            events.push_back(f.event);
        }
        marker = m_faultMarker;
    } else {
        events = m_general;
        marker = m_generalMarker;
    }
    Session& session = m_sessions.at(s);
    std::optional<std::size_t> cut;
    for (auto it = m_replayDrops.begin(); it != m_replayDrops.end(); ++it) {
        // The first drop entry that matches is used up. A negative entry group matches every
        // group.
        if ((it->group < 0 || it->group == group) && it->target.matches(s, session.user)) {
            // Example: after 2 with 5 events sends events 0 and 1, then drops the session. after 5
            // with 3 events sends all 3, including EXISTING_LAST, and still drops it.
            cut = static_cast<std::size_t>(std::max(0, it->after));
            // The entry is erased and the loop left at once, because erase invalidates it.
            m_replayDrops.erase(it);
            break;
        }
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (cut && i >= *cut) {
            break;
        }
        const auto action = marker && i + 1 == events.size() ? OIDEA_EXISTING_LAST : OIDEA_EXISTING;
        auto object = makeDiagEventObject(events[i]);
        enqueue(s, [object, action](Sink& k) { return k.raw_diagEvent(0, action, object); });
    }
    if (cut) {
        dropSession(s, session);
    }
}

// This throws std::invalid_argument rather than a COM failure. With allowController, an empty name
// or the controller's name passes.
void ControllerModel::requireUnit(const std::string& unit, bool allowController) const {
    if (allowController && (unit.empty() || unit == m_scenario.name)) {
        return;
    }
    if (std::none_of(m_scenario.units.begin(), m_scenario.units.end(),
                     [&](const ScenarioUnit& u) { return u.name == unit; })) {
        throw std::invalid_argument("unknown unit \"" + unit + "\"");
    }
}

// The unit's connect events are removed from the history, so a later replay no longer shows it as
// connected. No removal event is sent for them. The new UNITMISSING fault's id is returned.
std::int32_t ControllerModel::unitMissing(const std::string& unit) {
    Lock lk(m_mutex);
    requireUnit(unit, false);
    std::erase_if(m_general, [&](const DiagEventData& e) {
        return e.type == OIDET_UNITCONNECT && e.originator && e.originator->unitName == unit;
    });
    ScenarioFault f;
    f.type = OIDET_UNITMISSING;
    f.unit = unit;
    return raiseFaultLocked(f);
}

// Every missing-unit fault of this unit is resolved; resolveLocked skips ones already resolved.
// The connect event is then replaced by a fresh one, sent as NEW.
std::int32_t ControllerModel::unitBack(const std::string& unit) {
    Lock lk(m_mutex);
    requireUnit(unit, false);
    for (auto& f : m_faults) {
        if (f.event.type == OIDET_UNITMISSING && f.event.originator && f.event.originator->unitName == unit) {
            resolveLocked(f);
        }
    }
    std::erase_if(m_general, [&](const DiagEventData& e) {
        return e.type == OIDET_UNITCONNECT && e.originator && e.originator->unitName == unit;
    });
    DiagEventData e = unitConnectEvent(unit);
    m_general.push_back(e);
    emitGeneral(OIDEA_NEW, e);
    return e.id;
}

// Both names must be units. Only a switch event is stored, so a later replay shows the unit as
// switched until a return arrives. A return is emitted but not stored, and it clears the stored
// switch.
std::int32_t ControllerModel::boosterSpareSwitch(const std::string& unit, const std::string& spare,
                                                 bool switched) {
    Lock lk(m_mutex);
    requireUnit(unit, false);
    requireUnit(spare, false);
    auto isSwitchOf = [&](const DiagEventData& e) {
        return e.type == OIDET_BOOSTERSPARESWITCH && e.originator && e.originator->unitName == unit;
    };
    std::erase_if(m_general, isSwitchOf);
    DiagEventData e;
    e.type = switched ? OIDET_BOOSTERSPARESWITCH : OIDET_BOOSTERSPARESWITCHRETURN;
    e.group = OIEG_GENERALEVENTGROUP;
    e.id = m_nextEventId++;
    e.timestamp = now();
    e.state = OIDES_NEW;
    e.originator = originatorOf(unit);
    e.spareSwitchUnitName = spare;
    if (switched) {
        m_general.push_back(e);
    }
    emitGeneral(OIDEA_NEW, e);
    return e.id;
}

// Call-station events are not stored, so they are never replayed and reach only sessions
// subscribed to the call group at that moment.
std::int32_t ControllerModel::callStationEvent(const std::string& station, bool start,
                                               const std::string& audioInput, const std::string& outputs,
                                               std::int32_t priority) {
    Lock lk(m_mutex);
    if (std::none_of(m_scenario.units.begin(), m_scenario.units.end(), [&](const ScenarioUnit& u) {
            return u.name == station && u.type == OIUT_CALLSTATION;
        })) {
        throw std::invalid_argument("no call station \"" + station + "\"");
    }
    DiagEventData e;
    e.type = start ? OIDET_CALLSTART : OIDET_CALLEND;
    e.group = OIEG_CALLEVENTGROUP;
    e.id = m_nextEventId++;
    e.timestamp = now();
    e.state = OIDES_NEW;
    e.originator = originatorOf(station);
    // The unit's originator is turned into a control input named after the station. Example:
    // station "CS1" gives "CS1PTT".
    e.originator->type = OIEOT_CONTROLINPUT;
    e.originator->controlInputName = station + "PTT";
    e.audioInputName = audioInput;
    e.outputNames = outputs;
    e.callPriority = priority;
    auto object = makeDiagEventObject(e);
    enqueueAll([](const Session& x) { return x.groups.count(OIEG_CALLEVENTGROUP) != 0; },
               [object](Sink& k) { return k.raw_diagEvent(0, OIDEA_NEW, object); });
    return e.id;
}

} // namespace oi::sim
