// The communication unit's connection: the Open Interface created and released, the log-on to the
// controller, the subscriptions that follow it, the log-off, and the global error state the units
// post. Everything here but the global error post runs on the unit thread (see CComUnit.h).
#include "srv/link/CComUnit.h"

#include "kit/SOCmnTrace.h"
#include "oi/ComError.h"
#include "oi/OpenInterfaceFactory.h"
#include "srv/app/TraceSettings.h"
#include "srv/link/CComUnitInternal.h"
#include "srv/link/OiVocabulary.h"

using comunit::kTraceId;

namespace {

bool infoCfgEnabled() {
    SOCmnTrace* trace = SOCmnTrace::getInstance();
    return trace && trace->isEnabled(SOCmnTrace::kLevelInfo, kTraceGroupCfg);
}

} // namespace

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
    m_lossTrace.store(kLossUntraced);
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

void CComUnit::disconnect() {
    const OiCallOutcome outcome = executeOiCall([](oi::ICalvoraOpenInterface4& o) { o.disconnect(); });
    if (outcome.hr >= 0)
        setConnectionState(kDisconnected);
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
