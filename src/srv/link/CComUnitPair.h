#pragma once
// The unit pair of one device: its main network controller and, optionally, a backup controller.
// It chooses which of the two is active, forwards the device's call, BGM, alarm and fault
// operations to the active one, follows both units' connection states, and runs two one-shot
// timers: Connection Break (started when the main controller's connection breaks) and Parallel
// Reconnect (started when the backup connects while the main controller is down). When either
// fires the pair evaluates its choice again and asks for a reset call through the backup
// controller, unless the device's reset output is already active. A pair without backup never
// switches and starts no timer.
//
// Choice rule (evaluateActiveUnit): with both controllers running, the side with more usable
// units (neither missing nor unconnected, controllers themselves not counted) wins and a tie keeps
// the active side; with one connected but not yet running nothing changes; otherwise a running
// main controller is preferred, and a running backup is chosen only while neither timer is
// pending (the immediate switch when the main controller breaks is the exception). When the active
// unit stops running while the other one runs, the pair switches to that one at once: the main
// controller's break switches to a running backup, and an active backup's break switches back to
// a running main controller (no reset call: the main controller runs).
//
// Thread contract: callers come from the unit threads (onUnitStateChanged), the timer thread (the
// timer callbacks), the application thread and ioThread (forwarders, getActiveUnit), callback
// threads (reevaluate) and the call item jobs (startCall). m_mutex guards the active index and
// both timer ids; it is released while usable units are counted and is never held while a unit
// is activated, a reset call is posted or a forwarder posts. Lock order: call item, unit pair,
// unit state (the pair reads a unit's connection state under its own lock). The units and the
// node are set while config.xml is read (main thread) and only read afterwards. The pair cancels
// its timers when it goes; pairs go only after the timer thread has stopped.
#include <atomic>
#include <cstdint>

#include "kit/SOCmnObject.h"
#include "kit/SOCmnPointer.h"
#include "kit/SOCmnString.h"
#include "runtime/Future.h"
#include "runtime/Mutex.h"
#include "srv/app/ComUnitResult.h"
#include "srv/link/CComUnit.h"

class CNode;
class CTag;
class CCommandObject;
class CallItem;
class TimerQueue;

class CComUnitPair : public SOCmnObject {
public:
    // Active index values.
    static constexpr int kBackupIndex = 0;
    static constexpr int kMainIndex = 1;

    // The result a call start's future carries (the call id as value).
    using StartCallResult = ComUnitRes<unsigned long>;
    using StartCallFuture = Future<StartCallResult>;
    // Completion callback of a call start: the future and the name of the unit that ran it.
    using StartCallCallback = void (CallItem::*)(StartCallFuture*, SOCmnString&);

    // `name` names the pair until a node is attached; afterwards the node's name is the pair's.
    explicit CComUnitPair(const SOCmnString& name = SOCmnString());

    SOCmnString getName() const;

    // Look the unit up by name in the application's connection map, keep it (or none) instead of
    // the previous one and link it back to this pair. 1 when a unit of that name was found.
    int setMainUnit(const SOCmnString& name);
    int setBackupUnit(const SOCmnString& name);

    CComUnit* getMainUnit() const { return m_mainUnit.get(); }
    CComUnit* getBackupUnit() const { return m_backupUnit.get(); }
    int hasBackupUnit() const { return m_backupUnit ? 1 : 0; }
    CComUnit* getUnit(int isMain) const { return isMain ? getMainUnit() : getBackupUnit(); }

    // The unit of the active index, read under the lock (no reference added; the pair keeps its
    // units until cleanup). Null when that side has no unit.
    CComUnit* getActiveUnit();
    int getActiveIndex();

    // Keeps the node (with a reference, releasing a previous one) and sets its back link.
    void setNode(CNode* node);
    CNode* getNode() const { return m_node.get(); }

    // The pair's share of a routing: its node's output aliases resolved and only the node's zones
    // and zone groups kept; the routing unchanged when the pair has no node.
    SOCmnString filterRouting(const SOCmnString& routing) const;
    // 1 when that share is not empty.
    int hasRoutingShare(const SOCmnString& routing) const;

    // A unit's connection state changed (the unit calls it, outside its own lock).
    void onUnitStateChanged(int isMain);
    // A controller unit of the unit model went missing or came back: evaluate the choice again.
    void reevaluate();
    // The node's reset output is active (a reset call is going on already).
    bool isResetOutputActive() const;

    // The choice rule above; the newly active unit, or null when the active side stays.
    CComUnit* evaluateActiveUnit();
    // Usable units of one side in the unit model (virtual so a test can give the counts).
    virtual int countUsableUnits(int isMain);

    // Delays read when a timer starts: the application's Connection Break delay and the unit
    // manager's Parallel Reconnect delay (defaults 30000 and 10000 ms).
    std::uint32_t getConnectionBreakDelay() const;
    std::uint32_t getParallelReconnectDelay() const;
    // Ids of the pending timers, 0 for none.
    std::uint32_t getConnectionBreakTimerId();
    std::uint32_t getParallelReconnectTimerId();
    // The timer queue the pair uses (default: the link environment's, the process's queue);
    // tests hand it their own.
    void setTimerQueue(TimerQueue* queue) { m_timerQueue.store(queue); }

    // Timer callbacks (timer thread), each with the id of the timer that fired. A callback whose
    // timer was cancelled after it had been taken out to run finds another id (or none) in its
    // slot and does nothing: the timer that replaced it keeps its delay.
    void onConnectionBreakTimer(std::uint32_t timerId);
    void onParallelReconnectTimer(std::uint32_t timerId);

    // ---- forwarders: each acts only while the active unit is running -------------------------
    // The call start of a call item: posted to the active unit with its name as the callback's
    // context; the future with a reference, or null when the start was not posted.
    SOCmnPointer<StartCallFuture> startCall(CTag* tag, const SOCmnPointer<CCommandObject>& command,
                                            CallItem* callbackObject, StartCallCallback callback);
    void setBgmRouting(const SOCmnString& channel, const SOCmnString& routing);
    void addBgmRouting(const SOCmnString& channel, const SOCmnString& routing);
    void removeBgmRouting(const SOCmnString& channel, const SOCmnString& routing);
    void incrementBgmVolume(const SOCmnString& routing);
    void decrementBgmVolume(const SOCmnString& routing);
    void setBgmVolume(const SOCmnString& routing, std::int32_t volume);
    void ackAllFaults();
    void ackEvacAlarm();
    void resetAllFaults();
    void resetEvacAlarm();
    void resetFault(std::int32_t eventId);
    void resolveFault(std::int32_t eventId);
    void ackFault(std::int32_t eventId);

protected:
    ~CComUnitPair() override;

    // A unit just became active: the node refreshes its state and controller unit tags, and the
    // unit raises both tag flags so the application thread refreshes the node from it.
    virtual void activateUnit(CComUnit* unit);
    // Asks for the reset call through the backup unit.
    virtual void sendResetCall(CComUnit* backup, const char* reason);

private:
    CComUnit* switchActiveUnitLocked();
    CComUnit* onMainUnitNotRunning();
    CComUnit* onBackupUnitNotRunning();
    void startConnectionBreakTimerLocked();
    void startParallelReconnectTimerLocked();
    // A one-shot timer that calls back with its own id; 0 when there is no timer queue.
    std::uint32_t startTimerLocked(void (CComUnitPair::*callback)(std::uint32_t), std::uint32_t delayMs);
    void cancelConnectionBreakTimerLocked();
    void cancelParallelReconnectTimerLocked();
    void onTimer(std::uint32_t& slot, std::uint32_t timerId, const char* reason);
    TimerQueue* timerQueue() const;
    // The active unit when it is running; otherwise null, with a warning that the command named
    // by what is dropped (the client was told it was accepted).
    CComUnit* runningActiveUnit(const char* what);

    const SOCmnString m_name;
    mutable Mutex m_mutex;
    std::uint32_t m_parallelReconnectTimerId = 0; // m_mutex
    std::uint32_t m_connectionBreakTimerId = 0;   // m_mutex
    int m_activeIndex = kMainIndex;               // m_mutex
    SOCmnPointer<CNode> m_node;
    SOCmnPointer<CComUnit> m_mainUnit;
    SOCmnPointer<CComUnit> m_backupUnit;
    std::atomic<TimerQueue*> m_timerQueue{nullptr};
};
