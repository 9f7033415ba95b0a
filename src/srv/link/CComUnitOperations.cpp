// The communication unit's operations: the ...Async family that posts them to the unit thread, the
// fault handling of the diagnostic events, the one way every Open Interface call is made, and the
// fault and alarm operations.
#include "srv/link/CComUnit.h"

#include "kit/SOCmnTrace.h"
#include "oi/ComError.h"
#include "srv/app/TraceSettings.h"
#include "srv/link/OiVocabulary.h"
#include "srv/link/UnitManager.h"

// ---- posting ----------------------------------------------------------------------------------

namespace {
// Nobody waits for these operations: the future goes at once.
template <class F>
void drop(F&&) {}
} // namespace

// Each ...Async method only posts the matching operation with postAsyncCall and drops the future
// at once. It returns before the operation runs, and the operation's ComUnitResult reaches no
// caller.
void CComUnit::ackAllFaultsAsync() {
    drop(postAsyncCall(&CComUnit::_ackAllFaults, 0));
}
void CComUnit::ackEvacAlarmAsync() {
    drop(postAsyncCall(&CComUnit::_ackEvacAlarm, 0));
}
void CComUnit::resetAllFaultsAsync() {
    drop(postAsyncCall(&CComUnit::_resetAllFaults, 0));
}
void CComUnit::resetEvacAlarmAsync() {
    drop(postAsyncCall(&CComUnit::_resetEvacAlarm, 0));
}
// The second argument to postAsyncCall carries low as 1 or 0, ahead of the event id.
// handleFaultEvent passes true here, while the pair's forwarders pass false.
void CComUnit::resetFaultAsync(long eventId, bool low) {
    drop(postAsyncCall(&CComUnit::_resetFault, low ? 1 : 0, eventId));
}
void CComUnit::resolveFaultAsync(long eventId) {
    drop(postAsyncCall(&CComUnit::_resolveFault, 0, eventId));
}
void CComUnit::ackFaultAsync(long eventId, bool low) {
    drop(postAsyncCall(&CComUnit::_ackFault, low ? 1 : 0, eventId));
}
void CComUnit::setTimeAsync() {
    drop(postAsyncCall(&CComUnit::_setTime, 0));
}
void CComUnit::addToCallAsync(CTag* tag, const SOCmnString& routing, unsigned long callId) {
    drop(postAsyncCall(&CComUnit::_addToCall, 0, tag, routing, callId));
}
void CComUnit::removeFromCallAsync(CTag* tag, const SOCmnString& routing, unsigned long callId) {
    drop(postAsyncCall(&CComUnit::_removeFromCall, 0, tag, routing, callId));
}
void CComUnit::setBgmRoutingAsync(const SOCmnString& channel, const SOCmnString& routing) {
    drop(postAsyncCall(&CComUnit::_setBgmRouting, 0, channel, routing));
}
void CComUnit::addBgmRoutingAsync(const SOCmnString& channel, const SOCmnString& routing) {
    drop(postAsyncCall(&CComUnit::_addBgmRouting, 0, channel, routing));
}
void CComUnit::removeBgmRoutingAsync(const SOCmnString& channel, const SOCmnString& routing) {
    drop(postAsyncCall(&CComUnit::_removeBgmRouting, 0, channel, routing));
}
void CComUnit::incrementBgmVolumeAsync(const SOCmnString& routing) {
    drop(postAsyncCall(&CComUnit::_incrementBgmVolume, 0, routing));
}
void CComUnit::decrementBgmVolumeAsync(const SOCmnString& routing) {
    drop(postAsyncCall(&CComUnit::_decrementBgmVolume, 0, routing));
}
void CComUnit::setBgmVolumeAsync(const SOCmnString& routing, long volume) {
    drop(postAsyncCall(&CComUnit::_setBgmVolume, 0, routing, volume));
}
void CComUnit::sendResetCallAsync() {
    // This is the post that CComUnitPair::sendResetCall asks of the backup unit.
    drop(postAsyncCall(&CComUnit::sendResetCall, 0));
}

// Returns 0 when there is no unit manager or the manager knows no device of this unit's name.
// Otherwise it returns 1, whether or not an operation was posted.
int CComUnit::handleFaultEvent(long eventId, long eventType, long action, long state) {
    (void)eventType;
    UnitManager* manager = LinkEnvironment::get().getUnitManager();
    SOCmnPointer<Device> device = manager ? manager->get(m_name) : SOCmnPointer<Device>();
    if (!device)
        return 0;
    // Removed events are left alone. A new fault is acknowledged and a resolved one is reset, both
    // with low set, and any other state posts nothing. Example: action not removed, state
    // kStateNew, id 42 gives ackFaultAsync(42, true).
    if (action != static_cast<long>(Unit::kActionRemoved)) {
        if (state == static_cast<long>(Unit::kStateNew))
            ackFaultAsync(eventId, true);
        else if (state == static_cast<long>(Unit::kStateResolved))
            resetFaultAsync(eventId, true);
    }
    return 1;
}

// ---- unit-thread operations -------------------------------------------------------------------

OiCallOutcome CComUnit::executeOiCall(const std::function<void(oi::ICalvoraOpenInterface4&)>& call,
                                      bool* sent, bool traceRefused) {
    std::int32_t lastError = m_lastOiError.load();
    bool wentOut = false;
    const OiCallOutcome outcome = ::executeOiCall(
        getConnectionState(),
        [&] {
            // wentOut and *sent are set only after m_oi is known. A missing interface therefore
            // counts as a call that never went out, even though it throws the no-connection error.
            if (!m_oi)
                throw oi::ComError(E_FAIL, "OIERROR_NO_CONNECTION");
            wentOut = true;
            // *sent is set before the call, so the caller learns the command was attempted even
            // when the call throws.
            if (sent)
                *sent = true;
            call(*m_oi);
        },
        lastError, [](std::uint32_t ms) { LinkEnvironment::get().sleepMs(ms); });
    m_lastOiError.store(lastError);
    // This is true only when the call reached the interface and came back with the no-connection
    // detail. A call that never went out clears it.
    m_lastCallFoundNoConnection = wentOut && outcome.hr < 0 && outcome.detail == kDetailNoConnection;
    // A controller's refusal is seen nowhere else: most commands are answered to their client
    // before they go out. A lost connection has traces of its own.
    if (traceRefused && wentOut && outcome.hr < 0 && outcome.detail != kDetailNoConnection)
        traceRefusal(outcome, lastError);
    return outcome;
}

void CComUnit::traceRefusal(const OiCallOutcome& outcome, std::int32_t oiError) const {
    kitTrace(SOCmnTrace::kLevelWarning, kTraceGroupRcv, "CComUnit",
             "Network controler %s refused a call: %s (Open Interface error %d)", m_name.c_str(),
             ComUnitResult::getText(outcome.detail), static_cast<int>(oiError));
}

// Maps the raw HRESULT and detail to the unit's result type. Every underscore operation below
// returns through here.
ComUnitResult CComUnit::toUnitResult(const OiCallOutcome& outcome) {
    return ::toUnitResult(outcome.hr, outcome.detail);
}

ComUnitResult CComUnit::_ackAllFaults() {
    return toUnitResult(executeOiCall([](oi::ICalvoraOpenInterface4& o) { o.ackAllFaults(); }));
}
ComUnitResult CComUnit::_ackEvacAlarm() {
    return toUnitResult(executeOiCall([](oi::ICalvoraOpenInterface4& o) { o.ackEvacAlarm(); }));
}
ComUnitResult CComUnit::_resetAllFaults() {
    return toUnitResult(executeOiCall([](oi::ICalvoraOpenInterface4& o) { o.resetAllFaults(); }));
}
ComUnitResult CComUnit::_resetEvacAlarm() {
    return toUnitResult(executeOiCall([](oi::ICalvoraOpenInterface4& o) { o.resetEvacAlarm(); }));
}
ComUnitResult CComUnit::_resetFault(long eventId) {
    // The interface takes a 32-bit id, so the long event id is converted before the lambda
    // captures it by value.
    const auto id = static_cast<std::int32_t>(eventId);
    return toUnitResult(executeOiCall([id](oi::ICalvoraOpenInterface4& o) { o.resetFault(id); }));
}
ComUnitResult CComUnit::_resolveFault(long eventId) {
    const auto id = static_cast<std::int32_t>(eventId);
    return toUnitResult(executeOiCall([id](oi::ICalvoraOpenInterface4& o) { o.resolveFault(id); }));
}
ComUnitResult CComUnit::_ackFault(long eventId) {
    const auto id = static_cast<std::int32_t>(eventId);
    return toUnitResult(executeOiCall([id](oi::ICalvoraOpenInterface4& o) { o.ackFault(id); }));
}
// _setTime, the call, routing and BGM operations, the call start and the reset call are in
// CComUnitNodeOperations.cpp.
