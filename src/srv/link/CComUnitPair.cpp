/*
 * Keeps the main and optional backup network controller units of one device and decides which one
 * is active. Unit threads report state changes through onUnitStateChanged, which either evaluates
 * the choice again or reacts to a unit that stopped running by starting, cancelling or switching.
 * Timer items call back into onTimer, which evaluates again and asks the backup unit for a reset
 * call. Whenever a unit becomes active, activateUnit refreshes the node's tags. The active index
 * and both timer ids change only under m_mutex, and each forwarder posts to the active unit only
 * while it runs.
 */
#include "srv/link/CComUnitPair.h"

#include "kit/SOCmnTrace.h"
#include "runtime/TimerQueue.h"
#include "srv/app/CServerApp.h"
#include "srv/app/TraceSettings.h"
#include "srv/link/CallItem.h"
#include "srv/link/LinkEnvironment.h"
#include "srv/link/UnitManager.h"
#include "srv/opc/CCommandObject.h"
#include "srv/opc/CNode.h"

namespace {
constexpr const char* kTraceId = "CComUnitPair";

// Connected (still replaying events) and running both count as up. This lets evaluateActiveUnit
// tell a side that is coming up from one that is down.
bool isUp(std::uint32_t state) {
    return state == CComUnit::kConnected || state == CComUnit::kRunning;
}

// A missing unit reads as disconnected, so a pair without a main unit behaves as if the main
// controller were down.
std::uint32_t stateOf(CComUnit* unit) {
    return unit ? unit->getConnectionState() : CComUnit::kDisconnected;
}

const char* nameOf(CComUnit* unit) {
    return unit ? unit->getName().c_str() : "";
}

// A pair timer's item: calls back with the id of its own timer. Like a bound timer it holds no
// reference: the pair cancels its timers when it goes, and pairs go only after the timer thread.
class PairTimerItem : public SyncWorkItemNoResBase {
public:
    using Callback = void (CComUnitPair::*)(std::uint32_t);
    // The item's id is the timer id its callback receives, and onTimer compares it with the
    // pending slot.
    PairTimerItem(CComUnitPair* pair, Callback callback, std::uint32_t id)
        : SyncWorkItemNoResBase(id), m_pair(pair), m_callback(callback) {}
    void invoke() override { (m_pair->*m_callback)(getId()); }

protected:
    ~PairTimerItem() override = default;

private:
    CComUnitPair* const m_pair;
    const Callback m_callback;
};

} // namespace

CComUnitPair::CComUnitPair(const SOCmnString& name) : m_name(name) {}

CComUnitPair::~CComUnitPair() {
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupMsc, kTraceId, "CComUnitPair::~CComUnitPair: m_name='%s'",
             getName().c_str());
    {
        // Timers are cancelled first, under the lock, because their items point at this pair
        // without a reference.
        MutexGuard guard(m_mutex);
        cancelConnectionBreakTimerLocked();
        cancelParallelReconnectTimerLocked();
    }
    // The units and the node may outlive the pair (the connection map and the namespace hold them
    // too): drop their back links.
    if (m_backupUnit && m_backupUnit->getPair() == this)
        m_backupUnit->setPair(nullptr);
    // A back link is cleared only while it still points at this pair, so a unit or node already
    // given to another pair keeps its link.
    if (m_mainUnit && m_mainUnit->getPair() == this)
        m_mainUnit->setPair(nullptr);
    if (m_node && m_node->getComUnitPair() == this)
        m_node->setComUnitPair(nullptr);
    m_backupUnit.reset();
    m_mainUnit.reset();
    m_node.reset();
}

// Once a node is attached, its name wins over the name given to the constructor.
SOCmnString CComUnitPair::getName() const {
    return m_node ? m_node->SOCmnElement::getName() : m_name;
}

// ---- units and node ---------------------------------------------------------------------------

namespace {
// Example: the slot holds unit A and the name "B" is found. A's back link is cleared if it pointed
// here, B is kept and linked, and 1 is returned. If "B" is not found, the slot becomes empty and 0
// is returned.
int keepUnit(SOCmnPointer<CComUnit>& slot, const SOCmnString& name, CComUnitPair* pair) {
    SOCmnPointer<CComUnit> unit;
    if (CServerApp* app = CServerApp::getInstance())
        unit = app->findComUnit(name);
    // Setting the same unit again skips the clear, so its back link is not dropped.
    if (slot && slot.get() != unit.get() && slot->getPair() == pair)
        slot->setPair(nullptr);
    slot = unit;
    if (unit)
        unit->setPair(pair);
    return unit ? 1 : 0;
}
} // namespace

int CComUnitPair::setMainUnit(const SOCmnString& name) {
    return keepUnit(m_mainUnit, name, this);
}

int CComUnitPair::setBackupUnit(const SOCmnString& name) {
    return keepUnit(m_backupUnit, name, this);
}

CComUnit* CComUnitPair::getActiveUnit() {
    MutexGuard guard(m_mutex);
    return m_activeIndex == kMainIndex ? m_mainUnit.get() : m_backupUnit.get();
}

int CComUnitPair::getActiveIndex() {
    MutexGuard guard(m_mutex);
    return m_activeIndex;
}

// Setting the same node again is a no-op, so its back link and reference stay as they are.
void CComUnitPair::setNode(CNode* node) {
    if (m_node.get() == node)
        return;
    if (m_node && m_node->getComUnitPair() == this)
        m_node->setComUnitPair(nullptr);
    m_node = SOCmnPointer<CNode>::addRefed(node);
    if (node)
        node->setComUnitPair(this);
}

SOCmnString CComUnitPair::filterRouting(const SOCmnString& routing) const {
    if (!m_node)
        return routing;
    SOCmnString resolved;
    // Aliases are resolved first, so the zone filter sees the real outputs.
    m_node->resolveAliases(resolved, routing);
    SOCmnString share;
    m_node->filterZoneRouting(share, resolved);
    return share;
}

int CComUnitPair::hasRoutingShare(const SOCmnString& routing) const {
    // An empty share means none of the routing belongs to this pair's node. Without a node, any
    // non-empty routing counts.
    return filterRouting(routing).isEmpty() ? 0 : 1;
}

bool CComUnitPair::isResetOutputActive() const {
    return m_node && m_node->isResetControlOutputActive();
}

// ---- choice -----------------------------------------------------------------------------------

int CComUnitPair::countUsableUnits(int isMain) {
    // Returns 0 when the unit is absent, there is no unit manager, or the manager knows no device
    // of that unit's name.
    CComUnit* unit = getUnit(isMain);
    UnitManager* manager = LinkEnvironment::get().getUnitManager();
    SOCmnPointer<Device> device = unit && manager ? manager->get(unit->getName()) : SOCmnPointer<Device>();
    if (!device)
        return 0;
    int count = 0;
    // Example: a device model with five units, one missing and one a network controller, gives 3.
    for (const SOCmnPointer<Unit>& u : device->getUnits()) {
        const std::uint32_t state = u->getCurrentState();
        if (state != Unit::kUnitMissing && state != Unit::kUnitNotConnect &&
            u->getUnitType() != Unit::kTypeNetworkController)
            ++count;
    }
    return count;
}

CComUnit* CComUnitPair::evaluateActiveUnit() {
    MutexGuard guard(m_mutex);
    // Without a backup there is nothing to choose between, so the active index never moves.
    if (!m_backupUnit)
        return nullptr;
    std::uint32_t mainState = stateOf(m_mainUnit.get());
    std::uint32_t backupState = stateOf(m_backupUnit.get());
    // One side still replaying its events: the choice waits until both run.
    if (isUp(mainState) && isUp(backupState) &&
        !(mainState == CComUnit::kRunning && backupState == CComUnit::kRunning))
        return nullptr;

    // The unit model takes its own locks: count without ours.
    guard.unlock();
    const int mainCount = countUsableUnits(1);
    const int backupCount = countUsableUnits(0);
    guard.relock();

    // The states may have moved while the lock was left: decide on what holds now.
    mainState = stateOf(m_mainUnit.get());
    backupState = stateOf(m_backupUnit.get());
    // The active side is the default, so a case below that picks no side leaves the choice as it
    // is.
    int desired = m_activeIndex;
    if (isUp(mainState) && isUp(backupState)) {
        // The check is repeated because a side may have dropped from running while the lock was
        // released. Example: both running with 4 usable units each is a tie and keeps the active
        // side, while 5 against 3 picks main.
        if (mainState != CComUnit::kRunning || backupState != CComUnit::kRunning || mainCount == backupCount)
            return nullptr;
        desired = mainCount > backupCount ? kMainIndex : kBackupIndex;
    } else if (mainState == CComUnit::kRunning) {
        // The main controller running while the backup is not up always picks main.
        desired = kMainIndex;
    } else if (backupState == CComUnit::kRunning && m_connectionBreakTimerId == 0 &&
               m_parallelReconnectTimerId == 0) {
        // Example: main disconnected, backup running, and the Connection Break timer pending. The
        // desired side stays the active index and nothing switches here.
        desired = kBackupIndex;
    }
    // Only a change of side switches. The newly active unit is returned so the caller can activate
    // it outside the lock.
    if (desired == m_activeIndex)
        return nullptr;
    return switchActiveUnitLocked();
}

// The caller must hold m_mutex. Flips the index between the two sides and returns the unit now
// active, which is null when that side has no unit.
CComUnit* CComUnitPair::switchActiveUnitLocked() {
    CComUnit* from = m_activeIndex == kMainIndex ? m_mainUnit.get() : m_backupUnit.get();
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupMsc, kTraceId, "Switch ComUnit from: %s", nameOf(from));
    m_activeIndex = m_activeIndex == kMainIndex ? kBackupIndex : kMainIndex;
    CComUnit* to = m_activeIndex == kMainIndex ? m_mainUnit.get() : m_backupUnit.get();
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupMsc, kTraceId, "Switch ComUnit to: %s", nameOf(to));
    return to;
}

void CComUnitPair::activateUnit(CComUnit* unit) {
    if (!unit)
        return;
    // A null unit, which switchActiveUnitLocked can return, does nothing.
    if (m_node) {
        m_node->postUpdateNCTag();
        m_node->updateComUnitTags();
    }
    unit->setResourceTagsChanged();
    unit->setUnitTagsChanged();
}

void CComUnitPair::reevaluate() {
    if (CComUnit* unit = evaluateActiveUnit())
        activateUnit(unit);
}

void CComUnitPair::onUnitStateChanged(int isMain) {
    if (!m_backupUnit)
        return;
    // Only the side that reported is looked at. Running leads to a full evaluation, while any
    // other state goes to that side's handler, which may switch at once.
    CComUnit* changed = getUnit(isMain);
    CComUnit* activated = nullptr;
    if (stateOf(changed) == CComUnit::kRunning)
        activated = evaluateActiveUnit();
    else
        activated = isMain ? onMainUnitNotRunning() : onBackupUnitNotRunning();
    if (activated)
        activateUnit(activated);
}

CComUnit* CComUnitPair::onMainUnitNotRunning() {
    MutexGuard guard(m_mutex);
    const std::uint32_t mainState = stateOf(m_mainUnit.get());
    if (mainState == CComUnit::kConnected) {
        // The main controller is back: neither reset is needed any more.
        cancelConnectionBreakTimerLocked();
        cancelParallelReconnectTimerLocked();
        return nullptr;
    }
    // Any other state that is neither connected nor disconnected leaves the timers and the active
    // side as they are.
    if (mainState != CComUnit::kDisconnected)
        return nullptr;
    // The timer is started only if none is pending, so repeated disconnect reports do not push its
    // deadline back.
    startConnectionBreakTimerLocked();
    // Example: main active, main disconnects, backup running. The timer starts and the pair
    // switches to the backup at once.
    if (m_activeIndex == kMainIndex && stateOf(m_backupUnit.get()) == CComUnit::kRunning)
        return switchActiveUnitLocked();
    return nullptr;
}

CComUnit* CComUnitPair::onBackupUnitNotRunning() {
    MutexGuard guard(m_mutex);
    const std::uint32_t backupState = stateOf(m_backupUnit.get());
    const std::uint32_t mainState = stateOf(m_mainUnit.get());
    // Parallel Reconnect is started only while the backup is connected and the main controller is
    // disconnected. A disconnected backup cancels it, and other states leave it as it is.
    if (backupState == CComUnit::kConnected && mainState == CComUnit::kDisconnected)
        startParallelReconnectTimerLocked();
    else if (backupState == CComUnit::kDisconnected)
        cancelParallelReconnectTimerLocked();
    // The active backup stopped running while the main controller runs: every command would go
    // to a controller that cannot take it, so go back to the main one at once.
    if (m_activeIndex == kBackupIndex && mainState == CComUnit::kRunning)
        return switchActiveUnitLocked();
    return nullptr;
}

// ---- timers -----------------------------------------------------------------------------------

TimerQueue* CComUnitPair::timerQueue() const {
    // A queue set by setTimerQueue wins. Otherwise the link environment's queue is used, and when
    // that is null no timer starts or is cancelled.
    TimerQueue* queue = m_timerQueue.load();
    return queue ? queue : LinkEnvironment::get().getTimerQueue();
}

std::uint32_t CComUnitPair::getConnectionBreakDelay() const {
    CServerApp* app = CServerApp::getInstance();
    // Read each time a timer starts, so a changed setting applies only to the next timer.
    return app ? app->m_reconnectWaitTime : CServerApp::kDefaultReconnectWaitTimeMs;
}

std::uint32_t CComUnitPair::getParallelReconnectDelay() const {
    UnitManager* manager = LinkEnvironment::get().getUnitManager();
    return manager ? manager->getParallelReconnectDelay() : UnitManager::kDefaultParallelReconnectDelayMs;
}

std::uint32_t CComUnitPair::getConnectionBreakTimerId() {
    MutexGuard guard(m_mutex);
    return m_connectionBreakTimerId;
}

std::uint32_t CComUnitPair::getParallelReconnectTimerId() {
    MutexGuard guard(m_mutex);
    return m_parallelReconnectTimerId;
}

std::uint32_t CComUnitPair::startTimerLocked(void (CComUnitPair::*callback)(std::uint32_t),
                                             std::uint32_t delayMs) {
    TimerQueue* queue = timerQueue();
    if (!queue)
        return 0;
    // The item gets its own id from nextTimerId, while the slot later holds the id that schedule
    // returns.
    auto* item = new PairTimerItem(this, callback, static_cast<std::uint32_t>(nextTimerId()));
    // The queue never calls back into the pair while it schedules, so the pair lock may stay.
    const std::uint32_t id = queue->schedule(item, delayMs);
    // Drops this function's reference once the item has been handed to the queue.
    item->release();
    // Returns 0 when there is no queue, so the slot stays 0 and reads as no timer pending.
    return id;
}

void CComUnitPair::startConnectionBreakTimerLocked() {
    if (m_connectionBreakTimerId == 0)
        m_connectionBreakTimerId =
            startTimerLocked(&CComUnitPair::onConnectionBreakTimer, getConnectionBreakDelay());
}

void CComUnitPair::startParallelReconnectTimerLocked() {
    if (m_parallelReconnectTimerId == 0)
        m_parallelReconnectTimerId =
            startTimerLocked(&CComUnitPair::onParallelReconnectTimer, getParallelReconnectDelay());
}

void CComUnitPair::cancelConnectionBreakTimerLocked() {
    if (m_connectionBreakTimerId == 0)
        return;
    if (TimerQueue* queue = timerQueue())
        queue->cancel(m_connectionBreakTimerId);
    m_connectionBreakTimerId = 0;
}

void CComUnitPair::cancelParallelReconnectTimerLocked() {
    if (m_parallelReconnectTimerId == 0)
        return;
    if (TimerQueue* queue = timerQueue())
        queue->cancel(m_parallelReconnectTimerId);
    m_parallelReconnectTimerId = 0;
}

void CComUnitPair::onConnectionBreakTimer(std::uint32_t timerId) {
    onTimer(m_connectionBreakTimerId, timerId, "Connection Break");
}

void CComUnitPair::onParallelReconnectTimer(std::uint32_t timerId) {
    onTimer(m_parallelReconnectTimerId, timerId, "Parallel Reconnect");
}

// slot is one of the two timer-id members, passed by reference so that one body serves both
// timers.
void CComUnitPair::onTimer(std::uint32_t& slot, std::uint32_t timerId, const char* reason) {
    bool resetOutputActive = false;
    {
        MutexGuard guard(m_mutex);
        // Cancelled meanwhile (the main controller came back), perhaps replaced by a new timer
        // that must keep its own delay: nothing to do.
        if (slot == 0 || slot != timerId)
            return;
        // The slot is cleared before evaluation, so evaluateActiveUnit already sees this timer as
        // gone and may pick a running backup.
        slot = 0;
        resetOutputActive = isResetOutputActive();
    }
    // Evaluation runs after the lock is released because evaluateActiveUnit takes m_mutex itself.
    if (CComUnit* unit = evaluateActiveUnit())
        activateUnit(unit);
    // The reset goes out whether or not the evaluation switched: the main controller has been
    // away long enough to need one.
    if (!resetOutputActive)
        sendResetCall(m_backupUnit.get(), reason);
}

// Only posts the request; the reset call itself runs later on the backup unit's thread.
void CComUnitPair::sendResetCall(CComUnit* backup, const char* reason) {
    if (!backup)
        return;
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupMsc, kTraceId, "Send reset main ComUnit to: %s %s",
             backup->getName().c_str(), reason);
    backup->sendResetCallAsync();
}

// ---- forwarders -------------------------------------------------------------------------------

CComUnit* CComUnitPair::runningActiveUnit(const char* what) {
    // The active unit is read under the lock, but its state is checked without it, so the unit may
    // stop running before the post lands.
    CComUnit* unit = getActiveUnit();
    if (unit && unit->getConnectionState() == CComUnit::kRunning)
        return unit;
    kitTrace(SOCmnTrace::kLevelWarning, kTraceGroupMsc, kTraceId,
             "%s on %s dropped: the active network controller %s is not running", what, getName().c_str(),
             unit ? unit->getName().c_str() : "(none)");
    return nullptr;
}

SOCmnPointer<CComUnitPair::StartCallFuture>
CComUnitPair::startCall(CTag* tag, const SOCmnPointer<CCommandObject>& command, CallItem* callbackObject,
                        StartCallCallback callback) {
    // A null future tells the call item that nothing was posted.
    CComUnit* unit = runningActiveUnit("startCall");
    if (!unit)
        return SOCmnPointer<StartCallFuture>();
    // The unit's own name is passed so the callback learns which controller ran the start.
    return unit->startCallAsync(tag, command, unit->getName(), callbackObject, callback);
}

void CComUnitPair::setBgmRouting(const SOCmnString& channel, const SOCmnString& routing) {
    if (CComUnit* unit = runningActiveUnit("setBgmRouting"))
        unit->setBgmRoutingAsync(channel, routing);
}

void CComUnitPair::addBgmRouting(const SOCmnString& channel, const SOCmnString& routing) {
    if (CComUnit* unit = runningActiveUnit("addBgmRouting"))
        unit->addBgmRoutingAsync(channel, routing);
}

void CComUnitPair::removeBgmRouting(const SOCmnString& channel, const SOCmnString& routing) {
    if (CComUnit* unit = runningActiveUnit("removeBgmRouting"))
        unit->removeBgmRoutingAsync(channel, routing);
}

void CComUnitPair::incrementBgmVolume(const SOCmnString& routing) {
    if (CComUnit* unit = runningActiveUnit("incrementBgmVolume"))
        unit->incrementBgmVolumeAsync(routing);
}

void CComUnitPair::decrementBgmVolume(const SOCmnString& routing) {
    if (CComUnit* unit = runningActiveUnit("decrementBgmVolume"))
        unit->decrementBgmVolumeAsync(routing);
}

void CComUnitPair::setBgmVolume(const SOCmnString& routing, std::int32_t volume) {
    if (CComUnit* unit = runningActiveUnit("setBgmVolume"))
        unit->setBgmVolumeAsync(routing, volume);
}

void CComUnitPair::ackAllFaults() {
    if (CComUnit* unit = runningActiveUnit("ackAllFaults"))
        unit->ackAllFaultsAsync();
}

void CComUnitPair::ackEvacAlarm() {
    if (CComUnit* unit = runningActiveUnit("ackEvacAlarm"))
        unit->ackEvacAlarmAsync();
}

void CComUnitPair::resetAllFaults() {
    if (CComUnit* unit = runningActiveUnit("resetAllFaults"))
        unit->resetAllFaultsAsync();
}

void CComUnitPair::resetEvacAlarm() {
    if (CComUnit* unit = runningActiveUnit("resetEvacAlarm"))
        unit->resetEvacAlarmAsync();
}

// Forwarded with low false, unlike the automatic acknowledgements and resets of handleFaultEvent,
// which pass true.
void CComUnitPair::resetFault(std::int32_t eventId) {
    if (CComUnit* unit = runningActiveUnit("resetFault"))
        unit->resetFaultAsync(eventId, false);
}

void CComUnitPair::resolveFault(std::int32_t eventId) {
    if (CComUnit* unit = runningActiveUnit("resolveFault"))
        unit->resolveFaultAsync(eventId);
}

void CComUnitPair::ackFault(std::int32_t eventId) {
    if (CComUnit* unit = runningActiveUnit("ackFault"))
        unit->ackFaultAsync(eventId, false);
}
