#include "srv/link/CComUnit.h"

#include "kit/SOCmnException.h"
#include "kit/SOCmnTrace.h"
#include "oi/ComError.h"
#include "oi/OpenInterfaceFactory.h"
#include "platform/Com.h"
#include "runtime/TimerQueue.h"
#include "srv/app/TraceSettings.h"
#include "srv/link/CComUnitPair.h"
#include "srv/link/OiVocabulary.h"
#include "srv/link/UnitManager.h"

namespace {

constexpr const char* kTraceId = "CCommunicationUnit";

bool infoCfgEnabled() {
    SOCmnTrace* trace = SOCmnTrace::getInstance();
    return trace && trace->isEnabled(SOCmnTrace::kLevelInfo, kTraceGroupCfg);
}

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

CComUnit::CComUnit(const SOCmnString& name) : ActiveObject(kMaxQueueLength, kWaitTimeoutMs), m_name(name) {
    // Automatic reset, in this order: running, connection broken, reconnect request.
    m_runningEventIndex =
        static_cast<std::uint32_t>(getThread().createEvent(platform::Event::Reset::Automatic));
    m_brokenEventIndex =
        static_cast<std::uint32_t>(getThread().createEvent(platform::Event::Reset::Automatic));
    m_reconnectEventIndex =
        static_cast<std::uint32_t>(getThread().createEvent(platform::Event::Reset::Automatic));
}

CComUnit::~CComUnit() {
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupMsc, kTraceId,
             "CCommunicationUnit::~CCommunicationUnit: m_name='%s'", m_name.c_str());
    // The thread must be gone before the members it uses; the base destructor would stop it only
    // after they were destroyed.
    stop();
}

// ---- state ------------------------------------------------------------------------------------

std::uint32_t CComUnit::getConnectionState() {
    MutexGuard guard(m_stateMutex);
    return m_connectionState;
}

int CComUnit::isConnectedOrRunning() {
    std::uint32_t state = getConnectionState();
    return state == kConnected || state == kRunning ? 1 : 0;
}

void CComUnit::setConnectionState(std::uint32_t state) {
    std::uint32_t old = 0;
    {
        MutexGuard guard(m_stateMutex);
        if (state == m_connectionState)
            return;
        old = m_connectionState;
        m_connectionState = state;
        if (state == kDisconnected) {
            m_subCallList.removeAll();
            m_lastExistingFaultEvent = 0;
            m_lastExistingGeneralEvent = 0;
        }
    }
    if (state == kDisconnected)
        cancelRunningTimer();
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupCfg, kTraceId, "setConnectionState: %s: %u -> %u",
             m_name.c_str(), static_cast<unsigned>(old), static_cast<unsigned>(state));

    LinkEnvironment& env = LinkEnvironment::get();
    CNode* node = getNode();
    if (state == kDisconnected) {
        if (node)
            env.onComUnitDisconnected(node, m_name);
        // Without a connection nothing may run: what is posted from now on waits for the next
        // complete log-on (or is cleared by a failed one).
        suspend();
        clear();
        removeSubCallsForFaultySYC();
        if (UnitManager* manager = env.getUnitManager())
            manager->removeAllUnitStates(m_name);
    } else if (state == kConnected) {
        if (node)
            env.onComUnitConnected(node, m_name);
    }
    setUnitTagsChanged();
    setResourceTagsChanged();
    if (node)
        env.postUpdateNCTag(node);
    if (m_pair)
        env.onUnitStateChanged(m_pair, m_backup ? 0 : 1);
}

void CComUnit::setUnitTagsChanged() {
    MutexGuard guard(m_stateMutex);
    m_unitTagsChanged = 1;
}

void CComUnit::setResourceTagsChanged() {
    MutexGuard guard(m_stateMutex);
    m_resourceTagsChanged = 1;
}

int CComUnit::testAndClearUnitTagsChanged() {
    MutexGuard guard(m_stateMutex);
    int was = m_unitTagsChanged;
    m_unitTagsChanged = 0;
    return was;
}

int CComUnit::testAndClearResourceTagsChanged() {
    MutexGuard guard(m_stateMutex);
    int was = m_resourceTagsChanged;
    m_resourceTagsChanged = 0;
    return was;
}

void CComUnit::signal(std::uint32_t index) {
    if (platform::Event* event = getThread().getEvent(index))
        event->set();
}

void CComUnit::onConnectionBroken() {
    m_brokenDuringSession.store(true);
    kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupCfg, "SycCommunicationBroken",
             "CCommunicationUnit: %s, ConnectionBroken is started", m_name.c_str());
    suspend();
    signal(m_brokenEventIndex);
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

// ---- started calls ----------------------------------------------------------------------------

SOCmnString CComUnit::findCallItem(std::uint32_t callId) {
    MutexGuard guard(m_stateMutex);
    SOCmnPointer<SubCallInfo> info = m_subCallList.find(callId);
    return info ? info->m_callItemName : SOCmnString();
}

void CComUnit::addSubCallInfo(std::uint32_t callId, const SOCmnString& callItemName) {
    MutexGuard guard(m_stateMutex);
    if (SOCmnPointer<SubCallInfo> info = m_subCallList.find(callId)) {
        info->m_callItemName = callItemName;
        return;
    }
    m_subCallList.add(callId, SOCmnPointer<SubCallInfo>(kitNew<SubCallInfo>(callId, callItemName)));
}

int CComUnit::removeSubCallInfo(std::uint32_t callId) {
    MutexGuard guard(m_stateMutex);
    return m_subCallList.remove(callId) ? 1 : 0;
}

std::size_t CComUnit::getSubCallCount() {
    MutexGuard guard(m_stateMutex);
    return m_subCallList.size();
}

void CComUnit::removeSubCallsForFaultySYC() {
    LinkEnvironment::get().removeSubCallsForFaultySYC(m_name);
}

// ---- pair and node ----------------------------------------------------------------------------

CNode* CComUnit::getNode() const {
    return m_pair ? m_pair->getNode() : nullptr;
}

CComUnit* CComUnit::getPartnerUnit() const {
    if (!m_pair)
        return nullptr;
    return m_backup ? m_pair->getMainUnit() : m_pair->getBackupUnit();
}

// ---- posting ----------------------------------------------------------------------------------

namespace {
// Nobody waits for these operations: the future goes at once.
template <class F>
void drop(F&&) {}
} // namespace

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
    drop(postAsyncCall(&CComUnit::sendResetCall, 0));
}

int CComUnit::handleFaultEvent(long eventId, long eventType, long action, long state) {
    (void)eventType;
    UnitManager* manager = LinkEnvironment::get().getUnitManager();
    SOCmnPointer<Device> device = manager ? manager->get(m_name) : SOCmnPointer<Device>();
    if (!device)
        return 0;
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
                                      bool* sent) {
    std::int32_t lastError = m_lastOiError.load();
    bool wentOut = false;
    const OiCallOutcome outcome = ::executeOiCall(
        getConnectionState(),
        [&] {
            if (!m_oi)
                throw oi::ComError(E_FAIL, "OIERROR_NO_CONNECTION");
            wentOut = true;
            if (sent)
                *sent = true;
            call(*m_oi);
        },
        lastError, [](std::uint32_t ms) { LinkEnvironment::get().sleepMs(ms); });
    m_lastOiError.store(lastError);
    // A controller's refusal is seen nowhere else: most commands are answered to their client
    // before they go out. A lost connection has traces of its own.
    if (wentOut && outcome.hr < 0 && outcome.detail != kDetailNoConnection)
        kitTrace(SOCmnTrace::kLevelWarning, kTraceGroupRcv, "CComUnit",
                 "Network controler %s refused a call: %s (Open Interface error %d)", m_name.c_str(),
                 ComUnitResult::getText(outcome.detail), static_cast<int>(lastError));
    return outcome;
}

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
// CComUnitCalls.cpp.

void CComUnit::disconnect() {
    const OiCallOutcome outcome = executeOiCall([](oi::ICalvoraOpenInterface4& o) { o.disconnect(); });
    if (outcome.hr >= 0)
        setConnectionState(kDisconnected);
}

// ---- connection set-up ------------------------------------------------------------------------

namespace {
// The global error state last posted by any unit: the one the Error tag shows. A unit whose log-on
// keeps failing posts its error again once another unit has posted something else meanwhile.
// g_globalErrorMutex makes the compare and the post one step: were they two, a unit could compare
// "OK", another post its refusal, and the late "OK" hide the refusal for good.
Mutex g_globalErrorMutex;
std::int64_t g_postedGlobalError = -1; // g_globalErrorMutex
} // namespace

void CComUnit::postGlobalErrorState(std::int32_t code, bool always) {
    // The post only queues an update for the application thread: nothing calls back under the lock.
    MutexGuard guard(g_globalErrorMutex);
    const std::int64_t previous = g_postedGlobalError;
    g_postedGlobalError = code;
    if (previous == code && !always)
        return;
    LinkEnvironment::get().postGlobalErrorState(static_cast<std::uint32_t>(code));
}

void CComUnit::postGlobalError(bool always) {
    postGlobalErrorState(m_lastOiError.load(), always);
}

int CComUnit::createOpenInterfaceConnection() {
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupCfg, "CLV_CFG",
             "CCommunicationUnit::createOpenInterfaceConnection");
    if (m_oi)
        return 0;
    int result = 0;
    try {
        std::unique_ptr<oi::ICalvoraOpenInterface4> created;
        const HRESULT hr = oi::createOpenInterface(created);
        if (FAILED(hr) || !created)
            throw oi::ComError(FAILED(hr) ? hr : E_FAIL, "");
        m_oi = std::move(created);
        if (infoCfgEnabled()) {
            // Asked only for the trace: its failure must not cost the connection.
            try {
                const std::string version = m_oi->getVersion();
                kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupCfg, "CLV_CFG",
                         "CCommunicationUnit::createOpenInterfaceConnection: Open Interface version %s",
                         version.c_str());
            } catch (const oi::ComError& e) {
                kitTrace(SOCmnTrace::kLevelWarning, kTraceGroupCfg, kTraceId,
                         "createOpenInterfaceConnection: version query failed [0x%08x] %s",
                         static_cast<unsigned>(e.error()), e.what());
            }
        }
        m_sink = LinkEnvironment::get().createSink();
        const HRESULT reg = m_oi->registerClientInterface(m_sink);
        if (FAILED(reg))
            throw oi::ComError(reg, "");
        if (m_sink)
            m_sink->setCommunicationUnit(this);
        result = 1;
    } catch (const oi::ComError& e) {
        if (e.error() < 0)
            kitTrace(SOCmnTrace::kLevelError, kTraceGroupCfg, getObjTraceId().c_str(),
                     "createOpenInterface [0x%08x] %s", static_cast<unsigned>(e.error()), e.what());
        m_lastOiError.store(oiErrorCodeFromText(e.what()));
        if (m_oi) {
            try {
                m_oi->deregisterClientInterface();
            } catch (...) {
                kitTrace(
                    SOCmnTrace::kLevelInfo, kTraceGroupCfg, kTraceId,
                    "createOpenInterfaceConnection: exception ...: deregisterClientInterface failed with "
                    "unhandled exception !!!%s",
                    "");
            }
        }
        m_oi.reset();
        m_sink.reset();
    } catch (const std::exception& e) {
        kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupCfg, kTraceId,
                 "createOpenInterfaceConnection: exception std::exception: !!! registerClientInterface "
                 "failed with "
                 "exception [%s]!!!",
                 e.what());
    } catch (...) {
        kitTrace(
            SOCmnTrace::kLevelInfo, kTraceGroupCfg, kTraceId,
            "createOpenInterfaceConnection: exception ...: !!! registerClientInterface failed with unhandled "
            "exception !!!%s",
            "");
    }
    return result;
}

int CComUnit::connectCNetworkControler() {
    if (!m_oi) {
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupCfg, "CLV_CFG", "Calvora Open Interface not available!");
        return 0;
    }
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupMsc, getObjTraceId().c_str(),
             "try to connect Calvora network Controler: %s", m_name.c_str());
    // A signal left over from the last session must not tear down this one.
    if (platform::Event* broken = getThread().getEvent(m_brokenEventIndex))
        broken->reset();
    m_brokenDuringSession.store(false);
    try {
        const HRESULT hr = m_oi->connect(m_ipAddress.str(), m_port, m_userName.str(), m_password.str());
        if (hr != S_OK) {
            // Logged on, but not as asked: leave no session behind and stay disconnected.
            kitTrace(SOCmnTrace::kLevelError, kTraceGroupCfg, getObjTraceId().c_str(),
                     "Network controler connect returned [0x%08x] on [%s]", static_cast<unsigned>(hr),
                     m_name.c_str());
            try {
                m_oi->disconnect();
            } catch (...) {
            }
            return 0;
        }
        m_lastOiError.store(0);
        if (infoCfgEnabled()) {
            try {
                const std::string version = m_oi->getNetworkControllerVersion();
                kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupCfg, "CLV_CFG",
                         "Network controler [%s] with version: [%s] connected for mainSyc", m_name.c_str(),
                         version.c_str());
            } catch (const oi::ComError& e) {
                kitTrace(SOCmnTrace::kLevelWarning, kTraceGroupCfg, kTraceId,
                         "connectCNetworkControler: version query on [%s] failed [0x%08x] %s", m_name.c_str(),
                         static_cast<unsigned>(e.error()), e.what());
            }
        }
        setConnectionState(kConnected);
        return 1;
    } catch (const oi::ComError& e) {
        if (e.error() < 0)
            kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupCfg, getObjTraceId().c_str(),
                     "Network controler COM exception in connect [0x%08x] [%s] on [%s]",
                     static_cast<unsigned>(e.error()), e.what(), m_name.c_str());
        m_lastOiError.store(oiErrorCodeFromText(e.what()));
        try {
            m_oi->disconnect();
        } catch (...) {
        }
        return 0;
    } catch (const std::exception& e) {
        kitTrace(
            SOCmnTrace::kLevelError, kTraceGroupCfg, kTraceId,
            "connectCNetworkControler: exception std::exception: !!! failed with exception [%s] on [%s]!!!",
            e.what(), m_name.c_str());
        return 0;
    } catch (...) {
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupCfg, kTraceId,
                 "connectCNetworkControler: exception ...: !!! failed with unhandled exception on [%s]!!! %s",
                 m_name.c_str(), "");
        return 0;
    }
}

int CComUnit::connectAndSubscribe() {
    if (!connectCNetworkControler()) {
        kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupMsc, getObjTraceId().c_str(),
                 "Connection State:eAboutToStart: connection not succesfull for %s", m_name.c_str());
        setConnectionState(kDisconnected);
        // A refused log-on shows on the Error tag, not only in the trace.
        postGlobalError(false);
        return 0;
    }
    kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupMsc, getObjTraceId().c_str(),
             "Connection State:eAboutToStart: connection succesfull for %s", m_name.c_str());
    _ackAllFaults();
    _resetAllFaults();
    const int subscribed = _setSubscriptions(1);
    if (m_brokenDuringSession.load()) {
        // The connection broke while the subscriptions went out: the sink's report suspended the
        // queue, and resuming it now would run the posted operations without a connection.
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupMsc, getObjTraceId().c_str(),
                 "Connection to %s broken during the subscriptions", m_name.c_str());
        setConnectionState(kDisconnected);
        return 0;
    }
    if (!subscribed) {
        disconnect();
        // Connected but unsubscribed, with a suspended queue, would wait for ever: the next
        // time-out tries again from scratch.
        setConnectionState(kDisconnected);
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupMsc, getObjTraceId().c_str(),
                 "Subscription to some events on %s failed !", m_name.c_str());
        return 0;
    }
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupMsc, getObjTraceId().c_str(),
             "Succesfuly subscribed to events on %s", m_name.c_str());
    resume();
    startRunningTimer();
    return 1;
}

int CComUnit::_setSubscriptions(int on) {
    {
        MutexGuard guard(m_stateMutex);
        m_lastExistingFaultEvent = 0;
        m_lastExistingGeneralEvent = 0;
    }
    const oi::VariantBool flag = on == 1 ? oi::VariantBool(-1) : oi::VariantBool(0);
    const auto fail = [this](const char* format, const OiCallOutcome& outcome) {
    // The formats are the constant texts of the table below, each with two "%s".
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupCfg, kTraceId, format, m_name.c_str(),
                 ComUnitResult::getText(outcome.detail));
#pragma GCC diagnostic pop
    };
    struct Step {
        std::function<void(oi::ICalvoraOpenInterface4&)> call;
        const char* failure;
    };
    const Step steps[] = {
        {[flag](oi::ICalvoraOpenInterface4& o) { o.setSubscription(flag, oi::OIEG_FAULTEVENTGROUP); },
         "_setSubscriptions for FaultEventGroup: onComUnit %s failed with error: %s"},
        {[flag](oi::ICalvoraOpenInterface4& o) { o.setSubscription(flag, oi::OIEG_GENERALEVENTGROUP); },
         "_setSubscriptions for GeneralEventGroup onComUnit: %s failed with error: %s"},
        {[flag](oi::ICalvoraOpenInterface4& o) { o.setSubscription(flag, oi::OIEG_CALLEVENTGROUP); },
         "_setSubscriptions for CallEventGroup onComUnit: %s failed with error: %s"},
        {[flag](oi::ICalvoraOpenInterface4& o) { o.setSubscriptionEvacAlarm(flag); },
         "setSubscriptionEvacAlarm onComUnit: %s failed with error: %s"},
        {[flag](oi::ICalvoraOpenInterface4& o) { o.setSubscriptionFaultAlarm(flag); },
         "setSubscriptionFaultAlarm onComUnit: %s failed with error: %s"},
    };
    for (const Step& step : steps) {
        const OiCallOutcome outcome = executeOiCall(step.call);
        if (outcome.hr < 0) {
            fail(step.failure, outcome);
            return 0;
        }
    }

    // A unit that no device names has no node: no channels and no resources to follow.
    LinkEnvironment& env = LinkEnvironment::get();
    if (CNode* node = getNode()) {
        for (const SOCmnString& channel : env.getBgmChannelNames(node)) {
            const OiCallOutcome outcome = executeOiCall(
                [&](oi::ICalvoraOpenInterface4& o) { o.setSubscriptionBgmRouting(flag, channel.str()); });
            if (outcome.hr < 0)
                kitTrace(SOCmnTrace::kLevelError, kTraceGroupCfg, kTraceId,
                         "setSubscriptionBgmRouting onComUnit: %s for routing: %s, failed with error: %s",
                         m_name.c_str(), channel.c_str(), ComUnitResult::getText(outcome.detail));
        }
        const SOCmnString names = env.getResourceNames(node, m_name);
        if (!names.isEmpty()) {
            const OiCallOutcome outcome = executeOiCall(
                [&](oi::ICalvoraOpenInterface4& o) { o.setSubscriptionResources(flag, names.str()); });
            if (outcome.hr < 0)
                kitTrace(SOCmnTrace::kLevelError, kTraceGroupCfg, kTraceId,
                         "setSubscriptionResources onComUnit: %s failed with error: %s, for routing: %s",
                         m_name.c_str(), ComUnitResult::getText(outcome.detail), names.c_str());
        }
    }
    postGlobalError(true);
    return 1;
}

void CComUnit::destroyOpenInterfaceConnection() {
    if (!m_oi)
        return;
    try {
        m_oi->deregisterClientInterface();
    } catch (const oi::ComError& e) {
        if (e.error() < 0)
            kitTrace(SOCmnTrace::kLevelError, kTraceGroupCfg, getObjTraceId().c_str(),
                     "destroyOpenInterfaceConnection [0x%08x] %s", static_cast<unsigned>(e.error()),
                     e.what());
        m_lastOiError.store(oiErrorCodeFromText(e.what()));
    } catch (const std::exception& e) {
        kitTrace(
            SOCmnTrace::kLevelError, kTraceGroupCfg, kTraceId,
            "destroyOpenInterfaceConnection: exception std::exception: !!! deregisterClientInterface failed "
            "with exception [%s]!!!",
            e.what());
    } catch (...) {
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupCfg, kTraceId,
                 "destroyOpenInterfaceConnection: exception ...: !!! deregisterClientInterface failed with "
                 "unhandled exception !!!%s",
                 "");
    }
    if (m_sink)
        m_sink->setCommunicationUnit(nullptr);
    m_sink.reset();
    m_oi.reset();
}

// ---- thread hooks -----------------------------------------------------------------------------

void CComUnit::onThreadStart() {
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
            if (!checkConnection()) {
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
    const OiCallOutcome outcome =
        executeOiCall([](oi::ICalvoraOpenInterface4& o) { (void)o.getNetworkControllerVersion(); });
    return outcome.hr < 0 && outcome.detail == kDetailNoConnection ? 0 : 1;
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
    disconnect();
    destroyOpenInterfaceConnection();
    // No timer may call back into a unit whose thread is gone.
    cancelRunningTimer();
    platform::coUninitialize();
}

int CComUnit::saveResourceStates(const SOCmnString& resources, std::uint32_t state, std::int32_t priority,
                                 std::uint32_t callId) {
    return m_resourceStates.saveResourceStates(m_name, resources, state, priority, callId);
}

bool CComUnit::findResourceState(const SOCmnString& name, ResourceStateValue& value) const {
    return m_resourceStates.find(name, value);
}
