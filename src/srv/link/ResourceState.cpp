/*
 * Keeps the last reported state of each resource, keyed by resource name, behind one mutex.
 * saveResourceStates splits a comma-joined list, reduces the report with calculate() and adds or
 * overwrites one entry per name. find() copies an entry's fields out under the same lock, so
 * callers never hold a ResourceState itself.
 */
#include "srv/link/ResourceState.h"

#include "kit/SOCmnException.h"
#include "kit/SOCmnTrace.h"
#include "runtime/NameList.h"
#include "srv/app/TraceSettings.h"
#include "srv/link/OiVocabulary.h"

namespace {
constexpr const char* kTraceId = "CCommunicationUnit";

const char* stateText(std::uint32_t state) {
    return resourceStateText(static_cast<std::int32_t>(state));
}
} // namespace

ResourceState::ResourceState(const SOCmnString& name, std::uint32_t calculatedState, std::int32_t priority,
                             std::uint32_t callId)
    : m_name(name), m_calculatedState(calculatedState), m_priority(priority), m_callId(callId) {}

// In-use with a priority at or below kMaxBgmPriority is stored as BGM; every other state passes
// through unchanged, whatever the priority.
std::uint32_t ResourceState::calculate(std::uint32_t state, std::int32_t priority) {
    return state == kInUse && priority <= kMaxBgmPriority ? kBgm : state;
}

void ResourceState::set(std::uint32_t calculatedState, std::int32_t priority, std::uint32_t callId) {
    m_calculatedState = calculatedState;
    m_priority = priority;
    m_callId = callId;
}

// Returns 0 only for an empty list, and 1 otherwise, even when no entry changed.
int ResourceStateList::saveResourceStates(const SOCmnString& unitName, const SOCmnString& resources,
                                          std::uint32_t state, std::int32_t priority, std::uint32_t callId) {
    if (resources.isEmpty())
        return 0;
    kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupRcv, kTraceId,
             "saveResourceStates on enter: SYC: %s callId: %d\tresource: %s\tstate: %s\tprio: %d",
             unitName.c_str(), static_cast<int>(callId), resources.c_str(), stateText(state),
             static_cast<int>(priority));
    // The state is reduced once, outside the lock, and every name in the list gets the same
    // reduced value.
    const std::uint32_t calculated = ResourceState::calculate(state, priority);
    // Held for the whole walk, so a concurrent find() sees either the state before this report or
    // after it for every name in the list.
    MutexGuard guard(m_mutex);
    // Names are visited in the order, and with the handling of empty and repeated names, that
    // namelist's LastToFirst::SkipEmptyStopAtRepeat mode gives.
    namelist::forEachNameFromLast(
        resources.str(), namelist::LastToFirst::SkipEmptyStopAtRepeat, [&](std::string_view name) {
            const SOCmnString key(name);
            SOCmnPointer<ResourceState> saved = m_states.find(key);
            if (!saved) {
                m_states.add(key, SOCmnPointer<ResourceState>(
                                      kitNew<ResourceState>(key, calculated, priority, callId)));
                // The trace shows the whole resource list, not the single name being added.
                kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupRcv, kTraceId,
                         "saveResourceStates in the while - adding new: comUnit: %s \t callId: %d\tresource: "
                         "%s\tcalculatedState: %s\tprio: %d",
                         unitName.c_str(), static_cast<int>(callId), resources.c_str(), stateText(calculated),
                         static_cast<int>(priority));
            } else if (saved->getCalculatedState() != calculated) {
                saved->set(calculated, priority, callId);
                kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupRcv, kTraceId,
                         "saveResourceStates in the while - replacing: comUnit: %s \t callId: %d\tresource: "
                         "%s\tcalculatedState: %s\tprio: %d",
                         unitName.c_str(), static_cast<int>(callId), resources.c_str(), stateText(calculated),
                         static_cast<int>(priority));
            }
            // The same calculated state again keeps the priority and call id of the report that
            // set it.
        });
    return 1;
}

// On false, value is left untouched, so callers must not read it then.
bool ResourceStateList::find(const SOCmnString& name, ResourceStateValue& value) const {
    MutexGuard guard(m_mutex);
    SOCmnPointer<ResourceState> saved = m_states.find(name);
    if (!saved)
        return false;
    value.calculatedState = saved->getCalculatedState();
    value.priority = saved->getPriority();
    value.callId = saved->getCallId();
    return true;
}

std::size_t ResourceStateList::size() const {
    MutexGuard guard(m_mutex);
    return m_states.size();
}
