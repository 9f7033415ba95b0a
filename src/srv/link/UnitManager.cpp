/*
 * Holds the devices by name and routes each diagnostic report to the named unit of the named
 * device. updateUnit looks up the device, then the unit, and edits the unit's list according to
 * the event type. NOT CONNECT clears it, CONNECT swaps the connection entry, and other events
 * replace or drop the entry with the report's id. It then returns the unit's update() result. The
 * connection helpers and removeAllUnitStates all pass through updateUnit with id -1 and the
 * current time. markBoosterSpareSwitch sets the flag of a unit and its spare to opposite values.
 */
#include "srv/link/UnitManager.h"

#include "kit/SOCmnTrace.h"
#include "srv/app/TraceSettings.h"

namespace {
constexpr const char* kTraceId = "UnitManager";
// The empty text passed wherever a report carries no originator texts.
const SOCmnString kNone;
} // namespace

UnitManager::UnitManager() : SOCmnObject(kObjectType) {}

UnitManager::~UnitManager() {
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupMsc, kTraceId, "UnitManager::~UnitManager");
}

int UnitManager::add(Device* device) {
    if (!device)
        return 0;
    const SOCmnString name = device->getName();
    kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupMsc, kTraceId, "add: Added device item: %s", name.c_str());
    // The device learns its manager before the insert, whatever the add returns.
    device->setUnitManager(this);
    // The list holds a reference of its own on the device.
    return m_devices.add(name, SOCmnPointer<Device>::addRefed(device)) ? 1 : 0;
}

SOCmnPointer<Device> UnitManager::get(const SOCmnString& name) {
    kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupMsc, kTraceId, "get: Get device item: %s", name.c_str());
    return m_devices.find(name);
}

int UnitManager::removeAllDevices() {
    kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupMsc, kTraceId, "removeAllDevices");
    // The list stays locked while every device drops its units; the devices themselves stay
    // listed.
    KitList<SOCmnPointer<Device>>::Guard guard(m_devices);
    for (const auto& entry : m_devices)
        if (entry.value)
            entry.value->removeAllUnits();
    return 1;
}

int UnitManager::updateUnit(const SOCmnString& deviceName, const SOCmnString& unitName, std::int32_t id,
                            std::uint32_t state, std::uint32_t eventType, const SOCmnString& text,
                            std::uint32_t action, platform::FileTime time, const SOCmnString& unitNameText,
                            const SOCmnString& serialNumber, const SOCmnString& inputContactName,
                            const SOCmnString& unitTypeText) {
    kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupRcv, kTraceId,
             "updateUnit called with device:[%s] unit:[%s] time:[%s] eventId:[%d] state:[%d] error:[%s]",
             deviceName.c_str(), unitName.c_str(), platform::formatIso8601Local(time).c_str(),
             static_cast<int>(id), static_cast<int>(state), text.c_str());
    // Empty names, an unknown device and an unknown unit each return 0 with the unit unchanged and
    // update() not called.
    if (deviceName.isEmpty() || unitName.isEmpty()) {
        kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupRcv, kTraceId,
                 "updateUnit:empty device name or unit name");
        return 0;
    }
    SOCmnPointer<Device> device = get(deviceName);
    if (!device) {
        kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupRcv, kTraceId, "updateUnit:no device %s",
                 deviceName.c_str());
        return 0;
    }
    SOCmnPointer<Unit> unit = device->get(unitName);
    if (!unit) {
        kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupRcv, kTraceId, "updateUnit:no unit %s",
                 unitName.c_str());
        return 0;
    }
    if (eventType == Unit::kUnitNotConnect) {
        // A REMOVED NOT CONNECT returns 1 without touching the list or calling update().
        if (action == Unit::kActionRemoved)
            return 1;
        kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupRcv, "updateUnit", "Remove all states for unit %s",
                 unitName.c_str());
        // NOT CONNECT wipes every open fault and marker; the unit then shows only the NOT CONNECT
        // entry.
        unit->removeAllStates();
        unit->addState(id, state, Unit::kUnitNotConnect, text, action, time, kNone, kNone, kNone, kNone);
        kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupRcv, "updateUnit",
                 "Add state OIDET_UNITNOTCONNECT for unit %s", unitName.c_str());
    } else if (eventType == Unit::kUnitConnect) {
        if (action == Unit::kActionRemoved)
            return 1;
        unit->replaceConnectState(id, state, Unit::kUnitConnect, text, action, time);
    } else {
        // Dropping the id first makes a repeated report replace its earlier entry instead of
        // duplicating it.
        unit->removeState(id);
        // Example: state RESOLVED (2), or action REMOVED, only removes the entry. NEW or
        // ACKNOWLEDGED adds it again as the new head.
        if ((state == Unit::kStateNew || state == Unit::kStateAcknowledged) &&
            action != Unit::kActionRemoved) {
            // Only a system input contact event keeps the originator texts; other events store
            // them empty.
            if (eventType == Unit::kSystemInputContact) {
                kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupRcv, "updateUnit",
                         "eventType == OIDET_SYSTEMINPUTCONTACT");
                unit->addState(id, state, eventType, text, action, time, unitNameText, serialNumber,
                               inputContactName, unitTypeText);
            } else {
                unit->addState(id, state, eventType, text, action, time, kNone, kNone, kNone, kNone);
            }
        }
    }
    return unit->update();
}

int UnitManager::markBoosterSpareSwitch(const SOCmnString& deviceName, const SOCmnString& unitName,
                                        const SOCmnString& spareUnitName, int on) {
    constexpr const char* id = "markBoosterSpareSwitch";
    // All three names must be non-empty and both units must exist; otherwise neither flag changes.
    if (deviceName.isEmpty() || unitName.isEmpty() || spareUnitName.isEmpty()) {
        kitTrace(SOCmnTrace::kLevelWarning, kTraceGroupRcv, id,
                 "markBoosterSpareSwitch:empty device name or unit names");
        return 0;
    }
    SOCmnPointer<Device> device = get(deviceName);
    if (!device) {
        kitTrace(SOCmnTrace::kLevelWarning, kTraceGroupRcv, id, "markBoosterSpareSwitch:no device %s",
                 deviceName.c_str());
        return 0;
    }
    SOCmnPointer<Unit> unit = device->get(unitName);
    SOCmnPointer<Unit> spare = device->get(spareUnitName);
    if (!unit || !spare) {
        kitTrace(SOCmnTrace::kLevelWarning, kTraceGroupRcv, id, "markBoosterSpareSwitch:no unit %s",
                 (!unit ? unitName : spareUnitName).c_str());
        return 0;
    }
    kitTrace(SOCmnTrace::kLevelWarning, kTraceGroupRcv, id,
             "markBoosterSpareSwitch:unit %s spareSwitch: %s -- spareUnit: %s spareSwitch: %s",
             unitName.c_str(), on ? "ON" : "OFF", spareUnitName.c_str(), on ? "OFF" : "ON");
    // on nonzero: the unit's flag becomes 1 and the spare's 0, and the reverse for 0.
    unit->setSpareSwitch(on ? 1 : 0);
    spare->setSpareSwitch(on ? 0 : 1);
    return 1;
}

int UnitManager::removeAllUnitStates(const SOCmnString& deviceName) {
    if (deviceName.isEmpty()) {
        kitTrace(SOCmnTrace::kLevelWarning, kTraceGroupRcv, kTraceId,
                 "removeAllUnitStates: empty device name");
        return 0;
    }
    SOCmnPointer<Device> device = get(deviceName);
    if (!device) {
        kitTrace(SOCmnTrace::kLevelWarning, kTraceGroupRcv, kTraceId, "removeAllUnitStates: no device %s",
                 deviceName.c_str());
        return 0;
    }
    // The partner controller's own unit follows its own connection, not this one.
    const SOCmnString partner = device->getPartnerName();
    for (const SOCmnPointer<Unit>& unit : device->getUnits()) {
        if (!unit)
            continue;
        const SOCmnString name = unit->getName();
        if (name == partner)
            continue;
        const platform::FileTime now = platform::fileTimeNow();
        kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupRcv, kTraceId,
                 "removeAllUnitStates: created timestamp: [%s]", platform::formatIso8601Local(now).c_str());
        // The spare flag is cleared before the NOT CONNECT report, which itself leaves the flag
        // alone.
        unit->setSpareSwitch(0);
        // Each call looks the device up by name again, and its NOT CONNECT clears that unit's
        // list.
        updateUnit(deviceName, name, -1, Unit::kStateNew, Unit::kUnitNotConnect, kNone, Unit::kActionNew, now,
                   kNone, kNone, kNone, kNone);
    }
    return 1;
}

int UnitManager::setUnitConnectState(const SOCmnString& deviceName, const SOCmnString& unitName,
                                     std::uint32_t eventType) {
    // Synthesized reports use id -1, state NEW, action NEW and the current time, so the NOT
    // CONNECT and CONNECT branches of updateUnit always act.
    return updateUnit(deviceName, unitName, -1, Unit::kStateNew, eventType, kNone, Unit::kActionNew,
                      platform::fileTimeNow(), kNone, kNone, kNone, kNone);
}

int UnitManager::setUnitConnected(const SOCmnString& deviceName, const SOCmnString& unitName) {
    return setUnitConnectState(deviceName, unitName, Unit::kUnitConnect);
}

int UnitManager::setUnitNotConnected(const SOCmnString& deviceName, const SOCmnString& unitName) {
    return setUnitConnectState(deviceName, unitName, Unit::kUnitNotConnect);
}
