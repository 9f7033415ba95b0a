#pragma once
// One parsed command: its code and the twelve parameter values, fixed at construction. The
// command parser builds it; the dispatch, the call manager, the call items and the start-call
// work items read it, each holding a reference for as long as it needs the command.
//
// Parameters the command text did not give are empty, 0 or false. The booleans keep their 16-bit
// form: 0 false, 0xFFFF (-1) true, so that a flag widened with its sign reads -1.
//
// Thread contract: immutable after construction, so any thread may read it; only the reference
// count changes (interlocked, kit object base).
#include <cstdint>

#include "kit/SOCmnObject.h"
#include "kit/SOCmnString.h"
#include "runtime/LiveCounters.h"

class CCommandObject : public SOCmnObject {
public:
    using Bool16 = std::int16_t;
    static constexpr Bool16 kFalse = 0;
    static constexpr Bool16 kTrue = -1; // 0xFFFF

    // Command codes (the command table's index + 1).
    enum Code : std::uint32_t {
        kNone = 0,
        kStart = 1,
        kStop = 2,
        kAbort = 3,
        kAddTo = 4,
        kRemoveFrom = 5,
        kSetRouting = 6,
        kAddRouting = 7,
        kRemoveRouting = 8,
        kSetVolume = 9,
        kIncrementVolume = 10,
        kDecrementVolume = 11,
        kAcknowledge = 12,
        kReset = 13,
        kSetTime = 14,
        kInitCommunication = 15,
        kResetCall = 16,
        kResetFault = 17,
        kResolveFault = 18,
        kEnable = 19,
        kDisable = 20,
        kReconnect = 21,
    };
    static constexpr std::uint32_t kLastCode = kReconnect;

    // Created with one reference.
    CCommandObject(const SOCmnString& routing, std::int32_t priority, Bool16 partial,
                   const SOCmnString& startChime, const SOCmnString& endChime, Bool16 liveSpeech,
                   const SOCmnString& audioInput, const SOCmnString& messages, std::int32_t repeat,
                   std::int32_t volume, std::int32_t eventId, Bool16 forceReset, std::uint32_t code);

    // A new command (one reference) equal to source but for its routing and audio input: a call
    // is started on each unit pair with that pair's share of the routing.
    static CCommandObject* cloneWithRouting(const CCommandObject& source, const SOCmnString& routing,
                                            const SOCmnString& audioInput);

    std::uint32_t getCode() const { return m_code; }
    const SOCmnString& getRouting() const { return m_routing; }
    std::int32_t getPriority() const { return m_priority; }
    Bool16 getPartial() const { return m_partial; }
    const SOCmnString& getStartChime() const { return m_startChime; }
    const SOCmnString& getEndChime() const { return m_endChime; }
    Bool16 getLiveSpeech() const { return m_liveSpeech; }
    const SOCmnString& getAudioInput() const { return m_audioInput; }
    const SOCmnString& getMessages() const { return m_messages; }
    std::int32_t getRepeat() const { return m_repeat; }
    std::int32_t getVolume() const { return m_volume; }
    std::int32_t getEventId() const { return m_eventId; }
    Bool16 getForceReset() const { return m_forceReset; }

    SOCmnString getObjTraceId() const override { return "CCommandObject"; }

protected:
    ~CCommandObject() override = default;

private:
    LiveCount<LiveKind::CCommandObject> m_live;
    const SOCmnString m_routing;
    const std::int32_t m_priority;
    const Bool16 m_partial;
    const SOCmnString m_startChime;
    const SOCmnString m_endChime;
    const Bool16 m_liveSpeech;
    const SOCmnString m_audioInput;
    const SOCmnString m_messages;
    const std::int32_t m_repeat;
    const std::int32_t m_volume;
    const std::int32_t m_eventId;
    const Bool16 m_forceReset;
    const std::uint32_t m_code;
};
