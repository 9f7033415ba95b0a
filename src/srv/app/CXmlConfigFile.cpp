/*
 * Reads config.xml through the kit's XML reader callbacks. handleStartElement turns each element's
 * local name into a CXmlConfigElement and dispatches it: datapointtype sets the current type
 * index, and the cv, item, state and property elements that follow fill that type's state cells
 * and name lists. command, parameter, trace and the wait-time elements go to the application and
 * trace settings, and the building elements go to CXmlConfigBuild.cpp. An element stack pairs each
 * pushed container with the reader's name-stack depth, so handleEndElement drops what an ended
 * element opened; the end of identifier applies the collected names. The refusal reason and the
 * debug indentation depth are shared by all instances.
 */
#include "srv/app/CXmlConfigFile.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <span>
#include <string_view>

#include "kit/SOCmnTrace.h"
#include "srv/app/CXmlConfigValue.h"
#include "srv/app/NamedId.h"
#include "srv/app/TraceSettings.h"

// Shared by every instance, and used only to indent debug lines. A read that stops with elements
// still open would leave it too high, so parseConfiguration corrects it in that case.
std::atomic<std::uint32_t> CXmlConfigFile::s_elementDepth{0};

namespace {

constexpr const char* kCfgId = "CLV_CFG";

struct ElementName {
    const char* name;
    CXmlConfigElement element;
};

// Lower-case local names, as localName() forms them.
constexpr ElementName kElements[] = {
    {"configuration30", CXmlConfigElement::Configuration30},
    {"initcomonstartup", CXmlConfigElement::InitComOnStartup},
    {"identifier", CXmlConfigElement::Identifier},
    {"datapointtype", CXmlConfigElement::DatapointType},
    {"item", CXmlConfigElement::Item},
    {"state", CXmlConfigElement::State},
    {"property", CXmlConfigElement::Property},
    {"command", CXmlConfigElement::Command},
    {"parameter", CXmlConfigElement::Parameter},
    {"cv", CXmlConfigElement::Cv},
    {"addressspace", CXmlConfigElement::AddressSpace},
    {"communicationunit", CXmlConfigElement::CommunicationUnit},
    {"device", CXmlConfigElement::Device},
    {"datapoint", CXmlConfigElement::Datapoint},
    {"inputalias", CXmlConfigElement::InputAlias},
    {"outputalias", CXmlConfigElement::OutputAlias},
    {"trace", CXmlConfigElement::Trace},
    {"tracefile", CXmlConfigElement::TraceFile},
    {"reconnectsyc", CXmlConfigElement::ReconnectSyc},
    {"parallelreconnect", CXmlConfigElement::ParallelReconnect},
    {"connectioncheck", CXmlConfigElement::ConnectionCheck},
    {"benchmark", CXmlConfigElement::Benchmark},
};

// Attribute names compare whole, without regard to case.
bool isAttribute(const char* name, std::string_view wanted) {
    return equalsNoCaseName(name, wanted);
}

// Visits an element's attributes in document order as (name, value).
template <class Visit>
void forEachAttribute(const char** attributes, Visit&& visit) {
    for (const char** a = attributes; a && a[0]; a += 2)
        visit(a[0], a[1]);
}

// The value of the first attribute of that name, or null.
const char* firstAttributeValue(const char** attributes, std::string_view wanted) {
    for (const char** a = attributes; a && a[0]; a += 2) {
        if (isAttribute(a[0], wanted))
            return a[1];
    }
    return nullptr;
}

// An attribute that an element knows, and what its value sets in the element's target.
template <class Target>
struct AttributeRule {
    const char* name;
    void (*apply)(Target& target, const char* value);
};

// The first rule for that attribute name, or null.
template <class Target, std::size_t N>
const AttributeRule<Target>* ruleFor(const AttributeRule<Target> (&rules)[N], const char* attribute) {
    // The first rule with the name wins; attributes that match no rule are ignored by the callers.
    for (const AttributeRule<Target>& rule : rules) {
        if (isAttribute(attribute, rule.name))
            return &rule;
    }
    return nullptr;
}

// trace and traceFile: the process's trace settings, applied to the trace after the load.
constexpr AttributeRule<TraceSettings> kTraceRules[] = {
    {"traceerror", [](TraceSettings& s, const char* v) { s.setErrorMask(parseUnsignedAttribute(v)); }},
    {"tracewarning", [](TraceSettings& s, const char* v) { s.setWarningMask(parseUnsignedAttribute(v)); }},
    {"traceinfo", [](TraceSettings& s, const char* v) { s.setInfoMask(parseUnsignedAttribute(v)); }},
    {"tracedebug", [](TraceSettings& s, const char* v) { s.setDebugMask(parseUnsignedAttribute(v)); }},
};
constexpr AttributeRule<TraceSettings> kTraceFileRules[] = {
    {"tracefile1", [](TraceSettings& s, const char* v) { s.setTraceFile(1, SOCmnString(v)); }},
    {"tracefile2", [](TraceSettings& s, const char* v) { s.setTraceFile(2, SOCmnString(v)); }},
    {"tracefilemaxsize",
     [](TraceSettings& s, const char* v) { s.setMaxFileSize(parseUnsignedAttribute(v)); }},
    {"tracefileenable", [](TraceSettings& s, const char* v) { s.setFileEnable(parseBoolAttribute(v)); }},
};

template <std::size_t N>
void applyTraceAttributes(const char** attributes, const AttributeRule<TraceSettings> (&rules)[N]) {
    // Without a settings instance the whole element is ignored. Repeated attributes apply in
    // order, so the last value stays.
    TraceSettings* settings = TraceSettings::getInstance();
    if (!settings)
        return;
    forEachAttribute(attributes, [&](const char* name, const char* value) {
        if (const AttributeRule<TraceSettings>* rule = ruleFor(rules, name))
            rule->apply(*settings, value);
    });
}

// command and parameter: an entry of one of the application's tables, and what its texts set.
struct TableEntry {
    // Refers to the application target for the duration of one renameTableEntry call only.
    CXmlConfigAppTarget& app;
    int index;
};
constexpr AttributeRule<TableEntry> kCommandRules[] = {
    {"name", [](TableEntry& e, const char* v) { e.app.setCommandName(e.index, SOCmnString(v)); }},
    {"description",
     [](TableEntry& e, const char* v) { e.app.setCommandDescription(e.index, SOCmnString(v)); }},
};
constexpr AttributeRule<TableEntry> kParameterRules[] = {
    {"name", [](TableEntry& e, const char* v) { e.app.setParameterName(e.index, SOCmnString(v)); }},
    {"description",
     [](TableEntry& e, const char* v) { e.app.setParameterDescription(e.index, SOCmnString(v)); }},
    {"displayname",
     [](TableEntry& e, const char* v) { e.app.setParameterDisplayName(e.index, SOCmnString(v)); }},
};

// The entry that the first "id" attribute (any case) names takes the element's texts that are not
// empty, in document order, wherever the id stands; no id, or one the table does not hold, changes
// nothing.
template <std::size_t N>
void renameTableEntry(CXmlConfigAppTarget& app, int (CXmlConfigAppTarget::*find)(const SOCmnString&),
                      const char** attributes, const AttributeRule<TableEntry> (&rules)[N]) {
    const char* id = firstAttributeValue(attributes, "id");
    if (!id)
        return;
    TableEntry entry{app, (app.*find)(SOCmnString(id))};
    // A negative index is the find function's answer for an id the table does not hold.
    if (entry.index < 0)
        return;
    forEachAttribute(attributes, [&](const char* name, const char* value) {
        // An empty value is skipped, so an empty description keeps the entry's current text.
        if (!*value)
            return;
        if (const AttributeRule<TableEntry>* rule = ruleFor(rules, name))
            rule->apply(entry, value);
    });
}

std::string_view trimmed(std::string_view s) {
    // Example: "  True\r\n" gives "True", and a run of only whitespace gives an empty view.
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(kSpace);
    return s.substr(first, last - first + 1);
}

bool traceEnabled(std::uint32_t level, std::uint32_t group) {
    SOCmnTrace* t = SOCmnTrace::getInstance();
    // False when there is no trace, so callers skip building text that nothing would write.
    return t && t->isEnabled(level, group);
}

// The property records whose names the end of `identifier` may change, per datapoint type, in
// the order in which they are looked up.
constexpr std::uint32_t kCallProperties[] = {nid::Routing,    nid::Priority, nid::Partial,
                                             nid::StartChime, nid::EndChime, nid::LiveSpeech,
                                             nid::AudioInput, nid::Messages, nid::Repeat};
constexpr std::uint32_t kResourceProperties[] = {nid::CallId, nid::CallItemId, nid::BgmChannel};
constexpr std::uint32_t kUnitProperties[] = {nid::AckTimestamp, nid::AddTimestamp,   nid::EventId,
                                             nid::EventState,   nid::ResetTimestamp, nid::ResolveTimestamp};

// Only indices 0, 1–3 and 10–16 have lists. Any other index gets an empty span, and
// applyIdentifierNames then renames no property for it.
std::span<const std::uint32_t> renamedProperties(unsigned typeIndex) {
    if (typeIndex == 0)
        return kCallProperties;
    if (typeIndex >= 1 && typeIndex <= 3)
        return kResourceProperties;
    if (typeIndex >= 10 && typeIndex <= 16)
        return kUnitProperties;
    return {};
}

} // namespace

CXmlConfigFile::CXmlConfigFile(std::string fileName, CXmlConfigAppTarget* appTarget,
                               CXmlConfigStateTarget* stateTarget)
    : SOCmnXmlFile(std::move(fileName)), m_appTarget(appTarget), m_stateTarget(stateTarget) {
    // Both limits are set before any parse, so oversized or too deeply nested files fail inside
    // the reader.
    setMaxInputSize(kMaxFileBytes);
    setMaxDepth(kMaxElementDepth);
}

CXmlConfigFile::~CXmlConfigFile() {
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupMsc, "CXmlConfigFile", "CXmlConfigFile::~CXmlConfigFile");
}

bool CXmlConfigFile::parseConfiguration() {
    // The refusal is cleared first. m_loadFailed is not reset here, so a refusal raised while
    // reading, such as an nrcallitems refusal, makes this return false even for a well-formed
    // file.
    setRefusal({});
    if (!parseFile()) {
        const auto line = static_cast<unsigned long long>(getErrorLine());
        const auto column = static_cast<unsigned long long>(getErrorColumn());
        // Expat's message names the fault, never the document's text: no attribute value (a
        // password among them) reaches the trace.
        if (rootElementEnded()) {
            kitTrace(SOCmnTrace::kLevelWarning, kTraceGroupCfg, kCfgId,
                     "%s: content after the end of the root element ignored: %s (line %llu, column %llu)",
                     getFileName().c_str(), getErrorMessage().c_str(), line, column);
        } else if (errorAfterAddressSpace()) {
            kitTrace(SOCmnTrace::kLevelError, kTraceGroupCfg, kCfgId,
                     "%s: XML error after the end of the address space: %s (line %llu, column %llu); what "
                     "stands before it is configured, what follows keeps its defaults",
                     getFileName().c_str(), getErrorMessage().c_str(), line, column);
            // The elements left open never end: their share of the shared element depth goes, so
            // that the next read of the file (the full pass after the first) indents as this one.
            const auto open = static_cast<std::uint32_t>(getElementNames().size());
            // min keeps the unsigned counter from wrapping. Example: three open elements with a
            // counter of 2 subtract 2 and leave 0.
            s_elementDepth.fetch_sub(std::min(open, s_elementDepth.load()));
        } else {
            const SOCmnString reason = SOCmnString::sprintf("XML error: %s (line %llu, column %llu)",
                                                            getErrorMessage().c_str(), line, column);
            kitTrace(SOCmnTrace::kLevelError, kTraceGroupCfg, kCfgId, "%s: %s", getFileName().c_str(),
                     reason.c_str());
            setRefusal(reason.str());
            m_loadFailed = true;
        }
    }
    return !m_loadFailed;
}

bool CXmlConfigFile::errorAfterAddressSpace() const {
    // Only Expat's own errors: the reader's limits refuse the file wherever they are reached.
    if (!m_addressSpaceEnded || getErrorCode() <= 0)
        return false;
    for (const std::string& open : getElementNames()) {
        if (elementOf(open.c_str()) == CXmlConfigElement::AddressSpace)
            return false;
    }
    return true;
}

void CXmlConfigFile::traceUnreadable(const char* traceId) {
    kitTrace(SOCmnTrace::kLevelError, kTraceGroupCfg, traceId, "!!! Could not read config file !!!");
    // A reader error's message becomes the refusal reason; a file that could not be read at all
    // leaves an empty reason.
    if (hasError()) {
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupCfg, traceId, "%s: %s: the configuration is refused",
                 getFileName().c_str(), getErrorMessage().c_str());
        setRefusal(getErrorMessage());
    } else {
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupCfg, traceId, "%s: missing, unreadable or too large",
                 getFileName().c_str());
        setRefusal({});
    }
}

namespace {
struct Refusal {
    std::mutex lock;
    std::string reason;
};
Refusal& refusal() {
    // A function-local static is built on first use; the mutex serialises readers and writers of
    // the reason across threads.
    static Refusal r;
    return r;
}
} // namespace

std::string CXmlConfigFile::getRefusal() {
    Refusal& r = refusal();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.reason;
}

void CXmlConfigFile::setRefusal(std::string reason) {
    Refusal& r = refusal();
    std::lock_guard<std::mutex> guard(r.lock);
    r.reason = std::move(reason);
}

// ---- names -------------------------------------------------------------------------------------

std::string CXmlConfigFile::localName(const char* expatName) {
    std::string_view name(expatName ? expatName : "");
    // Everything up to and including the last separator goes, then the rest is lowercased to match
    // the lower-case table names.
    const auto bar = name.rfind(kNamespaceSeparator);
    if (bar != std::string_view::npos)
        name.remove_prefix(bar + 1);
    return SOCmnString(name).toLower().str();
}

CXmlConfigElement CXmlConfigFile::elementOf(const char* expatName) {
    // As localName() forms it, without making the lower-case copy: every start and end tag of the
    // file comes through here.
    std::string_view local(expatName ? expatName : "");
    const auto bar = local.rfind(kNamespaceSeparator);
    if (bar != std::string_view::npos)
        local.remove_prefix(bar + 1);
    for (const ElementName& e : kElements) {
        // The comparison ignores case, so "Device", "DEVICE" and "device" all map to the same
        // element.
        if (equalsNoCaseName(local, e.name))
            return e.element;
    }
    return CXmlConfigElement::Unknown;
}

const char* CXmlConfigFile::defaultStateName(unsigned typeIndex, unsigned column) {
    // The seven unit types: columns 0 and 1 (connected, not connected) have no default name.
    if (typeIndex >= 10 && typeIndex <= 16)
        return column >= 2 ? DatapointState2Name(typeIndex, column - 2) : "";
    return DatapointState2Name(typeIndex, column);
}

// ---- lists -------------------------------------------------------------------------------------

const SOCmnString* CXmlConfigFile::findValue(const TextPairs& list, const SOCmnString& key) {
    // The first pair with that key wins, so a later duplicate id in the same list is never used.
    for (const auto& [k, v] : list) {
        if (k == key)
            return &v;
    }
    return nullptr;
}

bool CXmlConfigFile::lookUp(const TextPairs (&lists)[kTypeCount], unsigned typeIndex, SOCmnString& text) {
    // Only an out-of-range index gives false. A valid index with no matching key returns true and
    // leaves text unchanged.
    if (typeIndex >= kTypeCount)
        return false;
    if (const SOCmnString* v = findValue(lists[typeIndex], text))
        text = *v;
    return true;
}

bool CXmlConfigFile::getStateMessage(unsigned typeIndex, SOCmnString& text) const {
    return lookUp(m_stateMessages, typeIndex, text);
}

bool CXmlConfigFile::getPropertyName(unsigned typeIndex, SOCmnString& text) const {
    return lookUp(m_propertyNames, typeIndex, text);
}

bool CXmlConfigFile::getItemName(unsigned typeIndex, SOCmnString& text) const {
    return lookUp(m_itemNames, typeIndex, text);
}

// ---- element stack -----------------------------------------------------------------------------

SOCmnObject* CXmlConfigFile::getContainer() const {
    return m_elementStack.empty() ? nullptr : m_elementStack.back().object.get();
}

void CXmlConfigFile::pushContainer(SOCmnObject* container) {
    if (!container)
        return;
    // The reader pushes the element's name before calling the start handler. Example: a device
    // whose start sees three names is stored with depth 3; at its end two names remain, and the
    // entry is popped.
    m_elementStack.push_back({SOCmnPointer<SOCmnObject>::addRefed(container), getElementNames().size()});
}

// ---- handlers ----------------------------------------------------------------------------------

void CXmlConfigFile::handleStartElement(const char* name, const char** attributes) {
    const CXmlConfigElement element = elementOf(name);
    // Every element, unknown ones included, reaches finishStartElement, so the shared depth
    // counter rises once for each end tag's decrement.
    switch (element) {
    case CXmlConfigElement::Configuration30:
        setVersion30();
        break;
    case CXmlConfigElement::InitComOnStartup:
        // Character data is collected from now until this element ends; see handleCharacterData.
        m_textTarget = 2;
        // Recorded so that only the end of this same element, one level deeper than the name stack
        // at its end, finishes the collection.
        m_textElementDepth = getElementNames().size();
        m_text.clear();
        break;
    case CXmlConfigElement::DatapointType:
        handleDatapointTypeElement(attributes);
        break;
    case CXmlConfigElement::Item:
        handlePairElement(attributes, "name", m_itemNames);
        break;
    case CXmlConfigElement::State:
        handlePairElement(attributes, "message", m_stateMessages);
        break;
    case CXmlConfigElement::Property:
        handlePairElement(attributes, "name", m_propertyNames);
        break;
    case CXmlConfigElement::Command:
        if (m_appTarget)
            renameTableEntry(*m_appTarget, &CXmlConfigAppTarget::findCommandById, attributes, kCommandRules);
        break;
    case CXmlConfigElement::Parameter:
        if (m_appTarget)
            renameTableEntry(*m_appTarget, &CXmlConfigAppTarget::findParameterById, attributes,
                             kParameterRules);
        break;
    case CXmlConfigElement::Cv:
        handleCvElement(attributes, true);
        break;
    case CXmlConfigElement::AddressSpace:
        startAddressSpace(attributes);
        // The address space is made current before its attributes are read. A refused nrcallitems
        // only marks the load as failed, and reading continues.
        handleAddressSpaceAttributes(attributes);
        break;
    case CXmlConfigElement::CommunicationUnit:
        startCommunicationUnit(attributes);
        break;
    case CXmlConfigElement::Device:
        startDevice(attributes);
        break;
    case CXmlConfigElement::Datapoint:
        startDatapoint(attributes);
        break;
    case CXmlConfigElement::InputAlias:
        startInputAlias(attributes);
        break;
    case CXmlConfigElement::OutputAlias:
        startOutputAlias(attributes);
        break;
    case CXmlConfigElement::Trace:
        applyTraceAttributes(attributes, kTraceRules);
        break;
    case CXmlConfigElement::TraceFile:
        applyTraceAttributes(attributes, kTraceFileRules);
        break;
    case CXmlConfigElement::ReconnectSyc:
    case CXmlConfigElement::ParallelReconnect:
    case CXmlConfigElement::ConnectionCheck:
        handleWaitTimeSpanElement(attributes, element);
        break;
    case CXmlConfigElement::Benchmark: // PrintTimespan is read by nothing
    case CXmlConfigElement::Identifier:
    case CXmlConfigElement::Unknown:
        break;
    }
    finishStartElement(name);
}

void CXmlConfigFile::finishStartElement(const char* name) {
    // fetch_add returns the earlier value, so a top-level element is traced with no tabs.
    const std::uint32_t depth = s_elementDepth.fetch_add(1);
    if (traceEnabled(SOCmnTrace::kLevelDebug, kTraceGroupCfg)) {
        const std::string tabs(depth, '\t');
        kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupCfg, getObjTraceId().c_str(),
                 "Added item from config: tabs:[%s] name:[%s]", tabs.c_str(), name);
    }
}

void CXmlConfigFile::handleEndElement(const char* name) {
    // The kit has already taken the element off its name stack: entries opened at a deeper level
    // belong to the element that ends now.
    const std::size_t depth = getElementNames().size();
    // Pops every container opened at this depth or deeper, including placeholders for refused
    // elements.
    while (!m_elementStack.empty() && m_elementStack.back().elementDepth > depth)
        m_elementStack.pop_back();

    switch (elementOf(name)) {
    case CXmlConfigElement::AddressSpace:
        m_addressSpaceEnded = true;
        endAddressSpace();
        break;
    case CXmlConfigElement::Identifier:
        applyIdentifierNames();
        break;
    case CXmlConfigElement::InitComOnStartup:
        if (m_textTarget == 2 && m_textElementDepth == depth + 1)
            handleInitComOnStartupEnd();
        break;
    default:
        break;
    }
    // Balances the increment in finishStartElement for every end tag, whatever its name.
    s_elementDepth.fetch_sub(1);
}

void CXmlConfigFile::handleCharacterData(std::string_view text) {
    if (m_textTarget == 2)
        m_text.append(text);
}

void CXmlConfigFile::handleStartNamespaceDecl(const char*, const char*) {}

void CXmlConfigFile::handleInitComOnStartupEnd() {
    // The whole text of the element counts, however Expat split it into runs.
    const SOCmnString value = SOCmnString(trimmed(m_text)).toLower();
    m_textTarget = -1;
    m_text.clear();
    if (m_appTarget)
        m_appTarget->setInitComOnStartup(value == "true" || value == "1" ? 1 : 0);
}

void CXmlConfigFile::handleDatapointTypeElement(const char** attributes) {
    // The first attribute's value, whatever the attribute is called.
    if (!attributes || !attributes[0]) {
        m_datapointTypeIndex = -1;
        return;
    }
    // A name the type table does not know gives a negative index. Every cv, item, state and
    // property element then does nothing until the next datapointtype.
    m_datapointTypeIndex = DatapointName2Index(SOCmnString(attributes[1]));
    if (m_datapointTypeIndex >= 0)
        m_cvColumn = 0;
}

void CXmlConfigFile::handleCvElement(const char** attributes, bool withAdditionalAttributes) {
    // The column advances even for ignored cv elements, so cells are counted by position within
    // the type.
    const std::uint32_t column = m_cvColumn++;
    if (m_datapointTypeIndex < 0 || !m_stateTarget)
        return;
    const auto type = static_cast<unsigned>(m_datapointTypeIndex);
    // The result type keeps only column 0; other types take up to kCellsPerRow cells, and further
    // cv elements are dropped.
    if (column >= (type == kResultTypeIndex ? 1u : kCellsPerRow))
        return;
    forEachAttribute(attributes, [&](const char* attrName, const char* value) {
        if (isAttribute(attrName, "cv")) {
            m_stateTarget->setStateCellValue(type, column, parseUnsignedAttribute(value));
        } else if (isAttribute(attrName, "stateid")) {
            m_stateTarget->setStateCellStateId(
                type, column, *value ? SOCmnString(value) : SOCmnString(defaultStateName(type, column)));
        } else if (withAdditionalAttributes && isAttribute(attrName, "additionalattributes") && *value) {
            // Any value containing "true", matched with case, gives 1; other non-empty values give
            // 0.
            m_stateTarget->setStateCellAdditionalAttributes(type, column, std::strstr(value, "true") ? 1 : 0);
            if (traceEnabled(SOCmnTrace::kLevelInfo, kTraceGroupCfg)) {
                std::uint32_t cv = 0;
                SOCmnString stateId;
                m_stateTarget->getStateCell(type, column, cv, stateId);
                kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupCfg, "CXmlConfigFile::handleStartElement",
                         "DPT='%s' CV='%ld' StateID='%s' %s='%s'", DatapointIndex2Name(type),
                         static_cast<long>(static_cast<std::int32_t>(cv)), stateId.c_str(), attrName, value);
            }
        }
    });
}

void CXmlConfigFile::handlePairElement(const char** attributes, const char* valueName,
                                       TextPairs (&lists)[kTypeCount]) {
    if (m_datapointTypeIndex < 0)
        return;
    SOCmnString id;
    SOCmnString value;
    forEachAttribute(attributes, [&](const char* name, const char* text) {
        // Empty values are skipped, so the pair may keep an empty id or value; it is appended even
        // then.
        if (!*text)
            return;
        if (isAttribute(name, "id"))
            id = text;
        else if (isAttribute(name, valueName))
            value = text;
    });
    lists[m_datapointTypeIndex].emplace_back(std::move(id), std::move(value));
}

void CXmlConfigFile::handleAddressSpaceAttributes(const char** attributes) {
    forEachAttribute(attributes, [this](const char* name, const char* value) {
        if (isAttribute(name, "nrcallitems")) {
            const std::uint32_t n = parseUnsignedAttribute(value);
            // Values above the limit refuse the whole configuration, and the earlier count is
            // kept; values up to the limit are stored.
            if (n > kMaxCallItems) {
                const SOCmnString reason =
                    SOCmnString::sprintf("nrcallitems %u is above %u", n, kMaxCallItems);
                kitTrace(SOCmnTrace::kLevelError, kTraceGroupCfg, kCfgId, "%s: the configuration is refused",
                         reason.c_str());
                setRefusal(reason.str());
                m_loadFailed = true;
            } else {
                m_nrCallItems = n;
            }
        } else if (isAttribute(name, "callendfaultytoinactiveperiod")) {
            // -1 is "not configured"; any other negative period would be a timer in the past.
            const std::int32_t period = parseSignedAttribute(value);
            // Example: -5 becomes -1, while -1, 0 and positive periods are kept as they are.
            m_callEndFaultyToInactivePeriod = period < -1 ? -1 : period;
        } else if (isAttribute(name, "waitforlastexistingevent")) {
            m_waitForLastExistingEvent = parseSignedAttribute(value);
        }
    });
}

void CXmlConfigFile::handleWaitTimeSpanElement(const char** attributes, CXmlConfigElement element) {
    if (!m_appTarget)
        return;
    forEachAttribute(attributes, [this, element](const char* name, const char* value) {
        if (!isAttribute(name, "waittimespan"))
            return;
        // Read unsigned, taken only when it is a positive signed number: 0, negative numbers and
        // junk keep the previous delay.
        const auto ms = static_cast<std::int32_t>(parseUnsignedAttribute(value));
        if (ms <= 0)
            return;
        if (element == CXmlConfigElement::ParallelReconnect)
            m_appTarget->setParallelReconnectWaitTime(static_cast<std::uint32_t>(ms));
        else if (element == CXmlConfigElement::ConnectionCheck)
            m_appTarget->setConnectionCheckTime(static_cast<std::uint32_t>(ms));
        else
            m_appTarget->setReconnectWaitTime(static_cast<std::uint32_t>(ms));
    });
}

void CXmlConfigFile::applyIdentifierNames() {
    // Type by type in index order: for the unit types each list sees the names that the lists of
    // the types before it have left.
    for (unsigned type = 0; type < kTypeCount; ++type) {
        for (std::uint32_t id : renamedProperties(type)) {
            // Names are matched against the record's current name, and the record is renamed in
            // place.
            NamedId& record = namedId(id);
            if (const SOCmnString* v = findValue(m_propertyNames[type], record.getName()))
                record.setName(*v);
        }
        if (!m_stateTarget)
            continue;
        CXmlConfigTagName tag;
        // Only types 4, 5, 9 and 17 carry a standard tag; the tag's current name is looked up in
        // that type's item list.
        switch (type) {
        case 4:
            tag = CXmlConfigTagName::Fault;
            break;
        case 5:
            tag = CXmlConfigTagName::Emergency;
            break;
        case 9:
            tag = CXmlConfigTagName::System;
            break;
        case 17:
            tag = CXmlConfigTagName::Error;
            break;
        default:
            continue;
        }
        if (const SOCmnString* v = findValue(m_itemNames[type], m_stateTarget->getTagName(tag)))
            m_stateTarget->setTagName(tag, *v);
    }
}

// The object-creating elements are in CXmlConfigBuild.cpp.

bool CXmlConfigFile::readIpPort(const char* text, std::uint16_t& port) {
    // A null text is treated as empty. On refusal the caller's port is left for the caller to
    // keep.
    if (parseIpPortAttribute(text ? text : "", port))
        return true;
    kitTrace(SOCmnTrace::kLevelError, kTraceGroupCfg, kCfgId, "ipport '%s' is above 65535 and refused",
             text ? text : "");
    return false;
}
