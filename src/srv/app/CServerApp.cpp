/*
 * Implements the application singleton's lifetime, command-line handling, configuration loading,
 * shutdown and the work done on its own thread. The instance lives in an atomic pointer that
 * createInstance, getInstance, setInstance and deleteInstance read or swap; the destructor clears
 * it only when it still names this object. load creates the managers, lets the configuration
 * reader fill the maps, and only then starts the thread. stop and cleanup set m_stopping under
 * m_unitStartLock, so startAllComUnits refuses afterwards. On the thread, onTimeout walks the unit
 * pairs in turn from m_walkPosition, and runWorkItem runs posted items, tracing and swallowing
 * their exceptions.
 */
#include "srv/app/CServerApp.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "kit/SOAeSEvent.h"
#include "kit/SOCmnException.h"
#include "kit/SOCmnTrace.h"
#include "platform/FaultInjection.h"
#include "srv/app/CXmlConfigFile.h"
#include "srv/app/NamedId.h"
#include "srv/app/TraceSettings.h"
#include "srv/link/CComUnit.h"
#include "srv/link/CComUnitPair.h"
#include "srv/link/CallManager.h"
#include "srv/link/OiVocabulary.h"
#include "srv/link/UnitManager.h"
#include "srv/opc/CNode.h"
#include "srv/opc/CTag.h"
#include "srv/opc/OpcManager.h"
#include "srv/res/ResourceIds.h"

namespace {

// The singleton: null before createInstance and after deleteInstance or destruction; atomic so
// every thread reads a whole pointer.
std::atomic<CServerApp*> g_instance{nullptr};

} // namespace

// ---- lifetime ---------------------------------------------------------------------------------

CServerApp::CServerApp() : ActiveObject(kMaxQueueLength, kWaitTimeoutMs, kAlternateTimeoutMs) {}

CServerApp::~CServerApp() {
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupMsc, "CServerApp", "CServerApp::~CServerApp");
    // The thread reads the maps and the managers: it must be gone before they are.
    ActiveObject::stop();
    m_unitPairs.reset();
    m_comUnits.reset();
    m_callManager.reset();
    m_unitManager.reset();
    // Clears the singleton only if it still names this object: after setInstance installed another
    // instance, or after deleteInstance already swapped in null, the pointer is left as it is.
    CServerApp* self = this;
    g_instance.compare_exchange_strong(self, nullptr);
}

CServerApp* CServerApp::createInstance() {
    // Creates only when no instance exists, else returns the existing one; a bad_alloc from new is
    // turned into kitThrowOutOfMemory.
    if (!g_instance.load()) {
        try {
            g_instance.store(new CServerApp());
        } catch (const std::bad_alloc&) {
            kitThrowOutOfMemory();
        }
    }
    return g_instance.load();
}

CServerApp* CServerApp::getInstance() {
    return g_instance.load();
}

void CServerApp::setInstance(CServerApp* app) {
    g_instance.store(app);
}

void CServerApp::deleteInstance() {
    // exchange takes the pointer and nulls the singleton in one step, so a second deleteInstance
    // finds null and returns without a second release.
    CServerApp* app = g_instance.exchange(nullptr);
    if (!app)
        return;
    // The running thread holds a reference of its own; ending it first lets the release below be
    // the last one.
    app->ActiveObject::stop();
    app->release();
}

void* getModuleInstance() {
    CServerApp* app = CServerApp::getInstance();
    // Null before createInstance and after deleteInstance.
    return app ? app->m_hInstance : nullptr;
}

// ---- command tables and command line ----------------------------------------------------------

int CServerApp::initCommandTables() {
    // The maps are made here, not in load: addComUnit, addUnitPair and the lookups return 0 or
    // null until this has run.
    m_comUnits = std::make_unique<ComUnitMap>();
    m_unitPairs = std::make_unique<UnitPairMap>();
    // The only way loading the tables can fail is a module without its string table.
    if (platform::failNow("CServerApp::initCommandTables"))
        return 0;
    registerStringResources();
    m_commandTables.load(getModuleInstance());
    return 1;
}

void CServerApp::setCommandName(int index, const SOCmnString& name) {
    // An index the table does not hold gives a null entry, and the setter then does nothing; the
    // same holds for each setter below.
    if (CommandEntry* e = m_commandTables.command(index))
        e->name = name;
}
void CServerApp::setCommandDescription(int index, const SOCmnString& description) {
    if (CommandEntry* e = m_commandTables.command(index))
        e->description = description;
}
void CServerApp::setParameterName(int index, const SOCmnString& name) {
    if (ParameterEntry* e = m_commandTables.parameter(index))
        e->name = name;
}
void CServerApp::setParameterDescription(int index, const SOCmnString& description) {
    if (ParameterEntry* e = m_commandTables.parameter(index))
        e->description = description;
}
void CServerApp::setParameterDisplayName(int index, const SOCmnString& displayName) {
    if (ParameterEntry* e = m_commandTables.parameter(index))
        e->displayName = displayName;
}

void CServerApp::setParallelReconnectWaitTime(std::uint32_t ms) {
    // Before load creates the unit manager, the delay is dropped, not kept for later.
    if (m_unitManager)
        m_unitManager->setParallelReconnectDelay(ms);
}

const SOCmnString& CServerApp::getPropertyText(std::size_t index) const {
    // An index at or past kPropertyTextCount gives the shared empty string instead of reading past
    // the array: index 9 gives empty, index 8 the last element.
    return index < kPropertyTextCount ? m_propertyTexts[index] : getEmptyString();
}

HRESULT CServerApp::registerServer(std::string& why) {
    OpcManager* opc = OpcManager::getInstance();
    // why is set here only for a missing manager; otherwise the manager's registerServer fills it,
    // and a missing manager yields E_UNEXPECTED.
    if (!opc)
        why = "there is no OPC manager";
    return opc ? opc->registerServer(why) : E_UNEXPECTED;
}

HRESULT CServerApp::unregisterServer(std::string& why) {
    OpcManager* opc = OpcManager::getInstance();
    if (!opc)
        why = "there is no OPC manager";
    return opc ? opc->unregisterServer(why) : E_UNEXPECTED;
}

int CServerApp::parseCommandLine(const char* commandLine) {
    if (!commandLine || !*commandLine)
        return 0;
    // Lower-cased once, so switches match in any case, and matched as substrings anywhere in the
    // line: "/RegServer" becomes "/regserver" and matches, and the call returns 1 so the process
    // ends.
    const std::string line = SOCmnString(commandLine).toLower();
    // Reset before matching, so a line without an embedding switch leaves 0; a null or empty line
    // returns earlier and keeps the previous value.
    m_embedding = 0;
    auto has = [&line](const char* s) { return line.find(s) != std::string::npos; };
    std::string why;
    if (has("-regserver") || has("/regserver")) {
        m_registrationResult = registerServer(why);
        // With no OPC manager this gives "cannot register: there is no OPC manager"; a success
        // clears the text to empty.
        m_registrationError = FAILED(m_registrationResult) ? "cannot register: " + why : "";
        return 1;
    }
    if (has("-unregserver") || has("/unregserver")) {
        m_registrationResult = unregisterServer(why);
        m_registrationError = FAILED(m_registrationResult) ? "cannot unregister: " + why : "";
        return 1;
    }
    // Registration switches return before this, so a line with both "/regserver" and "/embedding"
    // never sets m_embedding.
    if (has("-embedding") || has("/embedding") || has("-embedded") || has("/embedded"))
        m_embedding = 1;
    return 0;
}

// ---- loading ----------------------------------------------------------------------------------

int CServerApp::load() {
    // The managers exist before the configuration is read, since the reader's
    // setParallelReconnectWaitTime needs the unit manager and loadConfiguration adds call items to
    // the call manager.
    m_callManager = SOCmnPointer<CallManager>(kitNew<CallManager>());
    m_unitManager = SOCmnPointer<UnitManager>(kitNew<UnitManager>());

    // On failure the thread is never started; the managers stay for cleanup and the destructor.
    if (!loadConfiguration())
        return 0;

    // The configuration is complete: the thread never sees the maps while they are filled.
    ActiveObject::start();

    traceStateTable();

    reloadTraceConfiguration();
    return 1;
}

int CServerApp::loadConfiguration() {
    OpcManager* opc = OpcManager::getInstance();
    // The reader gets the file name, this object as the target for command, parameter and timing
    // values, and the OPC manager as the target for state cells.
    SOCmnPointer<CXmlConfigFile> reader(kitNew<CXmlConfigFile>(m_configurationFile, this, stateTarget(opc)));
    // failNow lets a fault-injection run force the unreadable-file path under the name
    // "CServerApp::load".
    if (platform::failNow("CServerApp::load") || !reader->readFile()) {
        reader->traceUnreadable("CLV_CFG");
        return 0;
    }
    // A document broken before the end of its root element fails the load; the reader has traced
    // why.
    if (!reader->parseConfiguration())
        return 0;
    if (!reader->getVersion30()) {
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupCfg, "CLV_CFG",
                 "The version of the XML file configuration is not 3.0");
        return 0;
    }

    m_nrCallItems = reader->getNrCallItems();
    m_callEndFaultyToInactivePeriod = reader->getCallEndFaultyToInactivePeriod();
    m_waitForLastExistingEvent = reader->getWaitForLastExistingEvent();
    // -1 means no period; any other negative value is not a usable period either.
    if (m_callEndFaultyToInactivePeriod >= 0)
        m_callManager->notifyEndFaultyToInactive();

    // Items are named from the prefix and a zero-based index: with 3 items, <prefix>_0, <prefix>_1
    // and <prefix>_2.
    for (std::uint32_t n = 0; n < m_nrCallItems; ++n)
        m_callManager->addItem(
            SOCmnString::sprintf("%s_%d", OpcManager::kCallItemPrefix, static_cast<int>(n)));
    return 1;
}

// ---- shutdown ---------------------------------------------------------------------------------

void CServerApp::stop() {
    {
        // An activation that is starting units finishes first; none starts any afterwards.
        std::lock_guard<std::mutex> guard(m_unitStartLock);
        m_stopping = true;
    }
    // The application thread ends first, so the timeout walk and posted updates have finished
    // before the units and timers are stopped.
    ActiveObject::stop();
    stopAllComUnits();
    if (m_callManager)
        m_callManager->cancelAllTimers();
}

void CServerApp::cleanup() {
    {
        std::lock_guard<std::mutex> guard(m_unitStartLock);
        // Set here as well because cleanup can run without stop, after a failed start.
        m_stopping = true;
    }
    // A start that failed half-way ends here without stop(): no unit thread may outlive its map.
    stopAllComUnits();
    if (m_callManager)
        m_callManager->removeAllItems();
    if (m_unitManager) {
        m_unitManager->removeAllDevices();
        kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupCfg, "", "After removing all devices");
    }
    if (m_unitPairs && !m_unitPairs->isEmpty())
        m_unitPairs->removeAll();
    if (m_comUnits && !m_comUnits->isEmpty())
        m_comUnits->removeAll();
    // The walk starts again at the first pair, should the maps be filled again.
    m_walkPosition = 0;
    if (SOCmnTrace* trace = SOCmnTrace::getInstance())
        trace->setTraceHandler(nullptr);
}

// ---- maps and units ---------------------------------------------------------------------------

SOCmnPointer<CComUnit> CServerApp::findComUnit(const SOCmnString& name) {
    // Null before initCommandTables has created the maps.
    return m_comUnits ? m_comUnits->find(name) : SOCmnPointer<CComUnit>();
}

SOCmnPointer<CComUnitPair> CServerApp::findUnitPair(const SOCmnString& deviceName) {
    return m_unitPairs ? m_unitPairs->find(deviceName) : SOCmnPointer<CComUnitPair>();
}

int CServerApp::addComUnit(CComUnit* unit) {
    if (!unit || !m_comUnits)
        return 0;
    // addRefed gives the map a reference of its own, so the caller keeps its pointer; a name
    // already taken makes add fail and the call return 0.
    return m_comUnits->add(unit->getName(), SOCmnPointer<CComUnit>::addRefed(unit)) ? 1 : 0;
}

int CServerApp::addUnitPair(CComUnitPair* pair) {
    if (!pair || !m_unitPairs)
        return 0;
    return m_unitPairs->add(pair->getName(), SOCmnPointer<CComUnitPair>::addRefed(pair)) ? 1 : 0;
}

int CServerApp::startAllComUnits() {
    // The lock is held for the whole start, so stop waits until every unit in the snapshot has
    // been started, and no start begins once m_stopping is set.
    std::lock_guard<std::mutex> guard(m_unitStartLock);
    if (m_stopping || !m_comUnits)
        return 0;
    for (const SOCmnPointer<CComUnit>& unit : m_comUnits->snapshot())
        if (unit)
            unit->start();
    return 1;
}

void CServerApp::stopAllComUnits() {
    if (!m_comUnits)
        return;
    for (const SOCmnPointer<CComUnit>& unit : m_comUnits->snapshot())
        if (unit)
            unit->stop();
}

int CServerApp::onSubscriptionActivated() {
    kitTrace(SOCmnTrace::kLevelError, kTraceGroupMsc, "SvrApp", "Window class name: %s",
             m_windowClassName.c_str());
    kitTrace(SOCmnTrace::kLevelError, kTraceGroupMsc, "SvrApp", "Application title: %s",
             m_applicationTitle.c_str());
    // With m_initComOnStartup 0, activation starts no unit and still reports 1.
    if (m_initComOnStartup)
        startAllComUnits();
    return 1;
}

void CServerApp::syncTimeOnUnits() {
    if (!m_comUnits)
        return;
    for (const SOCmnPointer<CComUnit>& unit : m_comUnits->snapshot()) {
        if (!unit) {
            kitTrace(SOCmnTrace::kLevelError, kTraceGroupSnd, "CLV_TIME", "Unit not found!%s", "");
            continue;
        }
        // Only connected or running units get the time; the others are traced at info level and
        // skipped.
        if (unit->isConnectedOrRunning())
            unit->setTimeAsync();
        else
            kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupSnd, "CLV_TIME", "Unit not connected: [%s]",
                     unit->getName().c_str());
    }
}

// ---- application thread -----------------------------------------------------------------------

int CServerApp::onTimeout() {
    if (!m_unitPairs)
        return 0;
    const auto pairs = m_unitPairs->snapshot();
    const std::size_t count = pairs.size();
    // A configuration without devices is valid: nothing to walk.
    if (count == 0)
        return 0;
    // A saved position past the end restarts at 0. With 4 pairs and m_walkPosition 3 the walk
    // visits 3, 0, 1, 2 and stops when it is back at 3.
    const std::size_t begin = m_walkPosition < count ? m_walkPosition : 0;
    std::size_t position = begin;
    do {
        CComUnitPair* pair = pairs[position].get();
        // position already names the pair after the one visited, so serving pair 3 of 4 stores 0
        // for the next walk.
        position = (position + 1) % count;
        CComUnit* unit = pair ? pair->getActiveUnit() : nullptr;
        // Connected but not yet running: its tags are refreshed once the replay has finished.
        if (!unit || unit->getConnectionState() == CComUnit::kConnected)
            continue;
        bool served = false;
        // Both flags are tested and cleared even when the first was set, so one visit serves both
        // kinds of change.
        if (unit->testAndClearUnitTagsChanged()) {
            refreshUnitTags(*unit);
            served = true;
        }
        if (unit->testAndClearResourceTagsChanged()) {
            refreshResourceTags(*unit);
            served = true;
        }
        // At most one pair is served per timeout; the next walk resumes after it, so each pair
        // gets its turn.
        if (served) {
            m_walkPosition = position;
            return 1;
        }
    } while (position != begin);
    // 0 when a full lap found no pair with changed tags.
    return 0;
}

void CServerApp::runWorkItem(WorkItemBase* item) {
    try {
        item->execute();
    } catch (const std::exception& e) {
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupMsc, "SvrApp",
                 "runWorkItem: exception in posted item %u: %s", static_cast<unsigned>(item->getId()),
                 e.what());
    } catch (...) {
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupMsc, "SvrApp",
                 "runWorkItem: exception in posted item %u", static_cast<unsigned>(item->getId()));
    }
}

void CServerApp::postGlobalErrorState(std::uint32_t state) {
    // Nobody waits for the update: the future is released at once.
    postUpdate(state, this, &CServerApp::globalErrorState, false);
}

// ---- the address space ------------------------------------------------------------------------

CXmlConfigStateTarget* CServerApp::stateTarget(OpcManager* opc) {
    // An implicit upcast: the OPC manager is itself the state target.
    return opc;
}

void CServerApp::traceStateTable() {
    OpcManager* opc = OpcManager::getInstance();
    SOCmnTrace* trace = SOCmnTrace::getInstance();
    // Returns early unless info tracing of the configuration group is on, so the table walk costs
    // nothing otherwise.
    if (!opc || !trace || !trace->isEnabled(SOCmnTrace::kLevelInfo, kTraceGroupCfg))
        return;
    const StateTranslationTable& table = opc->getStateTable();
    for (std::uint32_t t = 0; t < StateTranslationTable::kRows; ++t) {
        for (std::uint32_t c = 0; c < StateTranslationTable::kColumns; ++c) {
            // Rows are offsets from kFirstType; the trace prints the offset t and its datapoint
            // name. Cells without a StateID are skipped.
            const StateTranslationEntry* cell = table.cell(StateTranslationTable::kFirstType + t, c);
            if (!cell || cell->StateID.isEmpty())
                continue;
            trace->trace(SOCmnTrace::kLevelInfo, kTraceGroupCfg, "CServerApp::load",
                         "[%d][%d] DPT='%s' CV='%ld' StateID='%s' AdditionalAttributes='%d'",
                         static_cast<int>(t), static_cast<int>(c), DatapointIndex2Name(t),
                         static_cast<long>(cell->CV), cell->StateID.c_str(),
                         static_cast<int>(cell->AdditionalAttributes));
        }
    }
}

// The device node turns the unit's state into its unit tags and resource tags. A unit that no
// device names has no node, and so no tags to refresh.
void CServerApp::refreshUnitTags(CComUnit& unit) {
    if (CNode* node = unit.getNode())
        node->updateUnitTags(unit.getName());
}

void CServerApp::refreshResourceTags(CComUnit& unit) {
    if (CNode* node = unit.getNode())
        node->updateResourceTagsOn(unit.getName());
}

int CServerApp::globalErrorState(std::uint32_t state) {
    OpcManager* opc = OpcManager::getInstance();
    // A missing manager gives a null tag, so the one check below covers both cases.
    SOCmnPointer<CTag> tag = opc ? opc->getErrorTag() : SOCmnPointer<CTag>();
    if (!tag) {
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupRcv, "CLV_CB",
                 "globalErrorState: unexpected code path: no Error tag for state %d",
                 static_cast<int>(state));
        return 0;
    }
    SOCmnString stateId;
    // Translation gives the current value and fills stateId, which is used only for the trace.
    const std::uint32_t cv = opc->Translate_OI2CurrentValue(kErrorDatapointType, state, stateId);
    kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupRcv, "CLV_CB", "globalErrorState: state: %s (%d)",
             stateId.c_str(), static_cast<int>(cv));

    // If no event is created, only the tag is updated; otherwise the CV attribute is added before
    // firing so the event carries it.
    SOCmnPointer<SOAeSEvent> event =
        SOAeSEvent::createSimpleEvent(kGlobalErrorCategory, tag->getItemID(), kGlobalErrorSeverity,
                                      globalErrorText(static_cast<std::int32_t>(state)));
    if (event) {
        event->addAttributeValue(OpcManager::kCvAttributeId,
                                 platform::Variant::fromI4(static_cast<std::int32_t>(cv)));
        event->fire();
    }
    // The tag takes the translated value with good quality after the event has been fired.
    tag->updateValue(platform::Variant::fromUI4(cv), OPC_QUALITY_GOOD);
    return 1;
}
