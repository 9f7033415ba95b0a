#pragma once
// One configured call item (Call_0, Call_1, ...): one call of the public-address system as the
// clients see it, addressed through the call tag of the same name. On the network controllers it
// runs as one call per controller (a sub-call each). The item follows the most advanced state of
// its sub-calls, remembers whether any part of the call failed (the faulty flag), ends when its
// last sub-call has ended (End, or End Faulty held for the configured period in End Faulty mode),
// and publishes every change of its state on the application thread with a "Call Event".
//
// Commands run as jobs of the item, strictly one after another: a job that posts operations to
// the controllers keeps their futures, and the next job runs only when all of them have completed
// or the 120000 ms supervision has given up on them. Nothing ever waits for a controller: the
// outcome arrives through the completion callbacks.
//
// Thread contract:
// - m_lock (re-entrant) guards every field but the End Faulty period and the link and timer
//   queue, which are fixed at construction. It is taken by the command thread (jobs), the event
//   sink (CallManager::update), the controller threads (sub-call registration, completions, lost
//   controller) and the timer thread (timeouts). A job runs whole under it.
// - Lock order: m_lock, then a unit's queue or state lock and the application's queue lock (the
//   link is called under m_lock), then the timer queue's lock. Nothing that holds one of those
//   calls into the item.
// - _setCurrentValue runs on the application thread without m_lock.
// - A timer callback carries the id of its timer and acts only while that id is the current one.
#include <cstdint>
#include <deque>
#include <functional>
#include <set>

#include "kit/KitList.h"
#include "kit/SOCmnPointer.h"
#include "kit/SOCmnString.h"
#include "runtime/Future.h"
#include "runtime/Mutex.h"
#include "runtime/WorkItemBase.h"
#include "srv/app/ComUnitResult.h"
#include "srv/link/CallLink.h"
#include "srv/link/Calls.h"

class CallManager;
class CCommandObject;
class CTag;
class TimerQueue;

class CallItem : public Calls {
public:
    static constexpr std::uint32_t kObjectType = 0x8000000;
    static constexpr std::uint32_t kJobSupervisionMs = 120000;
    // Datapoint type of the call tags, and the AE category and severity of the Call Event.
    static constexpr std::uint32_t kCallDatapointType = 5001;
    static constexpr std::uint32_t kCallEventCategory = 1;
    static constexpr std::uint32_t kCallEventSeverity = 345;

    // Job numbers (the job's work-item id).
    enum Job : std::uint32_t {
        kJobStart = 1,
        kJobStop = 2,
        kJobAbort = 3,
        kJobAddTo = 4,
        kJobRemoveFrom = 5,
        kJobRemoveAll = 6,
        kJobRemoveAllForced = 7,
    };

    // The End Faulty period is the application's configured period (seconds) times 1000, taken
    // now. The link and the timer queue default to the server's (a test hands its own).
    explicit CallItem(const SOCmnString& name, CallLink* link = nullptr, TimerQueue* timers = nullptr);

    // A null manager is refused (0); otherwise the item remembers its owner (1).
    int setCallManager(CallManager* manager);
    CallManager* getCallManager();
    SOCmnString getName();
    void setName(const SOCmnString& name);
    std::uint32_t getEndFaultyPeriod() const { return m_endFaultyPeriodMs; }
    // False when no usable period was configured (End Faulty then never holds).
    bool hasEndFaultyPeriod() const { return m_hasEndFaultyPeriod; }

    // ---- state and flags
    void setState(std::int32_t state) override;
    int isFaulty();
    void setFaulty(int flag);
    // State not Inactive, or started sub-calls not yet ended.
    int isActive();
    static int isFaultyState(std::int32_t state);
    std::int32_t translateCallstateToTOI(std::int32_t state);
    std::int32_t getSubCallCounter();

    // Aggregation (all under m_lock): an event state; a sub-call's new state (by key); one counted
    // sub-call ended; the faulty flag applied to the current state.
    int updateState(std::int32_t state);
    int updateState(const SOCmnString& key);
    int updateState();
    int updateFaultyState();

    // ---- sub-calls
    // Registers the call that a controller created for this item (before it is started).
    int addSubCall(const SOCmnString& comUnitName, std::int32_t callId);
    // The sub-call with a reference of the caller's own, or null.
    SOCmnPointer<SubCallItem> getSubCall(const SOCmnString& key);
    // Applies a reported state to the sub-call of that key, under the item lock; with aborted the
    // item is marked faulty first. 0 when the item holds no such sub-call (nothing changes).
    // onFound runs first, under the lock, once the sub-call was found.
    int applySubCallState(const SOCmnString& key, std::int32_t state, bool aborted,
                          const std::function<void()>& onFound = {});
    void removeSubCall(const SOCmnString& key);
    void removeSubCallForFaultySYC(const SOCmnString& comUnitName);
    int getSubCallInfo(const SOCmnString& key, std::int32_t& state, std::int32_t& callId,
                       SOCmnString& comUnitName);
    std::size_t getSubCallCount();
    // Job 7 and the End Faulty timeout: every sub-call dropped without telling the controllers.
    void _removeAllSubCallsForced();

    // ---- timers
    void startEndFaultyTimer();
    void cancelTimers();
    void cancelJobSupervisionTimer();
    void cancelEndFaultyTimer();
    void onEndFaultyToInactiveTimer(std::uint32_t timerId);
    int handleEndFaultyToInactiveTimeout();
    void startJobSupervisionTimer();
    void onJobSupervisionTimer(std::uint32_t timerId);
    // The current timers' ids (0: none).
    std::uint32_t getEndFaultyTimer();
    std::uint32_t getJobSupervisionTimer();

    // ---- publishing
    // Posts the publication of the state to the application thread.
    void setCurrentValue(const SOCmnString& name, std::int32_t state);
    // Application thread: the call tag's new value and its Call Event, when the value changed.
    int _setCurrentValue(SOCmnString name, std::uint32_t state);
    void setCallItemState(const SOCmnString& source, const SOCmnString& stateText, std::uint32_t cv);

    // ---- jobs (queued from the command thread)
    void startCall(CTag* tag, const SOCmnPointer<CCommandObject>& command);
    void stopCall();
    void abortCall();
    void addToCall(CTag* tag, const SOCmnString& routing);
    void removeFromCall(CTag* tag, const SOCmnString& routing);
    void removeAllSubCalls(int force);
    void addJob(WorkItemBase* job);
    void removeCurrentJob();
    void cancelJobs();
    std::size_t getJobCount();

    // Sub-jobs: the futures the current job waits for.
    int addScheduledSubJob(FutureBase* future);
    int isScheduledSubJob(FutureBase* future);
    int hasScheduledSubJobs();
    void onSubJobFinished(FutureBase* future);

    // Completion callbacks, on a controller's thread (or the thread that cancels its queue).
    void onStartCallFinished(StartCallFuture* future, SOCmnString& comUnitName);
    void onStopCallFinished(CallOpFuture* future, SOCmnString& key);
    void onAbortCallFinished(CallOpFuture* future, SOCmnString& key);

    // The job bodies.
    void _startCall(CTag* tag, SOCmnPointer<CCommandObject> command);
    void _stopCall();
    void _abortCall();
    void _addToCall(CTag* tag, SOCmnString routing);
    void _removeFromCall(CTag* tag, SOCmnString routing);
    void _removeAllSubCalls();
    void startRemovingSubCall(const SOCmnString& key);
    void stopSubCall(SubCallItem* subCall);

    CallLink& getLink() const { return *m_link; }

protected:
    ~CallItem() override;
    SOCmnString getTraceName() const override;

private:
    void onStopOrAbortFinished(CallOpFuture* future, const SOCmnString& key, bool stop);
    void setStateLocked(std::int32_t state);
    std::uint32_t addItemTimer(void (CallItem::*fn)(std::uint32_t), std::uint32_t delayMs);
    void cancelItemTimer(std::uint32_t& id);

    mutable Mutex m_lock;
    CallManager* m_owner = nullptr;                                        // m_lock
    KitList<SOCmnPointer<SubCallItem>> m_subCallList;                      // m_lock
    KitList<SOCmnPointer<FutureBase>, std::uint32_t> scheduledSubJobsList; // m_lock
    KitList<SOCmnPointer<SubCallItem>> m_subCallItemByComUnit;             // m_lock
    std::uint32_t m_faulty = 0;                                            // m_lock
    SOCmnString m_name;                                                    // m_lock
    std::uint32_t m_jobSupervisionTimer = 0;                               // m_lock
    std::uint32_t m_endFaultyTimer = 0;                                    // m_lock
    std::uint32_t m_endFaultyPeriodMs = 0;
    bool m_hasEndFaultyPeriod = false;
    std::int32_t subCallCounter = 0;  // m_lock
    std::deque<WorkItemBase*> m_jobs; // m_lock; one reference each
    // Controllers whose sub-call of the current start was registered: a failed start whose
    // sub-call the controller's own END already removed is not counted as ended a second time.
    std::set<SOCmnString> m_registeredStarts; // m_lock
    CallLink* const m_link;
    TimerQueue* const m_timers;
};
