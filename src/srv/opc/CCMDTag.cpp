/*
 * Implements the command tag, a read/write string tag whose writes are XML commands. A write is
 * checked for type and UTF-8 and parsed by a leased CXmlParseCMD. Its address is resolved below
 * the namespace root to one of the server's tags, and the command object is handed to DoCommand;
 * the resulting HRESULT completes the request. At start-up initCMDProperties gives the tag one
 * constant property per datapoint type, holding that type's command list built from resource
 * templates filled with the application's command and parameter tables; commandListOf builds the
 * same text for a single type.
 */
#include "srv/opc/CCMDTag.h"

#include <initializer_list>
#include <vector>

#include "kit/SOCmnException.h"
#include "kit/SODaSEntry.h"
#include "kit/SODaSNameSpaceRoot.h"
#include "kit/SODaSProperty.h"
#include "kit/SODaSRequest.h"
#include "kit/XmlEscape.h"
#include "platform/StringTable.h"
#include "srv/opc/CCommandObject.h"
#include "srv/opc/CXmlParseCMD.h"
#include "srv/opc/OpcManager.h"
#include "srv/opc/OpcTrace.h"
#include "srv/res/ResourceIds.h"

namespace {
// Every AE server object carries all of these type bits.
constexpr std::uint32_t kAeServerTypeBits = 0x80004500;

// One command of a type's list: its code selects both its resource template and its table entry,
// and parameters holds parameter indexes.
struct ListedCommand {
    std::uint32_t code;
    std::vector<int> parameters; // empty: the command's template has no parameter list
};

// Commands lists are built from their entries, while Empty and Error lists are fixed texts.
enum class ListKind { Commands, Empty, Error };

struct CommandList {
    std::uint16_t type;
    const char* name;
    ListKind kind;
    std::vector<ListedCommand> commands;
};

// The lists in the order their properties are created ("Result" has none).
const std::vector<CommandList>& commandLists() {
    // A function-local static, built once on first use and then only read.
    static const std::vector<CommandList> lists = {
        {5001,
         "Call",
         ListKind::Commands,
         {{1, {0, 1, 2, 3, 4, 5, 6, 7, 8}}, {2, {}}, {3, {}}, {16, {11}}, {4, {0}}, {5, {0}}}},
        {5002, "Zone", ListKind::Empty, {}},
        {5003, "Zone group", ListKind::Empty, {}},
        {5004, "Control output", ListKind::Empty, {}},
        {5005, "Fault", ListKind::Commands, {{12, {}}, {13, {}}}},
        {5006, "Emergency", ListKind::Commands, {{12, {}}, {13, {}}}},
        {5007,
         "BGM channel",
         ListKind::Commands,
         {{6, {0}}, {7, {0}}, {8, {0}}, {9, {9}}, {10, {}}, {11, {}}}},
        {5009, "NC Error", ListKind::Error, {}},
        {5010, "Calvora", ListKind::Commands, {{14, {}}}},
        {5011, "Network controller", ListKind::Commands, {{17, {10}}, {18, {10}}, {21, {}}}},
        {5012, "Power amplifier", ListKind::Empty, {}},
        {5015, "Audio expander", ListKind::Empty, {}},
        {5014, "Call station", ListKind::Empty, {}},
        {5017, "Multichannel interface", ListKind::Empty, {}},
        {5016, "Fiber interface", ListKind::Empty, {}},
        {5013, "Cobranet expander", ListKind::Commands, {{17, {10}}, {18, {10}}, {19, {}}, {20, {}}}},
        {5018, "Error", ListKind::Empty, {}},
    };
    return lists;
}

// Example: Call's entry {16, {11}} appends template kCommandTemplateBase + 15 filled from command
// entry 15, then template kParameterTemplateBase + 11 filled from parameter entry 11, then the
// parameters close and the command close.
SOCmnString buildList(const CommandList& list, const CommandTables& tables) {
    if (list.kind == ListKind::Empty)
        return CCMDTag::kEmptyList;
    if (list.kind == ListKind::Error)
        return CCMDTag::kErrorList;
    // Both closing texts are loaded once per list, not once per command.
    const std::string commandClose = platform::loadString(nullptr, res::kCommandClose);
    const std::string parametersClose = platform::loadString(nullptr, res::kParametersClose);
    std::string text = CCMDTag::kListHeader;
    for (const ListedCommand& c : list.commands) {
        const std::string templ = platform::loadString(nullptr, res::kCommandTemplateBase + c.code - 1);
        // Names and descriptions may come from config.xml: in the lists' attributes they are text.
        if (const CommandEntry* e = tables.command(static_cast<int>(c.code) - 1))
            text += fillTemplate(
                templ, {xmlEscapeAttribute(e->name.str()), xmlEscapeAttribute(e->description.str())});
        else
            text += templ;
        for (int p : c.parameters) {
            const std::string ptempl =
                platform::loadString(nullptr, res::kParameterTemplateBase + static_cast<std::uint32_t>(p));
            // Parameter numbers index both the resources and the table directly, without the
            // offset used for command codes.
            if (const ParameterEntry* e = tables.parameter(p))
                text += fillTemplate(ptempl, {xmlEscapeAttribute(e->name.str()),
                                              xmlEscapeAttribute(e->description.str()),
                                              xmlEscapeAttribute(e->displayName.str())});
            else
                text += ptempl;
        }
        // A command without parameters, such as Call's {2, {}}, gets only its command close.
        if (!c.parameters.empty())
            text += parametersClose;
        text += commandClose;
    }
    text += CCMDTag::kListEnd;
    return text;
}

} // namespace

// Runs after CAliasTag's constructor, so kind 142 replaces the alias kind 143.
CCMDTag::CCMDTag() {
    setUserData(kKindCommandTag);
    setIOMode(kIOModeQueue); // flag bit 7 cleared
    setAccessRights(kAccessReadWrite);
    setNativeDatatype(VT_BSTR);
}

CCMDTag::~CCMDTag() {
    kitTrace(opctrace::kInfo, opctrace::kGroupMsc, "CCMDTag", "CCMDTag::~CCMDTag");
}

// Finds the leaf called kName below root and, only when it is a CCMDTag, stores the result in its
// cache with good quality; otherwise nothing changes.
void CCMDTag::setValueFromResult(SOCmnElement& root, std::uint32_t resultValue) {
    SOCmnPointer<SOCmnElement> leaf = root.findLeaf(kName);
    if (auto* tag = dynamic_cast<CCMDTag*>(leaf.get())) {
        // Printed as a signed number: 7 gives "7", and 0xFFFFFFFF gives "-1".
        const SOCmnString text = SOCmnString::sprintf("%d", static_cast<int>(resultValue));
        tag->getCache()->set(platform::Variant::fromBstr(text.str()), OPC_QUALITY_GOOD);
    }
}

// "Result" (5008) and any type missing from the table give an empty text.
SOCmnString CCMDTag::commandListOf(std::uint16_t datapointType) {
    for (const CommandList& list : commandLists())
        if (list.type == datapointType)
            return buildList(list, CXmlParseCMD::applicationTables());
    return {};
}

// Each property is keyed by the datapoint number and carries the type name as both its name and
// its description.
void CCMDTag::initCMDProperties() {
    kitTrace(opctrace::kInfo, opctrace::kGroupCfg, "CCMDTag", "initCMDProperties: add datapointTypes");
    const CommandTables& tables = CXmlParseCMD::applicationTables();
    for (const CommandList& list : commandLists()) {
        SOCmnPointer<SODaSProperty> property = addProperty(list.type, list.name);
        // A property that could not be added is skipped, and the remaining types still get theirs.
        if (!property)
            continue;
        property->setDescription(list.name);
        property->setNativeDatatype(VT_BSTR);
        // The list is frozen into the property with the tables as they are at this moment.
        property->setConstantValue(platform::Variant::fromBstr(buildList(list, tables).str()));
    }
}

// Hidden only from a server whose object type carries all the AE bits; a null server, or one with
// only some of those bits, sees the tag.
bool CCMDTag::isBrowsable(SOCmnObject* server) {
    return !(server && (server->getObjectType() & kAeServerTypeBits) == kAeServerTypeBits);
}

void CCMDTag::handleRequest(SODaSRequest* request) {
    if (!request)
        return;
    // A read overwrites the cache with "0", replacing any result that setValueFromResult stored.
    if (request->getOperation() == SODaSRequest::kOperationRead) {
        getCache()->set(platform::Variant::fromBstr(SOCmnString::sprintf("%d", 0).str()), OPC_QUALITY_GOOD);
        kitTrace(opctrace::kDebug, opctrace::kGroupSnd, "CCMDTag", "handleRequest: got READ command: [%s]",
                 request->getItemID().c_str());
        request->complete(S_OK);
        return;
    }
    // The parser stays leased for the whole write, because dispatch reads from it.
    CXmlParseCMD::Lease parser;
    kitTrace(opctrace::kDebug, opctrace::kGroupSnd, "CCMDTag", "handleRequest: got WRITE command: [%s]",
             request->getItemID().c_str());
    HRESULT result;
    const platform::Variant& value = request->getWriteValue();
    // Checks run in order: a non-string value gives OPC_E_BADTYPE, invalid UTF-8 gives E_FAIL, and
    // only then is parsing tried; a failed parse skips dispatch and its HRESULT is returned.
    if (value.vt() != VT_BSTR) {
        result = OPC_E_BADTYPE;
    } else if (!platform::isValidUtf8(value.bstr())) {
        kitTrace(opctrace::kError, opctrace::kGroupMsc, "CCMDTag", "handleRequest: parsing command failed");
        result = E_FAIL;
    } else {
        result = parser->parseCommand(value.bstr(), "CCMDTag");
        if (SUCCEEDED(result))
            result = dispatch(*parser);
    }
    request->complete(result);
}

HRESULT CCMDTag::dispatch(const CXmlParseCMD& parser) {
    if (parser.getCode() == CCommandObject::kInitCommunication)
        return S_OK; // accepted whatever its address, and left alone: communication starts on its own
    SOCmnPointer<SODaSEntry> da = getSODaSEntry();
    // A missing entry or root, or an empty address, leaves leaf null and leads to E_FAIL below.
    SOCmnPointer<SODaSNameSpaceRoot> root = da ? da->getNameSpaceRoot(0) : nullptr;
    // The address is the tag's path below the root ("Call_0", "Device.Tag").
    SOCmnPointer<SOCmnElement> leaf =
        root && !parser.getAddress().isEmpty() ? root->findLeaf(parser.getAddress(), true) : nullptr;
    // A leaf that is not a server tag, such as a kit element without the kind bit, counts as not
    // found.
    CAliasTag* target = CAliasTag::asServerTag(leaf.get());
    if (!target) {
        // Reported to the writer: a command that reached nothing must not read as done.
        kitTrace(opctrace::kWarning, opctrace::kGroupSnd, "CCMDTag",
                 "handleRequest: no tag found for address: [%s]", parser.getAddress().c_str());
        return E_FAIL;
    }
    SOCmnPointer<CCommandObject> command(parser.createCommandObject());
    kitTrace(opctrace::kDebug, opctrace::kGroupSnd, "CCMDTag",
             "handleRequest: starting command for tag: [%s]", target->getName().c_str());
    // DoCommand returns nothing, so once a target is found the write always reports S_OK.
    DoCommand(target, command.get());
    return S_OK;
}

// Reads and writes alike go to the OPC manager's request queue and wake its ioThread.
SODaSRequestQueue* CCMDTag::getReadQueue() {
    return OpcManager::instanceRequestQueue();
}
SODaSRequestQueue* CCMDTag::getWriteQueue() {
    return OpcManager::instanceRequestQueue();
}
platform::Event* CCMDTag::getReadEvent() {
    return OpcManager::instanceRequestEvent();
}
// This is the same event as for reads, so a single wait covers both.
platform::Event* CCMDTag::getWriteEvent() {
    return OpcManager::instanceRequestEvent();
}
