/*
 * Runs the OPC server side of the process through a single OpcManager. init sets up and registers
 * the kit entries, and buildObjectSpaces fills the AE categories and the DA address space from the
 * configuration file. start then sends initial events and launches ioThread, which wakes on the
 * request event and hands each queued client request to its tag. shutdown, abortStart and the
 * destructor stop that thread and complete every request still queued with E_FAIL. The
 * configuration readers write the state table and the configurable tag names through the setters
 * at the end, and the tags read them back.
 */
#include "srv/opc/OpcManager.h"

#include <new>

#include "kit/SOAeSAttribute.h"
#include "kit/SOAeSCategory.h"
#include "kit/SOAsSEntry.h"
#include "kit/SOCmnException.h"
#include "kit/SODaSProperty.h"
#include "kit/SODaSRequest.h"
#include "kit/SOSrvServer.h"
#include "platform/FaultInjection.h"
#include "srv/app/CXmlConfigFilePeek.h"
#include "srv/app/NamedId.h"
#include "srv/opc/CCMDTag.h"
#include "srv/opc/CCreatorAE.h"
#include "srv/opc/CCreatorDA.h"
#include "srv/opc/CEventHandler.h"
#include "srv/opc/CNode.h"
#include "srv/opc/CTag.h"
#include "srv/opc/CXmlParseCMD.h"
#include "srv/opc/OpcTrace.h"

namespace {

// The one instance, held in a plain pointer with no lock around it.
OpcManager* g_instance = nullptr;

constexpr const char* kOpcId = "CLV_OPC";
constexpr const char* kMgrId = "OpcManager";
// The raw state value that the state table translates into the system tag's constant value.
constexpr std::uint32_t kInitialStateSystem = 0xFFFFFFFFu;

// One AE attribute: its id, a fixed name or null, and the VARIANT type of its value.
struct AttributeDef {
    std::uint32_t id;
    const char* name; // null: the name comes from elsewhere (see buildEventSpace)
    VARTYPE type;
};

// One AE event category with its attributes in registration order.
struct CategoryDef {
    std::uint32_t id;
    const char* name;
    std::vector<AttributeDef> attributes;
};

// The first DA namespace root, or null while the kit has no DA entry.
SOCmnPointer<SODaSNameSpaceRoot> daRoot() {
    SOCmnPointer<SODaSEntry> da = getSODaSEntry();
    return da ? da->getNameSpaceRoot(0) : SOCmnPointer<SODaSNameSpaceRoot>();
}

// Removes additional elements, then leaves, then branches; null is ignored.
void emptyElement(SOCmnElement* e) {
    if (!e)
        return;
    e->removeAllAdditionalElements();
    e->removeAllLeaves();
    e->removeAllBranches();
}

} // namespace

// ---- singleton ---------------------------------------------------------------------------------

OpcManager* OpcManager::createInstance() {
    // Only the first call creates the manager; later calls return the same object until
    // destroyInstance.
    if (!g_instance) {
        kitTrace(opctrace::kDebug, opctrace::kGroupCfg, "CLV_THR", "Created OpcManager");
        g_instance = new (std::nothrow) OpcManager();
        // A failed allocation goes to the kit's out-of-memory throw instead of returning null.
        if (!g_instance)
            kitThrowOutOfMemory();
    }
    return g_instance;
}

OpcManager* OpcManager::getInstance() {
    return g_instance;
}

void OpcManager::destroyInstance() {
    // Deleting runs the destructor, which stops ioThread. Clearing the pointer lets a later
    // createInstance build a new manager.
    delete g_instance;
    g_instance = nullptr;
}

OpcManager::OpcManager() = default;

OpcManager::~OpcManager() {
    kitTrace(opctrace::kInfo, opctrace::kGroupMsc, kMgrId, "OpcManager::~OpcManager");
    // No path may leave the request thread running behind the object it serves.
    stopIoThread();
    // Every request still queued is completed with E_FAIL and removed. releaseKept also runs in
    // releaseServerRoots, so no kept parser outlives the manager on either path.
    failQueuedRequests();
    CXmlParseCMD::releaseKept();
    m_errorTag.reset();
    m_systemTag.reset();
}

// ---- kit start and registration ------------------------------------------------------------------

int OpcManager::init() {
    SOCmnPointer<SOAsSEntry> entry = SOAsSEntry::getInstance();
    // Returns 0 when the kit has no entry.
    if (!entry)
        return 0;
    SOCmnPointer<SODaSEntry> da = entry->getDAEntry();
    SOCmnPointer<SOAeSEntry> ae = entry->getAEEntry();

    SOCmnPointer<CCreatorDA> daCreator(kitNew<CCreatorDA>());
    da->setCreator(daCreator.get());
    SOCmnPointer<CCreatorAE> aeCreator(kitNew<CCreatorAE>());
    ae->setCreator(aeCreator.get());

    entry->initialize(m_serverKind, kDAClassId, kAEClassId, m_hInstance, 0);
    entry->setSecurityLevels(1, 3, 1, 3);

    // The low word of kVersion is the major number and the high word the minor number, and both
    // kit entries get the same pair.
    const auto major = static_cast<std::uint16_t>(kVersion & 0xFFFF);
    const auto minor = static_cast<std::uint16_t>(kVersion >> 16);
    da->setRegistrationTexts(kDAProgId, kDAVersionIndependentProgId, kDescription, m_serviceName);
    da->setVendorInfo(kVendor);
    da->setVersionInfo(major, minor, kBuild);
    ae->setRegistrationTexts(kAEProgId, kAEVersionIndependentProgId, kDescription, m_serviceName);
    ae->setVendorInfo(kVendor);
    ae->setVersionInfo(major, minor, kBuild);

    entry->setCheckParameter(30000, 0, 180000);
    da->setScanRate(kScanRateMs);

    SOCmnPointer<CEventHandler> handler(kitNew<CEventHandler>());
    entry->setEventHandler(handler.get());

    // Tests stand in for a kit that refuses to start here.
    if (platform::failNow("OpcManager::init"))
        return 0;
    // 1 only when the kit started.
    return entry->start() ? 1 : 0;
}

HRESULT OpcManager::registerServer(std::string& why) {
    SOCmnPointer<SOAsSEntry> entry = SOAsSEntry::getInstance();
    if (!entry) {
        why = "the OPC server kit is not set up";
        return E_UNEXPECTED;
    }
    // The categories are registered even when the server step failed, but then with null in place
    // of why, so why keeps the server's reason. The server's failure wins over the categories'
    // result: a failed server step with successful categories still returns the server's error.
    HRESULT hr = entry->registerServer(&why);
    const HRESULT categories = entry->registerCategories(FAILED(hr) ? nullptr : &why);
    return FAILED(hr) ? hr : categories;
}

HRESULT OpcManager::unregisterServer(std::string& why) {
    SOCmnPointer<SOAsSEntry> entry = SOAsSEntry::getInstance();
    if (!entry) {
        why = "the OPC server kit is not set up";
        return E_UNEXPECTED;
    }
    // Same order and result rule as registerServer.
    HRESULT hr = entry->unregisterServer(&why);
    const HRESULT categories = entry->unregisterCategories(FAILED(hr) ? nullptr : &why);
    return FAILED(hr) ? hr : categories;
}

// ---- object spaces -----------------------------------------------------------------------------

int OpcManager::createNamespace() {
    // 0 when any step of building failed; the namespace is then partly built.
    if (!buildObjectSpaces())
        return 0;
    kitTrace(opctrace::kInfo, opctrace::kGroupCfg, kOpcId, "Creating namespace finished");
    return 1;
}

int OpcManager::buildObjectSpaces() {
    // Returns 0 at the first failing step and leaves in place whatever earlier steps built.
    kitTrace(opctrace::kDebug, opctrace::kGroupCfg, kOpcId, "Building ObjectSpaces");

    // AE event space: the seven categories with their attributes, in this order. The names of
    // 10010..10012 are those of the named identifiers now (before config.xml renames them).
    SOCmnPointer<SOAeSEntry> ae = getSOAeSEntry();
    if (ae) {
        // Every CV attribute is named "CV" except in Resource Event, whose null names are resolved
        // below.
        const std::vector<CategoryDef> categories = {
            {1, "Call Event", {{kCvAttributeId, "CV", VT_I4}}},
            {2,
             "Resource Event",
             {{kCvAttributeId, nullptr, VT_UI4},
              {nid::CallId, nullptr, VT_I4},
              {nid::CallItemId, nullptr, VT_BSTR},
              {nid::BgmChannel, nullptr, VT_BSTR}}},
            {3, "Alarm Event", {{kCvAttributeId, "CV", VT_I4}}},
            {5, "Network Controller Event", {{kCvAttributeId, "CV", VT_I4}}},
            {6, "Command Result Event", {{kCvAttributeId, "CV", VT_I4}}},
            {7,
             "Unit Event",
             {{kCvAttributeId, "CV", VT_I4},
              {10014, "Description", VT_BSTR},
              {10015, "AudioInput", VT_BSTR},
              {10016, "Routing", VT_BSTR},
              {10017, "Priority", VT_I4},
              {10018, "UnitName", VT_BSTR},
              {10019, "SerialNumber", VT_BSTR},
              {10020, "InputContactName", VT_BSTR},
              {10021, "UnitType", VT_BSTR}}},
            {8, "Global Error Event", {{kCvAttributeId, "CV", VT_I4}}},
        };
        SOCmnPointer<SOAeSEventSpaceRoot> eventSpace = ae->getEventSpaceRoot();
        for (const CategoryDef& c : categories) {
            if (eventSpace->getCategory(c.id))
                continue; // built by an earlier call
            SOCmnPointer<SOAeSCategory> category(kitNew<SOAeSCategory>(c.id, c.name, 1));
            for (const AttributeDef& a : c.attributes) {
                // The attribute's fixed name is used if it has one. Otherwise the CV id takes the
                // configured m_cvAttributeName, and any other id takes its named identifier's
                // current name.
                SOCmnString name;
                if (a.name)
                    name = a.name;
                else if (a.id == kCvAttributeId)
                    name = m_cvAttributeName;
                else
                    name = namedId(a.id).getName();
                SOCmnPointer<SOAeSAttribute> attribute(kitNew<SOAeSAttribute>(a.id, name, a.type));
                category->addAttribute(attribute.get());
            }
            eventSpace->addCategory(category.get());
        }
    }

    // The reader writes state cells and tag names back into this manager through the pointer it
    // receives.
    SOCmnPointer<CXmlConfigFilePeek> reader(kitNew<CXmlConfigFilePeek>(m_configFileName, this));
    SOCmnPointer<SODaSNameSpaceRoot> root = daRoot();
    if (!root)
        return 0;
    // Both tags exist before the file is read, so getErrorTag and getSystemTag return objects even
    // when building stops early.
    m_errorTag.attach(kitNew<CTag>());
    m_systemTag.attach(kitNew<CTag>());

    if (!reader->readFile()) {
        // Error level: without these lines a process that ends here would leave no reason behind.
        reader->traceUnreadable(kOpcId);
        return 0;
    }
    // A document broken before the end of its root element is refused here already: the full
    // pass refuses it anyway, and the address space must not be built from half a file. The
    // reader has traced where the document breaks.
    if (!reader->parseConfiguration())
        return 0;
    kitTrace(opctrace::kInfo, opctrace::kGroupCfg, kOpcId, "Parsing Xml successful");
    // Only a configuration of version 3.0 is accepted.
    if (!reader->getVersion30()) {
        kitTrace(opctrace::kError, opctrace::kGroupCfg, kOpcId,
                 "The version of the XML file configuration is not 3.0");
        return 0;
    }

    // The command lists go onto the command tag that the first pass created, before the full pass
    // can rename any command.
    if (SOCmnPointer<SOCmnElement> leaf = root->findLeaf(CCMDTag::kName))
        if (auto* cmd = dynamic_cast<CCMDTag*>(leaf.get()))
            cmd->initCMDProperties();

    // The number of call-item tags created below.
    m_nrCallItems = reader->getNrCallItems();

    // Offer every StateID to the reader's state messages (row by row up to the first empty one).
    for (unsigned type = 0; type < StateTranslationTable::kRows; ++type) {
        // The result-type row offers only its first column; every other row offers up to kColumns.
        const unsigned columns =
            type == CXmlConfigFile::kResultTypeIndex ? 1 : StateTranslationTable::kColumns;
        for (unsigned col = 0; col < columns; ++col) {
            StateTranslationEntry* cell = m_stateTable.configCell(static_cast<std::int32_t>(type), col);
            // A missing cell or the first empty StateID ends the row, so cells after a gap are
            // never offered.
            if (!cell || cell->StateID.isEmpty())
                break;
            reader->getStateMessage(type, cell->StateID);
        }
    }

    // Call-item tags.
    for (std::uint32_t i = 0; i < m_nrCallItems; ++i) {
        SOCmnPointer<CTag> tag(kitNew<CTag>());
        // Names run from 0: with three call items they end in _0, _1 and _2.
        tag->setName(SOCmnString::sprintf("%s_%d", kCallItemPrefix, static_cast<int>(i)));
        tag->setDatapointType("Call");
        root->addLeaf(tag.get());
        tag->setAccessRights(SODaSItemTag::kAccessReadWrite);
        tag->initProperties();
    }

    // The "Error" tag gets its type only after it is added, so it holds no value until the
    // global error state first sets it.
    m_errorTag->setName(getErrorName());
    root->addLeaf(m_errorTag.get());
    m_errorTag->setDatapointType("Error");
    m_errorTag->initProperties();
    // A constant DatapointType property that carries the error type; it is skipped if the kit
    // returns no property.
    if (SOCmnPointer<SODaSProperty> p =
            m_errorTag->addProperty(nid::DatapointType, namedId(nid::DatapointType).getName()))
        p->setConstantValue(platform::Variant::fromUI4(CAliasTag::kTypeError));

    // The system tag: always "OK".
    m_systemTag->setName(getSystemName());
    m_systemTag->setDatapointType("Calvora");
    root->addLeaf(m_systemTag.get());
    m_systemTag->initProperties();
    if (SOCmnPointer<SODaSProperty> p =
            m_systemTag->addProperty(nid::DatapointType, namedId(nid::DatapointType).getName()))
        p->setConstantValue(platform::Variant::fromUI4(CAliasTag::kTypeSystem));
    SOCmnString stateId;
    // The constant value is the state table's translation of the initial system state, so it
    // follows the configured state cells.
    const std::uint32_t ok = Translate_OI2CurrentValue(CAliasTag::kTypeSystem, kInitialStateSystem, stateId);
    m_systemTag->setConstantValue(platform::Variant::fromUI4(ok));
    // Quality is set good at once because the value never changes.
    m_systemTag->updateQuality(OPC_QUALITY_GOOD);
    return 1;
}

void OpcManager::setCommandTagValue() {
    // Writes the current result value onto the command tag; nothing happens without a DA root.
    if (SOCmnPointer<SODaSNameSpaceRoot> root = daRoot())
        CCMDTag::setValueFromResult(*root, getResultValue());
}

// ---- start -----------------------------------------------------------------------------------

void OpcManager::traceIdentity() const {
    kitTrace(opctrace::kError, opctrace::kGroupMsc, kMgrId, "DA Server vendor ID: %s",
             kDAVersionIndependentProgId);
    kitTrace(opctrace::kError, opctrace::kGroupMsc, kMgrId, "DA Server name: %s", kDescription);
    kitTrace(opctrace::kError, opctrace::kGroupMsc, kMgrId, "AE Server vendor ID: %s",
             kAEVersionIndependentProgId);
    kitTrace(opctrace::kError, opctrace::kGroupMsc, kMgrId, "AE Server name: %s", kDescription);
    kitTrace(opctrace::kError, opctrace::kGroupMsc, kMgrId, "Vendor info: %s", kVendor);
    // The minor word 0x0201 reads as its two bytes: Version: 4.2.1.0.
    kitTrace(opctrace::kError, opctrace::kGroupMsc, kMgrId, "Version: %d.%d.%d.%d",
             static_cast<int>(kVersion & 0xFFFF), static_cast<int>((kVersion >> 24) & 0xFF),
             static_cast<int>((kVersion >> 16) & 0xFF), static_cast<int>(kBuild));
}

int OpcManager::start() {
    // Each setup step checks first whether it is already done (queue present, event created,
    // thread running), so a second call skips them but sends the initial events again.
    traceIdentity();

    if (!m_requestQueue.load()) {
        kitTrace(opctrace::kInfo, opctrace::kGroupCfg, kOpcId, "Starting RequstQueue");
        // m_requestQueueStorage owns the queue. The atomic pointer is stored with release order
        // only after the queue exists, so a thread that loads it with acquire sees a complete
        // queue.
        m_requestQueueStorage.reset(new (std::nothrow) SODaSRequestQueue());
        if (!m_requestQueueStorage)
            return 0;
        m_requestQueue.store(m_requestQueueStorage.get(), std::memory_order_release);
    }

    // Initial events: the tags of the device nodes, then the call-item tags of the root. The
    // root's other tags ("Error", the system tag, "CMD") send none.
    if (SOCmnPointer<SODaSNameSpaceRoot> root = daRoot()) {
        // The loops walk snapshots, so the tag lists may change while events are sent.
        for (const SOCmnPointer<SOCmnElement>& node : root->getBranchList().snapshot())
            for (const SOCmnPointer<SOCmnElement>& leaf : node->getLeafList().snapshot())
                if (CAliasTag* tag = CAliasTag::asServerTag(leaf.get()))
                    CTag::initAE(tag, "Init", CTag::InitAEMode::Startup);
        // Each device node's "State" tag is brought up to date on the application thread.
        for (const SOCmnPointer<SOCmnElement>& branch : root->getBranchList().snapshot())
            if (auto* node = dynamic_cast<CNode*>(branch.get()))
                node->postUpdateNCTag();
        for (const SOCmnPointer<SOCmnElement>& leaf : root->getLeafList().snapshot()) {
            CAliasTag* tag = CAliasTag::asServerTag(leaf.get());
            if (tag && tag->getDatapointType() == CAliasTag::kTypeCall)
                CTag::initAE(tag, "Init", CTag::InitAEMode::Startup);
        }
    }

    // The index stays -1 until the event exists. A failure here returns 0 after the queue and the
    // initial events are already in place.
    if (m_requestEventIndex.load() == -1) {
        const int index = m_ioThread.createEvent(platform::Event::Reset::Automatic);
        if (index == -1)
            return 0;
        m_requestEventIndex.store(index, std::memory_order_release);
    }

    // The thread starts last because ioThread reads both the event index and the queue.
    if (!m_ioThread.isRunning()) {
        if (!m_ioThread.start([this] { ioThread(); })) {
            kitTrace(opctrace::kError, opctrace::kGroupCfg, kOpcId, "!!! Starting ioThread failed !!!");
            return 0;
        }
        kitTrace(opctrace::kDebug, opctrace::kGroupCfg, kOpcId, "Starting ioThread successful");
    }

    kitTrace(opctrace::kInfo, opctrace::kGroupCfg, kOpcId, "Creating tags finished");
    // Set only when every step succeeded.
    m_tagsCreated.store(1, std::memory_order_release);
    return 1;
}

platform::Event* OpcManager::getRequestEvent() const {
    // Null while the index is negative: before start, and again once shutdown sets it back to -1.
    const std::int32_t index = m_requestEventIndex.load(std::memory_order_acquire);
    return index < 0 ? nullptr : m_ioThread.getEvent(static_cast<std::uint32_t>(index));
}

SODaSRequestQueue* OpcManager::instanceRequestQueue() {
    OpcManager* opc = getInstance();
    // A static form for callers without a manager; null when no instance exists.
    // instanceRequestEvent below works the same way.
    return opc ? opc->getRequestQueue() : nullptr;
}

platform::Event* OpcManager::instanceRequestEvent() {
    OpcManager* opc = getInstance();
    return opc ? opc->getRequestEvent() : nullptr;
}

// ---- ioThread ----------------------------------------------------------------------------------

void OpcManager::ioThread() {
    for (;;) {
        // Waits without a timeout. The stop event ends the loop, the request event serves the
        // queue, and any other event is ignored.
        const int index = m_ioThread.waitForEvents(platform::kInfinite);
        if (index == static_cast<int>(SOCmnThread::kStopEventIndex))
            return;
        // Once shutdown has set the index to -1, no event matches any more and requests are no
        // longer served.
        if (index != m_requestEventIndex.load(std::memory_order_acquire))
            continue;
        serveRequests();
    }
}

void OpcManager::serveRequests() {
    SODaSRequestQueue* queue = m_requestQueue.load(std::memory_order_acquire);
    if (!queue)
        return;
    // The whole batch, handlers and their commands included, runs under the queue's lock.
    SODaSRequestQueue::Guard batch(*queue);
    // Walks a snapshot and skips requests already completed, for example by a handler in an
    // earlier batch.
    for (const SOCmnPointer<SODaSRequest>& request : queue->snapshot()) {
        if (request->isCompleted())
            continue;
        SOCmnPointer<SODaSItemTag> item = request->getItem();
        if (request->getOperation() == SODaSRequest::kOperationRead) {
            if (item)
                item->handleRequest(request.get());
            // The kit answers the read from the tag's cache.
            request->complete(S_OK);
        } else if (item) {
            item->handleRequest(request.get()); // the handler completes the write
        } else {
            // A write nobody can serve would otherwise stay queued for ever.
            request->complete(E_FAIL);
        }
    }
    // Completed requests are removed only after the whole batch, while the batch guard is still
    // held.
    purgeCompletedRequests();
}

void OpcManager::purgeCompletedRequests() {
    if (SODaSRequestQueue* queue = m_requestQueue.load(std::memory_order_acquire))
        queue->removeIf([](const SOCmnPointer<SODaSRequest>& r) { return r->isCompleted(); });
}

void OpcManager::failQueuedRequests() {
    SODaSRequestQueue* queue = m_requestQueue.load(std::memory_order_acquire);
    if (!queue)
        return;
    // Nobody serves these any more; their clients must not wait for a kit stop to hear it.
    for (const SOCmnPointer<SODaSRequest>& request : queue->snapshot())
        request->complete(E_FAIL);
    // Dropping the failed entries leaves a later serve nothing to find.
    queue->removeAll();
}

void OpcManager::stopIoThread() {
    m_ioThread.stop();
}

// ---- shutdown ------------------------------------------------------------------------------------

void OpcManager::shutdown() {
    // ioThread stops first, so no request is served while clients are told to go. The startup
    // events are set so that nothing waiting on them stays blocked.
    stopIoThread();
    signalStartupEvents();

    platform::Event shutdownEvent(platform::Event::Reset::Automatic);
    bool pause = false;
    SOCmnPointer<SOAeSEntry> ae = getSOAeSEntry();
    // AE sends its shutdown request when its object root has servers; DA sends once, at the first
    // server that has a client.
    if (ae && ae->getObjectRoot()->hasServers()) {
        ae->sendShutdownRequest(kShutdownReason);
        pause = true;
    }
    if (SOCmnPointer<SODaSEntry> da = getSODaSEntry()) {
        for (const SOCmnPointer<SOSrvServer>& server : da->getServers()) {
            if (server->hasClient()) {
                da->sendShutdownRequest(kShutdownReason);
                pause = true;
                break;
            }
        }
    }
    // A fixed pause that gives the clients time to let go; nothing sets the event.
    if (pause) {
        // The hook, when set, replaces the timed wait and receives the same pause length.
        if (m_shutdownPauseHook)
            m_shutdownPauseHook(m_shutdownPauseMs);
        else
            shutdownEvent.wait(m_shutdownPauseMs);
    }

    // The index returns to -1 before the queue is failed, so getRequestEvent gives null from here
    // on.
    m_requestEventIndex.store(-1, std::memory_order_release);
    failQueuedRequests();
    // The kit stops last, after every queued request has its answer.
    if (SOCmnPointer<SOAsSEntry> entry = SOAsSEntry::getInstance())
        entry->stop();
}

void OpcManager::abortStart() {
    stopIoThread();
    failQueuedRequests();
    // The kit stops before the waiting clients are let go, so none of them gets served.
    if (SOCmnPointer<SOAsSEntry> entry = SOAsSEntry::getInstance())
        entry->stop();
    // The startup events are set only after the stop, so a waiter resumes to find the kit already
    // stopped.
    signalStartupEvents();
}

void OpcManager::signalStartupEvents() {
    m_nameSpaceEvent.set();
    m_ioEvent.set();
}

void OpcManager::releaseServerRoots() {
    // No write reaches a tag any more: the command parser kept between writes goes with the tags.
    CXmlParseCMD::releaseKept();
    // Empties the DA namespace and object roots and the AE area and event spaces; a missing entry
    // is skipped.
    if (SOCmnPointer<SODaSEntry> da = getSODaSEntry()) {
        emptyElement(da->getNameSpaceRoot(0).get());
        emptyElement(da->getObjectRoot().get());
    }
    if (SOCmnPointer<SOAeSEntry> ae = getSOAeSEntry()) {
        emptyElement(ae->getAreaSpaceRoot(0).get());
        emptyElement(ae->getEventSpaceRoot().get());
    }
}

void OpcManager::terminateEntry() {
    if (SOCmnPointer<SOAsSEntry> entry = SOAsSEntry::getInstance())
        entry->terminate();
}

// ---- state translation ---------------------------------------------------------------------------

std::uint32_t OpcManager::Translate_OI2CurrentValue(std::uint32_t datapointType, std::uint32_t stateValue,
                                                    SOCmnString& stateId) const {
    // Both overloads delegate to the state table; the second also returns the cell's additional
    // attribute flags.
    return m_stateTable.translate(datapointType, stateValue, stateId);
}

std::uint32_t OpcManager::Translate_OI2CurrentValue(std::uint32_t datapointType, std::uint32_t stateValue,
                                                    SOCmnString& stateId,
                                                    std::uint8_t& additionalAttributes) const {
    return m_stateTable.translate(datapointType, stateValue, stateId, &additionalAttributes);
}

std::uint32_t OpcManager::getStateEntry(std::uint32_t datapointType, std::uint32_t column,
                                        SOCmnString& stateId) const {
    return m_stateTable.getStateEntry(datapointType, column, stateId);
}

SOCmnPointer<CTag> OpcManager::getErrorTag() const {
    return m_errorTag;
}
SOCmnPointer<CTag> OpcManager::getSystemTag() const {
    return m_systemTag;
}

// ---- what the configuration readers write --------------------------------------------------------

void OpcManager::getStateCell(unsigned typeIndex, unsigned column, std::uint32_t& cv, SOCmnString& stateId) {
    // A cell outside the table leaves cv and stateId unchanged.
    if (StateTranslationEntry* cell = m_stateTable.configCell(static_cast<std::int32_t>(typeIndex), column)) {
        cv = cell->CV;
        stateId = cell->StateID;
    }
}

void OpcManager::setStateCellValue(unsigned typeIndex, unsigned column, std::uint32_t cv) {
    // A write to a cell outside the table is ignored; the two setters below behave the same way.
    if (StateTranslationEntry* cell = m_stateTable.configCell(static_cast<std::int32_t>(typeIndex), column))
        cell->CV = cv;
}

void OpcManager::setStateCellStateId(unsigned typeIndex, unsigned column, const SOCmnString& stateId) {
    if (StateTranslationEntry* cell = m_stateTable.configCell(static_cast<std::int32_t>(typeIndex), column))
        cell->StateID = stateId;
}

void OpcManager::setStateCellAdditionalAttributes(unsigned typeIndex, unsigned column, std::uint8_t flag) {
    if (StateTranslationEntry* cell = m_stateTable.configCell(static_cast<std::int32_t>(typeIndex), column))
        cell->AdditionalAttributes = flag;
}

const SOCmnString* OpcManager::tagNameSlot(CXmlConfigTagName which) const {
    // Maps each name kind to its member; a value outside the listed kinds gives null.
    switch (which) {
    case CXmlConfigTagName::Fault:
        return &m_faultName;
    case CXmlConfigTagName::Emergency:
        return &m_emergencyName;
    case CXmlConfigTagName::State:
        return &m_stateName;
    case CXmlConfigTagName::System:
        return &m_systemName;
    case CXmlConfigTagName::Error:
        return &m_errorName;
    }
    return nullptr;
}

SOCmnString OpcManager::tagName(CXmlConfigTagName which) const {
    // Read under m_nameLock so that a name is never read while setTagName replaces it; a kind
    // without a slot gives an empty name.
    std::lock_guard<std::mutex> g(m_nameLock);
    const SOCmnString* slot = tagNameSlot(which);
    return slot ? *slot : SOCmnString();
}

SOCmnString OpcManager::getTagName(CXmlConfigTagName which) {
    // Non-const form of tagName.
    return tagName(which);
}

void OpcManager::setTagName(CXmlConfigTagName which, const SOCmnString& name) {
    // Replaced under the same lock that tagName reads with; a kind without a slot is ignored.
    std::lock_guard<std::mutex> g(m_nameLock);
    if (const SOCmnString* slot = tagNameSlot(which))
        *const_cast<SOCmnString*>(slot) = name;
}
