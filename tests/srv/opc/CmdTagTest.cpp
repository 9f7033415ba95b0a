// The command tag: its command lists (text and order), reads, the write table (type, text,
// parse, address, code 15, call and device targets), a command written to a call tag, and a
// write offered twice.
#include <atomic>
#include <chrono>
#include <thread>

#include "OpcFixture.h"
#include "kit/SOAsSEntry.h"
#include "kit/SOCmnXmlFile.h"
#include "kit/SODaSEntry.h"
#include "kit/SODaSNode.h"
#include "kit/SODaSRequest.h"
#include "srv/opc/CCMDTag.h"
#include "srv/opc/CTag.h"
#include "srv/opc/CXmlParseCMD.h"
#include "support/TestServerApp.h"

using namespace opctest;

namespace {

// The fixture's state cells plus an address space with two call items, which the tests below reach
// as "Call_0" and "Call_1".
const std::string kConfig = stateCells() + R"(<addressspace nrcallitems="2"/>)";

// Opening root element shared by every non-empty golden list; each list closes it with its own
// "</nsPV:Commands>", while kEmpty and kError are self-closing and do not use it.
#define HEADER                                                                                               \
    "<nsPV:Commands xmlns:nsPV=\"file:///Q7M/Proxyverwalter\" "                                              \
    "xmlns:nsMakroNotPV=\"file:///Q7M/NichtProxyverwalter\">"

// Expected text of property 5001, compared byte for byte, so any change in command order,
// parameter order, attribute order or whitespace in the server's output fails the comparison.
const char* const kCallList = HEADER
    "<nsPV:Command Name='Start' Description='Starts a call' Adresse='0'><nsPV:Parameters>"
    "<nsPV:Parameter Name='Routing' ValueType='string' Description='Routing' Anzeigename='Routing'>"
    "<nsMakroNotPV:Routing/></nsPV:Parameter>"
    "<nsPV:Parameter Name='Priority' ValueType='long' Description='Priority' Anzeigename='Priority'>"
    "<nsMakroNotPV:Priority/></nsPV:Parameter>"
    "<nsPV:Parameter Name='Partial' ValueType='bool' Description='Partial:1, not Partial:0' "
    "Anzeigename='Partial'><nsMakroNotPV:Partial/></nsPV:Parameter>"
    "<nsPV:Parameter Name='StartChime' ValueType='string' Description='Start chime' "
    "Anzeigename='StartChime'><nsMakroNotPV:StartChime/></nsPV:Parameter>"
    "<nsPV:Parameter Name='EndChime' ValueType='string' Description='End chime' Anzeigename='EndChime'>"
    "<nsMakroNotPV:EndChime/></nsPV:Parameter>"
    "<nsPV:Parameter Name='LiveSpeech' ValueType='bool' Description='LiveSpeech:1, not LiveSpeech:0' "
    "Anzeigename='LiveSpeech'><nsMakroNotPV:LiveSpeech/></nsPV:Parameter>"
    "<nsPV:Parameter Name='AudioInput' ValueType='string' Description='Audio input source of Calvora "
    "system' Anzeigename='AudioInput'><nsMakroNotPV:AudioInput/></nsPV:Parameter>"
    "<nsPV:Parameter Name='Messages' ValueType='string' Description='Messages' Anzeigename='Messages'>"
    "<nsMakroNotPV:Messages/></nsPV:Parameter>"
    "<nsPV:Parameter Name='Repeat' ValueType='long' Description='Repeat' Anzeigename='Repeat'>"
    "<nsMakroNotPV:Repeat/></nsPV:Parameter>"
    "</nsPV:Parameters></nsPV:Command>"
    "<nsPV:Command Name='Stop' Description='Stops a call' Adresse='0'></nsPV:Command>"
    "<nsPV:Command Name='Abort' Description='Aborts a call' Adresse='0'></nsPV:Command>"
    "<nsPV:Command Name='Reset call' Description='Resets a call' Adresse='0'><nsPV:Parameters>"
    "<nsPV:Parameter Name='ForceReset' ValueType='bool' Description='ForceReset:1, not ForceReset:0' "
    "Anzeigename='ForceReset'><nsMakroNotPV:ForceReset/></nsPV:Parameter>"
    "</nsPV:Parameters></nsPV:Command>"
    "<nsPV:Command Name='Add to' Description='Add additonal routing to a call' Adresse='0'>"
    "<nsPV:Parameters><nsPV:Parameter Name='Routing' ValueType='string' Description='Routing' "
    "Anzeigename='Routing'><nsMakroNotPV:Routing/></nsPV:Parameter></nsPV:Parameters></nsPV:Command>"
    "<nsPV:Command Name='Remove from' Description='Remove from routing of a call' Adresse='0'>"
    "<nsPV:Parameters><nsPV:Parameter Name='Routing' ValueType='string' Description='Routing' "
    "Anzeigename='Routing'><nsMakroNotPV:Routing/></nsPV:Parameter></nsPV:Parameters></nsPV:Command>"
    "</nsPV:Commands>";

// Shared by properties 5005 and 5006, which the golden table maps to the same text.
const char* const kAlarmList =
    HEADER "<nsPV:Command Name='Acknowledge' Description='Acknowledges an alarm' Adresse='0'></nsPV:Command>"
           "<nsPV:Command Name='Reset' Description='Resets an alarm' Adresse='0'></nsPV:Command>"
           "</nsPV:Commands>";

// Expanded inside the three routing commands of kBgmList; adjacent string literals join into one
// string at compile time.
#define ROUTING_PARAMETER                                                                                    \
    "<nsPV:Parameters><nsPV:Parameter Name='Routing' ValueType='string' Description='Routing' "              \
    "Anzeigename='Routing'><nsMakroNotPV:Routing/></nsPV:Parameter></nsPV:Parameters>"
// Parameter block of both fault commands in FAULT_COMMANDS.
#define EVENTID_PARAMETER                                                                                    \
    "<nsPV:Parameters><nsPV:Parameter Name='EventId' ValueType='long' Description='EventId' "                \
    "Anzeigename='EventId'><nsMakroNotPV:EventId/></nsPV:Parameter></nsPV:Parameters>"

// Expected list of property 5007; the three routing commands share one parameter block, and the
// volume steps take no parameters.
const char* const kBgmList = HEADER
    "<nsPV:Command Name='Set routing' Description='Set routing' Adresse='0'>" ROUTING_PARAMETER
    "</nsPV:Command>"
    "<nsPV:Command Name='Add routing' Description='Add routing' Adresse='0'>" ROUTING_PARAMETER
    "</nsPV:Command>"
    "<nsPV:Command Name='Remove routing' Description='Remove routing' Adresse='0'>" ROUTING_PARAMETER
    "</nsPV:Command>"
    "<nsPV:Command Name='Set volume' Description='Set volume' Adresse='0'><nsPV:Parameters>"
    "<nsPV:Parameter Name='Volume' ValueType='long' Description='Volume to be set' Anzeigename='Volume'>"
    "<nsMakroNotPV:Volume/></nsPV:Parameter></nsPV:Parameters></nsPV:Command>"
    "<nsPV:Command Name='Increment volume' Description='Increments sound volume' Adresse='0'>"
    "</nsPV:Command>"
    "<nsPV:Command Name='Decrement volume' Description='Decrements sound volume' Adresse='0'>"
    "</nsPV:Command>"
    "</nsPV:Commands>";

// Expected list of property 5010: a single command with no parameters.
const char* const kSystemList =
    HEADER "<nsPV:Command Name='Set time' Description='Sets time to the Calvora system' Adresse='0'>"
           "</nsPV:Command></nsPV:Commands>";

// The two fault commands that both kControllerList and kCobranetList start with, each taking an
// EventId.
#define FAULT_COMMANDS                                                                                       \
    "<nsPV:Command Name='Reset fault' Description='Resets a fault' Adresse='0'>" EVENTID_PARAMETER           \
    "</nsPV:Command>"                                                                                        \
    "<nsPV:Command Name='Resolve fault' Description='Resolvs a fault' Adresse='0'>" EVENTID_PARAMETER        \
    "</nsPV:Command>"

// Property 5011: the fault commands followed by Reconnect, whose Description is empty but still
// present.
const char* const kControllerList = HEADER FAULT_COMMANDS
    "<nsPV:Command Name='Reconnect' Description='' Adresse='0'></nsPV:Command></nsPV:Commands>";

// Property 5013: the fault commands followed by Enable and Disable.
const char* const kCobranetList = HEADER FAULT_COMMANDS
    "<nsPV:Command Name='Enable' Description='Enable Cobranet unit' Adresse='0'></nsPV:Command>"
    "<nsPV:Command Name='Disable' Description='Disable Cobranet unit' Adresse='0'></nsPV:Command>"
    "</nsPV:Commands>";

// List of every type without commands: a self-closing root that still declares both namespaces.
const char* const kEmpty = "<nsPV:Commands xmlns:nsPV=\"file:///Q7M/Proxyverwalter\" "
                           "xmlns:nsMakroNotPV=\"file:///Q7M/NichtProxyverwalter\"/>";
// The 5009 list is not kEmpty: it declares only the first namespace and carries a PredefinedType
// attribute instead.
const char* const kError =
    "<nsPV:Commands xmlns:nsPV=\"file:///Q7M/Proxyverwalter\" PredefinedType=\"Error\"/>";

// Counts the trace lines that hold a text.
class CountingTrace : public SOCmnTraceHandler {
public:
    // Keeps every trace line; the lock is there because lines can come from server threads while
    // the test thread counts.
    void onTrace(std::uint32_t, std::uint32_t, std::string_view line) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_lines.emplace_back(line);
    }
    // Counts lines that contain the text, not occurrences: lines "a x x" and "b" give 1 for "x".
    int count(std::string_view text) {
        std::lock_guard<std::mutex> g(m_lock);
        int n = 0;
        for (const std::string& l : m_lines)
            n += l.find(text) != std::string::npos;
        return n;
    }

protected:
    // Protected, so the handler cannot be deleted directly or live on the stack; the fixture holds
    // it through SOCmnPointer.
    ~CountingTrace() override = default;

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// The Name attribute of every Command element of a list, as an XML reader sees it.
class ListReader : public SOCmnXmlFile {
public:
    // Names in document order, so index 0 is the first command.
    std::vector<std::string> names;

protected:
    // Element names arrive with a '|' before the local name, so the suffix "|Command" matches
    // Command elements but not Commands or Parameter; attributes is a null-terminated array of
    // name and value pairs.
    void handleStartElement(const char* name, const char** attributes) override {
        if (std::string_view(name).ends_with("|Command"))
            for (const char** a = attributes; a[0]; a += 2)
                if (std::string_view(a[0]) == "Name")
                    names.emplace_back(a[1]);
    }
};

// The DA namespace root, where the server's tags such as "CMD" and "Call_0" are looked up.
SOCmnPointer<SODaSNameSpaceRoot> daRoot() {
    return SOAsSEntry::getInstance()->getDAEntry()->getNameSpaceRoot();
}

// Prefix of the trace line each dispatched command writes; counting it before and after a write
// tells whether that write dispatched anything.
const char* const kDispatched = "DoCommand: command ";

class CmdTag : public OpcFixture {
protected:
    // Each test gets a fresh counting handler, so every count starts from zero.
    void SetUp() override {
        OpcFixture::SetUp();
        trace = SOCmnPointer<CountingTrace>(new CountingTrace());
        SOCmnTrace::getInstance()->setTraceHandler(trace.get());
    }
    // One-item write returning that item's result; an empty result list gives E_UNEXPECTED, which
    // fails the expectation instead of indexing past the end.
    HRESULT write(const std::string& item, const platform::Variant& value) {
        std::vector<HRESULT> results;
        client().write({{item, value, {}}}, results);
        return results.empty() ? E_UNEXPECTED : results[0];
    }
    HRESULT write(const std::string& item, const std::string& text) {
        return write(item, platform::Variant::fromBstr(text));
    }
    // The DA client is created on first use and reused, so every write and read in a test goes
    // through one connection.
    KitDaClient& client() {
        if (!m_client)
            m_client = &daClient();
        return *m_client;
    }
    // A device node "D1" with its "Fault" tag, as the full configuration pass builds them.
    void addDevice() {
        // Adds a node "D1" holding a leaf "Fault" of datapoint type "Fault", so the write table
        // has both a device tag address ("D1.Fault") and a node address that is no tag ("D1").
        SOCmnPointer<SODaSNode> node(new SODaSNode());
        node->setName("D1");
        daRoot()->addBranch(node.get());
        SOCmnPointer<CTag> fault(new CTag());
        fault->setName("Fault");
        fault->setDatapointType("Fault");
        node->addLeaf(fault.get());
    }

    SOCmnPointer<CountingTrace> trace;

private:
    KitDaClient* m_client = nullptr;
};

} // namespace

// The CMD tag's properties come in a fixed order with fixed texts, and each list reads back as its
// golden text.
TEST_F(CmdTag, CommandListsInTheirOrderWithTheirTexts) {
    startServer(configWith(kConfig));
    SOCmnPointer<SOCmnElement> leaf = daRoot()->findLeaf("CMD");
    auto* cmd = dynamic_cast<CCMDTag*>(leaf.get());
    ASSERT_TRUE(cmd);
    // Not sorted by id: 5015 precedes 5014, 5017 precedes 5016, and 5013 comes after all four;
    // 5008 does not appear.
    const std::vector<std::pair<std::uint32_t, std::string>> order = {
        {5001, "Call"},
        {5002, "Zone"},
        {5003, "Zone group"},
        {5004, "Control output"},
        {5005, "Fault"},
        {5006, "Emergency"},
        {5007, "BGM channel"},
        {5009, "NC Error"},
        {5010, "Calvora"},
        {5011, "Network controller"},
        {5012, "Power amplifier"},
        {5015, "Audio expander"},
        {5014, "Call station"},
        {5017, "Multichannel interface"},
        {5016, "Fiber interface"},
        {5013, "Cobranet expander"},
        {5018, "Error"},
    };
    std::vector<std::pair<std::uint32_t, std::string>> seen;
    // Each property's description must equal its name, and its type must be a string.
    for (const auto& p : cmd->getPropertyObjects()) {
        seen.emplace_back(p->getPropertyId(), p->getName().str());
        EXPECT_EQ(p->getDescription(), p->getName());
        EXPECT_EQ(p->getNativeDatatype(), VT_BSTR);
    }
    EXPECT_EQ(seen, order) << "\"Result\" has no list";

    // Several ids share kEmpty, and 5005 and 5006 share kAlarmList, so a lookup by id also checks
    // that the right list went to the right id.
    const std::map<std::uint32_t, const char*> golden = {
        {5001, kCallList},   {5002, kEmpty},          {5003, kEmpty},   {5004, kEmpty},
        {5005, kAlarmList},  {5006, kAlarmList},      {5007, kBgmList}, {5009, kError},
        {5010, kSystemList}, {5011, kControllerList}, {5012, kEmpty},   {5013, kCobranetList},
        {5014, kEmpty},      {5015, kEmpty},          {5016, kEmpty},   {5017, kEmpty},
        {5018, kEmpty},
    };
    std::vector<std::uint32_t> ids;
    for (const auto& [id, name] : order)
        ids.push_back(id);
    std::vector<KitItemProperty> props;
    // Reads all ids in one call; the result must hold one entry per id, each successful and equal
    // to its golden text.
    ASSERT_EQ(client().getItemProperties("CMD", ids, true, props), S_OK);
    ASSERT_EQ(props.size(), ids.size());
    for (const KitItemProperty& p : props) {
        ASSERT_EQ(p.result, S_OK) << p.id;
        EXPECT_EQ(p.value, platform::Variant::fromBstr(golden.at(p.id))) << p.id;
    }
}

// Needs no running server: the command tables and the CMD tag are built by hand on an initialised
// OPC object.
TEST_F(CmdTag, ListsKeepTheStringTableNamesAndEscapeConfiguredOnes) {
    ASSERT_EQ(opc->init(), 1);
    TestServerApp* app = TestServerApp::install();
    // Deletes the installed app even when an ASSERT leaves the test early, so later tests do not
    // find it.
    struct Uninstall {
        ~Uninstall() { CServerApp::deleteInstance(); }
    } uninstall;
    ASSERT_EQ(app->initCommandTables(), 1);
    SOCmnPointer<CCMDTag> cmd(new CCMDTag());
    // Builds the list texts from the command tables as they stand now; renames after this point do
    // not reach these cached values.
    cmd->initCMDProperties();
    // config.xml renames later: the list keeps "Start", the parser takes only the new name.
    app->setCommandName(0, "Anfang");
    SOCmnPointer<SODaSProperty> call = cmd->getProperty(5001);
    ASSERT_TRUE(call);
    // The cached 5001 value still equals kCallList, with "Start", although the table now says
    // "Anfang".
    EXPECT_EQ(call->getCache()->getValue(), platform::Variant::fromBstr(kCallList));
    // The parser reads the current table: the new name parses with S_OK, the old one fails with
    // E_FAIL.
    for (auto [text, hr] : {std::pair<const char*, HRESULT>{"<command name=\"Anfang\"/>", S_OK},
                            {"<command name=\"Start\"/>", E_FAIL}}) {
        SOCmnPointer<CXmlParseCMD> parser(new CXmlParseCMD());
        EXPECT_EQ(parser->parseCommand(text, "Test"), hr) << text;
    }

    // A name with quotes, '&' and '<' is text inside the list, and reads back as it was given.
    const std::string odd = "Say \"hi\" & 'go' <now>";
    app->setCommandName(0, odd);
    // The description also holds '&', so escaping is checked in an attribute other than Name.
    app->setCommandDescription(0, "50% & more");
    // Built from the current tables, unlike the cached property above, so it carries the odd name.
    const SOCmnString list = CCMDTag::commandListOf(5001);
    SOCmnPointer<ListReader> reader(new ListReader());
    // Parsing must succeed, which shows the quotes, '&' and '<' were escaped into well-formed XML;
    // on failure the message shows the parser's error and the list.
    ASSERT_TRUE(reader->parse(list.str(), true)) << reader->getErrorMessage() << "\n" << list.str();
    ASSERT_FALSE(reader->names.empty());
    // The reader unescapes, so the first name equals the given text exactly, and the second shows
    // the following command came through intact.
    EXPECT_EQ(reader->names[0], odd);
    EXPECT_EQ(reader->names[1], "Stop");
}

// Every kind of write to the CMD tag, with its result and whether, and to which target, a command
// was dispatched.
TEST_F(CmdTag, WritesToTheCommandTag) {
    startServer(configWith(kConfig));
    addDevice();
    struct Row {
        const char* what;
        platform::Variant value;
        HRESULT hr;
        const char* dispatchedTo; // the DoCommand trace's target, or null when nothing is dispatched
    };
    // A well-formed Start for Call_0 with one Routing parameter.
    const std::string start = "<command name=\"Start\" adresse=\"Call_0\"><parameter Name=\"Routing\">Z1"
                              "</parameter></command>";
    // Rows run in order on one server; a non-string value gives OPC_E_BADTYPE, and the three code
    // 15 rows succeed without dispatching, whether the address is valid, missing or unknown.
    const Row rows[] = {
        {"a number", platform::Variant::fromI4(5), OPC_E_BADTYPE, nullptr},
        {"an empty text", platform::Variant::fromBstr(""), E_FAIL, nullptr},
        {"no UTF-8", platform::Variant::fromBstr("<command name=\"St\xFFp\" adresse=\"Call_0\"/>"), E_FAIL,
         nullptr},
        {"not well-formed", platform::Variant::fromBstr("<command name=\"Stop\" adresse=\"Call_0\">"), E_FAIL,
         nullptr},
        {"unknown command, valid address",
         platform::Variant::fromBstr(R"(<command name="Jump" adresse="Call_0"/>)"), E_FAIL, nullptr},
        {"unknown address", platform::Variant::fromBstr(R"(<command name="Stop" adresse="Call_9"/>)"), E_FAIL,
         nullptr},
        {"no address", platform::Variant::fromBstr(R"(<command name="Stop"/>)"), E_FAIL, nullptr},
        {"a node is no tag", platform::Variant::fromBstr(R"(<command name="Acknowledge" adresse="D1"/>)"),
         E_FAIL, nullptr},
        {"no command", platform::Variant::fromBstr(R"(<commands/>)"), E_FAIL, nullptr},
        {"code 15", platform::Variant::fromBstr(R"(<command name="initComunication" adresse="Call_0"/>)"),
         S_OK, nullptr},
        {"code 15 without an address", platform::Variant::fromBstr(R"(<command name="initComunication"/>)"),
         S_OK, nullptr},
        {"code 15 for no tag",
         platform::Variant::fromBstr(R"(<command name="initComunication" adresse="Nowhere"/>)"), S_OK,
         nullptr},
        {"Start for a call tag", platform::Variant::fromBstr(start), S_OK,
         "command 1 for [Call_0] written to CMD"},
        {"a device tag's address",
         platform::Variant::fromBstr(R"(<command name="Acknowledge" adresse="D1.Fault"/>)"), S_OK,
         "command 12 for [D1.Fault] written to CMD"},
        {"the command tag itself", platform::Variant::fromBstr(R"(<command name="Set time" adresse="CMD"/>)"),
         S_OK, "command 14 for [CMD] written to CMD"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Taken before the write, so only this row's dispatch is counted.
        const int before = trace->count(kDispatched);
        EXPECT_EQ(write("CMD", r.value), r.hr);
        // Exactly one new dispatch line for a row with a target, none for the others.
        EXPECT_EQ(trace->count(kDispatched), before + (r.dispatchedTo ? 1 : 0));
        if (r.dispatchedTo) {
            // Each row's target text differs from every other row's, so across the whole trace it
            // appears once.
            EXPECT_EQ(trace->count(r.dispatchedTo), 1);
        }
        // Whatever was written, a read gives "0" with good quality.
        KitItemValue v = read(client(), "CMD");
        // The read must succeed after failed writes too.
        EXPECT_EQ(v.result, S_OK);
        EXPECT_EQ(v.value, platform::Variant::fromBstr("0"));
        EXPECT_EQ(v.quality, OPC_QUALITY_GOOD);
    }
    EXPECT_EQ(trace->count("handleRequest: parsing command failed"), 1) << "only the text without UTF-8";
    // An unknown address is traced with the address as written.
    EXPECT_EQ(trace->count("handleRequest: no tag found for address: [Call_9]"), 1);
    // A device tag write is traced with the tag's own name "Fault", not its full address
    // "D1.Fault".
    EXPECT_EQ(trace->count("handleRequest: starting command for tag: [Fault]"), 1);
}

// A command written to a call tag always goes to that tag, whatever address the text names.
TEST_F(CmdTag, CommandWrittenToACallTagTargetsThatTag) {
    startServer(configWith(kConfig));
    // Read first, so the end of the test can show that no write changed the tag.
    const KitItemValue before = read(client(), "Call_0");
    struct Row {
        const char* what;
        platform::Variant value;
        HRESULT hr;
        bool dispatched;
    };
    // Unlike on CMD, code 15 is dispatched here; a document type declaration and a text padded
    // past 64 KiB with spaces are both rejected before any dispatch.
    const Row rows[] = {
        {"a number", platform::Variant::fromI4(5), OPC_E_BADTYPE, false},
        {"another tag's address", platform::Variant::fromBstr(R"(<command name="Stop" adresse="Call_1"/>)"),
         S_OK, true},
        {"no address, a zone name outside ASCII",
         platform::Variant::fromBstr(
             "<command name=\"Add to\"><parameter Name=\"Routing\">Zone Süd</parameter>"
             "</command>"),
         S_OK, true},
        {"code 15 is dispatched as well",
         platform::Variant::fromBstr(R"(<command name="initComunication"/>)"), S_OK, true},
        {"unknown command", platform::Variant::fromBstr(R"(<command name="Jump"/>)"), E_FAIL, false},
        {"no command", platform::Variant::fromBstr("<x/>"), E_FAIL, false},
        {"a document type", platform::Variant::fromBstr("<!DOCTYPE command><command name=\"Stop\"/>"), E_FAIL,
         false},
        {"over 64 KiB", platform::Variant::fromBstr(R"(<command name="Stop"/>)" + std::string(70000, ' ')),
         E_FAIL, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Every dispatch through Call_0 traces "written to Call_0", whichever address the text
        // gave.
        const int dispatched = trace->count("written to Call_0");
        EXPECT_EQ(write("Call_0", r.value), r.hr);
        EXPECT_EQ(trace->count("written to Call_0"), dispatched + (r.dispatched ? 1 : 0));
    }
    EXPECT_EQ(trace->count("for [Call_1]"), 0) << "the tag written to is the target";
    // The Stop with address Call_1 is traced as command 2 for Call_0.
    EXPECT_EQ(trace->count("command 2 for [Call_0] written to Call_0"), 1);
    // The written text never becomes the tag's value.
    const KitItemValue after = read(client(), "Call_0");
    EXPECT_EQ(after.value, before.value);
    EXPECT_EQ(after.quality, before.quality);
}

// A request queued twice is carried out once, and a request already completed before it is taken
// from the queue is not carried out.
TEST_F(CmdTag, AWriteOfferedAgainIsCarriedOutOnce) {
    startServer(configWith(kConfig));
    SOCmnPointer<SOCmnElement> leaf = daRoot()->findLeaf("CMD");
    auto* cmd = dynamic_cast<CCMDTag*>(leaf.get());
    ASSERT_TRUE(cmd);
    // Builds the device write request for CMD directly, bypassing the client, so one request
    // object can be queued more than once.
    auto makeWrite = [&](const char* text) {
        SOCmnPointer<SODaSRequest> r(
            new SODaSRequest(SODaSRequest::kOperationWrite, SODaSRequest::kTypeDevice));
        r->setItem(cmd, nullptr, 0);
        r->setWriteValue(platform::Variant::fromBstr(text), false, 0);
        return r;
    };
    auto twice = makeWrite(R"(<command name="Stop" adresse="Call_0"/>)");
    // A write the kit gave up on before ioThread reached it is skipped.
    auto cancelled = makeWrite(R"(<command name="Abort" adresse="Call_1"/>)");
    // Completed with E_ABORT before it is queued.
    cancelled->complete(E_ABORT);
    SODaSRequestQueue* queue = opc->getRequestQueue();
    {
        // All three entries are added and the event set while the guard is held.
        SODaSRequestQueue::Guard g(*queue);
        queue->add(twice);
        queue->add(cancelled);
        queue->add(twice);
        opc->getRequestEvent()->set();
    }
    // The repeated request must complete; the second entry of it must not make it run again.
    ASSERT_TRUE(twice->waitForCompletion(kGenerousMs));
    opc->getRequestEvent()->set(); // a second batch finds nothing left to do
    // Polls up to 200 times 5 ms, one second in all, for the queue to drain.
    for (int i = 0; i < 200 && !queue->isEmpty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(queue->isEmpty());
    EXPECT_EQ(twice->getResult(), S_OK);
    EXPECT_EQ(cancelled->getResult(), E_ABORT);
    // Stop is command 2; a single trace line proves the second entry of the same request did
    // nothing.
    EXPECT_EQ(trace->count("command 2 for [Call_0]"), 1);
    // The cancelled Abort for Call_1 never reached dispatch.
    EXPECT_EQ(trace->count("for [Call_1]"), 0);
}
