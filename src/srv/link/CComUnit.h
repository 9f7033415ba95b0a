#pragma once
// One configured communication unit: the link to one Calvora network controller. An ActiveObject
// whose thread owns the controller's Open Interface connection and its event sink, logs on,
// subscribes, supervises the replay of the controller's existing events, reconnects, and makes
// every Open Interface call; other threads reach the controller only by posting the unit's
// operations (the ...Async family) to its queues and get the outcome through a Future.
//
// Connection states: 1 disconnected, 2 connected (logged on, subscribing or replaying), 3 running
// (both replays ended, or 120000 ms passed). The queue is suspended at thread start, when the
// connection breaks and whenever the state becomes 1, cleared after each failed attempt and
// whenever the state becomes 1, and resumed only by a complete log-on and subscription (a break
// reported while the subscriptions went out fails the log-on).
//
// Connection check: a controller can fall silent with its connection open (hung, or its process
// stopped while its kernel still answers TCP). While running, the unit asks the controller for
// its version at each wait time-out once the check period (config.xml ConnectionCheck
// WaitTimeSpan, default 10000 ms) has passed since the last check; when no answer comes within
// the Open Interface's I/O time-out, the connection is treated as broken (state 1: the started
// calls show faulty, the pair chooses again, and the unit logs on anew). Only a check that found
// the loss traces it: one that falls due after a call that found no connection, or whose own call
// met a break that the binding has reported by the time it returns, leaves the trace to the
// binding; a report that comes after the check traced the loss leaves its own line out.
//
// The units are created stopped while config.xml is read and kept in the application's connection
// map by name; the application starts their threads when a client activates an AE subscription
// and stops them at shutdown. The device's unit pair links itself here (setPair).
//
// Thread contract:
// - The unit thread runs the hooks, the posted operations and every Open Interface call; the
//   interface and the sink are touched only there.
// - Callback threads call onConnectionBroken, isBreakReportToBeTraced, the last-existing markers,
//   findCallItem, getConnectionState, the tag flags and the sink-exception flag; the timer thread
//   calls onRunningTimer; the application thread reads and clears the tag flags; any thread posts
//   and requests a reconnect. Other threads change the connection state only through the three extra
//   events (running, connection broken, reconnect request).
// - m_stateMutex guards the state, the four flags, the started-call list and the running timer
//   id; it is re-entrant and never held while the unit calls its node, its pair, the managers,
//   the timer queue or the Open Interface.
// - The process-wide global-error lock (postGlobalErrorState) is taken with no lock of the unit
//   held and holds only the application's queue lock inside it (the post queues an update).
// - The configuration fields and the pair link are written while config.xml is read, before the
//   thread runs, and only read afterwards. The password is kept here only and never traced.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "kit/KitList.h"
#include "kit/SOCmnPointer.h"
#include "kit/SOCmnString.h"
#include "oi/ICalvoraOpenInterface.h"
#include "runtime/ActiveObject.h"
#include "runtime/Identifiers.h"
#include "runtime/Mutex.h"
#include "runtime/WorkItem.h"
#include "srv/app/ComUnitResult.h"
#include "srv/link/LinkEnvironment.h"
#include "srv/link/OiCallExecution.h"
#include "srv/link/ResourceState.h"

class CCommandObject;
class CComUnitPair;
class CNode;
class CTag;

class CComUnit : public ActiveObject {
public:
    static constexpr std::uint32_t kMaxQueueLength = 50000;
    static constexpr std::uint32_t kWaitTimeoutMs = 5000;
    static constexpr std::uint32_t kRunningTimeoutMs = 120000;
    static constexpr std::uint32_t kDefaultConnectionCheckMs = 10000;
    // Exit code of the process after an exception in an Open Interface callback.
    static constexpr int kCallbackExceptionExitCode = 3;

    // UnitConnectionState.
    static constexpr std::uint32_t kDisconnected = 1;
    static constexpr std::uint32_t kConnected = 2; // logged on, not yet running
    static constexpr std::uint32_t kRunning = 3;   // subscribed and the existing events replayed

    // One call that this unit started for a call item.
    class SubCallInfo : public SOCmnObject {
    public:
        SubCallInfo(std::uint32_t callId, const SOCmnString& callItemName)
            : SOCmnObject(kObjectType), m_callId(callId), m_callItemName(callItemName) {}
        const std::uint32_t m_callId;
        SOCmnString m_callItemName; // the owning unit's m_stateMutex

    protected:
        ~SubCallInfo() override = default;
    };

    explicit CComUnit(const SOCmnString& name);

    // The unit's name: its key in the application's connection map.
    const SOCmnString& getName() const { return m_name; }
    const SOCmnString& getKey() const { return m_name; }
    // Case-sensitive, as the map compares keys.
    bool hasKey(const SOCmnString& key) const { return key == m_name; }
    static constexpr int hasKeyType() { return 2; }

    // Configuration (config.xml). The password is kept here only and never traced.
    void setIpAddress(const SOCmnString& address) { m_ipAddress = address; }
    void setUserName(const SOCmnString& user) { m_userName = user; }
    void setPassword(const SOCmnString& password) { m_password = password; }
    void setPort(std::uint16_t port) { m_port = port; }
    void setBackup(int backup) { m_backup = backup ? 1 : 0; }
    void setResetControlOutputName(const SOCmnString& name) { m_resetControlOutputName = name; }
    const SOCmnString& getIpAddress() const { return m_ipAddress; }
    const SOCmnString& getUserName() const { return m_userName; }
    std::uint16_t getPort() const { return m_port; }
    int isBackup() const { return m_backup; }
    const SOCmnString& getResetControlOutputName() const { return m_resetControlOutputName; }

    // ---- connection state (any thread) ------------------------------------------------------
    std::uint32_t getConnectionState();
    // 1 when the state is 2 or 3.
    int isConnectedOrRunning();
    // The OIERROR code (0..15) of the last failed Open Interface call.
    std::int32_t getLastOiError() const { return m_lastOiError.load(); }

    void setUnitTagsChanged();
    void setResourceTagsChanged();
    // The flag as it was, and cleared.
    int testAndClearUnitTagsChanged();
    int testAndClearResourceTagsChanged();

    // From the event sink or the connection check: the connection is gone. Suspends the queue at
    // once; the unit thread then applies state 1. Only the first report of a session counts.
    void onConnectionBroken();
    // From the event sink, before it traces the binding's report of a break: false when the
    // connection check has traced this session's loss already, as a controller that does not
    // answer. One loss is one error line, whichever of the two traces it first.
    bool isBreakReportToBeTraced();
    // The command "Reconnect": in state 2 or 3 the unit thread logs off and on again.
    void requestReconnect();
    // From the event sink: the replay of the fault / general group ended.
    void onLastExistingFaultEvent();
    void onLastExistingGeneralEvent();
    // 1 when that replay's marker came since the connection was last lost.
    int hasLastExistingFaultEvent();
    int hasLastExistingGeneralEvent();
    // From the event sink: one of its callbacks caught an exception. Never cleared: at the next
    // time-out of the unit thread outside state 1 the process ends.
    void setSinkException() { m_sinkException.store(1); }
    int getSinkException() const { return m_sinkException.load(); }
    // Timer thread: the running timer with that id fired. A callback whose timer was cancelled
    // after it had been taken out to run finds another id (or none) and does nothing.
    void onRunningTimer(std::uint32_t timerId);

    // ---- started calls ----------------------------------------------------------------------
    // The name of the call item that owns the call id, empty when unknown.
    SOCmnString findCallItem(std::uint32_t callId);
    // Adds the record, or replaces the name of an existing one.
    void addSubCallInfo(std::uint32_t callId, const SOCmnString& callItemName);
    // 1 when a record was removed.
    int removeSubCallInfo(std::uint32_t callId);
    std::size_t getSubCallCount();
    // CallManager::removeSubCallsForFaultySYC with this unit's name.
    void removeSubCallsForFaultySYC();

    // ---- resource states (the resource-state records of the event sink) ----------------------
    // The controller's resource report (comma list of names) saved per name; 1, or 0 for an empty
    // list. Callback threads.
    int saveResourceStates(const SOCmnString& resources, std::uint32_t state, std::int32_t priority,
                           std::uint32_t callId);
    // The saved state of one resource; false when the controller never reported it.
    bool findResourceState(const SOCmnString& name, ResourceStateValue& value) const;

    // ---- pair and node ----------------------------------------------------------------------
    // The owning pair (set by the pair) and, through it, the device node; null when no device
    // names this unit.
    void setPair(CComUnitPair* pair) { m_pair = pair; }
    CComUnitPair* getPair() const { return m_pair; }
    CNode* getNode() const;
    // The other unit of the pair (the main unit for a backup unit; the backup unit, possibly
    // none, for a main unit).
    CComUnit* getPartnerUnit() const;

    // ---- operations posted to the unit thread -----------------------------------------------
    // The poster of a "released" operation gets nothing back; a refused item (queue full, or
    // refused) is simply not done. The ones that return a future give a null future when the
    // queue refused the item; the callback then never runs. A queued item that the unit clears
    // (disconnect, failed attempt, stop) completes with its future cancelled, on the clearing
    // thread.
    void ackAllFaultsAsync();
    void ackEvacAlarmAsync();
    void resetAllFaultsAsync();
    void resetEvacAlarmAsync();
    // low: the low-priority queue (the automatic reset and acknowledgement).
    void resetFaultAsync(long eventId, bool low);
    void resolveFaultAsync(long eventId);
    void ackFaultAsync(long eventId, bool low);
    // The unit thread reads the local time when it runs the item.
    void setTimeAsync();
    void addToCallAsync(CTag* tag, const SOCmnString& routing, unsigned long callId);
    void removeFromCallAsync(CTag* tag, const SOCmnString& routing, unsigned long callId);
    void setBgmRoutingAsync(const SOCmnString& channel, const SOCmnString& routing);
    void addBgmRoutingAsync(const SOCmnString& channel, const SOCmnString& routing);
    void removeBgmRoutingAsync(const SOCmnString& channel, const SOCmnString& routing);
    void incrementBgmVolumeAsync(const SOCmnString& routing);
    void decrementBgmVolumeAsync(const SOCmnString& routing);
    void setBgmVolumeAsync(const SOCmnString& routing, long volume);
    void sendResetCallAsync();

    // Stop and abort of a started call: fn(future, context) runs on the unit thread when the item
    // ran, or on the clearing thread with the future cancelled.
    template <class C, class M>
    SOCmnPointer<Future<ComUnitResult>> stopCallAsync(unsigned long callId, const SOCmnString& context,
                                                      C* obj, M fn) {
        return postAsyncCallCtx(&CComUnit::_stopCall, context, obj, fn, 0, callId);
    }
    template <class C, class M>
    SOCmnPointer<Future<ComUnitResult>> abortCallAsync(unsigned long callId, const SOCmnString& context,
                                                       C* obj, M fn) {
        return postAsyncCallCtx(&CComUnit::_abortCall, context, obj, fn, 0, callId);
    }
    // The start of a call for a call item (the caller knows the command object's class). A start
    // still queued when the unit loses its connection (or fails a log-on) completes, on the
    // clearing thread, as done with kUnanswered rather than cancelled: the client was told the call
    // started, and it never reached the controller. Only the unit's stop cancels it as any item.
    template <class C, class M>
    SOCmnPointer<Future<ComUnitRes<unsigned long>>>
    startCallAsync(CTag* tag, const SOCmnPointer<CCommandObject>& command, const SOCmnString& context, C* obj,
                   M fn);

    // A fault event of the diagnostic handling: acknowledges a NEW fault and resets a RESOLVED
    // one on the low queue, nothing for a REMOVED event. 0 when the unit's device is unknown.
    int handleFaultEvent(long eventId, long eventType, long action, long state);

    // The posting step of every operation: binds op and copies of args in an item with a fresh
    // id, queues it (low != 0: the low queue) and returns its future, null when refused.
    template <class R, class... P, class... A>
    SOCmnPointer<Future<R>> postAsyncCall(R (CComUnit::*op)(P...), int low, const A&... args) {
        const auto id = static_cast<std::uint32_t>(nextWorkItemId());
        auto* call = new SyncWorkItem<R, std::decay_t<P>...>(this, op, args..., id);
        auto* item = new AsyncWorkItem<R>(call);
        return postWorkItem(*this, item, low);
    }
    template <class R, class... P, class C, class M, class... A>
    SOCmnPointer<Future<R>> postAsyncCallCtx(R (CComUnit::*op)(P...), const SOCmnString& context, C* obj,
                                             M fn, int low, const A&... args) {
        const auto id = static_cast<std::uint32_t>(nextWorkItemId());
        auto* call = new SyncWorkItem<R, std::decay_t<P>...>(this, op, args..., id);
        auto* item = new AsyncWorkItemCtx<R, SOCmnString>(call, obj, fn, context);
        return postWorkItem(*this, item, low);
    }

    // ---- unit thread ------------------------------------------------------------------------
    // Each makes its Open Interface call through executeOiCall and reduces the outcome.
    ComUnitResult _ackAllFaults();
    ComUnitResult _ackEvacAlarm();
    ComUnitResult _resetAllFaults();
    ComUnitResult _resetEvacAlarm();
    ComUnitResult _resetFault(long eventId);
    ComUnitResult _resolveFault(long eventId);
    ComUnitResult _ackFault(long eventId);
    ComUnitResult _setTime();
    ComUnitResult _stopCall(unsigned long callId);
    ComUnitResult _abortCall(unsigned long callId);
    ComUnitResult _addToCall(CTag* tag, const SOCmnString& routing, unsigned long callId);
    ComUnitResult _removeFromCall(CTag* tag, const SOCmnString& routing, unsigned long callId);
    ComUnitResult _setBgmRouting(const SOCmnString& channel, const SOCmnString& routing);
    ComUnitResult _addBgmRouting(const SOCmnString& channel, const SOCmnString& routing);
    ComUnitResult _removeBgmRouting(const SOCmnString& channel, const SOCmnString& routing);
    ComUnitResult _incrementBgmVolume(const SOCmnString& routing);
    ComUnitResult _decrementBgmVolume(const SOCmnString& routing);
    ComUnitResult _setBgmVolume(const SOCmnString& routing, long volume);
    // The posted start of a call for a call item (trace id "StartCallWorkItem"): the command's
    // routing and audio input resolved through the pair's node, then startCall; a call that was
    // created but not started is aborted. {code, call id}; {2, no call id} for a null tag or command.
    ComUnitRes<unsigned long> executeStartCall(CTag* tag, const SOCmnPointer<CCommandObject>& command);
    // createCall, then (with a tag) the sub-call registered with the call manager and recorded
    // here under the tag's name, then startCreatedCall. {code, call id}: the call id is
    // kNoCallId when no call was created; a refused or unanswered start forgets the record. A
    // request that went out and found no connection (the controller silent beyond the I/O
    // time-out, or the connection lost under it) gives ComUnitResult::kUnanswered; one that never
    // went out (the unit not connected) gives kNotCarriedOut.
    ComUnitRes<unsigned long> startCall(const SOCmnString& routing, long priority, short partial,
                                        const SOCmnString& startChime, const SOCmnString& endChime,
                                        short liveSpeech, const SOCmnString& audioInput,
                                        const SOCmnString& messages, long repeat, CTag* tag);
    // The reset call of a backup unit to its reset control output; 1 when it was started.
    int sendResetCall();
    // Logs off; state 1 when the controller accepted it.
    void disconnect();
    // Asks the controller for its version: 0 when that found no connection (the controller
    // gone, or silent beyond the I/O time-out), 1 when it answered in any way.
    int checkConnection();

    // One Open Interface call: refused (E_FAIL, "NoConnection") unless connected or running,
    // repeated on a busy or internally failing controller. `sent`, when given, is set once the
    // call went to the Open Interface (false when it was refused here). A controller's refusal is
    // traced as a warning unless `traceRefused` is false.
    OiCallOutcome executeOiCall(const std::function<void(oi::ICalvoraOpenInterface4&)>& call,
                                bool* sent = nullptr, bool traceRefused = true);
    void traceRefusal(const OiCallOutcome& outcome, std::int32_t oiError) const;
    static ComUnitResult toUnitResult(const OiCallOutcome& outcome);

    // Posts the global error state (an OIERROR code) when it differs from the one any unit posted
    // last, or always. The compare and the post are one step under one process-wide lock, so the
    // Error tag always ends on the state that was compared last.
    static void postGlobalErrorState(std::int32_t code, bool always);

    // Connection set-up (unit thread).
    int createOpenInterfaceConnection();
    int connectCNetworkControler();
    int connectAndSubscribe();
    int _setSubscriptions(int on);
    void setConnectionState(std::uint32_t state);
    void destroyOpenInterfaceConnection();
    void startRunningTimer();
    void cancelRunningTimer();

    // Indexes of the extra events in the thread's event array.
    std::uint32_t getRunningEventIndex() const { return m_runningEventIndex; }
    std::uint32_t getBrokenEventIndex() const { return m_brokenEventIndex; }
    std::uint32_t getReconnectEventIndex() const { return m_reconnectEventIndex; }

protected:
    ~CComUnit() override;

    int onTimeout() override;
    void onEvent(std::uint32_t index) override;
    void onThreadStart() override;
    void onThreadEnd() override;

private:
    class StartCallItem;

    void signal(std::uint32_t index);
    // Posts the global error state when it differs from the last one any unit posted (or always).
    void postGlobalError(bool always);

    const SOCmnString m_name;
    SOCmnString m_ipAddress;
    SOCmnString m_userName;
    SOCmnString m_password;
    std::uint16_t m_port = 0;
    SOCmnString m_resetControlOutputName;
    int m_backup = 0;
    CComUnitPair* m_pair = nullptr;

    // Unit thread only.
    std::unique_ptr<oi::ICalvoraOpenInterface4> m_oi;
    std::shared_ptr<ComUnitSink> m_sink;

    std::atomic<std::int32_t> m_lastOiError{0};
    // Set by the first break report of a session (the others are dropped), cleared when a log-on
    // begins.
    std::atomic<bool> m_brokenDuringSession{false};
    // Which side traced this session's loss as an error first: the binding's report of the break
    // (its line is traced at every report) or the connection check (the report's line is left
    // out then). Cleared when a log-on begins.
    enum LossTrace : int { kLossUntraced, kLossTracedByReport, kLossTracedByCheck };
    std::atomic<int> m_lossTrace{kLossUntraced};
    // Unit thread only: the last Open Interface call went to the interface and found no
    // connection there. The loss it met is the binding's to report: the connection check that
    // follows it could not go out, and tells nothing new.
    bool m_lastCallFoundNoConnection = false;
    // Unit thread only: tick of the last connection check (or of the start of running).
    std::uint64_t m_lastConnectionCheck = 0;
    // Unit thread only: how the controller answered the last connection check of this session
    // (its HRESULT and Open Interface error; S_OK and 0 when it answered), so that a refusal is
    // traced when it changes, not at every check.
    HRESULT m_checkAnswerHr = S_OK;
    std::int32_t m_checkAnswerError = 0;
    std::atomic<int> m_sinkException{0};
    // Set while the unit thread ends (and after): what the queue holds then is dropped by the
    // unit's stop, not by a lost connection.
    std::atomic<bool> m_stopping{false};

    std::uint32_t m_runningEventIndex = 0;
    std::uint32_t m_brokenEventIndex = 0;
    std::uint32_t m_reconnectEventIndex = 0;

    Mutex m_stateMutex;
    std::uint32_t m_connectionState = kDisconnected;                 // m_stateMutex
    int m_unitTagsChanged = 0;                                       // m_stateMutex
    int m_resourceTagsChanged = 0;                                   // m_stateMutex
    int m_lastExistingFaultEvent = 0;                                // m_stateMutex
    int m_lastExistingGeneralEvent = 0;                              // m_stateMutex
    std::uint32_t m_runningTimerId = 0;                              // m_stateMutex
    KitList<SOCmnPointer<SubCallInfo>, std::uint32_t> m_subCallList; // m_stateMutex

    ResourceStateList m_resourceStates; // its own lock
};

// The start of a call as the unit queues it (see startCallAsync). Thread contract: as
// AsyncWorkItemCtx; cancel runs on the thread that clears the unit's queue.
class CComUnit::StartCallItem final : public AsyncWorkItemCtx<ComUnitRes<unsigned long>> {
public:
    template <class C, class M>
    StartCallItem(const CComUnit& unit, SyncWorkItemWithResBase<ComUnitRes<unsigned long>>* call, C* obj,
                  M fn, const SOCmnString& context)
        : AsyncWorkItemCtx<ComUnitRes<unsigned long>>(call, obj, fn, context), m_unit(unit) {}

    void cancel() override;

private:
    ~StartCallItem() override = default;

    // The unit owns the queue that holds the item, so it outlives it.
    const CComUnit& m_unit;
};

template <class C, class M>
SOCmnPointer<Future<ComUnitRes<unsigned long>>>
CComUnit::startCallAsync(CTag* tag, const SOCmnPointer<CCommandObject>& command, const SOCmnString& context,
                         C* obj, M fn) {
    const auto id = static_cast<std::uint32_t>(nextWorkItemId());
    auto* call = new SyncWorkItem<ComUnitRes<unsigned long>, CTag*, SOCmnPointer<CCommandObject>>(
        this, &CComUnit::executeStartCall, tag, command, id);
    return postWorkItem<ComUnitRes<unsigned long>>(*this, new StartCallItem(*this, call, obj, fn, context),
                                                   0);
}
