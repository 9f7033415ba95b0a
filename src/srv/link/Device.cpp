/*
 * Holds one controller's units in a list keyed by name, along with a few configured names guarded
 * by a mutex. Units join through add, which also points each unit back at this device. Lookups
 * return counted references. The names are handed out as copies taken under the mutex, so a reader
 * never sees a string while it is being written.
 */
#include "srv/link/Device.h"

#include "kit/SOCmnTrace.h"
#include "srv/app/TraceSettings.h"

namespace {
constexpr const char* kTraceId = "Device";
}

Device::Device(const SOCmnString& name) : SOCmnObject(kObjectType), m_name(name) {}

Device::~Device() {
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupMsc, kTraceId, "Device::~Device: m_name='%s'",
             m_name.c_str());
}

SOCmnString Device::getName() const {
    // The copy is taken under the lock, so the returned string does not change with later setName
    // calls.
    MutexGuard guard(m_mutex);
    return m_name;
}

void Device::setName(const SOCmnString& name) {
    MutexGuard guard(m_mutex);
    m_name = name;
}

int Device::add(Unit* unit) {
    if (!unit)
        return 0;
    // The back link is set before the add, so it stays set even when the name is already taken and
    // add returns 0.
    unit->setDevice(this);
    // The list keeps its own reference through addRefed; 0 when the list refuses the unit's name.
    return m_units.add(unit->getName(), SOCmnPointer<Unit>::addRefed(unit)) ? 1 : 0;
}

SOCmnPointer<Unit> Device::get(const SOCmnString& name) {
    kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupMsc, kTraceId, "get: Get unit item: %s", name.c_str());
    // An empty name returns null without searching the list.
    if (name.isEmpty())
        return {};
    return m_units.find(name);
}

int Device::removeAllUnits() {
    m_units.removeAll();
    return 1;
}

std::vector<SOCmnPointer<Unit>> Device::getUnits() const {
    return m_units.snapshot();
}

int Device::isCallStation(const SOCmnString& name) {
    // An empty name gives a null unit without a lookup; otherwise the unit must exist and report
    // kTypeCallStation.
    SOCmnPointer<Unit> unit = name.isEmpty() ? SOCmnPointer<Unit>() : m_units.find(name);
    return unit && unit->getUnitType() == Unit::kTypeCallStation ? 1 : 0;
}

int Device::setUnitManager(UnitManager* manager) {
    if (!manager)
        return 0;
    // A null manager leaves the current owner in place.
    m_owner = manager;
    return 1;
}

void Device::setPartnerName(const SOCmnString& name) {
    MutexGuard guard(m_mutex);
    m_partnerName = name;
}

SOCmnString Device::getPartnerName() const {
    MutexGuard guard(m_mutex);
    return m_partnerName;
}

void Device::setResetControlOutput(const SOCmnString& name) {
    MutexGuard guard(m_mutex);
    m_resetControlOutput = name;
}

SOCmnString Device::getResetControlOutput() const {
    MutexGuard guard(m_mutex);
    return m_resetControlOutput;
}

void Device::setAudioInput(const SOCmnString& name) {
    MutexGuard guard(m_mutex);
    m_audioInput = name;
}

SOCmnString Device::getAudioInput() const {
    MutexGuard guard(m_mutex);
    return m_audioInput;
}

void Device::setResetControlOutputState(const SOCmnString& name) {
    MutexGuard guard(m_mutex);
    m_resetControlOutputState = name;
}

SOCmnString Device::getResetControlOutputState() const {
    MutexGuard guard(m_mutex);
    return m_resetControlOutputState;
}
