#include "srv/opc/CCommandObject.h"

#include <utility>

#include "kit/SOCmnException.h"

CCommandObject::CCommandObject(SOCmnString routing, std::int32_t priority, Bool16 partial,
                               SOCmnString startChime, SOCmnString endChime, Bool16 liveSpeech,
                               SOCmnString audioInput, SOCmnString messages, std::int32_t repeat,
                               std::int32_t volume, std::int32_t eventId, Bool16 forceReset,
                               std::uint32_t code)
    : m_routing(std::move(routing)), m_priority(priority), m_partial(partial),
      m_startChime(std::move(startChime)), m_endChime(std::move(endChime)), m_liveSpeech(liveSpeech),
      m_audioInput(std::move(audioInput)), m_messages(std::move(messages)), m_repeat(repeat),
      m_volume(volume), m_eventId(eventId), m_forceReset(forceReset), m_code(code) {}

CCommandObject* CCommandObject::cloneWithRouting(const CCommandObject& source, const SOCmnString& routing,
                                                 const SOCmnString& audioInput) {
    return kitNew<CCommandObject>(routing, source.m_priority, source.m_partial, source.m_startChime,
                                  source.m_endChime, source.m_liveSpeech, audioInput, source.m_messages,
                                  source.m_repeat, source.m_volume, source.m_eventId, source.m_forceReset,
                                  source.m_code);
}
