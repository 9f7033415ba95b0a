/*
 * Keeps one call item's aggregate state in step with its sub-calls and publishes it. Sub-call
 * reports come in through applySubCallState, removeSubCall and removeSubCallForFaultySYC, and go
 * through the updateState overloads. Those end in setState, which posts the publication through
 * the link; _setCurrentValue then writes the call tag and fires the Call Event on the application
 * thread. Two id-checked timers live here: job supervision, and End Faulty to Inactive. Both are
 * CallItemTimer objects holding a reference to the item. The methods call one another while
 * already holding m_lock, which is why that lock must be re-entrant.
 */
#include "srv/link/CallItem.h"
#include "srv/link/CallId.h"

#include <limits>
#include <vector>

#include "kit/SOAeSEvent.h"
#include "kit/SOCmnException.h"
#include "kit/SOCmnTrace.h"
#include "kit/SODaSEntry.h"
#include "kit/SODaSItemTag.h"
#include "kit/SODaSNameSpaceRoot.h"
#include "runtime/Identifiers.h"
#include "runtime/TimerQueue.h"
#include "runtime/WorkItemSync.h"
#include "srv/app/CServerApp.h"
#include "srv/app/TraceSettings.h"
#include "srv/link/CallManager.h"
#include "srv/opc/OpcManager.h"

// level is the bare member name of SOCmnTrace, such as kLevelInfo; every trace of this file goes
// to the Msc group under the source "CallItem".
#define CALL_TRACE(level, ...) kitTrace(SOCmnTrace::level, kTraceGroupMsc, "CallItem", __VA_ARGS__)

namespace {

// The application's End Faulty period in ms; false when none is configured. -1 means none; any
// other negative value counts as not configured as well, and a period too long for 32-bit
// milliseconds is clamped.
bool configuredEndFaultyPeriodMs(std::uint32_t& ms) {
    CServerApp* app = CServerApp::getInstance();
    // A missing application counts as the -1 of "no period".
    const std::int32_t seconds = app ? app->m_callEndFaultyToInactivePeriod : -1;
    if (seconds < 0) {
        ms = 0;
        return false;
    }
    // The product is formed in 64 bits so that it cannot overflow: 30 s gives 30000 ms, while
    // 2147483647 s gives 2147483647000, which is above 4294967295 and is clamped to it.
    const std::uint64_t wide = static_cast<std::uint64_t>(seconds) * 1000u;
    ms = wide > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(wide);
    return true;
}

// A timer of a call item: calls the item's timer function with the timer's own id, and keeps the
// item alive while it is queued.
class CallItemTimer final : public SyncWorkItemNoResBase {
public:
    // The item is added-ref here and released only when this timer object goes, so a late firing
    // still finds a live item.
    CallItemTimer(CallItem* item, void (CallItem::*fn)(std::uint32_t), std::uint32_t id)
        : SyncWorkItemNoResBase(id), m_item(SOCmnPointer<CallItem>::addRefed(item)), m_fn(fn) {}
    // The callback receives this timer's own id and compares it with the id the item currently
    // holds.
    void invoke() override { ((*m_item).*m_fn)(getId()); }

private:
    // The destructor is not public, so the object can only end through its reference count, not
    // through delete.
    ~CallItemTimer() override = default;
    SOCmnPointer<CallItem> m_item;
    void (CallItem::*m_fn)(std::uint32_t);
};

// The 32-bit value field of a cached value, as the tag's current value compares it.
bool cachedValueField(const platform::Variant& v, std::uint32_t& out) {
    switch (v.vt()) {
    // An empty cache compares as 0.
    case VT_EMPTY:
        out = 0;
        return true;
    case VT_UI4:
        out = v.ui4();
        return true;
    case VT_I4:
    case VT_I2:
        out = static_cast<std::uint32_t>(v.i4());
        return true;
    // Any other variant type makes the cache not comparable, and _setCurrentValue then always
    // writes.
    default:
        return false;
    }
}

} // namespace

CallItem::CallItem(const SOCmnString& name, CallLink* link, TimerQueue* timers)
    : Calls(kObjectType), m_name(name), m_link(link ? link : &ServerCallLink::instance()),
      m_timers(timers ? timers : TimerQueue::getInstance()) {
    // When no period is configured, m_endFaultyPeriodMs is left at 0 and the flag is false.
    m_hasEndFaultyPeriod = configuredEndFaultyPeriodMs(m_endFaultyPeriodMs);
}

CallItem::~CallItem() {
    CALL_TRACE(kLevelInfo, "CallItem::~CallItem: m_name='%s'", m_name.c_str());
    // Queued jobs are dropped before the owner link is cut.
    cancelJobs();
    MutexGuard guard(m_lock);
    // updateState() treats a null owner as End Faulty mode off.
    m_owner = nullptr;
}

SOCmnString CallItem::getTraceName() const {
    // m_name can be changed by setName on another thread, hence the lock even for a trace name.
    MutexGuard guard(m_lock);
    return m_name;
}

int CallItem::setCallManager(CallManager* manager) {
    if (!manager)
        return 0;
    MutexGuard guard(m_lock);
    m_owner = manager;
    return 1;
}

CallManager* CallItem::getCallManager() {
    MutexGuard guard(m_lock);
    return m_owner;
}

SOCmnString CallItem::getName() {
    MutexGuard guard(m_lock);
    return m_name;
}

void CallItem::setName(const SOCmnString& name) {
    MutexGuard guard(m_lock);
    m_name = name;
}

// ---- state and flags ------------------------------------------------------------------------

void CallItem::setState(std::int32_t state) {
    MutexGuard guard(m_lock);
    // A repeated state neither publishes again nor fires another Call Event.
    if (state == getState())
        return;
    Calls::setState(state);
    // Inactive starts the item afresh: the faulty flag is cleared, and a pending End Faulty timer
    // is cancelled so it cannot force-remove the sub-calls of a later call.
    if (state == eInactive) {
        m_faulty = 0;
        cancelEndFaultyTimer();
    }
    // Only posted here; the tag is written later on the application thread.
    setCurrentValue(m_name, state);
}

int CallItem::isFaulty() {
    MutexGuard guard(m_lock);
    CALL_TRACE(kLevelDebug, "isFaulty: state: %d", static_cast<int>(m_faulty));
    return static_cast<int>(m_faulty);
}

void CallItem::setFaulty(int flag) {
    MutexGuard guard(m_lock);
    // Any nonzero flag is stored as 1.
    m_faulty = flag ? 1 : 0;
    kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupMsc, "Calls", "setFaulty: state: %d",
             static_cast<int>(m_faulty));
}

int CallItem::isActive() {
    MutexGuard guard(m_lock);
    return (getState() != eInactive || subCallCounter > 0) ? 1 : 0;
}

// Exactly these four states count as faulty; eUndefined and the plain states do not.
int CallItem::isFaultyState(std::int32_t state) {
    return (state == eStartFaulty || state == eMessagesFaulty || state == eLiveSpeechFaulty ||
            state == eEndFaulty)
               ? 1
               : 0;
}

std::int32_t CallItem::translateCallstateToTOI(std::int32_t state) {
    std::int32_t t = toi::kNone;
    switch (state) {
    case eInactive:
        t = toi::kInactive;
        break;
    case eStart:
        t = toi::kStart;
        break;
    case eMessages:
        t = toi::kMessages;
        break;
    case eLiveSpeech:
        t = toi::kLiveSpeech;
        break;
    case eEnd:
        t = toi::kEnd;
        break;
    // Faulty states and eUndefined give toi::kNone; _setCurrentValue then looks faulty states up
    // directly.
    default:
        break;
    }
    CALL_TRACE(kLevelDebug, "translateCallstateToTOI: callItem='%s' - CallState='%d' TOICallstate='%d'",
               getName().c_str(), static_cast<int>(state), static_cast<int>(t));
    return t;
}

std::int32_t CallItem::getSubCallCounter() {
    MutexGuard guard(m_lock);
    return subCallCounter;
}

// ---- aggregation ------------------------------------------------------------------------------

int CallItem::updateState(std::int32_t state) {
    MutexGuard guard(m_lock);
    // With the flag set, plain states become their faulty twins, for example eMessages becomes
    // eMessagesFaulty. States already faulty, and eUndefined, pass unchanged.
    std::int32_t mapped = state;
    if (m_faulty) {
        switch (state) {
        case eStart:
            mapped = eStartFaulty;
            CALL_TRACE(kLevelInfo, "updateState: callItem='%s' state='%d' - eStart event received",
                       m_name.c_str(), static_cast<int>(mapped));
            break;
        case eMessages:
            mapped = eMessagesFaulty;
            CALL_TRACE(kLevelInfo, "updateState: callItem='%s' state='%d' - eMessages event received",
                       m_name.c_str(), static_cast<int>(mapped));
            break;
        case eLiveSpeech:
            mapped = eLiveSpeechFaulty;
            CALL_TRACE(kLevelInfo, "updateState: callItem='%s' state='%d' - eLiveSpeech event received",
                       m_name.c_str(), static_cast<int>(mapped));
            break;
        case eStartFaulty:
        case eMessagesFaulty:
        case eLiveSpeechFaulty:
            CALL_TRACE(
                kLevelInfo,
                "updateState: callItem='%s' state='%d' - eStartFaulty + eLiveSpeechFaulty + eMessagesFaulty "
                "event received",
                m_name.c_str(), static_cast<int>(state));
            break;
        case eEnd:
            CALL_TRACE(kLevelInfo, "updateState: callItem='%s' state='%d' - eEnd event received for",
                       m_name.c_str(), static_cast<int>(eEndFaulty));
            // The end states are refused in both branches (0, state unchanged); an end is reached
            // only through updateState().
            return 0;
        case eEndFaulty:
            CALL_TRACE(kLevelInfo, "updateState: callItem='%s' state='%d' - eEndFaulty event received",
                       m_name.c_str(), static_cast<int>(eEndFaulty));
            return 0;
        case eUndefined:
            CALL_TRACE(kLevelInfo, "updateState: callItem='%s' state='%d' - eUndefined event received",
                       m_name.c_str(), static_cast<int>(eUndefined));
            break;
        default:
            break;
        }
    } else if (state == eEnd || state == eEndFaulty) {
        // The end of a call comes only from the ending of its sub-calls.
        return 0;
    }
    // setState ignores a value equal to the current state, so a repeated event costs nothing.
    setState(mapped);
    CALL_TRACE(kLevelInfo, "updateState: callItem='%s' state='%d' -> setCurrentValue", m_name.c_str(),
               static_cast<int>(mapped));
    return 1;
}

int CallItem::updateState(const SOCmnString& key) {
    MutexGuard guard(m_lock);
    CALL_TRACE(kLevelInfo, "updateState: callItem='%s' key='%s' subCallCounter='%d'", m_name.c_str(),
               key.c_str(), static_cast<int>(subCallCounter));
    // The pointer keeps its own reference, so the sub-call stays readable even after removeSubCall
    // drops it from the lists.
    SOCmnPointer<SubCallItem> subCall = m_subCallList.find(key);
    if (!subCall) {
        CALL_TRACE(kLevelWarning, "updateState: callItem='%s' unknown key='%s'", m_name.c_str(), key.c_str());
        return 0;
    }
    const std::int32_t state = subCall->getState();
    // An ended sub-call is removed first; removeSubCall counts it down through updateState(), and
    // that may end the whole item.
    if (state == eEnd || state == eEndFaulty)
        removeSubCall(key);
    // The comparison is numeric, so the item only ever moves to a higher state value. An end state
    // handed on here is refused by updateState(int).
    if (state > getState())
        updateState(state);
    return 1;
}

int CallItem::updateState() {
    MutexGuard guard(m_lock);
    // Each call is one counted sub-call ending. For example, a counter of 2 goes to 1 and returns;
    // a counter of 1 goes to 0 and runs the end path below.
    --subCallCounter;
    CALL_TRACE(kLevelInfo, "updateState: callItem='%s' allOnEndOrEndFaulty='%d' dwSubCallCounter='%ld'",
               m_name.c_str(), subCallCounter < 1 ? 1 : 0, static_cast<long>(subCallCounter));
    if (subCallCounter >= 1)
        return 1;
    const std::int32_t end = m_faulty ? eEndFaulty : eEnd;
    // The end is published even when Inactive follows at once, so clients see End or End Faulty
    // before Inactive.
    setState(end);
    CALL_TRACE(kLevelInfo, "updateState: callItem='%s' state='%d' -> setCurrentValue", m_name.c_str(),
               static_cast<int>(end));
    // Without an owner (the item is going) End Faulty mode counts as off.
    if (end == eEndFaulty && m_owner && m_owner->isEndFaultyMode() && m_hasEndFaultyPeriod) {
        // End Faulty is held only in End Faulty mode with a configured period; Inactive then comes
        // from the timer.
        startEndFaultyTimer();
        return 1;
    }
    // Inactive also clears the faulty flag (see setState).
    setState(eInactive);
    CALL_TRACE(kLevelInfo, "updateState: callItem='%s' state='%d' -> setCurrentValue", m_name.c_str(),
               static_cast<int>(eInactive));
    return 1;
}

int CallItem::updateFaultyState() {
    MutexGuard guard(m_lock);
    const std::int32_t state = getState();
    // An item already showing a faulty state needs no mapping.
    if (isFaultyState(state))
        return 1;
    if (!m_faulty)
        return 0;
    // The current state goes through the faulty mapping: eStart becomes eStartFaulty. For
    // eInactive, nothing changes, yet the call still returns 1.
    return updateState(state);
}

// ---- sub-calls --------------------------------------------------------------------------------

int CallItem::addSubCall(const SOCmnString& comUnitName, std::int32_t callId) {
    MutexGuard guard(m_lock);
    // The id that names no call cannot identify a sub-call, so it is refused with 0.
    if (isNoCallId(callId))
        return 0;
    SOCmnPointer<SubCallItem> subCall(kitNew<SubCallItem>(callId, comUnitName));
    CALL_TRACE(kLevelInfo, "addSubCall: callItem='%s' callID='%ld'", m_name.c_str(),
               static_cast<long>(callId));
    subCall->setParent(this);

    // Only one sub-call per controller is kept. An old one is dropped from both lists without a
    // count-down and without telling the link.
    if (SOCmnPointer<SubCallItem> old = m_subCallItemByComUnit.find(comUnitName)) {
        CALL_TRACE(kLevelError, "addSubCall: callItem='%s' - unexpected code path: oldSubCall is not null!",
                   m_name.c_str());
        m_subCallList.remove(old->getKey());
        m_subCallItemByComUnit.remove(comUnitName);
    }
    // If the key is already taken, the new sub-call is not registered and goes with its last
    // reference.
    if (!m_subCallList.add(subCall->getKey(), subCall))
        return 0;
    if (!m_subCallItemByComUnit.add(comUnitName, subCall)) {
        CALL_TRACE(kLevelError,
                   "addSubCall: callItem='%s' - unexpected code path: m_subCallItemByComUnit.add failed "
                   "sComUnit='%s' "
                   "key='%s'!",
                   m_name.c_str(), comUnitName.c_str(), subCall->getKey().c_str());
        // This rollback keeps the two lists holding the same sub-calls.
        m_subCallList.remove(subCall->getKey());
        return 0;
    }
    // The controller is remembered as having registered for the current start.
    m_registeredStarts.insert(comUnitName);
    return 1;
}

SOCmnPointer<SubCallItem> CallItem::getSubCall(const SOCmnString& key) {
    MutexGuard guard(m_lock);
    // An empty list is traced as unexpected; an unknown key in a non-empty list returns null
    // quietly.
    if (m_subCallList.isEmpty()) {
        CALL_TRACE(kLevelWarning,
                   "getSubCall: callItem='%s' key='%s' - unexpected code path: m_subCallList is empty!",
                   m_name.c_str(), key.c_str());
        return SOCmnPointer<SubCallItem>();
    }
    return m_subCallList.find(key);
}

int CallItem::applySubCallState(const SOCmnString& key, std::int32_t state, bool aborted,
                                const std::function<void()>& onFound) {
    MutexGuard guard(m_lock);
    SOCmnPointer<SubCallItem> subCall = getSubCall(key);
    if (!subCall)
        return 0;
    // onFound runs while m_lock is held, so it must keep the lock order described in the header.
    if (onFound)
        onFound();
    // The flag is set before the state so that updateFaultyState below finds it set.
    if (aborted)
        setFaulty(1);
    subCall->setState(state);
    // The shares on the other controllers go on: the call shows its faulty variant from now on,
    // as for a lost controller.
    if (aborted && subCallCounter > 0)
        updateFaultyState();
    return 1;
}

void CallItem::removeSubCall(const SOCmnString& key) {
    MutexGuard guard(m_lock);
    SOCmnPointer<SubCallItem> subCall = m_subCallList.find(key);
    if (!subCall) {
        CALL_TRACE(kLevelError,
                   "removeSubCall: callItem='%s' key='%s' - unexpected code path: subcall is null!",
                   m_name.c_str(), key.c_str());
        return;
    }
    CALL_TRACE(kLevelInfo, "removeSubCall: callItem='%s' key='%s' - subCall found", m_name.c_str(),
               key.c_str());
    // The two removals are independent: a failure in the first is only traced, and the second is
    // still tried.
    if (!m_subCallList.remove(key))
        CALL_TRACE(kLevelError,
                   "removeSubCall: callItem='%s' key='%s' - unexpected code path: removeKey failed!",
                   m_name.c_str(), key.c_str());
    // A sub-call is counted down only when it was still registered under its controller, so one
    // replaced in addSubCall is never counted twice.
    if (!m_subCallItemByComUnit.remove(subCall->getComUnitName())) {
        CALL_TRACE(
            kLevelError,
            "removeSubCall: callItem='%s' key='%s' - unexpected code path: m_subCallItemByComUnit.removeKey "
            "failed!",
            m_name.c_str(), key.c_str());
    } else {
        updateState();
        CALL_TRACE(kLevelInfo, "removeSubCall: callItem='%s' key='%s' - successful removed from subcall list",
                   m_name.c_str(), key.c_str());
    }
    // The link is told in every case; a false result is only traced.
    if (!m_link->removeSubCallInfo(subCall->getComUnitName(), subCall->getCallId()))
        CALL_TRACE(kLevelError,
                   "removeSubCall: callItem='%s' ComUnit='%s'- unexpected code path: ComUnit is null!",
                   m_name.c_str(), subCall->getComUnitName().c_str());
}

void CallItem::removeSubCallForFaultySYC(const SOCmnString& comUnitName) {
    MutexGuard guard(m_lock);
    // An empty controller name could match nothing meaningful, so it is refused.
    if (comUnitName.isEmpty()) {
        CALL_TRACE(kLevelError, "removeSubCallForFaultySYC: callItem='%s' - failed ComUnit empty!",
                   m_name.c_str());
        return;
    }
    SOCmnPointer<SubCallItem> subCall = m_subCallItemByComUnit.find(comUnitName);
    if (!subCall) {
        // An item without a share on that controller is normal here, hence only a debug trace.
        CALL_TRACE(kLevelDebug, "removeSubCallForFaultySYC: callItem='%s' ComUnit='%s' - subCall not found!",
                   m_name.c_str(), comUnitName.c_str());
        return;
    }
    CALL_TRACE(kLevelInfo, "removeSubCallForFaultySYC: callItem='%s' key='%s' - mark subCall as faulty",
               m_name.c_str(), subCall->getKey().c_str());
    setFaulty(1);
    // The sub-call is marked, not removed, and the counter is left as it is; its removal still has
    // to come through the usual paths.
    subCall->setState(eEndFaulty);
    // The shares on the other controllers go on: the call shows its faulty variant from now on, not
    // only once one of them reports a further state.
    if (subCallCounter > 0)
        updateFaultyState();
}

int CallItem::getSubCallInfo(const SOCmnString& key, std::int32_t& state, std::int32_t& callId,
                             SOCmnString& comUnitName) {
    MutexGuard guard(m_lock);
    SOCmnPointer<SubCallItem> subCall = m_subCallList.find(key);
    if (!subCall) {
        // Without a match, the outputs still get defined values: eUndefined, the signed no-call id
        // and an empty name.
        state = eUndefined;
        callId = kNoCallIdSigned;
        comUnitName = SOCmnString();
        CALL_TRACE(kLevelError, "getSubCallInfo: callItem='%s' key='%s' - subCall not found", m_name.c_str(),
                   key.c_str());
        return 0;
    }
    state = subCall->getState();
    callId = subCall->getCallId();
    comUnitName = subCall->getComUnitName();
    return 1;
}

std::size_t CallItem::getSubCallCount() {
    MutexGuard guard(m_lock);
    // This counts the list entries, which can differ from subCallCounter.
    return m_subCallList.size();
}

void CallItem::_removeAllSubCallsForced() {
    MutexGuard guard(m_lock);
    CALL_TRACE(kLevelInfo, "removeAllSubCalls: callItem='%s' - clear m_subCallList", m_name.c_str());
    // The loop runs over a snapshot because removeSubCall changes m_subCallList while it runs.
    for (const SOCmnPointer<SubCallItem>& subCall : m_subCallList.snapshot())
        removeSubCall(subCall->getKey());
    // Starts that the supervision gave up on are never counted down: the item must not stay
    // active for ever because of them.
    subCallCounter = 0;
    // Through setState, Inactive also clears the faulty flag and cancels any End Faulty timer.
    setState(eInactive);
}

// ---- timers -----------------------------------------------------------------------------------

std::uint32_t CallItem::addItemTimer(void (CallItem::*fn)(std::uint32_t), std::uint32_t delayMs) {
    // The id is drawn here, not taken from the queue; this is the value the callback later
    // compares against.
    const auto id = static_cast<std::uint32_t>(nextTimerId());
    auto* timer = new CallItemTimer(this, fn, id);
    m_timers->schedule(timer, delayMs);
    // This drops the reference from new; from here on, the queue's hold decides how long the timer
    // object lives.
    timer->release();
    return id;
}

void CallItem::cancelItemTimer(std::uint32_t& id) {
    // An id of 0 means no timer.
    if (id == 0)
        return;
    m_timers->cancel(id);
    // With the field zeroed, a firing that was already under way fails its id check.
    id = 0;
}

void CallItem::startEndFaultyTimer() {
    MutexGuard guard(m_lock);
    // A running period is not restarted by another End Faulty.
    if (m_endFaultyTimer != 0)
        return;
    // For example, a configured 30 s gives a delay of 30000 ms.
    m_endFaultyTimer = addItemTimer(&CallItem::onEndFaultyToInactiveTimer, m_endFaultyPeriodMs);
}

void CallItem::cancelTimers() {
    // Each cancel takes m_lock on its own.
    cancelJobSupervisionTimer();
    cancelEndFaultyTimer();
}

void CallItem::cancelJobSupervisionTimer() {
    MutexGuard guard(m_lock);
    cancelItemTimer(m_jobSupervisionTimer);
}

void CallItem::cancelEndFaultyTimer() {
    MutexGuard guard(m_lock);
    cancelItemTimer(m_endFaultyTimer);
}

void CallItem::onEndFaultyToInactiveTimer(std::uint32_t timerId) {
    MutexGuard guard(m_lock);
    // A firing of a timer that was cancelled or replaced meanwhile must not end a newer period.
    if (m_endFaultyTimer == 0 || m_endFaultyTimer != timerId)
        return;
    // The field is cleared first; the setState(eInactive) inside the forced removal then finds no
    // timer to cancel.
    m_endFaultyTimer = 0;
    handleEndFaultyToInactiveTimeout();
}

int CallItem::handleEndFaultyToInactiveTimeout() {
    MutexGuard guard(m_lock);
    CALL_TRACE(kLevelInfo, "handleEndFaultyToInactiveTimeout: callItem='%s'", m_name.c_str());
    // Every sub-call is dropped, the counter is reset to 0, and the item is set Inactive.
    _removeAllSubCallsForced();
    return 1;
}

std::uint32_t CallItem::getEndFaultyTimer() {
    MutexGuard guard(m_lock);
    return m_endFaultyTimer;
}

std::uint32_t CallItem::getJobSupervisionTimer() {
    MutexGuard guard(m_lock);
    return m_jobSupervisionTimer;
}

void CallItem::startJobSupervisionTimer() {
    MutexGuard guard(m_lock);
    // The supervision of the current job is not restarted while it runs.
    if (m_jobSupervisionTimer != 0)
        return;
    m_jobSupervisionTimer = addItemTimer(&CallItem::onJobSupervisionTimer, kJobSupervisionMs);
}

void CallItem::onJobSupervisionTimer(std::uint32_t timerId) {
    MutexGuard guard(m_lock);
    // Only the current job's timer may drop the futures the item waits for.
    if (m_jobSupervisionTimer == 0 || m_jobSupervisionTimer != timerId)
        return;
    m_jobSupervisionTimer = 0;
    // The futures of the job that never finished are given up, so the next job can run.
    removeCurrentJob();
    CALL_TRACE(kLevelError, "onJobSupervisionTimer: callItem='%s' - Job was not finished!", m_name.c_str());
}

// ---- publishing -------------------------------------------------------------------------------

void CallItem::setCurrentValue(const SOCmnString& name, std::int32_t state) {
    // No lock is taken here; the link posts to the application thread.
    m_link->postCurrentValue(this, name, state);
}

int CallItem::_setCurrentValue(SOCmnString name, std::uint32_t state) {
    SOCmnPointer<SODaSEntry> da = getSODaSEntry();
    // The lookup runs DA entry, then name space root 0, then the leaf of that name. A missing
    // step, or a leaf that is not an item tag, publishes nothing but still returns 1.
    SOCmnPointer<SODaSNameSpaceRoot> root = da ? da->getNameSpaceRoot(0) : SOCmnPointer<SODaSNameSpaceRoot>();
    SOCmnPointer<SOCmnElement> leaf = root ? root->findLeaf(name.str()) : SOCmnPointer<SOCmnElement>();
    auto* tag = dynamic_cast<SODaSItemTag*>(leaf.get());
    OpcManager* opc = OpcManager::getInstance();
    if (!tag || !opc)
        return 1;

    const platform::Variant cached = tag->getCache()->getValue();
    std::uint32_t cachedField = 0;
    const bool comparable = cachedValueField(cached, cachedField);
    CALL_TRACE(kLevelDebug, "_setCurrentValue: callItem='%s' - aValue='%d'", name.c_str(),
               static_cast<int>(cachedField));

    // The state arrives unsigned from the post and is read back as the signed call state.
    const auto internal = static_cast<std::int32_t>(state);
    const std::int32_t t = translateCallstateToTOI(internal);
    SOCmnString stateId;
    std::uint32_t cv = 0;
    // Plain states go through the Open Interface mapping, and faulty states are looked up
    // directly. Anything else, such as eUndefined, is not published.
    if (t != toi::kNone)
        cv = opc->Translate_OI2CurrentValue(kCallDatapointType, static_cast<std::uint32_t>(t), stateId);
    else if (isFaultyState(internal))
        cv = opc->getStateEntry(kCallDatapointType, state, stateId);
    else
        return 1;

    // Example: with the cache at VT_UI4 3 and cv 3, neither the tag nor the event is touched. A
    // cache that is not comparable is always rewritten.
    if (comparable && cv == cachedField)
        return 1;
    // The Call Event is fired before the tag takes the new value.
    setCallItemState(tag->getItemID(), stateId, cv);
    tag->updateValue(platform::Variant::fromUI4(cv), OPC_QUALITY_GOOD);
    return 1;
}

void CallItem::setCallItemState(const SOCmnString& source, const SOCmnString& stateText, std::uint32_t cv) {
    CALL_TRACE(kLevelInfo, "setCallItemState: callItem='%s' szCVState='%s' dwCV='%d' - call item state",
               source.c_str(), stateText.c_str(), static_cast<int>(cv));
    // The event carries the state text as its message, category 1 and severity 345, with the
    // current value added as the CV attribute; when no event could be created, nothing is fired.
    SOCmnPointer<SOAeSEvent> event =
        SOAeSEvent::createSimpleEvent(kCallEventCategory, source, kCallEventSeverity, stateText);
    if (!event)
        return;
    event->addAttributeValue(OpcManager::kCvAttributeId, platform::Variant::fromUI4(cv));
    event->fire();
}
