#pragma once
// The last state a network controller reported for one resource (zone, zone group, control
// output), and the list of them that every communication unit keeps.
//
// A report that makes a resource IN USE at priority 31 or below counts as BGM. A report that
// leaves the calculated state as it was changes nothing: the priority and the call id stay those
// of the report that set the state (the resource tags show the call that took the resource).
//
// Thread contract: a ResourceState is changed only under its list's lock. ResourceStateList's
// lock is taken for each whole save and each lookup and is never held while anything else is
// called; the list lives as long as its unit and is never cleared.
#include <cstdint>

#include "kit/KitList.h"
#include "kit/SOCmnObject.h"
#include "kit/SOCmnPointer.h"
#include "kit/SOCmnString.h"
#include "runtime/LiveCounters.h"
#include "runtime/Mutex.h"

class ResourceState : public SOCmnObject {
public:
    // Resource states as the controller reports them.
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kInUse = 1;
    static constexpr std::uint32_t kBgm = 2;
    static constexpr std::uint32_t kFaulty = 3;
    // An IN USE report at this priority or below is BGM.
    static constexpr std::int32_t kMaxBgmPriority = 31;

    ResourceState(const SOCmnString& name, std::uint32_t calculatedState, std::int32_t priority,
                  std::uint32_t callId);

    // The state a report stands for: BGM for IN USE at a BGM priority, otherwise the state.
    static std::uint32_t calculate(std::uint32_t state, std::int32_t priority);

    const SOCmnString& getName() const { return m_name; }
    std::uint32_t getCalculatedState() const { return m_calculatedState; }
    std::int32_t getPriority() const { return m_priority; }
    std::uint32_t getCallId() const { return m_callId; }
    void set(std::uint32_t calculatedState, std::int32_t priority, std::uint32_t callId);

    // Live ResourceState objects; traced at shutdown.
    static std::int32_t instanceCounter() { return LiveCount<LiveKind::ResourceState>::count(); }

protected:
    ~ResourceState() override = default;

private:
    const SOCmnString m_name;
    std::uint32_t m_calculatedState;
    std::int32_t m_priority;
    std::uint32_t m_callId;
    LiveCount<LiveKind::ResourceState> m_live;
};

// A copy of one saved state, as readers get it.
struct ResourceStateValue {
    std::uint32_t calculatedState = 0;
    std::int32_t priority = 0;
    std::uint32_t callId = 0;
};

class ResourceStateList {
public:
    // One controller report: resources is its comma list of names, walked from the last name to
    // the first (a name repeated directly before itself ends the walk). unitName only names the
    // unit in the traces. 1, or 0 (nothing saved) for an empty resources text.
    int saveResourceStates(const SOCmnString& unitName, const SOCmnString& resources, std::uint32_t state,
                           std::int32_t priority, std::uint32_t callId);

    // The saved state of a resource; false when none was reported.
    bool find(const SOCmnString& name, ResourceStateValue& value) const;
    std::size_t size() const;

private:
    mutable Mutex m_mutex;
    KitList<SOCmnPointer<ResourceState>> m_states; // m_mutex
};
