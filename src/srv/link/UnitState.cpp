/*
 * Builds a unit's state-list entry, either stamped now with every number zero, or from one event's
 * id, state, type, text, action and time.
 */
#include "srv/link/UnitState.h"

UnitState::UnitState() : SOCmnObject(kObjectType), m_time(platform::fileTimeNow()) {}

UnitState::UnitState(std::int32_t id, std::uint32_t state, std::uint32_t eventType, const SOCmnString& text,
                     std::uint32_t action, platform::FileTime time)
    : SOCmnObject(kObjectType), m_time(time), m_id(id), m_eventType(eventType), m_text(text),
      m_action(action), m_state(state) {}
