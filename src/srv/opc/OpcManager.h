#pragma once
// The OPC manager: puts the DA and the AE server on the kit and keeps what the address-space
// classes share: the server identity, the creators and the event handler, the two start-up
// events on which early clients wait, the request queue with ioThread (which serves every queued
// read and write of the server's own tags), the standard tag names, the "Error" and system tags,
// the number of call items, the flag that start has finished, and the state translation table.
//
// Life: createInstance -> init (kit started) -> createNamespace -> start (ioThread) -> the entry
// sets both start-up events -> serving -> shutdown -> releaseServerRoots, terminateEntry ->
// destroyInstance. Whatever path ends the process, ioThread is stopped and joined before the
// object is gone (abortStart, shutdown, destructor).
//
// Thread contract:
// - init, registration, createNamespace, start, shutdown, releaseServerRoots, terminateEntry and
//   abortStart run on the main thread, one at a time.
// - ioThread is the only thread that hands queued requests to the tags' handlers. It holds the
//   request queue's lock for a whole batch (the walk, the handlers and the purge), so a kit thread
//   that queues a request meanwhile waits until the batch is served.
// - The state translation table and the tag names are written on the main thread during start-up
//   (configuration passes) and read afterwards from any thread; the names are also under
//   m_nameLock so a late reader always sees a whole text.
// - The request queue pointer, the request event index and m_tagsCreated are atomics: the kit asks
//   for the queue on client threads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kit/SOCmnPointer.h"
#include "kit/SOCmnString.h"
#include "kit/SOCmnThread.h"
#include "kit/SODaSItemTagIConnect.h"
#include "platform/Event.h"
#include "platform/HResult.h"
#include "srv/app/CXmlConfigTarget.h"
#include "srv/opc/StateTranslationTable.h"

class CTag;
class SODaSNameSpaceRoot;
class SOCmnElement;

class OpcManager : public CXmlConfigStateTarget {
public:
    // Identity handed to the kit.
    static constexpr const char* kDAClassId = "{6B0F3C9E-2D41-4F7A-9C55-1E8A7D3B2C01}";
    static constexpr const char* kAEClassId = "{6B0F3C9E-2D41-4F7A-9C55-1E8A7D3B2C02}";
    static constexpr const char* kDAProgId = "Keltra.CalvoraProxy30.DA.1";
    static constexpr const char* kDAVersionIndependentProgId = "Keltra.CalvoraProxy30.DA";
    static constexpr const char* kAEProgId = "Keltra.CalvoraProxy30.AE.1";
    static constexpr const char* kAEVersionIndependentProgId = "Keltra.CalvoraProxy30.AE";
    static constexpr const char* kDescription = "Calvora Proxy V3.0";
    static constexpr const char* kVendor = "Keltra Security Systems";
    // 0x02010004 read as two words: major 4 (low), minor 0x0201 (high).
    static constexpr std::uint32_t kVersion = 0x02010004;
    static constexpr std::uint16_t kBuild = 0;
    static constexpr std::uint32_t kScanRateMs = 100;
    static constexpr std::uint32_t kShutdownPauseMs = 10000;
    static constexpr const char* kShutdownReason = "Server shutdown";
    static constexpr const char* kCallItemPrefix = "Call";
    static constexpr std::uint32_t kCvAttributeId = 5550;

    static OpcManager* createInstance();
    static OpcManager* getInstance();
    static void destroyInstance();

    ~OpcManager() override;

    // Creators, event handler, identity, kit start: the kit's start result (non-zero: started).
    int init();
    // The server's and its categories' registration; a failure gives its reason to `why`.
    HRESULT registerServer(std::string& why);
    HRESULT unregisterServer(std::string& why);
    // Builds the AE event space and the system part of the DA namespace (first configuration
    // pass included): 1, or 0 when config.xml cannot be read or is not a version 3.0 file.
    int createNamespace();
    int buildObjectSpaces();
    // Initial events, request queue, ioThread: 1, or 0 when the queue, the request event or the
    // thread could not be made.
    int start();
    // Stops ioThread, releases clients waiting in a start-up hook, asks connected clients to go
    // (and gives them the shutdown pause to do so), completes what is still queued with E_FAIL,
    // empties the queue and stops the kit.
    void shutdown();
    void releaseServerRoots();
    void terminateEntry();
    // Sets both start-up events, so clients waiting in the start-up hooks go on.
    void signalStartupEvents();
    // For the exit paths that end the process without shutdown(): stops ioThread, completes what
    // is queued with E_FAIL, releases waiting clients and stops the kit.
    void abortStart();

    // State translation (see StateTranslationTable).
    std::uint32_t Translate_OI2CurrentValue(std::uint32_t datapointType, std::uint32_t stateValue,
                                            SOCmnString& stateId) const;
    std::uint32_t Translate_OI2CurrentValue(std::uint32_t datapointType, std::uint32_t stateValue,
                                            SOCmnString& stateId, std::uint8_t& additionalAttributes) const;
    std::uint32_t getStateEntry(std::uint32_t datapointType, std::uint32_t column,
                                SOCmnString& stateId) const;
    // Current value of the "Result" cell: the first value of every new data tag.
    std::uint32_t getResultValue() const { return m_stateTable.resultCell().CV; }
    StateTranslationTable& getStateTable() { return m_stateTable; }
    const StateTranslationTable& getStateTable() const { return m_stateTable; }

    // The command tag "CMD" of the namespace root takes the "Result" cell's value as text (both
    // configuration passes call it at the end of addressspace).
    void setCommandTagValue();

    // Where the server's tags have their requests queued, and the event that wakes ioThread;
    // null before start() and after shutdown().
    SODaSRequestQueue* getRequestQueue() const { return m_requestQueue.load(std::memory_order_acquire); }
    platform::Event* getRequestEvent() const;
    std::int32_t getRequestEventIndex() const { return m_requestEventIndex.load(std::memory_order_acquire); }
    bool isIoThreadRunning() const { return m_ioThread.isRunning(); }
    // The same of the process's instance (null without one): what the queued tags name to the kit.
    static SODaSRequestQueue* instanceRequestQueue();
    static platform::Event* instanceRequestEvent();

    // The "Error" and system tags with a reference, or null before buildObjectSpaces.
    SOCmnPointer<CTag> getErrorTag() const;
    SOCmnPointer<CTag> getSystemTag() const;
    std::uint32_t getNrCallItems() const { return m_nrCallItems; }
    bool tagsCreated() const { return m_tagsCreated.load(std::memory_order_acquire) != 0; }

    // Standard names.
    SOCmnString getFaultName() const { return tagName(CXmlConfigTagName::Fault); }
    SOCmnString getEmergencyName() const { return tagName(CXmlConfigTagName::Emergency); }
    SOCmnString getStateName() const { return tagName(CXmlConfigTagName::State); }
    SOCmnString getErrorName() const { return tagName(CXmlConfigTagName::Error); }
    SOCmnString getSystemName() const { return tagName(CXmlConfigTagName::System); }
    SOCmnString tagName(CXmlConfigTagName which) const;
    const SOCmnString& getCvAttributeName() const { return m_cvAttributeName; }

    // What the configuration readers write.
    void getStateCell(unsigned typeIndex, unsigned column, std::uint32_t& cv, SOCmnString& stateId) override;
    void setStateCellValue(unsigned typeIndex, unsigned column, std::uint32_t cv) override;
    void setStateCellStateId(unsigned typeIndex, unsigned column, const SOCmnString& stateId) override;
    void setStateCellAdditionalAttributes(unsigned typeIndex, unsigned column, std::uint8_t flag) override;
    SOCmnString getTagName(CXmlConfigTagName which) override;
    void setTagName(CXmlConfigTagName which, const SOCmnString& name) override;

    // Set by the process entry.
    void* m_hInstance = nullptr;
    std::uint32_t m_serverKind = 0;
    std::string m_serviceName;

    // Start-up events (manual reset, not signalled until the configuration is loaded).
    platform::Event m_nameSpaceEvent{platform::Event::Reset::Manual};
    platform::Event m_ioEvent{platform::Event::Reset::Manual};

    // The configuration file of the first pass, relative to the working directory.
    std::string m_configFileName = "config.xml";
    // The pause that shutdown gives clients to disconnect after the shutdown request.
    std::uint32_t m_shutdownPauseMs = kShutdownPauseMs;
    // Replaces the pause itself (tests); called with the pause length, at most once per shutdown.
    std::function<void(std::uint32_t ms)> m_shutdownPauseHook;

private:
    OpcManager();

    void ioThread();
    // One batch: every queued request handed to its item once, then the purge.
    void serveRequests();
    void purgeCompletedRequests();
    // Completes every request still in the queue with E_FAIL and empties it.
    void failQueuedRequests();
    void stopIoThread();
    const SOCmnString* tagNameSlot(CXmlConfigTagName which) const;
    void traceIdentity() const;

    StateTranslationTable m_stateTable;

    mutable std::mutex m_nameLock;
    SOCmnString m_faultName{"Fault"};
    SOCmnString m_emergencyName{"Emergency"};
    SOCmnString m_errorName{"Error"};
    SOCmnString m_systemName{"Calvora"};
    SOCmnString m_stateName{"State"};
    const SOCmnString m_cvAttributeName{"CV"};

    std::atomic<std::uint32_t> m_tagsCreated{0};
    std::uint32_t m_nrCallItems = 0;
    SOCmnPointer<CTag> m_errorTag;
    SOCmnPointer<CTag> m_systemTag;

    SOCmnThread m_ioThread;
    std::unique_ptr<SODaSRequestQueue> m_requestQueueStorage;
    std::atomic<SODaSRequestQueue*> m_requestQueue{nullptr};
    std::atomic<std::int32_t> m_requestEventIndex{-1};
};
