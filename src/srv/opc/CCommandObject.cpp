/*
 * Builds command objects. The constructor stores the code and the twelve parameters exactly as
 * given. cloneWithRouting makes a copy for one unit pair that differs from its source only in
 * routing and audio input, so every other field of a split call matches the source.
 */
#include "srv/opc/CCommandObject.h"

#include <utility>

#include "kit/SOCmnException.h"

CCommandObject::CCommandObject(const SOCmnString& routing, std::int32_t priority, Bool16 partial,
                               const SOCmnString& startChime, const SOCmnString& endChime, Bool16 liveSpeech,
                               const SOCmnString& audioInput, const SOCmnString& messages,
                               std::int32_t repeat, std::int32_t volume, std::int32_t eventId,
                               Bool16 forceReset, std::uint32_t code)
    : m_routing(routing), m_priority(priority), m_partial(partial), m_startChime(startChime),
      m_endChime(endChime), m_liveSpeech(liveSpeech), m_audioInput(audioInput), m_messages(messages),
      m_repeat(repeat), m_volume(volume), m_eventId(eventId), m_forceReset(forceReset), m_code(code) {}

// The source keeps its own reference untouched. The copy starts with one reference of its own,
// held by the caller, and its audio input is the one passed here, not the source's.
CCommandObject* CCommandObject::cloneWithRouting(const CCommandObject& source, const SOCmnString& routing,
                                                 const SOCmnString& audioInput) {
    return kitNew<CCommandObject>(routing, source.m_priority, source.m_partial, source.m_startChime,
                                  source.m_endChime, source.m_liveSpeech, audioInput, source.m_messages,
                                  source.m_repeat, source.m_volume, source.m_eventId, source.m_forceReset,
                                  source.m_code);
}
