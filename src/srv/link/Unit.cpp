/*
 * Keeps one unit's ordered list of diagnostic entries and derives the unit's current state and its
 * time from the head of that list. addState builds an entry outside the lock and addStateLocked
 * places it: UNITCONNECT goes to the back, a server marker already in force keeps the head,
 * anything else becomes the new head. update() copies the head into the atomic current state under
 * m_mutex, then, with the lock released, flags the active communication unit's resource tags and
 * may ask the environment to reevaluate the node. The marker methods add or remove entries with
 * ids -1 and -2 and then call update(). The mutex is re-entrant, so locked methods call other
 * locking methods freely.
 */
#include "srv/link/Unit.h"

#include "kit/SOCmnException.h"
#include "kit/SOCmnTrace.h"
#include "srv/app/TraceSettings.h"
#include "srv/link/CComUnit.h"
#include "srv/link/Device.h"
#include "srv/link/LinkEnvironment.h"
#include "srv/link/OiVocabulary.h"

namespace {

constexpr const char* kTraceId = "Unit";

// Local ISO 8601 text of a file time, used only in traces.
std::string isoText(platform::FileTime t) {
    return platform::formatIso8601Local(t);
}

// False when no trace instance exists, so callers can skip work whose only purpose is a debug
// trace.
bool debugEnabled(std::uint32_t group) {
    SOCmnTrace* trace = SOCmnTrace::getInstance();
    return trace && trace->isEnabled(SOCmnTrace::kLevelDebug, group);
}

// Only these actions let an update() where the unit stays connected, comes back, or goes missing
// from a non-missing state trigger a reevaluation; a REMOVED action, for example, never does.
bool reevaluatingAction(std::uint32_t action) {
    return action == Unit::kActionNew || action == Unit::kActionReset || action == Unit::kActionExistingLast;
}

} // namespace

// The creation time serves as the time of the initial NOT CONFIGURED state until update() replaces
// it.
Unit::Unit(const SOCmnString& name)
    : SOCmnObject(kObjectType), m_currentTime(platform::fileTimeNow()), m_name(name) {
    kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupMsc, kTraceId, "Unit: created timestamp new unit: [%s]",
             isoText(m_currentTime).c_str());
}

Unit::~Unit() {
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupMsc, kTraceId, "Unit::~Unit: m_name='%s'", m_name.c_str());
}

SOCmnString Unit::getName() const {
    MutexGuard guard(m_mutex);
    return m_name;
}

void Unit::setName(const SOCmnString& name) {
    MutexGuard guard(m_mutex);
    m_name = name;
}

void Unit::setUnitType(const SOCmnString& datapointTypeName) {
    static const struct {
        const char* name;
        std::uint32_t type;
    } kTypes[] = {
        {"Call station", kTypeCallStation},
        {"Network controller", kTypeNetworkController},
        {"Power amplifier", kTypePowerAmplifier},
        {"Audio expander", kTypeAudioExpander},
        {"Fiber interface", kTypeFiberInterface},
        {"Cobranet expander", kTypeCobranetExpander},
        {"Multichannel interface", kTypeMultichannelInterface},
    };
    // The first equal name wins; an unknown name returns without a store, so a previously set type
    // stays.
    for (const auto& t : kTypes) {
        if (datapointTypeName == t.name) {
            m_unitType.store(t.type);
            return;
        }
    }
}

void Unit::setDevice(Device* device) {
    // Declared before the guard, so it is destroyed after the lock is gone: releasing the old
    // device's reference never runs under m_mutex.
    SOCmnPointer<Device> old;
    MutexGuard guard(m_mutex);
    old = m_device;
    m_device = SOCmnPointer<Device>::addRefed(device);
    guard.unlock();
}

SOCmnPointer<Device> Unit::getDevice() const {
    MutexGuard guard(m_mutex);
    return m_device;
}

// An empty name without a device; used only in trace lines.
SOCmnString Unit::deviceName() const {
    SOCmnPointer<Device> device = getDevice();
    return device ? device->getName() : SOCmnString();
}

// The inner scope drops m_mutex before the device is called. The same order applies to the other
// two setters that forward to the device.
void Unit::setResetControlOutput(const SOCmnString& name) {
    {
        MutexGuard guard(m_mutex);
        m_resetControlOutput = name;
    }
    if (SOCmnPointer<Device> device = getDevice())
        device->setResetControlOutput(name);
}

void Unit::setResetControlOutputState(const SOCmnString& name) {
    {
        MutexGuard guard(m_mutex);
        m_resetControlOutputState = name;
    }
    if (SOCmnPointer<Device> device = getDevice())
        device->setResetControlOutputState(name);
}

void Unit::setAudioInput(const SOCmnString& name) {
    {
        MutexGuard guard(m_mutex);
        m_audioInput = name;
    }
    if (SOCmnPointer<Device> device = getDevice())
        device->setAudioInput(name);
}

SOCmnString Unit::getResetControlOutput() const {
    MutexGuard guard(m_mutex);
    return m_resetControlOutput;
}

SOCmnString Unit::getResetControlOutputState() const {
    MutexGuard guard(m_mutex);
    return m_resetControlOutputState;
}

SOCmnString Unit::getAudioInput() const {
    MutexGuard guard(m_mutex);
    return m_audioInput;
}

void Unit::setLastCallRouting(const SOCmnString& routing) {
    MutexGuard guard(m_mutex);
    m_lastCallRouting = routing;
}

SOCmnString Unit::getLastCallRouting() const {
    MutexGuard guard(m_mutex);
    return m_lastCallRouting;
}

// ---- the state list ---------------------------------------------------------------------------

void Unit::traceStatesLocked() const {
    // Checked first so the list is not walked when nothing would be printed.
    if (!debugEnabled(kTraceGroupRcv))
        return;
    const SOCmnString device = deviceName();
    int index = 0;
    for (const SOCmnPointer<UnitState>& s : m_states)
        kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupRcv, kTraceId,
                 " [%3.3d]       # SYC: %s ; unit: %s ; state: %s ; action: %s ; eventType: %s ; id: %d",
                 index++, device.c_str(), m_name.c_str(),
                 diagEventStateText(static_cast<std::int32_t>(s->m_state)),
                 diagEventActionText(static_cast<std::int32_t>(s->m_action)),
                 diagEventTypeText(s->m_eventType), static_cast<int>(s->m_id));
}

int Unit::addState(std::int32_t id, std::uint32_t state, std::uint32_t eventType, const SOCmnString& text,
                   std::uint32_t action, platform::FileTime time, const SOCmnString& unitName,
                   const SOCmnString& serialNumber, const SOCmnString& inputContactName,
                   const SOCmnString& unitType) {
    // The entry is allocated and filled before m_mutex is taken, keeping the locked part short.
    SOCmnPointer<UnitState> entry(kitNew<UnitState>(id, state, eventType, text, action, time));
    entry->m_unitName = unitName;
    entry->m_serialNumber = serialNumber;
    entry->m_inputContactName = inputContactName;
    entry->m_unitType = unitType;
    MutexGuard guard(m_mutex);
    return addStateLocked(std::move(entry));
}

// Placement reads m_currentState, which only update() writes. A marker added a moment ago
// therefore protects the head only after an update(). Example: a call station showing IN USE with
// the list [marker -2, connect]; a fault with another event type lands at index 1, giving [marker,
// fault, connect].
int Unit::addStateLocked(SOCmnPointer<UnitState> entry) {
    const std::int32_t id = entry->m_id;
    const std::uint32_t state = entry->m_state;
    const std::uint32_t eventType = entry->m_eventType;
    const std::uint32_t action = entry->m_action;
    kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupRcv, kTraceId,
             "addState    # SYC: [%s] ; unit: [%s] ; state: [%s] ; action: [%s] ; eventType: [%s] ; id: [%d]",
             deviceName().c_str(), m_name.c_str(), diagEventStateText(static_cast<std::int32_t>(state)),
             diagEventActionText(static_cast<std::int32_t>(action)), diagEventTypeText(eventType),
             static_cast<int>(id));
    const std::uint32_t type = m_unitType.load();
    const std::uint32_t current = m_currentState.load();
    // An IN USE event on a call station is not kept below the marker; it goes to the front like
    // any other fault.
    const bool markerOnTop = (type == kTypeCobranetExpander && current == kCobranetDisabled) ||
                             (type == kTypeCallStation && current == kInUse && eventType != kInUse);
    // The connection entry sits below every fault, so it becomes the head only when no fault is
    // open.
    if (eventType == kUnitConnect) {
        m_states.push_back(entry);
    } else if (markerOnTop && !m_states.empty()) {
        // The marker stays on top; an empty list has no second place, so the entry is the head.
        m_states.insert(m_states.begin() + 1, entry);
    } else {
        // Newest fault first: the head always reflects the latest report.
        m_states.insert(m_states.begin(), entry);
    }
    traceStatesLocked();
    return 1;
}

int Unit::removeState(std::int32_t id) {
    MutexGuard guard(m_mutex);
    bool removed = false;
    const SOCmnString device = deviceName();
    for (auto it = m_states.begin(); it != m_states.end();) {
        if ((*it)->m_id != id) {
            ++it;
            continue;
        }
        const SOCmnPointer<UnitState>& s = *it;
        kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupRcv, kTraceId,
                 "removeState # SYC: %s ; unit: %s ; state: %s ; action: %s ; eventType: %s ; id: %d",
                 device.c_str(), m_name.c_str(), diagEventStateText(static_cast<std::int32_t>(s->m_state)),
                 diagEventActionText(static_cast<std::int32_t>(s->m_action)),
                 diagEventTypeText(s->m_eventType), static_cast<int>(s->m_id));
        // Example: [A at t=10, B at t=5]; removing A leaves B with t=10. Every entry with the id
        // is removed, and each removal hands its time on.
        const platform::FileTime time = s->m_time;
        it = m_states.erase(it);
        // What shows next has been current since the removed entry arrived.
        if (it != m_states.end())
            (*it)->m_time = time;
        removed = true;
    }
    if (removed)
        traceStatesLocked();
    return removed ? 1 : 0;
}

// Erasing and re-adding happen under a single hold of m_mutex, so no reader sees a list that lacks
// a connection entry in between. addState locks again, which the re-entrant mutex allows.
void Unit::replaceConnectState(std::int32_t id, std::uint32_t state, std::uint32_t eventType,
                               const SOCmnString& text, std::uint32_t action, platform::FileTime time) {
    MutexGuard guard(m_mutex);
    std::erase_if(m_states, [](const SOCmnPointer<UnitState>& s) {
        return s->m_eventType == kUnitConnect || s->m_eventType == kUnitNotConnect;
    });
    addState(id, state, eventType, text, action, time, {}, {}, {}, {});
}

// Leaves m_currentState as it is; only the next update() derives a new one.
int Unit::removeAllStates() {
    MutexGuard guard(m_mutex);
    m_states.clear();
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupRcv, kTraceId, "removeAllStates: on unit: %s",
             m_name.c_str());
    return 1;
}

int Unit::update() {
    SOCmnPointer<Device> device = getDevice();
    CNode* node = device ? device->getNode() : nullptr;
    if (!node)
        return 0;
    // Read outside the lock; the type is set by the configuration before other threads use the
    // unit.
    LinkEnvironment& env = LinkEnvironment::get();
    const std::uint32_t type = m_unitType.load();
    // Asked before the lock: the unit lock is never held while the node or its pair is asked.
    const SOCmnString mainName =
        type == kTypeNetworkController ? env.getMainComUnitName(node) : SOCmnString();

    // Filled under the lock and used after it is released, so the environment and the
    // communication unit are called without m_mutex.
    std::uint32_t oldState = 0;
    std::uint32_t newState = 0;
    bool hasFirst = false;
    std::uint32_t firstAction = 0;
    {
        MutexGuard guard(m_mutex);
        oldState = m_currentState.load();
        // A non-empty list always wins: the head's event type becomes the state and its time the
        // state time.
        if (!m_states.empty()) {
            const SOCmnPointer<UnitState>& first = m_states.front();
            hasFirst = true;
            firstAction = first->m_action;
            m_currentState.store(first->m_eventType);
            m_currentTime = first->m_time;
            kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupMsc, kTraceId,
                     "update: created timestamp for 'lastExisting': [%s]", isoText(m_currentTime).c_str());
        } else if (oldState == kUnitNotConfigured && type != kTypeNetworkController) {
            m_currentState.store(kUnitNotConnect);
            m_currentTime = platform::fileTimeNow();
            kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupMsc, kTraceId,
                     "update: created timestamp for not configured NC: [%s]", isoText(m_currentTime).c_str());
        } else if (type == kTypeCobranetExpander && oldState == kCobranetDisabled) {
            m_currentState.store(kUnitNotConnect);
            m_currentTime = platform::fileTimeNow();
            kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupMsc, kTraceId,
                     "update: created timestamp for disabled CEX: [%s]", isoText(m_currentTime).c_str());
        } else if (type == kTypeNetworkController && m_name == mainName) {
            m_currentState.store(kUnitNotConnect);
            m_currentTime = platform::fileTimeNow();
            kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupMsc, kTraceId,
                     "update: created timestamp for main  NC: [%s]", isoText(m_currentTime).c_str());
        }
        newState = m_currentState.load();
        kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupMsc, kTraceId,
                 "update: Update unit: %s ; current state old %s, new %s", m_name.c_str(),
                 diagEventTypeText(oldState), diagEventTypeText(newState));
    }

    // Only the communication unit whose name matches this unit's device has its resource tags
    // flagged.
    CComUnit* active = env.getActiveComUnit(node);
    if (active && active->getName() == device->getName())
        active->setResourceTagsChanged();

    // Nothing in the list means no action to judge, so no reevaluation.
    if (!hasFirst) {
        kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupMsc, kTraceId,
                 "update: Action Type - no lastExistingState");
        return 1;
    }
    kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupMsc, kTraceId, "update: Action Type %d",
             static_cast<int>(firstAction));
    const bool counts = reevaluatingAction(firstAction);
    // Example: old MISSING, head UNITCONNECT with action NEW gives a reevaluation. MISSING to
    // MISSING reevaluates whatever the action is. CONNECT to CONNECT with REMOVED does not.
    if ((oldState == kUnitMissing && newState == kUnitMissing) ||
        (oldState == kUnitMissing && newState == kUnitConnect && counts) ||
        (newState == kUnitMissing && oldState != kUnitMissing && counts) ||
        (oldState == kUnitConnect && newState == kUnitConnect && counts))
        env.reevaluate(node);
    return 1;
}

// ---- readers ----------------------------------------------------------------------------------

platform::FileTime Unit::getCurrentStateTime() const {
    MutexGuard guard(m_mutex);
    return m_currentTime;
}

int Unit::hasNonConnectState() const {
    MutexGuard guard(m_mutex);
    // The head is checked, not the whole list.
    return !m_states.empty() && m_states.front()->m_eventType != kUnitConnect ? 1 : 0;
}

SOCmnString Unit::getCurrentStateText() const {
    MutexGuard guard(m_mutex);
    return m_states.empty() ? SOCmnString() : m_states.front()->m_text;
}

void Unit::getLastStateInfo(SOCmnString& unitName, SOCmnString& serialNumber, SOCmnString& inputContactName,
                            SOCmnString& unitType) const {
    MutexGuard guard(m_mutex);
    // Without entries all four texts are cleared, so stale caller values never survive.
    const UnitState* first = m_states.empty() ? nullptr : m_states.front().get();
    unitName = first ? first->m_unitName : SOCmnString();
    serialNumber = first ? first->m_serialNumber : SOCmnString();
    inputContactName = first ? first->m_inputContactName : SOCmnString();
    unitType = first ? first->m_unitType : SOCmnString();
}

// Copies in list order, head first, so callers can read them without the lock.
std::vector<Unit::StateInfo> Unit::getStates() const {
    MutexGuard guard(m_mutex);
    std::vector<StateInfo> out;
    out.reserve(m_states.size());
    for (const SOCmnPointer<UnitState>& s : m_states)
        out.push_back({s->m_time, s->m_id, s->m_eventType, s->m_text, s->m_action, s->m_state});
    return out;
}

int Unit::setResourceState(const SOCmnString& resourceName, std::uint32_t state) {
    MutexGuard guard(m_mutex);
    // A second report for the same name overwrites the first.
    m_resourceStates[resourceName] = state;
    return 1;
}

std::uint32_t Unit::getResourceState(const SOCmnString& resourceName) const {
    MutexGuard guard(m_mutex);
    auto it = m_resourceStates.find(resourceName);
    // 0 for a name never set, which equals ResourceState::kFree.
    return it == m_resourceStates.end() ? 0 : it->second;
}

// ---- markers ----------------------------------------------------------------------------------

int Unit::disableCobranetExpander() {
    // Read without the lock because the type is fixed before other threads see the unit.
    if (m_unitType.load() != kTypeCobranetExpander)
        return 0;
    {
        MutexGuard guard(m_mutex);
        // Already disabled: nothing to add and no update(), so repeated calls leave a single
        // marker.
        if (m_currentState.load() == kCobranetDisabled)
            return 1;
        // The current state is not yet DISABLED, so the marker becomes the head. update() then
        // makes the head current, and from that point faults land below it.
        addState(kDisabledMarkerId, kStateNew, kCobranetDisabled, {}, kActionNew, platform::fileTimeNow(), {},
                 {}, {}, {});
    }
    // Called after the lock is released because update() calls the environment and the
    // communication unit.
    update();
    return 1;
}

int Unit::enableCobranetExpander() {
    if (m_unitType.load() != kTypeCobranetExpander)
        return 0;
    {
        MutexGuard guard(m_mutex);
        if (m_currentState.load() != kCobranetDisabled)
            return 1;
        // The entry below the marker inherits the marker's time as its state time.
        removeState(kDisabledMarkerId);
    }
    update();
    return 1;
}

int Unit::setCallStationInUse(int on) {
    if (m_unitType.load() != kTypeCallStation)
        return 0;
    {
        MutexGuard guard(m_mutex);
        // Only 1 means start. Any other value removes the marker, and update() runs even if no
        // marker was there.
        if (on == 1) {
            if (m_currentState.load() == kInUse)
                return 1;
            addState(kInUseMarkerId, kStateNew, kInUse, {}, kActionNew, platform::fileTimeNow(), {}, {}, {},
                     {});
        } else {
            removeState(kInUseMarkerId);
        }
    }
    update();
    return 1;
}

// Every field is read under one hold of m_mutex; getLastStateInfo re-locks it, which the
// re-entrant mutex allows.
Unit::Snapshot Unit::getSnapshot() const {
    MutexGuard guard(m_mutex);
    Snapshot s;
    s.state = m_currentState.load();
    s.unitType = m_unitType.load();
    s.time = m_currentTime;
    getLastStateInfo(s.unitName, s.serialNumber, s.inputContactName, s.unitTypeText);
    s.currentStateText = m_states.empty() ? SOCmnString() : m_states.front()->m_text;
    s.lastCallRouting = m_lastCallRouting;
    s.audioInput = m_audioInput;
    s.lastCallPriority = m_lastCallPriority.load();
    return s;
}
