// The controller model's calls: their creation, start, routing changes and end, by the clients or by
// the controller itself, and the end of calls whose messages have played.
#include "oi/sim/ControllerModel.h"

#include "oi/sim/ControllerModelInternal.h"
#include "platform/Clock.h"

#include <algorithm>

namespace oi::sim {

using detail::contains;
using detail::json;
using detail::on;
using detail::Sink;

namespace {

// Both created and started calls count toward this limit, because each stays in m_calls until
// endCall erases it. Once 10000 exist, createCall fails with an internal error until one ends.
constexpr std::size_t kMaxCalls = 10000; // calls that exist at once (created or running)

} // namespace

// If take finds a scripted id for this session or user, that id is returned at once. No call is
// stored and no argument is checked, so a later startCreatedCall with it fails unless a real call
// happens to have that id.
std::uint32_t ControllerModel::createCall(SessionId s, const std::string& routing, std::int32_t priority,
                                          VariantBool partial, const std::string& startChime,
                                          const std::string& endChime, VariantBool liveSpeech,
                                          const std::string& audioInput, const std::string& messages,
                                          std::int32_t repeat) {
    Lock lk(m_mutex);
    begin(lk, s, "createCall",
          json{{"routing", routing},
               {"priority", priority},
               {"partial", partial},
               {"startChime", startChime},
               {"endChime", endChime},
               {"liveSpeech", liveSpeech},
               {"audioInput", audioInput},
               {"messages", messages},
               {"repeat", repeat}});
    const Session& session = m_sessions.at(s);
    std::int64_t scriptedId = 0;
    if (take(m_createCallIds, s, session.user, scriptedId)) {
        return static_cast<std::uint32_t>(scriptedId);
    }
    CallInfo call;
    // The routing is checked before anything else. An empty list, or any name that is not a
    // resource (zone groups are not accepted here), fails with invalid parameters.
    call.routing = checkedRouting(routing, false, false);
    // Priority must be between 0 and 255 inclusive. A repeat of 0 is accepted; only a negative
    // repeat is rejected.
    if (priority < 0 || priority > 255 || repeat < 0) {
        fail(OIERROR_INVALID_PARAMETERS);
    }
    if (m_calls.size() >= kMaxCalls) {
        fail(OIERROR_INTERNAL_ERROR);
    }
    // The loop keeps drawing ids until one is not 0, not kNoCallId and not held by a live call.
    // This keeps ids unique even after m_nextCallId wraps.
    do {
        call.id = m_nextCallId++;
    } while (call.id == 0 || call.id == kNoCallId || m_calls.count(call.id));
    call.priority = priority;
    call.partial = on(partial);
    call.startChime = startChime;
    call.endChime = endChime;
    call.liveSpeech = on(liveSpeech);
    call.audioInput = audioInput;
    call.messages = messages;
    call.repeat = repeat;
    // The call is stored unstarted and updateResources is not run. Its routing claims no resources
    // until startCreatedCall, because updateResources skips calls that are not started.
    m_calls[call.id] = call;
    return call.id;
}

// Every session is told START, then MESSAGES when there are messages or no live speech, then
// LIVESPEECH for live speech. call.state ends at the last state reported. An automatic end time is
// set only for calls without live speech.
void ControllerModel::startCreatedCall(SessionId s, std::uint32_t callId) {
    Lock lk(m_mutex);
    begin(lk, s, "startCreatedCall", json{{"callId", callId}});
    auto it = m_calls.find(callId);
    if (it == m_calls.end()) {
        fail(OIERROR_CALL_NO_LONGER_EXISTS);
    }
    CallInfo& call = it->second;
    // Starting twice is invalid parameters. started stays true until endCall removes the call.
    if (call.started) {
        fail(OIERROR_INVALID_PARAMETERS);
    }
    call.started = true;
    auto all = [](const Session&) { return true; };
    enqueueAll(all, [callId](Sink& k) { return k.raw_callState(callId, OICS_START); });
    // This runs after started is set, so the call's routing now takes resources, and those reports
    // are queued after START.
    updateResources();
    // A call with no messages and no live speech still enters MESSAGES. Example: a chimes-only
    // call reports START then MESSAGES.
    if (!call.messages.empty() || !call.liveSpeech) {
        call.state = OICS_MESSAGES;
        enqueueAll(all, [callId](Sink& k) { return k.raw_callState(callId, OICS_MESSAGES); });
    }
    // With both chimes set, chimes is 2, so a chimes-only call ends 2 × kChimeMs after this tick.
    const std::uint32_t chimes = (call.startChime.empty() ? 0 : 1) + (call.endChime.empty() ? 0 : 1);
    // Live speech wins over the other branches. No endAt is set, so such a call runs until it is
    // stopped, aborted, finished or failed.
    if (call.liveSpeech) {
        call.state = OICS_LIVESPEECH;
        enqueueAll(all, [callId](Sink& k) { return k.raw_callState(callId, OICS_LIVESPEECH); });
    } else if (call.messages.empty() && chimes > 0) {
        // Nothing but chimes (the reset call of a backup controller): the controller ends the
        // call once they have played, and frees its outputs.
        call.endAt = platform::clock().tickMs() + std::uint64_t{chimes} * kChimeMs;
    } else if (m_callDurationMs > 0) {
        // With m_callDurationMs 0, a call with messages never ends by itself. The duration is read
        // here, so changing it later does not affect calls already started.
        call.endAt = platform::clock().tickMs() + m_callDurationMs;
    }
}

// Unlike finishCall, this also ends a call that was created but never started.
void ControllerModel::stopCall(SessionId s, std::uint32_t callId) {
    Lock lk(m_mutex);
    begin(lk, s, "stopCall", json{{"callId", callId}});
    auto it = m_calls.find(callId);
    if (it == m_calls.end()) {
        fail(OIERROR_CALL_NO_LONGER_EXISTS);
    }
    // The reports are START-free: subscribers get END and then INACTIVE, even for an unstarted
    // call.
    endCall(it, OICS_END);
}

// Same as stopCall, but subscribers see ABORT before INACTIVE.
void ControllerModel::abortCall(SessionId s, std::uint32_t callId) {
    Lock lk(m_mutex);
    begin(lk, s, "abortCall", json{{"callId", callId}});
    auto it = m_calls.find(callId);
    if (it == m_calls.end()) {
        fail(OIERROR_CALL_NO_LONGER_EXISTS);
    }
    endCall(it, OICS_ABORT);
}

// New names are appended in the given order and names already routed are skipped. This works on
// unstarted calls too; updateResources then changes nothing for them.
void ControllerModel::addToCall(SessionId s, std::uint32_t callId, const std::string& routing) {
    Lock lk(m_mutex);
    begin(lk, s, "addToCall", json{{"callId", callId}, {"routing", routing}});
    auto it = m_calls.find(callId);
    if (it == m_calls.end()) {
        fail(OIERROR_CALL_NO_LONGER_EXISTS);
    }
    for (const auto& n : checkedRouting(routing, false, false)) {
        if (!contains(it->second.routing, n)) {
            it->second.routing.push_back(n);
        }
    }
    updateResources();
}

// Names not in the routing are ignored, and the routing may end up empty without any error.
void ControllerModel::removeFromCall(SessionId s, std::uint32_t callId, const std::string& routing) {
    Lock lk(m_mutex);
    begin(lk, s, "removeFromCall", json{{"callId", callId}, {"routing", routing}});
    auto it = m_calls.find(callId);
    if (it == m_calls.end()) {
        fail(OIERROR_CALL_NO_LONGER_EXISTS);
    }
    auto& r = it->second.routing;
    for (const auto& n : checkedRouting(routing, false, false)) {
        r.erase(std::remove(r.begin(), r.end(), n), r.end());
    }
    updateResources();
}

// The caller must hold m_mutex, and `it` is invalid afterwards. The order is `how` to all
// sessions, erase, updateResources (so freed resources are reported in between), then INACTIVE.
void ControllerModel::endCall(std::map<std::uint32_t, CallInfo>::iterator it, TOICallState how) {
    const std::uint32_t id = it->first;
    enqueueAll([](const Session&) { return true; }, [id, how](Sink& k) { return k.raw_callState(id, how); });
    m_calls.erase(it);
    updateResources();
    enqueueAll([](const Session&) { return true; },
               [id](Sink& k) { return k.raw_callState(id, OICS_INACTIVE); });
}

// The caller must hold m_mutex. Calls due by now end with END. The earliest endAt still in the
// future is returned, or nullopt if no call has one.
std::optional<std::uint64_t> ControllerModel::endPlayedCalls() {
    const std::uint64_t now = platform::clock().tickMs();
    std::optional<std::uint64_t> next;
    for (auto it = m_calls.begin(); it != m_calls.end();) {
        if (!it->second.endAt) {
            ++it;
        } else if (*it->second.endAt <= now) {
            // The iterator is stepped past the entry before endCall erases it. Erasing a map entry
            // invalidates only that entry's iterator, so the loop can go on.
            auto played = it++;
            endCall(played, OICS_END);
        } else {
            // Example: pending ends at 500 and 300 give next = 300.
            next = next ? std::min(*next, *it->second.endAt) : *it->second.endAt;
            ++it;
        }
    }
    return next;
}

void ControllerModel::checkTime() {
    Lock lk(m_mutex);
    // The next end time returned here is not used.
    endPlayedCalls();
    m_cv.notify_all(); // the delivery thread takes up the next end
}

// The controller ends a call by itself. It returns false for unknown or unstarted calls, and true
// after END and INACTIVE are reported.
bool ControllerModel::finishCall(std::uint32_t callId) {
    Lock lk(m_mutex);
    auto it = m_calls.find(callId);
    if (it == m_calls.end() || !it->second.started) {
        return false;
    }
    endCall(it, OICS_END);
    return true;
}

// Like finishCall, but the call ends with ABORT.
bool ControllerModel::failCall(std::uint32_t callId) {
    Lock lk(m_mutex);
    auto it = m_calls.find(callId);
    if (it == m_calls.end() || !it->second.started) {
        return false;
    }
    endCall(it, OICS_ABORT);
    return true;
}

// The copies come out in ascending id order, because m_calls is a std::map.
std::vector<CallInfo> ControllerModel::calls() const {
    Lock lk(m_mutex);
    std::vector<CallInfo> out;
    for (const auto& [id, c] : m_calls) {
        out.push_back(c);
    }
    return out;
}

} // namespace oi::sim
