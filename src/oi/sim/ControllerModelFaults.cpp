// The controller model's faults and alarms: the life cycle of each fault (new, acknowledged,
// resolved, reset) by the clients or the controller, and the fault and evacuation alarms with their
// subscriptions.
#include "oi/sim/ControllerModel.h"

#include "oi/sim/ControllerModelInternal.h"

namespace oi::sim {

using detail::json;
using detail::on;
using detail::Sink;

// The alarm is ACTIVE if any fault is NEW. Otherwise it is ACKNOWLEDGED if any fault remains,
// resolved ones included, and INACTIVE only when the list is empty. Example: a single resolved
// fault keeps it ACKNOWLEDGED until that fault is reset.
void ControllerModel::updateFaultAlarm() {
    TOIAlarmState next = OIAS_INACTIVE;
    for (const auto& f : m_faults) {
        if (f.event.state == OIDES_NEW) {
            next = OIAS_ACTIVE;
            break;
        }
        next = OIAS_ACKNOWLEDGED;
    }
    // Only a change is reported, and only to sessions subscribed to the fault alarm.
    if (next == m_faultAlarm) {
        return;
    }
    m_faultAlarm = next;
    enqueueAll([](const Session& s) { return s.faultAlarm; },
               [next](Sink& k) { return k.raw_faultAlarmState(next); });
}

void ControllerModel::emitFault(std::int32_t action, const DiagEventData& event) {
    auto object = makeDiagEventObject(event);
    const auto a = static_cast<TOIDiagEventAction>(action);
    // The event object is built once. Only sessions subscribed to the fault group receive it.
    enqueueAll([](const Session& s) { return s.groups.count(OIEG_FAULTEVENTGROUP) != 0; },
               [object, a](Sink& k) { return k.raw_diagEvent(0, a, object); });
}

// The result points into the m_faults vector. Any push_back or erase on m_faults invalidates it.
FaultInfo* ControllerModel::findFault(std::int32_t id) {
    for (auto& f : m_faults) {
        if (f.event.id == id) {
            return &f;
        }
    }
    return nullptr;
}

// Each NEW fault gets its own ACKNOWLEDGED event. The alarm is re-evaluated once, after the loop.
void ControllerModel::ackAllFaults(SessionId s) {
    Lock lk(m_mutex);
    begin(lk, s, "ackAllFaults", json::object());
    for (auto& f : m_faults) {
        if (f.event.state == OIDES_NEW) {
            f.event.state = OIDES_ACKNOWLEDGED;
            emitFault(OIDEA_ACKNOWLEDGED, f.event);
        }
    }
    updateFaultAlarm();
}

// Only resolved faults are touched. Each gets RESET then REMOVED before it leaves the list. NEW
// and acknowledged faults stay.
void ControllerModel::resetAllFaults(SessionId s) {
    Lock lk(m_mutex);
    begin(lk, s, "resetAllFaults", json::object());
    for (auto it = m_faults.begin(); it != m_faults.end();) {
        if (it->event.state == OIDES_RESOLVED) {
            it->event.state = OIDES_RESET;
            emitFault(OIDEA_RESET, it->event);
            emitFault(OIDEA_REMOVED, it->event);
            // erase returns the next position, so the loop stays valid while removing.
            it = m_faults.erase(it);
        } else {
            ++it;
        }
    }
    updateFaultAlarm();
}

// An unknown id fails with invalid parameters. A fault that is not NEW is left alone, and no error
// is raised.
void ControllerModel::ackFault(SessionId s, std::int32_t eventId) {
    Lock lk(m_mutex);
    begin(lk, s, "ackFault", json{{"eventId", eventId}});
    FaultInfo* f = findFault(eventId);
    if (f == nullptr) {
        fail(OIERROR_INVALID_PARAMETERS);
    }
    if (f->event.state == OIDES_NEW) {
        f->event.state = OIDES_ACKNOWLEDGED;
        emitFault(OIDEA_ACKNOWLEDGED, f->event);
        updateFaultAlarm();
    }
}

// Only a resolved fault is reset and removed; other states are ignored.
void ControllerModel::resetFault(SessionId s, std::int32_t eventId) {
    Lock lk(m_mutex);
    begin(lk, s, "resetFault", json{{"eventId", eventId}});
    FaultInfo* f = findFault(eventId);
    if (f == nullptr) {
        fail(OIERROR_INVALID_PARAMETERS);
    }
    if (f->event.state == OIDES_RESOLVED) {
        f->event.state = OIDES_RESET;
        emitFault(OIDEA_RESET, f->event);
        emitFault(OIDEA_REMOVED, f->event);
        // The pointer is turned into an index before the erase, because the erase invalidates it.
        m_faults.erase(m_faults.begin() + (f - m_faults.data()));
        updateFaultAlarm();
    }
}

void ControllerModel::resolveFault(SessionId s, std::int32_t eventId) {
    Lock lk(m_mutex);
    begin(lk, s, "resolveFault", json{{"eventId", eventId}});
    FaultInfo* f = findFault(eventId);
    if (f == nullptr) {
        fail(OIERROR_INVALID_PARAMETERS);
    }
    // Only NEW or acknowledged faults can be resolved; resolving again does nothing.
    if (f->event.state == OIDES_NEW || f->event.state == OIDES_ACKNOWLEDGED) {
        f->event.state = OIDES_RESOLVED;
        emitFault(OIDEA_RESOLVED, f->event);
        updateFaultAlarm();
    }
}

// The caller must hold m_mutex. An unknown unit throws before any event id is used.
std::int32_t ControllerModel::raiseFaultLocked(const ScenarioFault& fault) {
    requireUnit(fault.unit, true);
    DiagEventData e;
    e.type = fault.type;
    e.group = OIEG_FAULTEVENTGROUP;
    e.id = m_nextEventId++;
    e.timestamp = now();
    e.state = OIDES_NEW;
    e.originator = originatorOf(fault.unit);
    if (!fault.controlInput.empty()) {
        // The control input is appended to the originator's unit name. Example: unit "A" and input
        // "X" give "AX".
        e.originator->controlInputName = e.originator->unitName + fault.controlInput;
    }
    if (fault.type == OIDET_USERINJECTEDFAULT) {
        e.faultText = fault.faultText;
    }
    // The fault is stored before it is emitted, so a replay started later already includes it.
    m_faults.push_back({e});
    emitFault(OIDEA_NEW, e);
    updateFaultAlarm();
    return e.id;
}

std::int32_t ControllerModel::raiseFault(const ScenarioFault& fault) {
    Lock lk(m_mutex);
    return raiseFaultLocked(fault);
}

// The caller must hold m_mutex. It returns false when the fault is already resolved or reset.
bool ControllerModel::resolveLocked(FaultInfo& f) {
    if (f.event.state != OIDES_NEW && f.event.state != OIDES_ACKNOWLEDGED) {
        return false;
    }
    f.event.state = OIDES_RESOLVED;
    emitFault(OIDEA_RESOLVED, f.event);
    updateFaultAlarm();
    return true;
}

// It returns false for an unknown id as well as for a fault that is already resolved.
bool ControllerModel::resolveFaultAtController(std::int32_t eventId) {
    Lock lk(m_mutex);
    FaultInfo* f = findFault(eventId);
    return f != nullptr && resolveLocked(*f);
}

// This goes through raiseFaultLocked, so an unknown unit name throws.
std::int32_t ControllerModel::cobraNetFault(const std::string& unit, bool network) {
    Lock lk(m_mutex);
    ScenarioFault f;
    f.type = network ? OIDET_COBRANETNETWORK : OIDET_COBRANETINTERFACE;
    f.unit = unit;
    return raiseFaultLocked(f);
}

// Turning the subscription on sends the current evac state to this session only. Turning it off
// sends nothing.
void ControllerModel::setSubscriptionEvacAlarm(SessionId s, VariantBool onFlag) {
    Lock lk(m_mutex);
    Session& session = begin(lk, s, "setSubscriptionEvacAlarm", json{{"on", onFlag}});
    session.evac = on(onFlag);
    if (session.evac) {
        enqueue(s, [st = m_evac](Sink& k) { return k.raw_evacAlarmState(st); });
    }
}

// Turning the subscription on sends the current fault alarm state to this session only.
void ControllerModel::setSubscriptionFaultAlarm(SessionId s, VariantBool onFlag) {
    Lock lk(m_mutex);
    Session& session = begin(lk, s, "setSubscriptionFaultAlarm", json{{"on", onFlag}});
    session.faultAlarm = on(onFlag);
    if (session.faultAlarm) {
        enqueue(s, [st = m_faultAlarm](Sink& k) { return k.raw_faultAlarmState(st); });
    }
}

// Only ACTIVE becomes ACKNOWLEDGED; any other state leaves this call without effect.
void ControllerModel::ackEvacAlarm(SessionId s) {
    Lock lk(m_mutex);
    begin(lk, s, "ackEvacAlarm", json::object());
    if (m_evac == OIAS_ACTIVE) {
        m_evac = OIAS_ACKNOWLEDGED;
        enqueueAll([](const Session& x) { return x.evac; },
                   [](Sink& k) { return k.raw_evacAlarmState(OIAS_ACKNOWLEDGED); });
    }
}

// Both ACTIVE and ACKNOWLEDGED become INACTIVE.
void ControllerModel::resetEvacAlarm(SessionId s) {
    Lock lk(m_mutex);
    begin(lk, s, "resetEvacAlarm", json::object());
    if (m_evac != OIAS_INACTIVE) {
        m_evac = OIAS_INACTIVE;
        enqueueAll([](const Session& x) { return x.evac; },
                   [](Sink& k) { return k.raw_evacAlarmState(OIAS_INACTIVE); });
    }
}

// Example: with active true while ACKNOWLEDGED, the state goes back to ACTIVE and is reported.
// Setting the current state again reports nothing.
void ControllerModel::setEvacAlarm(bool active) {
    Lock lk(m_mutex);
    const TOIAlarmState next = active ? OIAS_ACTIVE : OIAS_INACTIVE;
    if (next == m_evac) {
        return;
    }
    m_evac = next;
    enqueueAll([](const Session& x) { return x.evac; },
               [next](Sink& k) { return k.raw_evacAlarmState(next); });
}

std::vector<FaultInfo> ControllerModel::faults() const {
    Lock lk(m_mutex);
    return m_faults;
}

TOIAlarmState ControllerModel::evacAlarmState() const {
    Lock lk(m_mutex);
    return m_evac;
}

TOIAlarmState ControllerModel::faultAlarmState() const {
    Lock lk(m_mutex);
    return m_faultAlarm;
}

} // namespace oi::sim
