#pragma once
// What the communication units and the unit model need from the rest of the server: the device
// node of a pair, the unit pair, the call manager, the unit manager, the application's global
// error state, the timer queue, the event sink that a unit registers with its Open Interface, the
// pause between repeated Open Interface calls, and the end of the process after a callback
// exception.
//
// One process-wide instance answers; the default one reaches the real classes. Tests install
// their own instance to record the steps and to drive time.
//
// Thread contract: set() only while no unit thread runs (start-up, test set-up); get() from any
// thread. The operations are called from the unit threads, the callback threads and the threads
// that update units; an implementation keeps no lock of the caller's and takes only its own.
#include <cstdint>
#include <memory>
#include <vector>

#include "kit/SOCmnString.h"
#include "oi/ICalvoraOpenInterfaceEvents.h"

class CComUnit;
class CComUnitPair;
class CNode;
class TimerQueue;
class UnitManager;

// The event sink a unit registers with its Open Interface. The unit hands itself over after the
// registration and takes itself back (null) before it releases the sink; while set, the sink
// holds a reference on the unit.
class ComUnitSink : public oi::ICalvoraOpenInterfaceEvents_V0300 {
public:
    virtual void setCommunicationUnit(CComUnit* unit) = 0;
};

class LinkEnvironment {
public:
    virtual ~LinkEnvironment() = default;

    static LinkEnvironment& get();
    // Installs env (null: the default instance again).
    static void set(LinkEnvironment* env);

    // ---- device node ------------------------------------------------------------------------
    // Names of the node's BGM-channel tags, in the order of its children.
    virtual std::vector<SOCmnString> getBgmChannelNames(CNode* node);
    // The node's zone, zone-group and control-output names for unitName's resource subscription,
    // joined by ","; empty: nothing to subscribe.
    virtual SOCmnString getResourceNames(CNode* node, const SOCmnString& unitName);
    virtual void onComUnitConnected(CNode* node, const SOCmnString& unitName);
    virtual void onComUnitDisconnected(CNode* node, const SOCmnString& unitName);
    virtual void postUpdateNCTag(CNode* node);
    // Name of the node's main controller (empty when none).
    virtual SOCmnString getMainComUnitName(CNode* node);
    // The active controller of the node's pair, or null.
    virtual CComUnit* getActiveComUnit(CNode* node);
    // CComUnitPair::reevaluate on the node's pair.
    virtual void reevaluate(CNode* node);

    // ---- unit pair --------------------------------------------------------------------------
    virtual void onUnitStateChanged(CComUnitPair* pair, int isMain);

    // ---- call manager -----------------------------------------------------------------------
    // Every call item marks its sub-call on that controller faulty.
    virtual void removeSubCallsForFaultySYC(const SOCmnString& unitName);
    // CallManager::addSubCallToItem: the call item named callItemName gets the unit's new call.
    virtual int addSubCallToItem(const SOCmnString& callItemName, const SOCmnString& unitName,
                                 std::uint32_t callId);

    // ---- application ------------------------------------------------------------------------
    virtual UnitManager* getUnitManager();
    virtual void postGlobalErrorState(std::uint32_t state);
    virtual TimerQueue* getTimerQueue();
    // How often a running unit checks that its controller still answers (ms).
    virtual std::uint32_t getConnectionCheckPeriod();

    // ---- unit thread ------------------------------------------------------------------------
    // A new event sink for one connection.
    virtual std::shared_ptr<ComUnitSink> createSink();
    // The pause between two attempts of a repeated Open Interface call.
    virtual void sleepMs(std::uint32_t ms);
    // Ends the process at once, without the shutdown sequence.
    virtual void exitProcess(int code);
};

// Installs an environment for the life of a scope (tests).
class ScopedLinkEnvironment {
public:
    explicit ScopedLinkEnvironment(LinkEnvironment& env) { LinkEnvironment::set(&env); }
    ~ScopedLinkEnvironment() { LinkEnvironment::set(nullptr); }
    ScopedLinkEnvironment(const ScopedLinkEnvironment&) = delete;
    ScopedLinkEnvironment& operator=(const ScopedLinkEnvironment&) = delete;
};
