// The controller model's scripting: the failures, refusals, delays, hangs and drops that tests
// script for the clients' calls and how a call uses them, the replay markers, and the callbacks
// injected as they are.
#include "oi/sim/ControllerModel.h"

#include "oi/ComError.h"
#include "oi/sim/ControllerModelInternal.h"

#include <algorithm>
#include <chrono>

namespace oi::sim {

using detail::Sink;

// The first entry matching the session or user is used. Its value is written to value, and the
// entry is removed after its last use. Example: remaining 2 serves two calls.
bool ControllerModel::take(std::deque<Counted>& list, SessionId s, const std::string& user,
                           std::int64_t& value) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->target.matches(s, user)) {
            value = it->value;
            if (--it->remaining <= 0) {
                list.erase(it);
            }
            return true;
        }
    }
    return false;
}

// The first matching failure for the method is used up and thrown as a ComError. The description
// and hr are copied first because the erase invalidates it.
void ControllerModel::applyScript(SessionId s, const std::string& user, const std::string& method) {
    auto sc = m_scripts.find(method);
    if (sc == m_scripts.end()) {
        return;
    }
    for (auto it = sc->second.begin(); it != sc->second.end(); ++it) {
        if (!it->target.matches(s, user)) {
            continue;
        }
        const std::string description = it->description;
        const HRESULT hr = it->hr;
        if (--it->remaining <= 0) {
            sc->second.erase(it);
        }
        noteError(description);
        throw ComError(hr, description);
    }
}

// This consumes a scripted delay, where a negative value is a hang. While it waits, the lock is
// released and m_waiting counts the caller. It returns false when the model is stopping or, with
// needSession, when the session has gone or logged off.
bool ControllerModel::waitScripted(Lock& lk, SessionId s, const std::string& user, const std::string& method,
                                   bool needSession) {
    auto d = m_delays.find(method);
    std::int64_t ms = 0;
    if (d == m_delays.end() || !take(d->second, s, user, ms)) {
        return true;
    }
    const std::uint64_t seq = m_currentSeq;
    const std::uint64_t generation = m_hangGeneration;
    const std::uint64_t cut = m_cutGeneration;
    auto gone = [&] {
        if (m_stop) {
            return true;
        }
        auto it = m_sessions.find(s);
        return needSession && (it == m_sessions.end() || !it->second.loggedOn);
    };
    ++m_waiting;
    m_cv.notify_all();
    // A hang ends on releaseHangs, cutWaits, stop, or the session going away. A timed delay also
    // ends early on cutWaits or when the session goes away, but not on releaseHangs.
    if (ms < 0) {
        m_cv.wait(lk, [&] { return gone() || m_hangGeneration != generation || m_cutGeneration != cut; });
    } else {
        m_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return gone() || m_cutGeneration != cut; });
    }
    --m_waiting;
    // Other calls can change m_currentSeq while the lock is released, so the caller's value is
    // restored here.
    m_currentSeq = seq;
    return !gone();
}

// ---- scripting --------------------------------------------------------------------------------

void ControllerModel::scriptFailure(const std::string& method, const std::string& description, int times,
                                    HRESULT hr, const Target& target) {
    if (times <= 0) {
        return;
    }
    Lock lk(m_mutex);
    // An hr that is not negative is stored as E_FAIL, so the exception always carries a failure
    // code. Example: 0 becomes E_FAIL.
    m_scripts[method].push_back({description, hr < 0 ? hr : E_FAIL, times, target});
}

// A count of 0 or less removes the refusals whose target has exactly this session and user.
void ControllerModel::refuseLogOns(int count, const std::string& description, const Target& target) {
    Lock lk(m_mutex);
    if (count <= 0) {
        std::erase_if(m_refusals, [&](const Script& r) {
            return r.target.session == target.session && r.target.user == target.user;
        });
        return;
    }
    m_refusals.push_back({description, E_FAIL, count, target});
}

void ControllerModel::scriptConnectResult(HRESULT hr, int count, const Target& target) {
    if (count <= 0) {
        return;
    }
    Lock lk(m_mutex);
    m_connectResults.push_back({hr < 0 ? S_OK : hr, count, target});
}

// Delays and hangs share m_delays, in one queue per method, and a hang is stored as -1 ms.
void ControllerModel::scriptDelay(const std::string& method, std::uint32_t ms, int count,
                                  const Target& target) {
    if (count <= 0) {
        return;
    }
    Lock lk(m_mutex);
    m_delays[method].push_back({static_cast<std::int64_t>(ms), count, target});
}

void ControllerModel::scriptHang(const std::string& method, int count, const Target& target) {
    if (count <= 0) {
        return;
    }
    Lock lk(m_mutex);
    m_delays[method].push_back({-1, count, target});
}

// The generation is bumped under the lock and waiters are woken after it is released. Only hangs
// that began before this call are released.
void ControllerModel::releaseHangs() {
    {
        Lock lk(m_mutex);
        ++m_hangGeneration;
    }
    m_cv.notify_all();
}

// Every wait that is running now ends, timed or hanging.
void ControllerModel::cutWaits() {
    {
        Lock lk(m_mutex);
        ++m_cutGeneration;
    }
    m_cv.notify_all();
}

int ControllerModel::waitingCalls() const {
    Lock lk(m_mutex);
    return m_waiting;
}

void ControllerModel::dropAtCall(int nth, const std::string& method, const Target& target) {
    if (nth <= 0) {
        return;
    }
    Lock lk(m_mutex);
    m_dropAts.push_back({nth, method, target});
}

// A negative afterEvents is clamped to 0, so the session is dropped before any event is sent. A
// negative group matches any group.
void ControllerModel::dropDuringReplay(int afterEvents, std::int32_t group, const Target& target) {
    Lock lk(m_mutex);
    m_replayDrops.push_back({std::max(0, afterEvents), group, target});
}

void ControllerModel::scriptCreateCallId(std::uint32_t callId, int count, const Target& target) {
    if (count <= 0) {
        return;
    }
    Lock lk(m_mutex);
    m_createCallIds.push_back({static_cast<std::int64_t>(callId), count, target});
}

// This only affects calls started after it, since startCreatedCall computes endAt when the call
// starts.
void ControllerModel::setCallDuration(std::uint32_t ms) {
    Lock lk(m_mutex);
    m_callDurationMs = ms;
}

// Besides clearing every script list, this releases current hangs and sets both replay markers
// back to true. The call duration is not changed.
void ControllerModel::clearScripts() {
    {
        Lock lk(m_mutex);
        m_scripts.clear();
        m_refusals.clear();
        m_connectResults.clear();
        m_createCallIds.clear();
        m_delays.clear();
        m_dropAts.clear();
        m_replayDrops.clear();
        ++m_hangGeneration;
        m_faultMarker = true;
        m_generalMarker = true;
    }
    m_cv.notify_all();
}

void ControllerModel::dropConnections(const Target& target) {
    Lock lk(m_mutex);
    for (auto& [id, session] : m_sessions) {
        // Only logged-on sessions whose id or user matches the target are dropped.
        if (session.loggedOn && target.matches(id, session.user)) {
            dropSession(id, session);
        }
    }
}

void ControllerModel::setReplayMarkers(bool faultGroup, bool generalGroup) {
    Lock lk(m_mutex);
    m_faultMarker = faultGroup;
    m_generalMarker = generalGroup;
}

// The inject methods queue a raw callback for every session the predicate admits, here all of
// them, whatever their subscriptions. They change no model state, so a later recompute can
// contradict what was injected.
void ControllerModel::injectResourceState(const std::string& resources, std::int32_t state,
                                          std::int32_t priority, std::uint32_t callId) {
    Lock lk(m_mutex);
    const auto st = static_cast<TOIResourceState>(state);
    enqueueAll([](const Session&) { return true; },
               [=](Sink& k) { return k.raw_resourceState(resources, st, priority, callId); });
}

void ControllerModel::injectFaultAlarmState(std::int32_t state) {
    Lock lk(m_mutex);
    const auto st = static_cast<TOIAlarmState>(state);
    enqueueAll([](const Session&) { return true; }, [st](Sink& k) { return k.raw_faultAlarmState(st); });
}

void ControllerModel::injectEvacAlarmState(std::int32_t state) {
    Lock lk(m_mutex);
    const auto st = static_cast<TOIAlarmState>(state);
    enqueueAll([](const Session&) { return true; }, [st](Sink& k) { return k.raw_evacAlarmState(st); });
}

// The call need not exist, and m_calls is not touched.
void ControllerModel::injectCallState(std::uint32_t callId, std::int32_t state) {
    Lock lk(m_mutex);
    const auto st = static_cast<TOICallState>(state);
    enqueueAll([](const Session&) { return true; },
               [callId, st](Sink& k) { return k.raw_callState(callId, st); });
}

void ControllerModel::injectConnectionBroken() {
    Lock lk(m_mutex);
    enqueueAll([](const Session&) { return true; }, [](Sink& k) { return k.raw_connectionBroken(); });
}

void ControllerModel::injectBgmRouting(const std::string& channel, VariantBool added,
                                       const std::string& routing) {
    Lock lk(m_mutex);
    enqueueAll([](const Session&) { return true; },
               [=](Sink& k) { return k.raw_bgmRouting(channel, added, routing); });
}

// The event is not stored, so it never appears in a replay.
void ControllerModel::injectDiagEvent(std::int32_t action, const DiagEventData& event) {
    Lock lk(m_mutex);
    auto object = makeDiagEventObject(event);
    const auto a = static_cast<TOIDiagEventAction>(action);
    enqueueAll([](const Session&) { return true; },
               [object, a](Sink& k) { return k.raw_diagEvent(0, a, object); });
}

} // namespace oi::sim
