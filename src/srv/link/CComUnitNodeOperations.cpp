// The unit-thread operations that build on the device node: the call start and the reset call,
// stop and abort, the routing changes of a running call, the BGM routing and volume operations
// and the time setting. Every one of them runs on the unit thread (see CComUnit.h).
#include "kit/SOCmnTrace.h"
#include "platform/Variant.h"
#include "srv/app/TraceSettings.h"
#include "srv/link/CComUnit.h"
#include "srv/link/CallId.h"
#include "srv/link/OiVocabulary.h"
#include "srv/opc/CCommandObject.h"
#include "srv/opc/CNode.h"
#include "srv/opc/CTag.h"

namespace {

const char* boolText(std::int16_t flag) {
    return flag ? "TRUE" : "FALSE";
}

// A routing as the node's controller understands it: output aliases replaced, then only the
// node's zones and zone groups kept. Without a node the routing goes out as given.
SOCmnString resolveRouting(const CNode* node, const SOCmnString& routing) {
    if (!node)
        return routing;
    SOCmnString aliased;
    node->resolveAliases(aliased, routing);
    SOCmnString zones;
    node->filterZoneRouting(zones, aliased);
    return zones;
}

// The result of one of a start's Open Interface calls. Sent and answered with no connection: the
// controller did not answer within the I/O time-out or the connection broke under the request,
// so it may or may not have carried it out.
ComUnitResult startResult(const OiCallOutcome& outcome, bool sent) {
    if (sent && outcome.hr < 0 && outcome.detail == kDetailNoConnection)
        return ComUnitResult::kUnanswered;
    return toUnitResult(outcome.hr, outcome.detail);
}

} // namespace

// ---- call start and reset call ----------------------------------------------------------------

void CComUnit::StartCallItem::cancel() {
    if (m_unit.m_stopping.load()) {
        AsyncWorkItemCtx<ComUnitRes<unsigned long>>::cancel();
        return;
    }
    completeWithResult(ComUnitRes<unsigned long>(ComUnitResult::kUnanswered, kNoCallId));
}

ComUnitRes<unsigned long> CComUnit::executeStartCall(CTag* tag,
                                                     const SOCmnPointer<CCommandObject>& commandRef) {
    // Our own reference, dropped before we return, whatever the call item does with its own.
    SOCmnPointer<CCommandObject> command = commandRef;
    if (!tag || !command)
        return ComUnitRes<unsigned long>(ComUnitResult::kNotCarriedOut, kNoCallId);

    const CNode* node = getNode();
    const SOCmnString routing = resolveRouting(node, command->getRouting());
    SOCmnString audioInput = command->getAudioInput();
    if (node)
        node->resolveInputAlias(node->getInputAliases(), audioInput);

    const std::int32_t priority = command->getPriority();
    const std::int16_t partial = command->getPartial();
    const std::int16_t liveSpeech = command->getLiveSpeech();
    const std::int32_t repeat = command->getRepeat();
    kitTrace(
        SOCmnTrace::kLevelDebug, kTraceGroupSnd, "StartCallWorkItem",
        "execute: routing: %s, prio: %d, partial: %s, sCh: %s, eCh: %s, LS: %s, AI: %s, msg: %s, rpt: %d",
        routing.c_str(), priority, boolText(partial), command->getStartChime().c_str(),
        command->getEndChime().c_str(), boolText(liveSpeech), audioInput.c_str(),
        command->getMessages().c_str(), repeat);
    kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupSnd, "StartCallWorkItem",
             "execute: starting call on ComUnit: [%s]", m_name.c_str());

    const ComUnitRes<unsigned long> result =
        startCall(routing, priority, partial, command->getStartChime(), command->getEndChime(), liveSpeech,
                  audioInput, command->getMessages(), repeat, tag);
    if (result.getCode() == ComUnitResult::kSucceeded) {
        kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupSnd, "StartCallWorkItem",
                 "execute: startCreatedCall OK,\tcallID: %d", static_cast<int>(result.getValue()));
        tag->setCallProperties({routing, priority, partial, command->getStartChime(), command->getEndChime(),
                                liveSpeech, audioInput, command->getMessages(), repeat});
    } else if (!isNoCallId(result.getValue())) {
        // Created but not started: the controller must not keep a call nobody owns.
        (void)_abortCall(result.getValue());
    }
    return result;
}

ComUnitRes<unsigned long> CComUnit::startCall(const SOCmnString& routing, long priority, short partial,
                                              const SOCmnString& startChime, const SOCmnString& endChime,
                                              short liveSpeech, const SOCmnString& audioInput,
                                              const SOCmnString& messages, long repeat, CTag* tag) {
    std::uint32_t callId = kNoCallId;
    bool sent = false;
    const OiCallOutcome created = executeOiCall(
        [&](oi::ICalvoraOpenInterface4& o) {
            callId = o.createCall(routing.str(), static_cast<std::int32_t>(priority), partial,
                                  startChime.str(), endChime.str(), liveSpeech, audioInput.str(),
                                  messages.str(), static_cast<std::int32_t>(repeat));
        },
        &sent);
    if (created.hr < 0)
        return ComUnitRes<unsigned long>(startResult(created, sent).getCode(), kNoCallId);
    if (callId == kNoCallId)
        return ComUnitRes<unsigned long>(ComUnitResult::kFailed, kNoCallId);

    if (tag) {
        // The call item learns of its sub-call before the controller can report a state for it.
        const SOCmnString itemName = tag->getName();
        LinkEnvironment::get().addSubCallToItem(itemName, m_name, callId);
        addSubCallInfo(callId, itemName);
    }
    sent = false;
    const OiCallOutcome startOutcome =
        executeOiCall([callId](oi::ICalvoraOpenInterface4& o) { o.startCreatedCall(callId); }, &sent);
    const ComUnitResult started = startResult(startOutcome, sent);
    if (started.getCode() == ComUnitResult::kNotCarriedOut || started.getCode() == ComUnitResult::kUnanswered)
        removeSubCallInfo(callId);
    return ComUnitRes<unsigned long>(started.getCode(), callId);
}

int CComUnit::sendResetCall() {
    if (!m_oi)
        return 0;
    if (m_resetControlOutputName.isEmpty()) {
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupSnd, "CLV_SND",
                 "sendResetCall: reset control output name not defined !");
        return 0;
    }
    const SOCmnString routing = m_resetControlOutputName;
    const long priority = 100;
    const short partial = 0;
    const SOCmnString chime("2-tone chime");
    const short liveSpeech = 0;
    const SOCmnString audioInput;
    const SOCmnString messages;
    const long repeat = 0;
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupSnd, "CLV_SND",
             "sendResetCall from %s: %s, prio: %d, partial: %d, sCh: %s, eCh: %s, LS: %d, AI: %s, msg: %s, "
             "rpt: %d",
             m_name.c_str(), routing.c_str(), static_cast<int>(priority), partial, chime.c_str(),
             chime.c_str(), liveSpeech, audioInput.c_str(), messages.c_str(), static_cast<int>(repeat));
    // No tag: the reset call belongs to no call item and is not recorded here.
    const ComUnitRes<unsigned long> result = startCall(routing, priority, partial, chime, chime, liveSpeech,
                                                       audioInput, messages, repeat, nullptr);
    if (result.getCode() == ComUnitResult::kSucceeded) {
        kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupSnd, "CLV_SND", "started reset Call OK,\tcallID: %d",
                 static_cast<int>(result.getValue()));
        return 1;
    }
    kitTrace(SOCmnTrace::kLevelError, kTraceGroupSnd, "CLV_SND", "started reset Call NOT OK,\tcallID: %d",
             static_cast<int>(result.getValue()));
    return 0;
}

// ---- time, stop and abort ---------------------------------------------------------------------

ComUnitResult CComUnit::_setTime() {
    // The time at which the item runs, not the time it was posted.
    const platform::LocalTime t = getClock().localTime();
    kitTrace(SOCmnTrace::kLevelError, kTraceGroupSnd, "CLV_TIME",
             "Set time to: [%2.2d.%2.2d.%4.4d %2.2d:%2.2d:%2.2d] on unit: [%s]", t.day, t.month, t.year,
             t.hour, t.minute, t.second, m_name.c_str());
    return toUnitResult(executeOiCall([&t](oi::ICalvoraOpenInterface4& o) {
        o.setTime(t.year, t.month, t.day, t.hour, t.minute, t.second);
    }));
}

// A stop or abort the controller refuses means it no longer knows the call (or we are not
// connected): forget it, so a late state report finds no call item.
ComUnitResult CComUnit::_stopCall(unsigned long callId) {
    const auto id = static_cast<std::uint32_t>(callId);
    const ComUnitResult r =
        toUnitResult(executeOiCall([id](oi::ICalvoraOpenInterface4& o) { o.stopCall(id); }));
    if (r.getCode() == ComUnitResult::kNotCarriedOut)
        removeSubCallInfo(id);
    return r;
}
ComUnitResult CComUnit::_abortCall(unsigned long callId) {
    const auto id = static_cast<std::uint32_t>(callId);
    const ComUnitResult r =
        toUnitResult(executeOiCall([id](oi::ICalvoraOpenInterface4& o) { o.abortCall(id); }));
    if (r.getCode() == ComUnitResult::kNotCarriedOut)
        removeSubCallInfo(id);
    return r;
}

// ---- routing of a running call ----------------------------------------------------------------

ComUnitResult CComUnit::_addToCall(CTag* tag, const SOCmnString& routing, unsigned long callId) {
    const SOCmnString resolved = resolveRouting(getNode(), routing);
    if (resolved.isEmpty())
        return ComUnitResult::kSucceeded;
    const auto id = static_cast<std::uint32_t>(callId);
    const OiCallOutcome outcome =
        executeOiCall([&resolved, id](oi::ICalvoraOpenInterface4& o) { o.addToCall(id, resolved.str()); });
    if (outcome.hr >= 0 && tag)
        tag->applyCallRouting(resolved, true);
    return toUnitResult(outcome);
}
ComUnitResult CComUnit::_removeFromCall(CTag* tag, const SOCmnString& routing, unsigned long callId) {
    const SOCmnString resolved = resolveRouting(getNode(), routing);
    if (resolved.isEmpty())
        return ComUnitResult::kSucceeded;
    const auto id = static_cast<std::uint32_t>(callId);
    const OiCallOutcome outcome = executeOiCall(
        [&resolved, id](oi::ICalvoraOpenInterface4& o) { o.removeFromCall(id, resolved.str()); });
    if (outcome.hr >= 0 && tag)
        tag->applyCallRouting(resolved, false);
    return toUnitResult(outcome);
}

// ---- BGM --------------------------------------------------------------------------------------

ComUnitResult CComUnit::_setBgmRouting(const SOCmnString& channel, const SOCmnString& routing) {
    // An empty routing is sent: it clears the channel.
    const SOCmnString resolved = resolveRouting(getNode(), routing);
    return toUnitResult(executeOiCall(
        [&](oi::ICalvoraOpenInterface4& o) { o.setBgmRouting(channel.str(), resolved.str()); }));
}
ComUnitResult CComUnit::_addBgmRouting(const SOCmnString& channel, const SOCmnString& routing) {
    const SOCmnString resolved = resolveRouting(getNode(), routing);
    if (resolved.isEmpty())
        return ComUnitResult::kSucceeded;
    return toUnitResult(executeOiCall(
        [&](oi::ICalvoraOpenInterface4& o) { o.addBgmRouting(channel.str(), resolved.str()); }));
}
ComUnitResult CComUnit::_removeBgmRouting(const SOCmnString& channel, const SOCmnString& routing) {
    const SOCmnString resolved = resolveRouting(getNode(), routing);
    if (resolved.isEmpty())
        return ComUnitResult::kSucceeded;
    return toUnitResult(executeOiCall(
        [&](oi::ICalvoraOpenInterface4& o) { o.removeBgmRouting(channel.str(), resolved.str()); }));
}
// The volume operations take the channel's routing as the controller reported it: no resolution.
ComUnitResult CComUnit::_incrementBgmVolume(const SOCmnString& routing) {
    if (routing.isEmpty())
        return ComUnitResult::kSucceeded;
    return toUnitResult(
        executeOiCall([&](oi::ICalvoraOpenInterface4& o) { o.incrementBgmVolume(routing.str()); }));
}
ComUnitResult CComUnit::_decrementBgmVolume(const SOCmnString& routing) {
    if (routing.isEmpty())
        return ComUnitResult::kSucceeded;
    return toUnitResult(
        executeOiCall([&](oi::ICalvoraOpenInterface4& o) { o.decrementBgmVolume(routing.str()); }));
}
ComUnitResult CComUnit::_setBgmVolume(const SOCmnString& routing, long volume) {
    if (routing.isEmpty())
        return ComUnitResult::kSucceeded;
    const auto v = static_cast<std::int32_t>(volume);
    return toUnitResult(
        executeOiCall([&routing, v](oi::ICalvoraOpenInterface4& o) { o.setBgmVolume(routing.str(), v); }));
}
