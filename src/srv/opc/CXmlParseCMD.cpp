/*
 * Turns one XML command text that a client wrote into a command code, an address and a parameter
 * record, and then into a CCommandObject. parseCommand checks the size and runs the base reader's
 * parse. The reader's callbacks call startCommand, startParameter and finishParameter, and
 * finishParameter converts the text it collected into the record through storeParameter. The
 * parsed command, the open parameter and the result persist from one callback to the next, so
 * parseCommand calls resetCommand on every call after the first. Lease hands out one kept parser
 * through an atomic slot and makes a new parser whenever that slot is empty.
 */
#include "srv/opc/CXmlParseCMD.h"

#include <atomic>
#include <limits>
#include <utility>

#include "kit/SOCmnException.h"
#include "srv/app/CServerApp.h"
#include "srv/app/CXmlConfigValue.h"
#include "srv/opc/OpcTrace.h"
#include "srv/res/ResourceIds.h"

namespace {

// Trace id under which finishParameter logs each stored parameter value.
constexpr const char* kTraceId = "XML_Clv";

// The local name of an element as the namespace-aware reader reports it ("uri|local" or
// "local"); it is compared without regard to case.
std::string_view localName(const char* name) {
    // A null name is read as empty, so it matches neither `command` nor `parameter`.
    std::string_view n(name ? name : "");
    // rfind finds the last separator, so only the part after it is kept: "urn:x|Command" gives
    // "Command". A name without a separator stays whole.
    const std::size_t bar = n.rfind(SOCmnXmlFile::kNamespaceSeparator);
    if (bar != std::string_view::npos)
        n.remove_prefix(bar + 1);
    return n;
}

bool isBlank(char c) {
    // These are the six C-locale whitespace characters, tested directly so the result depends
    // neither on the locale nor on the signedness of char.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

// Returns the running application's tables when a CServerApp exists. Otherwise it returns tables
// that the registered string resources fill through load(nullptr).
const CommandTables& CXmlParseCMD::applicationTables() {
    if (CServerApp* app = CServerApp::getInstance())
        return app->getCommandTables();
    // A function-local static is built on first use only and then shared by every parser made
    // without an application. The reference stays valid until the process ends.
    static const CommandTables defaults = [] {
        registerStringResources();
        CommandTables t;
        t.load(nullptr);
        return t;
    }();
    return defaults;
}

// Delegates, so the tables are chosen once, at construction; a Lease can repoint them later.
CXmlParseCMD::CXmlParseCMD() : CXmlParseCMD(applicationTables()) {}

// m_tables keeps only the address, so the tables must outlive the parser; UTF-8 is the encoding
// handed to the base reader.
CXmlParseCMD::CXmlParseCMD(const CommandTables& tables) : SOCmnXmlFile({}, "UTF-8"), m_tables(&tables) {
    // A second guard behind the tags' own check: the parser never takes more than one command.
    setMaxInputSize(kMaxCommandBytes);
}

CXmlParseCMD::~CXmlParseCMD() {
    // The destructor is protected: parsers end through release(), as Lease and releaseKept do.
    kitTrace(opctrace::kInfo, opctrace::kGroupMsc, "CXmlParseCMD", "CXmlParseCMD::~CXmlParseCMD");
}

namespace {
// The parser kept between two leases; null while it is out or before the first lease ends.
std::atomic<CXmlParseCMD*> g_keptParser{nullptr};
} // namespace

// exchange takes the kept parser out of the slot atomically, so two concurrent leases never share
// one: the second finds null and allocates its own. A reused parser is repointed at the caller's
// tables, which may differ from the ones it had.
CXmlParseCMD::Lease::Lease(const CommandTables& tables) : m_parser(g_keptParser.exchange(nullptr)) {
    if (m_parser)
        m_parser->m_tables = &tables;
    else
        m_parser = kitNew<CXmlParseCMD>(tables);
}

CXmlParseCMD::Lease::~Lease() {
    CXmlParseCMD* none = nullptr;
    // The parser is stored only if the slot is still empty; if another lease returned a parser
    // first, this one is released, so the slot holds at most one parser.
    if (!g_keptParser.compare_exchange_strong(none, m_parser))
        m_parser->release();
}

void CXmlParseCMD::releaseKept() {
    // Empties the slot atomically; a lease that ends afterwards can still put its parser back.
    if (CXmlParseCMD* kept = g_keptParser.exchange(nullptr))
        kept->release();
}

void CXmlParseCMD::resetCommand() {
    // Clears the base reader so the next parse starts a new document.
    resetParser();
    // The last record is moved to the spare slot rather than freed, so the next command that keeps
    // parameters reuses its allocation and the capacity of its strings.
    if (m_parsed.parameters)
        m_spareParameters = std::move(m_parsed.parameters);
    m_parsed = ParsedCommand{};
    m_result = S_OK;
    m_parameterIndex = -1;
    m_parameterDepth = 0;
    m_parameterOpen = false;
    m_parameterHasText = false;
    m_parameterText.clear();
}

HRESULT CXmlParseCMD::parseCommand(std::string_view utf8, const char* traceId) {
    // std::exchange sets m_used and returns the old value, so the first call skips the reset and
    // every later call starts from a clean state.
    if (std::exchange(m_used, true))
        resetCommand();
    // Refused before any parsing: a 70000-byte text against the 65536-byte limit returns E_FAIL
    // with a warning.
    if (utf8.size() > kMaxCommandBytes) {
        kitTrace(opctrace::kWarning, opctrace::kGroupMsc, traceId,
                 "handleRequest: command text of %zu bytes refused, the limit is %zu bytes", utf8.size(),
                 kMaxCommandBytes);
        return E_FAIL;
    }
    // The whole text goes in one call. startCommand sets m_result to E_INVALIDARG for an unknown
    // command name, so a well-formed text with an unknown command also fails here, without a
    // warning of its own.
    if (!parse(utf8.data(), utf8.size(), true) || FAILED(m_result))
        return E_FAIL;
    // A parse can succeed and still name no command: a document holding only parameter elements
    // never reaches startCommand's name branch.
    if (m_parsed.code == CCommandObject::kNone) {
        kitTrace(opctrace::kWarning, opctrace::kGroupMsc, traceId,
                 "handleRequest: the text holds no command element with a name");
        return E_FAIL;
    }
    return S_OK;
}

CCommandObject* CXmlParseCMD::createCommandObject() const {
    // A default-constructed record built once and never changed. It stands in when there is no
    // record, so every command object gets empty strings, zeros and kFalse for the missing values.
    static const CommandParameters kNone;
    const CommandParameters& p = m_parsed.parameters ? *m_parsed.parameters : kNone;
    return kitNew<CCommandObject>(p.routing, p.priority, p.partial, p.startChime, p.endChime, p.liveSpeech,
                                  p.audioInput, p.messages, p.repeat, p.volume, p.eventId, p.forceReset,
                                  m_parsed.code);
}

// The code is checked when each parameter starts, so these commands ignore parameters that come
// after the command element; parameters that come before it are still opened.
bool CXmlParseCMD::skipsParameters(std::uint32_t code) {
    switch (code) {
    case CCommandObject::kStop:
    case CCommandObject::kAbort:
    case CCommandObject::kSetTime:
    case CCommandObject::kEnable:
    case CCommandObject::kDisable:
    case CCommandObject::kReconnect:
        return true;
    default:
        return false;
    }
}

// Only these codes get a CommandParameters record. For any other code, storeParameter finds no
// record and drops the value, although finishParameter still traces it.
bool CXmlParseCMD::keepsParameters(std::uint32_t code) {
    switch (code) {
    case CCommandObject::kStart:
    case CCommandObject::kAddTo:
    case CCommandObject::kRemoveFrom:
    case CCommandObject::kSetRouting:
    case CCommandObject::kAddRouting:
    case CCommandObject::kRemoveRouting:
    case CCommandObject::kSetVolume:
    case CCommandObject::kAcknowledge:
    case CCommandObject::kReset:
    case CCommandObject::kInitCommunication:
    case CCommandObject::kResetCall:
    case CCommandObject::kResetFault:
    case CCommandObject::kResolveFault:
        return true;
    default:
        return false;
    }
}

std::string_view CXmlParseCMD::trim(std::string_view text) {
    // Returns a view into the caller's buffer: nothing is copied, so the result is valid only as
    // long as the input.
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Leading blanks, an optional sign and the digits up to the first other character; no digits give
// 0. The value is clamped to 32 bits, where the long of the original platform ended.
std::int32_t CXmlParseCMD::toNumber(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    bool negative = false;
    // Only one sign is taken: "--5" stops at the second '-' and gives 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    std::int64_t value = 0;
    // Stops at the first non-digit: "12abc" gives 12, "1.5" gives 1.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Capping at 2147483648 rather than 2147483647 lets "-2147483648" reach kMin exactly,
        // while positive overflow is clamped below: "99999999999" gives 2147483647. Because of the
        // cap, value*10 stays far inside int64.
        if (value > kMax + 1)
            value = kMax + 1; // saturated; the digits that follow change nothing
    }
    if (negative)
        value = -value;
    if (value > kMax)
        return static_cast<std::int32_t>(kMax);
    if (value < kMin)
        return static_cast<std::int32_t>(kMin);
    return static_cast<std::int32_t>(value);
}

CCommandObject::Bool16 CXmlParseCMD::toBool(std::string_view text) {
    const std::string_view t = trim(text);
    // Every trimmed text other than "0" or "false", in any case, is true, including "no" and an
    // empty text: " FALSE " gives kFalse, and "1" gives kTrue.
    return t == "0" || equalsNoCaseName(t, "false") ? CCommandObject::kFalse : CCommandObject::kTrue;
}

void CXmlParseCMD::handleStartElement(const char* name, const char** attributes) {
    // Elements other than `command` and `parameter` are ignored here. Inside an open parameter,
    // though, they deepen the reader's element list, which handleEndElement compares against.
    const std::string_view element = localName(name);
    if (equalsNoCaseName(element, "parameter")) {
        // A parameter inside a parameter ends the outer one.
        if (m_parameterOpen)
            finishParameter();
        // With a skipping command the parameter is not opened, so handleCharacterData drops its
        // text.
        if (!skipsParameters(m_parsed.code))
            startParameter(attributes);
    } else if (equalsNoCaseName(element, "command")) {
        // A later command element overrides the code and the address it names. If its command
        // keeps parameters, the record is also reset, which drops values collected before it.
        startCommand(attributes);
    }
}

void CXmlParseCMD::startCommand(const char** attributes) {
    // Attributes come as name/value pairs ending in a null name; the a[1] test also stops at a
    // trailing name without a value.
    for (const char** a = attributes; a && a[0] && a[1]; a += 2) {
        const std::string_view attribute(a[0]);
        if (equalsNoCaseName(attribute, "name")) {
            const int index = m_tables->findCommandByName(a[1]);
            // An unknown name sets E_INVALIDARG, but the loop goes on, so an `adresse` attribute
            // after it is still read; the code keeps its previous value.
            if (index < 0) {
                m_result = E_INVALIDARG;
                continue;
            }
            // Table indexes start at 0 and codes start at 1: the name found at index 0 gives code
            // 1.
            m_parsed.code = static_cast<std::uint32_t>(index) + 1;
            if (keepsParameters(m_parsed.code)) {
                // A parser that reads one text after another keeps its record (and the memory of
                // its texts) for the next command.
                if (!m_parsed.parameters)
                    m_parsed.parameters = m_spareParameters ? std::move(m_spareParameters)
                                                            : std::make_unique<CommandParameters>();
                *m_parsed.parameters = CommandParameters{};
            }
        } else if (equalsNoCaseName(attribute, "adresse")) {
            // Stored as written, without trimming.
            m_parsed.address = a[1];
        }
    }
}

void CXmlParseCMD::startParameter(const char** attributes) {
    m_parameterOpen = true;
    // Remembers the depth of the reader's element list at the opening. handleEndElement closes the
    // parameter only when the list falls below this depth, so the end tags of elements nested
    // inside it do not close it.
    m_parameterDepth = getElementNames().size();
    m_parameterIndex = -1;
    m_parameterHasText = false;
    m_parameterText.clear();
    // If several name attributes appear, the last known one wins. An unknown name, or an index
    // outside kParameterCount, leaves -1, and the element's text is then ignored.
    for (const char** a = attributes; a && a[0] && a[1]; a += 2) {
        if (!equalsNoCaseName(a[0], "name"))
            continue;
        const int index = m_tables->findParameterByName(a[1]);
        if (index >= 0 && index < CommandTables::kParameterCount)
            m_parameterIndex = index;
    }
}

// The name goes unused: any end tag that brings the list below the parameter's depth closes it.
void CXmlParseCMD::handleEndElement(const char*) {
    // The reader has already taken the element off its list: the open parameter has ended when the
    // list is back above its depth.
    if (m_parameterOpen && getElementNames().size() < m_parameterDepth)
        finishParameter();
}

void CXmlParseCMD::handleCharacterData(std::string_view text) {
    // The reader hands text over in pieces (at references, line breaks and buffer ends): the
    // value is all of them.
    if (!m_parameterOpen || m_parameterIndex < 0)
        return;
    // Text of nested elements inside the parameter is appended too, because only the open flag and
    // the index are checked.
    m_parameterText.append(text);
    m_parameterHasText = true;
}

// Namespace declarations need no handling; localName drops prefixes on each element.
void CXmlParseCMD::handleStartNamespaceDecl(const char*, const char*) {}

void CXmlParseCMD::finishParameter() {
    // The open state is copied and cleared first, so the parameter closes exactly once. The text
    // is cleared only at the end because the trace still reads it.
    const int index = m_parameterIndex;
    const bool hasText = m_parameterHasText;
    m_parameterOpen = false;
    m_parameterIndex = -1;
    m_parameterHasText = false;
    if (index < 0 || !hasText)
        return;
    storeParameter(index, m_parameterText);
    // Checked first so that the table lookup is skipped when info tracing is off.
    if (opctrace::enabled(opctrace::kInfo, opctrace::kGroupMsc)) {
        const ParameterEntry* entry = m_tables->parameter(index);
        // The value is an argument, never the format: a '%' in it is text.
        kitTrace(opctrace::kInfo, opctrace::kGroupMsc, kTraceId, "%s: %s", entry ? entry->name.c_str() : "",
                 m_parameterText.c_str());
    }
    m_parameterText.clear();
}

void CXmlParseCMD::storeParameter(int index, std::string_view text) {
    // The index order matches CommandParameters' field order and createCommandObject's argument
    // order; a new parameter must be added to all three consistently with the tables.
    CommandParameters* p = m_parsed.parameters.get();
    if (!p)
        return; // no command that keeps parameters (yet): the value is dropped
    switch (index) {
    case 0:
        // Routing alone is kept untrimmed, so blanks around it reach the command.
        p->routing = SOCmnString(text);
        break;
    case 1:
        // toNumber skips leading blanks itself and stops at the first trailing one, so these
        // values need no trim.
        p->priority = toNumber(text);
        break;
    case 2:
        p->partial = toBool(text);
        break;
    case 3:
        p->startChime = SOCmnString(trim(text));
        break;
    case 4:
        p->endChime = SOCmnString(trim(text));
        break;
    case 5:
        p->liveSpeech = toBool(text);
        break;
    case 6:
        p->audioInput = SOCmnString(trim(text));
        break;
    case 7:
        p->messages = SOCmnString(trim(text));
        break;
    case 8:
        p->repeat = toNumber(text);
        break;
    case 9:
        p->volume = toNumber(text);
        break;
    case 10:
        p->eventId = toNumber(text);
        break;
    case 11:
        p->forceReset = toBool(text);
        break;
    // Indexes above 11 store nothing.
    default:
        break;
    }
}
