/*
 * Implements the data tag's kit hooks and helpers. Construction makes every tag a readable VT_I4
 * data tag whose reads and writes go to the OPC manager's request queue; a written text is parsed
 * as a command and carried out on the tag itself. The property hooks expose the datapoint-type
 * property to every typed tag and three resource properties to zone, zone-group and control-output
 * tags. initAE builds a simple AE event from a tag's cache, a call tag's message coming from the
 * state table. The Texts block, made on first use, and its lock guard the unit texts, the BGM
 * routing text and the call and routing property values.
 */
#include "srv/opc/CTag.h"

#include <memory>

#include "kit/SOAeSEntry.h"
#include "kit/SOAeSEvent.h"
#include "kit/SOCmnException.h"
#include "kit/SODaSEntry.h"
#include "kit/SODaSProperty.h"
#include "kit/SODaSRequest.h"
#include "runtime/NameList.h"
#include "srv/app/NamedId.h"
#include "srv/opc/CCommandObject.h"
#include "srv/opc/CXmlParseCMD.h"
#include "srv/opc/OpcManager.h"
#include "srv/opc/OpcTrace.h"

namespace {

// The operational index translated to a call's current value and state text at start-up.
constexpr std::uint32_t kOiCallInactive = 7;
// The cells of the Call row that a call tag's value can come from (plain and faulty states).
constexpr std::uint32_t kCallColumns = 9;
// Every first event carries this severity.
constexpr std::uint32_t kSeverityInit = 1;

// The types that carry the call id, call item id and BGM channel properties.
bool isResourceType(std::uint16_t t) {
    return t == CAliasTag::kTypeZone || t == CAliasTag::kTypeZoneGroup || t == CAliasTag::kTypeControlOutput;
}

bool isResourceProperty(std::uint32_t id) {
    return id == nid::CallId || id == nid::CallItemId || id == nid::BgmChannel;
}

} // namespace

CTag::CTag() {
    setIOMode(kIOModeQueue | kIOModeFlag);
    setAccessRights(kAccessRead);
    setNativeDatatype(VT_I4);
    // The user data tells data tags from alias tags, as CRequest's alias test does.
    setUserData(kKindDataTag);
}

CTag::~CTag() {
    kitTrace(opctrace::kInfo, opctrace::kGroupMsc, "CTag", "CTag::~CTag");
    // The block may never have been made; deleting null does nothing.
    delete m_texts.load(std::memory_order_acquire);
}

CTag::Texts& CTag::texts() const {
    // Acquire pairs with the exchange's release, so a thread that sees the pointer sees a fully
    // built block.
    Texts* t = m_texts.load(std::memory_order_acquire);
    if (t)
        return *t;
    // Two threads may race to make the block; the loser drops its own and takes the winner's.
    auto made = std::make_unique<Texts>();
    // On a failed exchange t receives the stored pointer; release runs only on success, so
    // ownership passes to m_texts exactly once.
    if (m_texts.compare_exchange_strong(t, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
        return *made.release();
    return *t;
}

bool CTag::setParentBranch(SOCmnElement* parent) {
    if (!CAliasTag::setParentBranch(parent))
        return false;
    const std::uint16_t type = getDatapointType();
    // Types from kTypeCall to kTypeError, except kTypeResult, take the start value; a null parent
    // (unparenting) leaves the cache alone.
    if (parent && type >= kTypeCall && type <= kTypeError && type != kTypeResult) {
        // Every new data tag starts with the "Result" cell's value.
        if (OpcManager* opc = OpcManager::getInstance())
            getCache()->set(platform::Variant::fromUI4(opc->getResultValue()), OPC_QUALITY_GOOD);
    }
    return true;
}

void CTag::handleRequest(SODaSRequest* request) {
    if (!request || request->getOperation() == SODaSRequest::kOperationRead)
        return; // ioThread completes reads; the kit answers them from the cache
    CXmlParseCMD::Lease parser;
    HRESULT result;
    const platform::Variant& value = request->getWriteValue();
    // Only a UTF-8 string can be a command: other types fail with OPC_E_BADTYPE, invalid UTF-8
    // with E_FAIL, and a parse error keeps the parser's result.
    if (value.vt() != VT_BSTR) {
        result = OPC_E_BADTYPE;
    } else if (!platform::isValidUtf8(value.bstr())) {
        result = E_FAIL;
    } else {
        result = parser->parseCommand(value.bstr(), "CTag");
        if (SUCCEEDED(result)) {
            // The tag written to is the target, whatever the text's address names.
            SOCmnPointer<CCommandObject> command(parser->createCommandObject());
            DoCommand(this, command.get());
        }
    }
    // The written text never becomes the tag's value.
    request->complete(result, false, OPC_QUALITY_GOOD, false);
}

void CTag::handlePropertyRequest(SODaSProperty*, SODaSRequest* request) {
    // Property values come only from setConstantValue in this class, so any request reaching this
    // hook is refused.
    if (request)
        request->complete(OPC_E_BADRIGHTS);
}

bool CTag::isPropertySupported(std::uint32_t propertyId) {
    const std::uint16_t type = getDatapointType();
    // Type 0 means no datapoint type: such a tag supports and lists no properties.
    if (type == 0)
        return false;
    if (propertyId == nid::DatapointType)
        return true;
    // Example: a zone tag supports CallId, CallItemId and BgmChannel besides the datapoint type; a
    // call tag supports only the datapoint-type property.
    return isResourceType(type) && isResourceProperty(propertyId);
}

void CTag::getProperties(std::vector<SODaSPropertyData>& list) {
    const std::uint16_t type = getDatapointType();
    if (type == 0)
        return;
    const SOCmnString itemId = getItemID();
    SODaSPropertyData dpt;
    dpt.id = nid::DatapointType;
    // This property's name and item id use its number, while the resource properties below use
    // their names.
    dpt.name = SOCmnString::sprintf("%lu", static_cast<unsigned long>(nid::DatapointType));
    dpt.datatype = VT_UI4;
    // Described by the named identifier, as the "Error" and system tags show the same property.
    dpt.description = namedId(nid::DatapointType).getName();
    dpt.itemID = SOCmnString::sprintf("%s%c%lu", itemId.c_str(), SODaSEntry::kPropertyDelimiter,
                                      static_cast<unsigned long>(nid::DatapointType));
    list.push_back(dpt);
    if (!isResourceType(type))
        return;
    for (std::uint32_t id : {nid::CallId, nid::CallItemId, nid::BgmChannel}) {
        SODaSPropertyData p;
        p.id = id;
        p.name = namedId(id).getName();
        p.description = p.name;
        // CallId is the only numeric one; the call item id and channel are strings.
        p.datatype = id == nid::CallId ? VT_UI4 : VT_BSTR;
        p.itemID =
            SOCmnString::sprintf("%s%c%s", itemId.c_str(), SODaSEntry::kPropertyDelimiter, p.name.c_str());
        list.push_back(p);
    }
}

bool CTag::initProperty(SODaSProperty* property) {
    if (!property)
        return false;
    const std::uint32_t id = property->getPropertyId();
    // Only the ids announced by getProperties are initialised; any other id is refused.
    if (id != nid::DatapointType && !isResourceProperty(id))
        return false;
    property->setDescription(SOCmnString());
    property->setAccessRights(kAccessRead);
    if (id == nid::DatapointType) {
        property->setNativeDatatype(VT_UI4);
        // The datapoint type becomes a constant now; the resource properties get theirs from
        // setResourceProperties.
        property->setConstantValue(platform::Variant::fromUI4(getDatapointType()));
    } else {
        property->setNativeDatatype(id == nid::CallId ? VT_UI4 : VT_BSTR);
    }
    return true;
}

std::unique_lock<std::mutex> CTag::lockPropertyValues() {
    // Only a call tag's properties change as a set (setCallProperties); its block of texts is
    // made for it at its first call anyway.
    if (getDatapointType() != kTypeCall)
        return {};
    return std::unique_lock<std::mutex>(texts().lock);
}

// Reads and writes alike go to the OPC manager's request queue and wake its ioThread.
SODaSRequestQueue* CTag::getReadQueue() {
    return OpcManager::instanceRequestQueue();
}
SODaSRequestQueue* CTag::getWriteQueue() {
    return OpcManager::instanceRequestQueue();
}
platform::Event* CTag::getReadEvent() {
    return OpcManager::instanceRequestEvent();
}
platform::Event* CTag::getWriteEvent() {
    return OpcManager::instanceRequestEvent();
}

std::uint32_t CTag::categoryOf(std::uint16_t type) {
    switch (type) {
    case kTypeCall:
        return 1; // "Call Event"
    case kTypeZone:
    case kTypeZoneGroup:
    case kTypeControlOutput:
        return 2; // "Resource Event"
    case kTypeFault:
    case kTypeEmergency:
        return 3; // "Alarm Event"
    case kTypeNcError:
        return 5; // "Network Controller Event"
    case kTypeError:
        return 8; // "Global Error Event"
    default:
        // Unit types span kTypeFirstUnit to kTypeLastUnit; any other unlisted type yields 0, which
        // initAE treats as no event.
        return type >= kTypeFirstUnit && type <= kTypeLastUnit ? 7 : 0; // "Unit Event"
    }
}

void CTag::initAE(CAliasTag* tag, const SOCmnString& message, InitAEMode mode, SOAeSSubscription* only,
                  SOAeSSubscription* refreshOf, std::uint32_t refreshId) {
    // Nothing is sent for a null tag, a tag without a cache or a type without a category.
    if (!tag)
        return;
    SOCmnPointer<SODaSCache> cache = tag->getCache();
    if (!cache)
        return;
    const std::uint16_t type = tag->getDatapointType();
    const std::uint32_t category = categoryOf(type);
    if (category == 0)
        return;

    SOCmnString text = message;
    // Tags other than call tags report the cached value with the caller's message.
    platform::Variant value = cache->getValue();
    OpcManager* opc = OpcManager::getInstance();
    if (type == kTypeCall && opc) {
        if (mode == InitAEMode::Startup) {
            // At start-up every call item is inactive.
            SOCmnString stateId;
            // The translation also fills stateId, which becomes the event's message.
            const std::uint32_t cv = opc->Translate_OI2CurrentValue(kTypeCall, kOiCallInactive, stateId);
            value = platform::Variant::fromUI4(cv);
            text = stateId;
        } else {
            // A client subscribing later learns the state the call is in now, never "Inactive"
            // on a guess: the message is the text of the Call cell that holds the cached value.
            platform::Variant cv;
            // The cached value is compared as VT_UI4; if it does not convert, or no cell among the
            // first kCallColumns columns holds it, the caller's message stays.
            if (SUCCEEDED(value.changeType(VT_UI4, cv))) {
                for (std::uint32_t col = 0; col < kCallColumns; ++col) {
                    const StateTranslationEntry* cell = opc->getStateTable().cell(kTypeCall, col);
                    if (cell && cell->CV == cv.ui4()) {
                        text = cell->StateID;
                        break;
                    }
                }
            }
        }
    }

    // One timestamp serves the event and, at start-up, the tag's own update.
    const platform::FileTime now = platform::fileTimeNow();
    SOCmnPointer<SOAeSEvent> event =
        SOAeSEvent::createSimpleEvent(category, tag->getItemID(), kSeverityInit, text, now);
    // Without an event nothing is sent and a start-up tag keeps its value.
    if (!event)
        return;
    // The CV attribute is converted to the type its category declares.
    event->addAttributeValue(OpcManager::kCvAttributeId,
                             asAttributeType(category, OpcManager::kCvAttributeId, value));
    // A refresh only reports: it returns before the start-up update below.
    if (refreshOf) {
        refreshOf->refreshEvent(refreshId, *event);
        return;
    }
    kitTrace(opctrace::kDebug, opctrace::kGroupSnd, "CTag::initAE", "pInitEvent->fire()");
    event->fire(only);

    if (mode == InitAEMode::Startup)
        tag->updateValue(value, OPC_QUALITY_GOOD, now);
}

void CTag::getLastUnitInfo(SOCmnString& unitName, SOCmnString& serialNumber, SOCmnString& inputContactName,
                           SOCmnString& unitType) const {
    Texts* t = m_texts.load(std::memory_order_acquire);
    // No block means setLastUnitInfo never ran on this tag.
    if (!t) {
        unitName.empty();
        serialNumber.empty();
        inputContactName.empty();
        unitType.empty();
        return;
    }
    // The four texts are copied under one lock, so a reader never mixes two updates.
    std::lock_guard<std::mutex> g(t->lock);
    unitName = t->lastUnitName;
    serialNumber = t->lastSerialNumber;
    inputContactName = t->lastInputContactName;
    unitType = t->lastUnitType;
}

void CTag::setLastUnitInfo(const SOCmnString& unitName, const SOCmnString& serialNumber,
                           const SOCmnString& inputContactName, const SOCmnString& unitType) {
    // Writing makes the block on first use.
    Texts& t = texts();
    std::lock_guard<std::mutex> g(t.lock);
    t.lastUnitName = unitName;
    t.lastSerialNumber = serialNumber;
    t.lastInputContactName = inputContactName;
    t.lastUnitType = unitType;
}

SOCmnString CTag::getBgmRouting() const {
    Texts* t = m_texts.load(std::memory_order_acquire);
    // No block means no routing was ever stored, so the result is empty.
    if (!t)
        return SOCmnString();
    std::lock_guard<std::mutex> g(t->lock);
    return t->bgmRouting;
}

void CTag::setBgmRouting(const SOCmnString& routing) {
    Texts& t = texts();
    std::lock_guard<std::mutex> g(t.lock);
    t.bgmRouting = routing;
}

bool CTag::setResourceProperties(std::uint32_t callId, const SOCmnString& callItemId,
                                 const SOCmnString& bgmChannel) {
    // These are found by id, unlike the call properties, which are found by name.
    SOCmnPointer<SODaSProperty> id = getProperty(nid::CallId);
    SOCmnPointer<SODaSProperty> item = getProperty(nid::CallItemId);
    SOCmnPointer<SODaSProperty> bgm = getProperty(nid::BgmChannel);
    if (id)
        id->setConstantValue(platform::Variant::fromUI4(callId));
    if (item)
        item->setConstantValue(platform::Variant::fromBstr(callItemId.str()));
    if (bgm)
        bgm->setConstantValue(platform::Variant::fromBstr(bgmChannel.str()));
    // The found ones are set even when another is missing; the result only tells whether all three
    // were there.
    return id && item && bgm;
}

platform::Variant CTag::asAttributeType(std::uint32_t category, std::uint32_t attributeId,
                                        const platform::Variant& v) {
    SOCmnPointer<SOAeSEntry> ae = getSOAeSEntry();
    // Without an AE entry the value goes out unconverted.
    if (!ae)
        return v;
    SOCmnPointer<SOAeSCategory> cat = ae->getEventSpaceRoot()->getCategory(category);
    SOCmnPointer<SOAeSAttribute> attr = cat ? cat->getAttribute(attributeId) : SOCmnPointer<SOAeSAttribute>();
    if (!attr || v.isEmpty() || attr->getDatatype() == v.vt())
        return v;
    // A current value is a 32-bit word whichever way its category declares it: -1 (no state) is
    // 0xFFFFFFFF as VT_UI4 and -1 as VT_I4.
    if (attr->getDatatype() == VT_I4 && v.vt() == VT_UI4)
        return platform::Variant::fromI4(static_cast<std::int32_t>(v.ui4()));
    if (attr->getDatatype() == VT_UI4 && v.vt() == VT_I4)
        return platform::Variant::fromUI4(static_cast<std::uint32_t>(v.i4()));
    platform::Variant out;
    // Any other mismatch uses the variant's own conversion; if that fails the value goes out
    // unconverted.
    return SUCCEEDED(v.changeType(attr->getDatatype(), out)) ? out : v;
}

bool CTag::listContainsName(const SOCmnString& list, const SOCmnString& name) {
    return namelist::containsName(list.str(), name.str());
}

SOCmnPointer<SODaSProperty> CTag::findNamedProperty(std::uint32_t id) const {
    // The first property with the identifier's current name wins; none gives null.
    const SOCmnString name = namedId(id).getName();
    for (const SOCmnPointer<SODaSProperty>& p : getPropertyObjects())
        if (p && p->getName() == name)
            return p;
    return SOCmnPointer<SODaSProperty>();
}

SOCmnPointer<SODaSProperty> CTag::findRoutingProperty() const {
    return findNamedProperty(nid::Routing);
}

void CTag::setCallProperties(const CallProperties& v) {
    // Each call property is paired with the variant type it is stored as, in the order of
    // CallProperties.
    const std::pair<std::uint32_t, platform::Variant> values[] = {
        {nid::Routing, platform::Variant::fromBstr(v.routing.str())},
        {nid::Priority, platform::Variant::fromI4(v.priority)},
        {nid::Partial, platform::Variant::fromI2(v.partial)},
        {nid::StartChime, platform::Variant::fromBstr(v.startChime.str())},
        {nid::EndChime, platform::Variant::fromBstr(v.endChime.str())},
        {nid::LiveSpeech, platform::Variant::fromI2(v.liveSpeech)},
        {nid::AudioInput, platform::Variant::fromBstr(v.audioInput.str())},
        {nid::Messages, platform::Variant::fromBstr(v.messages.str())},
        {nid::Repeat, platform::Variant::fromI4(v.repeat)},
    };
    // Found before the lock: the property list has a lock of its own.
    SOCmnPointer<SODaSProperty> properties[std::size(values)];
    for (std::size_t i = 0; i < std::size(values); ++i)
        properties[i] = findNamedProperty(values[i].first);
    // Holding the texts' lock across all nine writes is what lockPropertyValues relies on: a
    // reader under that lock sees either all old or all new values.
    std::lock_guard<std::mutex> g(texts().lock);
    for (std::size_t i = 0; i < std::size(values); ++i)
        if (properties[i])
            properties[i]->setConstantValue(values[i].second);
}

SOCmnString CTag::getRoutingPropertyText() const {
    // Only a BGM channel tag reports its routing property text.
    if (getDatapointType() != kTypeBgmChannel)
        return SOCmnString();
    SOCmnPointer<SODaSProperty> property = findRoutingProperty();
    if (!property)
        return SOCmnString();
    // Read under the lock changeRoutingProperty writes under, so a half-applied report is never
    // seen.
    std::lock_guard<std::mutex> g(texts().lock);
    const platform::Variant value = property->getCache()->getValue();
    return value.vt() == VT_BSTR ? SOCmnString(value.bstr()) : SOCmnString();
}

// Only BGM channels take this; unlike applyCallRouting, the new routing is also kept as the BGM
// routing text.
bool CTag::applyBgmRouting(const SOCmnString& names, bool added) {
    if (getDatapointType() != kTypeBgmChannel)
        return false;
    // A report lists each name once; a name given twice in a row is taken once.
    return changeRoutingProperty(names, added, namelist::LastToFirst::SkipEmptyStopAtRepeat, true);
}

bool CTag::applyCallRouting(const SOCmnString& names, bool added) {
    // Call tags keep no BGM routing text, so only the property changes.
    return changeRoutingProperty(names, added, namelist::LastToFirst::SkipEmpty, false);
}

bool CTag::changeRoutingProperty(const SOCmnString& names, bool added, namelist::LastToFirst walk,
                                 bool keepBgmRouting) {
    // The property is found before the lock, as in setCallProperties.
    SOCmnPointer<SODaSProperty> property = findRoutingProperty();
    if (!property)
        return false;
    Texts& t = texts();
    std::lock_guard<std::mutex> g(t.lock);
    const platform::Variant value = property->getCache()->getValue();
    // A cached value that is no string counts as an empty routing.
    SOCmnString current = value.vt() == VT_BSTR ? SOCmnString(value.bstr()) : SOCmnString();
    // Each name is added to or removed from the working copy; the property is written once, after
    // the whole list.
    namelist::forEachNameFromLast(names.str(), walk, [&](std::string_view name) {
        if (added)
            namelist::addName(current, name);
        else
            namelist::removeName(current, name);
    });
    // The BGM text and the property get the same result under one lock.
    if (keepBgmRouting)
        t.bgmRouting = current;
    property->setConstantValue(platform::Variant::fromBstr(current.str()));
    return true;
}
