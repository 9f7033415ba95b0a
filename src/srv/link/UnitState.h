#pragma once
// One open diagnostic event of a unit, or one of the server's own markers (a CobraNet expander
// disabled by a client, a call station in use), as an entry of the unit's state list.
//
// Thread contract: built by the unit under its lock and not changed afterwards except its time,
// which the unit changes under its lock; entries never leave their unit.
#include <cstdint>

#include "kit/SOCmnObject.h"
#include "kit/SOCmnString.h"
#include "platform/FileTime.h"
#include "runtime/LiveCounters.h"

class UnitState : public SOCmnObject {
public:
    static constexpr std::uint32_t kObjectType = 0x8000000;

    // Time now, every number 0, empty text.
    UnitState();
    UnitState(std::int32_t id, std::uint32_t state, std::uint32_t eventType, const SOCmnString& text,
              std::uint32_t action, platform::FileTime time);

    platform::FileTime m_time;
    std::int32_t m_id = 0;
    std::uint32_t m_eventType = 0;
    SOCmnString m_text;
    std::uint32_t m_action = 0;
    std::uint32_t m_state = 0;
    // The originator texts of the event (filled for system input contacts only): unit name,
    // serial number, input contact name and unit type. They belong to this entry, so the unit
    // shows those of its current entry whatever arrived after it.
    SOCmnString m_unitName;
    SOCmnString m_serialNumber;
    SOCmnString m_inputContactName;
    SOCmnString m_unitType;

    // Entries alive in the process; traced at shutdown.
    static std::int32_t instanceCounter() { return LiveCount<LiveKind::UnitState>::count(); }

protected:
    ~UnitState() override = default;

private:
    LiveCount<LiveKind::UnitState> m_live;
};
