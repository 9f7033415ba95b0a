// The supervision of the communication unit's connection: the unit thread's hooks (start, the wait
// time-out with its connection check, the extra events, end), the reports that wake it (a break, a
// reconnect request, the ends of the replays) and the running timer that ends a replay that never
// ends.
#include "srv/link/CComUnit.h"

#include "kit/SOCmnTrace.h"
#include "platform/Com.h"
#include "runtime/TimerQueue.h"
#include "srv/app/TraceSettings.h"
#include "srv/link/OiVocabulary.h"

namespace {

// The running timer's item: holds the unit, so a firing timer never meets a destroyed unit.
class RunningTimerItem : public SyncWorkItemNoResBase {
public:
    RunningTimerItem(CComUnit* unit, std::uint32_t id)
        : SyncWorkItemNoResBase(id), m_unit(SOCmnPointer<CComUnit>::addRefed(unit)) {}
    void invoke() override { m_unit->onRunningTimer(getId()); }

protected:
    ~RunningTimerItem() override = default;

private:
    SOCmnPointer<CComUnit> m_unit;
};

} // namespace

// ---- reports to the unit thread ---------------------------------------------------------------

void CComUnit::signal(std::uint32_t index) {
    if (platform::Event* event = getThread().getEvent(index))
        event->set();
}

void CComUnit::onConnectionBroken() {
    // One lost connection is often reported twice, by the connection check that failed and by the
    // binding that saw its link end; the first report has done everything.
    if (m_brokenDuringSession.exchange(true))
        return;
    kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupCfg, "SycCommunicationBroken",
             "CCommunicationUnit: %s, ConnectionBroken is started", m_name.c_str());
    suspend();
    signal(m_brokenEventIndex);
}

bool CComUnit::isBreakReportToBeTraced() {
    int traced = kLossUntraced;
    return m_lossTrace.compare_exchange_strong(traced, kLossTracedByReport) || traced == kLossTracedByReport;
}

void CComUnit::requestReconnect() {
    signal(m_reconnectEventIndex);
}

void CComUnit::onLastExistingFaultEvent() {
    bool both = false;
    {
        MutexGuard guard(m_stateMutex);
        if (m_lastExistingFaultEvent)
            return;
        m_lastExistingFaultEvent = 1;
        both = m_lastExistingGeneralEvent != 0;
    }
    if (both)
        signal(m_runningEventIndex);
}

void CComUnit::onLastExistingGeneralEvent() {
    bool both = false;
    {
        MutexGuard guard(m_stateMutex);
        if (m_lastExistingGeneralEvent)
            return;
        m_lastExistingGeneralEvent = 1;
        both = m_lastExistingFaultEvent != 0;
    }
    if (both)
        signal(m_runningEventIndex);
}

int CComUnit::hasLastExistingFaultEvent() {
    MutexGuard guard(m_stateMutex);
    return m_lastExistingFaultEvent;
}

int CComUnit::hasLastExistingGeneralEvent() {
    MutexGuard guard(m_stateMutex);
    return m_lastExistingGeneralEvent;
}

// ---- running timer ----------------------------------------------------------------------------

void CComUnit::startRunningTimer() {
    TimerQueue* timers = LinkEnvironment::get().getTimerQueue();
    if (!timers)
        return;
    MutexGuard guard(m_stateMutex);
    if (m_runningTimerId)
        return;
    const auto id = static_cast<std::uint32_t>(nextTimerId());
    auto* item = new RunningTimerItem(this, id);
    // The queue never calls back into the unit while it schedules, so the state lock may stay.
    m_runningTimerId = timers->schedule(item, kRunningTimeoutMs);
    item->release();
}

void CComUnit::cancelRunningTimer() {
    std::uint32_t id = 0;
    {
        MutexGuard guard(m_stateMutex);
        id = m_runningTimerId;
        m_runningTimerId = 0;
    }
    if (!id)
        return;
    if (TimerQueue* timers = LinkEnvironment::get().getTimerQueue())
        timers->cancel(id);
}

void CComUnit::onRunningTimer(std::uint32_t timerId) {
    bool fire = false;
    {
        MutexGuard guard(m_stateMutex);
        if (!m_runningTimerId || m_runningTimerId != timerId)
            return;
        m_runningTimerId = 0;
        if (m_connectionState == kConnected) {
            m_lastExistingFaultEvent = 1;
            m_lastExistingGeneralEvent = 1;
            fire = true;
        }
    }
    if (fire)
        signal(m_runningEventIndex);
}

// ---- thread hooks -----------------------------------------------------------------------------

void CComUnit::onThreadStart() {
    m_stopping.store(false);
    suspend();
    platform::coInitializeMultithreaded();
    createOpenInterfaceConnection();
    postGlobalError(true);
    if (CNode* node = getNode()) {
        LinkEnvironment& env = LinkEnvironment::get();
        env.postUpdateNCTag(node);
        env.onComUnitDisconnected(node, m_name);
    }
    setUnitTagsChanged();
    setResourceTagsChanged();
    if (!connectAndSubscribe())
        clear();
}

int CComUnit::onTimeout() {
    const std::uint32_t state = getConnectionState();
    if (state == kDisconnected) {
        // An Open Interface that could not be created is tried again, not given up on.
        if (!m_oi) {
            createOpenInterfaceConnection();
            postGlobalError(false);
        }
        if (!connectAndSubscribe())
            clear();
        return 1;
    }
    if (m_sinkException.load()) {
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupCfg, "COIException",
                 "CCommunicationUnit: %s, COI exception was thrown", m_name.c_str());
        LinkEnvironment::get().exitProcess(kCallbackExceptionExitCode);
    }
    if (state == kRunning) {
        const std::uint64_t now = getClock().tickMs();
        if (now - m_lastConnectionCheck >= LinkEnvironment::get().getConnectionCheckPeriod()) {
            m_lastConnectionCheck = now;
            // A loss met by the last call (whose time-out ended the connection) is the binding's
            // to trace, even when its report comes only after this check.
            const bool metByLastCall = m_lastCallFoundNoConnection;
            if (!checkConnection()) {
                // Whether the loss is known is read only now: the binding reports the break that
                // the check's own call met (its time-out) on its reader thread, often while the
                // call returns. Whichever of the report and this check comes first traces it.
                int untraced = kLossUntraced;
                if (!metByLastCall && !m_brokenDuringSession.load() &&
                    m_lossTrace.compare_exchange_strong(untraced, kLossTracedByCheck))
                    kitTrace(SOCmnTrace::kLevelError, kTraceGroupMsc, getObjTraceId().c_str(),
                             "Network controler %s does not answer: connection treated as broken",
                             m_name.c_str());
                // As the sink reports a break; the event brings the state to 1 on this thread.
                onConnectionBroken();
            }
        }
    }
    return 0;
}

int CComUnit::checkConnection() {
    bool sent = false;
    const OiCallOutcome outcome = executeOiCall(
        [](oi::ICalvoraOpenInterface4& o) { (void)o.getNetworkControllerVersion(); }, &sent, false);
    if (outcome.hr < 0 && outcome.detail == kDetailNoConnection)
        return 0;
    // A controller that refuses the check is there all the same. It may refuse it for hours: its
    // answer is traced when it changes, not at every check.
    const bool refused = sent && outcome.hr < 0;
    const HRESULT hr = refused ? outcome.hr : S_OK;
    const std::int32_t error = refused ? m_lastOiError.load() : 0;
    if (hr != m_checkAnswerHr || error != m_checkAnswerError) {
        m_checkAnswerHr = hr;
        m_checkAnswerError = error;
        if (refused)
            traceRefusal(outcome, error);
        else
            kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupRcv, "CComUnit",
                     "Network controler %s answers the connection check again", m_name.c_str());
    }
    return 1;
}

void CComUnit::onEvent(std::uint32_t index) {
    if (index == m_brokenEventIndex) {
        setConnectionState(kDisconnected);
    } else if (index == m_runningEventIndex) {
        bool both = false;
        {
            MutexGuard guard(m_stateMutex);
            both = m_lastExistingFaultEvent && m_lastExistingGeneralEvent;
        }
        if (!both)
            return;
        cancelRunningTimer();
        m_lastConnectionCheck = getClock().tickMs();
        m_checkAnswerHr = S_OK;
        m_checkAnswerError = 0;
        setConnectionState(kRunning);
        _ackAllFaults();
        _resetAllFaults();
        setUnitTagsChanged();
        setResourceTagsChanged();
    } else if (index == m_reconnectEventIndex) {
        if (!isConnectedOrRunning())
            return;
        disconnect();
        if (!connectAndSubscribe())
            clear();
    }
}

void CComUnit::onThreadEnd() {
    m_stopping.store(true);
    disconnect();
    destroyOpenInterfaceConnection();
    // No timer may call back into a unit whose thread is gone.
    cancelRunningTimer();
    platform::coUninitialize();
}
