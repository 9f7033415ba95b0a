#pragma once
// The application object: a process-wide singleton and an ActiveObject whose thread (the
// application thread) carries every address-space update that the network-controller link
// causes. It owns the call and unit managers, the maps of communication units (one per network
// controller) and of unit pairs (one per device), the command and parameter tables and the timing
// values from config.xml. It loads the configuration, starts the units' threads when a client
// activates an AE subscription, refreshes the unit and resource tags of the pairs in turn at its
// wait timeouts, publishes the global error state, sets the time on the connected units, and takes
// everything down again at shutdown.
//
// Thread contract:
// - Created, loaded, stopped, cleaned up and deleted by the process entry on the main thread.
// - The maps are filled only while config.xml is read (main thread, before the application thread
//   starts) and emptied only by cleanup (after stop); in between any thread may look units and
//   pairs up. The kit lists keep their own lock besides.
// - The command and parameter tables are filled before the kit serves clients and changed only
//   while config.xml is read; afterwards only read (the command parser on the request thread).
// - The timeout walk, the posted updates and the global error state run on the application thread;
//   m_walkPosition is touched only there.
// - onSubscriptionActivated (kit threads, possibly two at once) and stop serialise on
//   m_unitStartLock, so each unit thread is started once and none after stop has begun.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kit/KitList.h"
#include "kit/SOCmnPointer.h"
#include "kit/SOCmnString.h"
#include "platform/HResult.h"
#include "platform/Window.h"
#include "runtime/ActiveObject.h"
#include "runtime/Identifiers.h"
#include "runtime/WorkItem.h"
#include "srv/app/CXmlConfigTarget.h"
#include "srv/app/CommandTables.h"

class CallManager;
class CComUnit;
class CComUnitPair;
class OpcManager;
class UnitManager;

class CServerApp : public ActiveObject, public CXmlConfigAppTarget {
public:
    static constexpr std::uint32_t kMaxQueueLength = 50000;
    static constexpr std::uint32_t kWaitTimeoutMs = 500;
    static constexpr std::uint32_t kAlternateTimeoutMs = 100;
    static constexpr std::uint32_t kDefaultReconnectWaitTimeMs = 30000;
    static constexpr std::uint32_t kDefaultConnectionCheckTimeMs = 10000;
    static constexpr std::size_t kPropertyTextCount = 9;
    // Datapoint type of the "Error" tag, and the AE category and severity of its events.
    static constexpr std::uint32_t kErrorDatapointType = 5018;
    static constexpr std::uint32_t kGlobalErrorCategory = 8;
    static constexpr std::uint32_t kGlobalErrorSeverity = 256;

    using ComUnitMap = KitList<SOCmnPointer<CComUnit>>;
    using UnitPairMap = KitList<SOCmnPointer<CComUnitPair>>;

    // The singleton. createInstance raises "Out of memory" when it cannot allocate.
    static CServerApp* createInstance();
    static CServerApp* getInstance();
    // Stops the application thread and drops the instance.
    static void deleteInstance();

    SOCmnString getObjTraceId() const override { return "SvrApp"; }

    // Creates both maps and loads the command and parameter tables from the string table; 1.
    int initCommandTables();
    // The command line (text behind the program name): 1 when the process is to end at once
    // (registration handled), else 0; sets m_embedding.
    int parseCommandLine(const char* commandLine);
    // Creates the managers, reads config.xml in full, creates the call items, then starts the
    // application thread and applies the trace options read. 1, or 0 when the configuration could
    // not be read.
    int load();
    int loadConfiguration();
    // Stops the application thread, every unit thread and every call item's timers.
    void stop();
    // Drops every call item, device, pair and unit, and detaches the trace handler.
    void cleanup();

    // Maps. A lookup returns the object with a reference of the caller's own, or null.
    SOCmnPointer<CComUnit> findComUnit(const SOCmnString& name);
    SOCmnPointer<CComUnitPair> findUnitPair(const SOCmnString& deviceName);
    // The configuration reader registers a unit under its name and a pair under its device's
    // name; the map takes a reference of its own. 0 when the name is taken or the maps do not
    // exist yet.
    int addComUnit(CComUnit* unit);
    int addUnitPair(CComUnitPair* pair);
    ComUnitMap* getComUnits() { return m_comUnits.get(); }
    UnitPairMap* getUnitPairs() { return m_unitPairs.get(); }

    // ActiveObject::start on every unit (a running unit is left running); refused (0) once stop
    // has begun. stopAllComUnits: ActiveObject::stop on every unit.
    int startAllComUnits();
    void stopAllComUnits();
    // A client activated an AE subscription: the only place where unit threads start.
    int onSubscriptionActivated();

    // "Set time": posts the time synchronisation to every unit that is connected or running.
    void syncTimeOnUnits();

    // Posts globalErrorState(state) to the application thread's high queue; nothing waits for it.
    void postGlobalErrorState(std::uint32_t state);
    // Publishes the global error state: a Global Error Event and the "Error" tag's new value.
    // Application thread; 1, or 0 when the OPC manager or its "Error" tag does not exist.
    int globalErrorState(std::uint32_t state);

    // Posts target->op(value) to the application thread (low: the low queue) with an optional
    // completion callback. The future with a reference, or null when the queue refused the item.
    template <class T, class C = CServerApp>
    SOCmnPointer<Future<int>> postUpdate(std::uint32_t value, T* target, int (T::*op)(std::uint32_t),
                                         bool low, C* callbackObject = nullptr,
                                         void (C::*callback)(Future<int>*) = nullptr) {
        const auto id = static_cast<std::uint32_t>(nextWorkItemId());
        auto* call = new SyncWorkItem1<int, std::uint32_t>(target, op, value, id);
        auto* item = new AsyncWorkItem<int>(call, callbackObject, callback);
        return postWorkItem(*this, item, low ? 1 : 0);
    }

    // Command and parameter tables.
    int findCommandById(const SOCmnString& id) override { return m_commandTables.findCommandById(id); }
    int findCommandByName(const SOCmnString& name) { return m_commandTables.findCommandByName(name); }
    int findParameterById(const SOCmnString& id) override { return m_commandTables.findParameterById(id); }
    int findParameterByName(const SOCmnString& name) { return m_commandTables.findParameterByName(name); }
    int formatCommand(SOCmnString& text, const SOCmnString& id) const {
        return m_commandTables.formatCommand(text, id);
    }
    int formatParameter(SOCmnString& text, const SOCmnString& id) const {
        return m_commandTables.formatParameter(text, id);
    }
    const CommandTables& getCommandTables() const { return m_commandTables; }

    // What the configuration reader sets.
    void setCommandName(int index, const SOCmnString& name) override;
    void setCommandDescription(int index, const SOCmnString& description) override;
    void setParameterName(int index, const SOCmnString& name) override;
    void setParameterDescription(int index, const SOCmnString& description) override;
    void setParameterDisplayName(int index, const SOCmnString& displayName) override;
    void setInitComOnStartup(int value) override { m_initComOnStartup = value; }
    void setReconnectWaitTime(std::uint32_t ms) override { m_reconnectWaitTime = ms; }
    void setConnectionCheckTime(std::uint32_t ms) override { m_connectionCheckTime = ms; }
    void setParallelReconnectWaitTime(std::uint32_t ms) override;

    CallManager* getCallManager() const { return m_callManager.get(); }
    UnitManager* getUnitManager() const { return m_unitManager.get(); }
    const SOCmnString& getPropertyText(std::size_t index) const;

    // The file that loadConfiguration reads ("config.xml" in the working directory).
    void setConfigurationFile(const std::string& fileName) { m_configurationFile = fileName; }

    // Fields, in the order the design gives them.
    SOCmnString m_windowClassName = "CalvoraOPC";
    SOCmnString m_applicationTitle = "Calvora Proxy";
    int m_embedding = 0;
    void* m_hInstance = nullptr;
    platform::HWND m_hWnd = nullptr;
    std::uint32_t m_reconnectWaitTime = kDefaultReconnectWaitTimeMs;
    // ConnectionCheck WaitTimeSpan: how often a running unit checks that its controller answers.
    std::uint32_t m_connectionCheckTime = kDefaultConnectionCheckTimeMs;
    int m_initComOnStartup = 1;
    std::uint32_t m_nrCallItems = 0;
    std::int32_t m_callEndFaultyToInactivePeriod = -1; // seconds; -1: none
    std::int32_t m_waitForLastExistingEvent = -1;
    // Result of the registration or unregistration that parseCommandLine ran; when it failed,
    // what failed and why ("cannot register: <file>: <reason>"), else empty.
    HRESULT m_registrationResult = S_OK;
    std::string m_registrationError;

protected:
    CServerApp();
    ~CServerApp() override;

    // Makes app the process-wide instance (a subclass made by a test); no instance may exist.
    static void setInstance(CServerApp* app);

    // The timeout walk: refreshes the unit and resource tags of at most one pair's active unit.
    int onTimeout() override;
    void onEvent(std::uint32_t) override {}
    // A posted update that throws is traced and dropped; the thread goes on with the next item,
    // so one bad update cannot stop every later tag update and event.
    void runWorkItem(WorkItemBase* item) override;

    // The walk's refresh of a unit's tags: its device node's unit tags and resource tags.
    virtual void refreshUnitTags(CComUnit& unit);
    virtual void refreshResourceTags(CComUnit& unit);

    // The registration actions of the command line: the OPC manager's. A failure gives its
    // reason to `why`.
    virtual HRESULT registerServer(std::string& why);
    virtual HRESULT unregisterServer(std::string& why);

private:
    // Where the configuration reader puts the state cells and tag names: the OPC manager.
    static CXmlConfigStateTarget* stateTarget(OpcManager* opc);
    // The state translation table as config.xml filled it, one trace line per named cell.
    void traceStateTable();
    CommandTables m_commandTables;
    SOCmnString m_propertyTexts[kPropertyTextCount]; // never written
    SOCmnPointer<CallManager> m_callManager;
    SOCmnPointer<UnitManager> m_unitManager;
    std::unique_ptr<ComUnitMap> m_comUnits;
    std::unique_ptr<UnitPairMap> m_unitPairs;
    // Index in m_unitPairs where the next walk begins; 0 is the start. The maps do not change
    // while the application thread runs, so an index is a stable position.
    std::size_t m_walkPosition = 0;

    std::mutex m_unitStartLock;
    bool m_stopping = false; // m_unitStartLock
    std::string m_configurationFile = "config.xml";
};

// The module instance of the executable (m_hInstance of the application), or null.
void* getModuleInstance();
