// The jobs of a call item and their supervision: the queue that runs them one at a time, the
// futures they wait for, and the completions that feed the outcome back into the item.
#include "kit/SOCmnTrace.h"
#include "runtime/WorkItemSync.h"
#include "srv/app/TraceSettings.h"
#include "srv/link/CallItem.h"
#include "srv/opc/CCommandObject.h"

// Traces go to the kTraceGroupMsc group under the "CallItem" tag, at the SOCmnTrace level named by
// the first argument.
#define CALL_TRACE(level, ...) kitTrace(SOCmnTrace::level, kTraceGroupMsc, "CallItem", __VA_ARGS__)

// ---- queueing ---------------------------------------------------------------------------------

void CallItem::startCall(CTag* tag, const SOCmnPointer<CCommandObject>& command) {
    MutexGuard guard(m_lock);
    // Every public request holds m_lock and then calls addJob, which takes the lock again and may
    // run the job body at once on this thread. The body also locks, so m_lock is entered again by
    // the same thread. The job keeps the tag and its own command pointer until _startCall runs.
    addJob(new SyncWorkItemNoRes2<CTag*, SOCmnPointer<CCommandObject>>(this, &CallItem::_startCall, tag,
                                                                       command, kJobStart));
}

void CallItem::stopCall() {
    MutexGuard guard(m_lock);
    addJob(new SyncWorkItemNoRes0(this, &CallItem::_stopCall, kJobStop));
}

void CallItem::abortCall() {
    MutexGuard guard(m_lock);
    addJob(new SyncWorkItemNoRes0(this, &CallItem::_abortCall, kJobAbort));
}

void CallItem::addToCall(CTag* tag, const SOCmnString& routing) {
    MutexGuard guard(m_lock);
    addJob(new SyncWorkItemNoRes2<CTag*, SOCmnString>(this, &CallItem::_addToCall, tag, routing, kJobAddTo));
}

void CallItem::removeFromCall(CTag* tag, const SOCmnString& routing) {
    MutexGuard guard(m_lock);
    addJob(new SyncWorkItemNoRes2<CTag*, SOCmnString>(this, &CallItem::_removeFromCall, tag, routing,
                                                      kJobRemoveFrom));
}

void CallItem::removeAllSubCalls(int force) {
    MutexGuard guard(m_lock);
    CALL_TRACE(kLevelDebug, "removeAllSubCalls: callItem='%s'", m_name.c_str());
    // The choice is made at queueing time: a non-zero force queues the forced removal, and zero
    // queues the normal one. Either runs only when its turn in the queue comes.
    if (force)
        addJob(new SyncWorkItemNoRes0(this, &CallItem::_removeAllSubCallsForced, kJobRemoveAllForced));
    else
        addJob(new SyncWorkItemNoRes0(this, &CallItem::_removeAllSubCalls, kJobRemoveAll));
}

// Takes over the caller's reference on the job.
void CallItem::addJob(WorkItemBase* job) {
    MutexGuard guard(m_lock);
    m_jobs.push_back(job);
    // The new job runs at once, on the caller's thread, only when no future of an earlier job is
    // still outstanding. Otherwise it waits at the tail until onSubJobFinished empties the list.
    if (scheduledSubJobsList.isEmpty())
        removeCurrentJob();
}

// Drains the queue in order, one job at a time. Example: queue [start, stop], where start posts
// two futures; the loop stops after start, and stop runs only after both completions have gone
// through onSubJobFinished.
void CallItem::removeCurrentJob() {
    MutexGuard guard(m_lock);
    cancelJobSupervisionTimer();
    // On entry the list should already be empty, because this runs only from addJob or after the
    // last future finished. Leftovers are dropped so their late completions are ignored.
    if (!scheduledSubJobsList.isEmpty()) {
        scheduledSubJobsList.removeAll();
        CALL_TRACE(kLevelError, "removeCurrentJob: unexpected code path: scheduledSubJobsList is not emtpy!");
    }
    while (!m_jobs.empty()) {
        WorkItemBase* job = m_jobs.front();
        m_jobs.pop_front();
        job->execute();
        // The queue's reference is released right after the body runs; the body must not keep the
        // raw pointer.
        job->release();
        // A job that posted futures pauses the queue, and the supervision timer watches the wait.
        // Jobs that posted nothing, such as a routing change, let the next job run in the same
        // loop.
        if (!scheduledSubJobsList.isEmpty()) {
            startJobSupervisionTimer();
            break;
        }
    }
}

// Queued jobs are released without running. Completions of the futures forgotten here later fail
// isScheduledSubJob and change nothing.
void CallItem::cancelJobs() {
    MutexGuard guard(m_lock);
    CALL_TRACE(kLevelInfo, "cancelJobs: callItem='%s'", m_name.c_str());
    while (!m_jobs.empty()) {
        WorkItemBase* job = m_jobs.front();
        m_jobs.pop_front();
        job->release();
    }
    scheduledSubJobsList.removeAll();
}

std::size_t CallItem::getJobCount() {
    MutexGuard guard(m_lock);
    return m_jobs.size();
}

// ---- sub-jobs ---------------------------------------------------------------------------------

int CallItem::addScheduledSubJob(FutureBase* future) {
    MutexGuard guard(m_lock);
    // A null future, meaning the link refused the post, or one already cancelled is never tracked.
    // The caller sees 0 and does not count it.
    if (!future || future->getState() == FutureBase::kCancelled)
        return 0;
    // Futures are keyed by their id, and the list holds its own reference. The result is 1 only
    // when the list accepted the entry.
    return scheduledSubJobsList.add(future->getId(), SOCmnPointer<FutureBase>::addRefed(future)) ? 1 : 0;
}

int CallItem::isScheduledSubJob(FutureBase* future) {
    MutexGuard guard(m_lock);
    if (!future || scheduledSubJobsList.isEmpty())
        return 0;
    return scheduledSubJobsList.contains(future->getId()) ? 1 : 0;
}

int CallItem::hasScheduledSubJobs() {
    MutexGuard guard(m_lock);
    return scheduledSubJobsList.isEmpty() ? 0 : 1;
}

void CallItem::onSubJobFinished(FutureBase* future) {
    MutexGuard guard(m_lock);
    // A completion that comes after the list was cleared, or with a null future, does not restart
    // the queue.
    if (scheduledSubJobsList.isEmpty() || !future)
        return;
    // Removing the last outstanding future resumes the queue. The completion that does this must
    // have finished updating the item first, which is why each completion calls this last.
    scheduledSubJobsList.remove(future->getId());
    if (scheduledSubJobsList.isEmpty())
        removeCurrentJob();
}

// ---- completions ------------------------------------------------------------------------------

void CallItem::onStartCallFinished(StartCallFuture* future, SOCmnString& comUnitName) {
    MutexGuard guard(m_lock);
    // Completions of futures that are no longer tracked (cleared by cancelJobs or
    // removeCurrentJob) are ignored entirely.
    if (!isScheduledSubJob(future))
        return;
    // The erase both answers whether this unit's start was registered and consumes that
    // registration, so a second completion for the same unit finds it gone.
    const bool registered = m_registeredStarts.erase(comUnitName) != 0;
    const bool done = future->getState() == FutureBase::kDone;
    // A future that never reached Done was cancelled, so its start is handled as kNotCarriedOut.
    const std::int32_t code = done ? future->getResult().getCode() : ComUnitResult::kNotCarriedOut;
    if (code != ComUnitResult::kSucceeded) {
        // Sent but never answered, or dropped from its unit's queue with the connection: the call
        // may be playing at that controller, or the client was told it started and it did not, so
        // the item ends in its faulty variant. Only while this share still counts: once it was counted as
        // ended, the item may be Inactive already and must not carry the flag into its next call.
        const bool unanswered = code == ComUnitResult::kUnanswered;
        if (SOCmnPointer<SubCallItem> subCall = m_subCallItemByComUnit.find(comUnitName)) {
            if (unanswered)
                setFaulty(1);
            removeSubCall(subCall->getKey());
        } else if (!registered) {
            if (unanswered)
                setFaulty(1);
            // The call was never registered: the start counted it, so count it as ended here.
            updateState();
        }
        // Registered and already gone: the controller's own END/ABORT report counted it.
        if (subCallCounter > 0) {
            setFaulty(1);
            updateFaultyState();
        }
    }
    // Released only after the item's counters and flags are settled, so the next queued job sees
    // the outcome.
    onSubJobFinished(future);
}

void CallItem::onStopCallFinished(CallOpFuture* future, SOCmnString& key) {
    onStopOrAbortFinished(future, key, true);
}

void CallItem::onAbortCallFinished(CallOpFuture* future, SOCmnString& key) {
    onStopOrAbortFinished(future, key, false);
}

void CallItem::onStopOrAbortFinished(CallOpFuture* future, const SOCmnString& key, bool stop) {
    MutexGuard guard(m_lock);
    if (!isScheduledSubJob(future))
        return;
    // A future that is not done was cancelled with its unit's queue: nothing was sent.
    if (future->getState() == FutureBase::kDone) {
        const std::int32_t code = future->getResult().getCode();
        if (code == ComUnitResult::kSucceeded) {
            // Only a successful stop marks the sub-call, so _stopCall and stopSubCall will not
            // send it a second stop. A successful abort changes nothing here.
            if (stop) {
                if (SOCmnPointer<SubCallItem> subCall = m_subCallList.find(key))
                    subCall->setStopRequested(1);
            }
        } else if (!m_subCallList.find(key)) {
            // The sub-call ended while its stop or abort was on the way: the answer concerns a call
            // that is over, and must not mark the item (Inactive by now, or running a later call).
            CALL_TRACE(kLevelInfo, "%s: callItem='%s' key='%s' - sub-call already ended, result '%d' ignored",
                       stop ? "onStopCallFinished" : "onAbortCallFinished", m_name.c_str(), key.c_str(),
                       static_cast<int>(code));
        } else {
            setFaulty(1);
            // kNotCarriedOut means the operation never reached the controller, so the sub-call is
            // dropped. Any other failure keeps it and only re-evaluates the faulty state.
            if (code == ComUnitResult::kNotCarriedOut)
                removeSubCall(key);
            else
                updateFaultyState();
        }
    }
    onSubJobFinished(future);
}

// ---- the job bodies ---------------------------------------------------------------------------

void CallItem::_startCall(CTag* tag, SOCmnPointer<CCommandObject> command) {
    MutexGuard guard(m_lock);
    // An item already active, or a null command, makes the job post nothing, so the queue moves
    // straight on to the next job.
    if (isActive() || !command)
        return;
    if (subCallCounter != 0) {
        CALL_TRACE(kLevelError, "_startCall: callItem='%s' subCallCounter='%d', not 0 on start call!",
                   m_name.c_str(), static_cast<int>(subCallCounter));
        // The counter must start at 0, because it counts the shares of this start that are still
        // alive.
        subCallCounter = 0;
    }
    m_registeredStarts.clear();

    bool refused = false;
    for (const SOCmnString& device : m_link->getDeviceNames()) {
        const SOCmnString share = m_link->filterRouting(device, command->getRouting());
        // An empty share means the device has no zone in this routing, so it gets no start.
        if (share.isEmpty())
            continue;
        CALL_TRACE(kLevelInfo, "_startCall: callItem='%s' ComUnitPair='%s', routing='%s'", m_name.c_str(),
                   device.c_str(), share.c_str());
        // Each device gets its own copy of the command, cut to its share, with the same audio
        // input.
        SOCmnPointer<CCommandObject> clone(
            CCommandObject::cloneWithRouting(*command, share, command->getAudioInput()));
        SOCmnPointer<StartCallFuture> future = m_link->startCall(device, tag, clone, this);
        // Only starts whose future was accepted are counted. Example: three devices with shares,
        // two futures accepted and one null: the counter becomes 2 and refused is set.
        if (addScheduledSubJob(future.get()))
            ++subCallCounter;
        else
            refused = true;
    }
    // A partial refusal marks the item faulty. If every start was refused, the counter stays 0,
    // nothing is scheduled, and the item is left as it was.
    if (refused && subCallCounter > 0) {
        setFaulty(1);
        updateFaultyState();
    }
}

void CallItem::_stopCall() {
    MutexGuard guard(m_lock);
    CALL_TRACE(kLevelInfo, "_stopCall: callItem='%s'", m_name.c_str());
    if (m_subCallList.isEmpty()) {
        CALL_TRACE(kLevelInfo, "_stopCall: callItem='%s' - subCallList is empty!", m_name.c_str());
        const std::int32_t state = getState();
        // With no sub-calls left but the item still in a running state, nothing remains to stop,
        // so the item is forced through its removal path.
        if (state != eInactive && state != eEndFaulty) {
            CALL_TRACE(kLevelError,
                       "_stopCall: callItem='%s' - subCallList is empty -> handleEndFaultyToInactiveTimeout!",
                       m_name.c_str());
            _removeAllSubCallsForced();
        }
        return;
    }
    // A snapshot is iterated because removeSubCall can shrink m_subCallList during the loop.
    for (const SOCmnPointer<SubCallItem>& subCall : m_subCallList.snapshot()) {
        if (!subCall) {
            CALL_TRACE(kLevelInfo, "_stopCall: callItem='%s' - subCall NOT found!", m_name.c_str());
            continue;
        }
        if (subCall->isStopRequested())
            continue;
        const SOCmnString& key = subCall->getKey();
        CALL_TRACE(kLevelInfo, "_stopCall: callItem='%s' key='%s' - subCall active", m_name.c_str(),
                   key.c_str());
        // A sub-call whose unit no longer exists cannot be stopped remotely, so it is removed
        // locally and no future is waited for.
        if (m_link->hasUnit(subCall->getComUnitName())) {
            SOCmnPointer<CallOpFuture> future =
                m_link->stopCall(subCall->getComUnitName(), subCall->getCallId(), key, this);
            // A null future (the queue refused it) is not tracked. The sub-call then stays until
            // its own end report arrives.
            addScheduledSubJob(future.get());
        } else {
            CALL_TRACE(kLevelInfo, "_stopCall: callItem='%s' key='%s' -> removeSubCall(sKey)", m_name.c_str(),
                       key.c_str());
            removeSubCall(key);
        }
    }
}

void CallItem::_abortCall() {
    MutexGuard guard(m_lock);
    CALL_TRACE(kLevelInfo, "_abortCall: callItem='%s'", m_name.c_str());
    if (m_subCallList.isEmpty()) {
        CALL_TRACE(kLevelInfo, "_abortCall: callItem='%s' - subCallList is empty!", m_name.c_str());
        const std::int32_t state = getState();
        if (state != eInactive && state != eEndFaulty) {
            CALL_TRACE(
                kLevelError,
                "_abortCall: callItem='%s' - subCallList is empty -> handleEndFaultyToInactiveTimeout!",
                m_name.c_str());
            _removeAllSubCallsForced();
        }
        return;
    }
    for (const SOCmnPointer<SubCallItem>& subCall : m_subCallList.snapshot()) {
        if (!subCall) {
            CALL_TRACE(kLevelInfo, "_abortCall: callItem='%s' - subCall NOT found!", m_name.c_str());
            continue;
        }
        // Unlike the stop, the abort is sent even to sub-calls already marked stop-requested.
        if (m_link->hasUnit(subCall->getComUnitName())) {
            SOCmnPointer<CallOpFuture> future =
                m_link->abortCall(subCall->getComUnitName(), subCall->getCallId(), subCall->getKey(), this);
            addScheduledSubJob(future.get());
        } else {
            // Here a missing unit only leaves a trace; the sub-call stays in the list.
            CALL_TRACE(kLevelError,
                       "_abortCall: callItem='%s' ComUnit='%s' - unexpected code path: ComUnit not in "
                       "m_comUnitList!",
                       m_name.c_str(), subCall->getComUnitName().c_str());
        }
    }
}

void CallItem::_addToCall(CTag* tag, SOCmnString routing) {
    MutexGuard guard(m_lock);
    // Only units that carry a sub-call of this item get the routing change, each with that
    // sub-call's call id. Nothing waits for it, so the job never pauses the queue.
    for (const SOCmnString& unit : m_link->getUnitNames()) {
        SOCmnPointer<SubCallItem> subCall = m_subCallItemByComUnit.find(unit);
        if (!subCall)
            continue;
        CALL_TRACE(kLevelInfo, "_addToCall: callItem='%s' sComUnit='%s' dwCallID='%ld' routing='%s'",
                   m_name.c_str(), unit.c_str(), static_cast<long>(subCall->getCallId()), routing.c_str());
        m_link->addToCall(unit, tag, routing, subCall->getCallId());
    }
}

void CallItem::_removeFromCall(CTag* tag, SOCmnString routing) {
    MutexGuard guard(m_lock);
    for (const SOCmnString& unit : m_link->getUnitNames()) {
        SOCmnPointer<SubCallItem> subCall = m_subCallItemByComUnit.find(unit);
        if (!subCall)
            continue;
        CALL_TRACE(kLevelInfo, "_removeFromCall: callItem='%s' sComUnit='%s' dwCallID='%ld' routing='%s'",
                   m_name.c_str(), unit.c_str(), static_cast<long>(subCall->getCallId()), routing.c_str());
        m_link->removeFromCall(unit, tag, routing, subCall->getCallId());
    }
}

void CallItem::_removeAllSubCalls() {
    MutexGuard guard(m_lock);
    CALL_TRACE(kLevelInfo, "removeAllSubCalls: callItem='%s' - clear m_subCallList", m_name.c_str());
    // Ended sub-calls are removed at once; running ones get a stop whose completion comes later.
    for (const SOCmnPointer<SubCallItem>& subCall : m_subCallList.snapshot())
        startRemovingSubCall(subCall->getKey());
    // The item goes Inactive here only when every sub-call was removed synchronously. Otherwise
    // that happens through the pending stops.
    if (m_subCallList.isEmpty())
        setState(eInactive);
}

void CallItem::startRemovingSubCall(const SOCmnString& key) {
    MutexGuard guard(m_lock);
    SOCmnPointer<SubCallItem> subCall = m_subCallList.find(key);
    if (!subCall) {
        CALL_TRACE(kLevelError,
                   "startRemovingSubCall: callItem='%s' key='%s' - unexpected code path: subcall is null",
                   m_name.c_str(), key.c_str());
        return;
    }
    const std::int32_t state = subCall->getState();
    // An ended sub-call needs no stop and is dropped immediately.
    if (state == eEnd || state == eEndFaulty) {
        removeSubCall(key);
        return;
    }
    CALL_TRACE(kLevelInfo, "startRemovingSubCall: callItem='%s' key='%s' - subCall found", m_name.c_str(),
               key.c_str());
    stopSubCall(subCall.get());
}

void CallItem::stopSubCall(SubCallItem* subCall) {
    MutexGuard guard(m_lock);
    // With its unit gone, the sub-call is left in place and no stop is posted.
    if (!m_link->hasUnit(subCall->getComUnitName())) {
        CALL_TRACE(
            kLevelError,
            "stopSubCall: callItem='%s' - unexpected code path: sComUnit='%s' not found in m_comUnitList",
            m_name.c_str(), subCall->getComUnitName().c_str());
        return;
    }
    const std::int32_t state = subCall->getState();
    // A sub-call already ended, or with a stop already accepted, gets no second stop.
    if (state == eEnd || state == eEndFaulty || subCall->isStopRequested()) {
        CALL_TRACE(kLevelWarning, "stopSubCall: callItem='%s' key='%s' - already stopped", m_name.c_str(),
                   subCall->getKey().c_str());
        return;
    }
    SOCmnPointer<CallOpFuture> future =
        m_link->stopCall(subCall->getComUnitName(), subCall->getCallId(), subCall->getKey(), this);
    addScheduledSubJob(future.get());
}
