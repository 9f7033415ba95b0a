/*
 * Tests the configuration reader against fakes that stand in for the application's command and
 * parameter tables and for the datapoint state table. The fakes record every call, so each test
 * can see exactly what the XML changed. The cases cover the number, port and bool rules, element
 * and attribute matching, state-cell bookkeeping, identifier renames, timing and trace values,
 * address-space limits, XML errors and size and depth limits. They also check that the first pass
 * (CXmlConfigFilePeek) collects the same values as the full pass. The fixture saves and restores
 * the shared named-id table and recreates TraceSettings, so renames and masks do not carry into
 * the next test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kit/SOCmnPointer.h"
#include "kit/SOCmnTrace.h"
#include "srv/app/CXmlConfigFile.h"
#include "srv/app/CXmlConfigFilePeek.h"
#include "srv/app/CXmlConfigValue.h"
#include "srv/app/NamedId.h"
#include "srv/app/TraceSettings.h"
#include "srv/app/TraceTestSupport.h"

namespace {

// ---- number rules ----------------------------------------------------------------------------------

TEST(ConfigValues, NumberRules) {
    // Each text is parsed both ways. Leading whitespace and one sign are allowed, 0x means hex and
    // a leading 0 means octal, and parsing stops at the first character that is not a digit,
    // giving 0 when no digit is read. Unsigned clamps at 4294967295 and wraps negatives ("-1"
    // gives 4294967295); signed clamps to the int32 range. For example, "0XfF00000f" is
    // 4278190095, so signed gives 2147483647.
    const struct {
        const char* text;
        std::uint32_t asUnsigned;
        std::int32_t asSigned;
    } cases[] = {
        {"30000", 30000, 30000},
        {"0x7530", 30000, 30000},
        {"0XfF00000f", 0xFF00000F, 2147483647},
        {"4278190095", 0xFF00000F, 2147483647},
        {"017", 15, 15},
        {"08", 0, 0}, // octal stops at 8
        {"0x", 0, 0}, // no hex digit: the 0 alone
        {"0xg1", 0, 0},
        {"  \t\n+42", 42, 42},
        {"-1", 4294967295u, -1},
        {"-0x10", 0xFFFFFFF0u, -16},
        {"12abc", 12, 12},
        {"abc", 0, 0},
        {"", 0, 0},
        {"- 5", 0, 0},
        {"4294967295", 4294967295u, 2147483647},
        {"4294967296", 4294967295u, 2147483647},
        {"99999999999999999999999", 4294967295u, 2147483647},
        {"-4294967296", 4294967295u, -2147483647 - 1},
        {"2147483647", 2147483647u, 2147483647},
        {"2147483648", 2147483648u, 2147483647},
        {"-2147483648", 2147483648u, -2147483647 - 1},
        {"-2147483649", 2147483647u, -2147483647 - 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseUnsignedAttribute(c.text), c.asUnsigned) << '"' << c.text << '"';
        EXPECT_EQ(parseSignedAttribute(c.text), c.asSigned) << '"' << c.text << '"';
    }

    // Ports are read in decimal: "010" gives 10, and "0x10" stops at the x to give 0. Text with no
    // digits is accepted as 0. Anything above 65535 or negative is refused and leaves the caller's
    // value, here 7, unchanged.
    const struct {
        const char* text;
        bool accepted;
        std::uint16_t port;
    } ports[] = {{"4001", true, 4001}, {" 65535", true, 65535}, {"0x10", true, 0}, {"010", true, 10},
                 {"65536", false, 7},  {"70000", false, 7},     {"-1", false, 7},  {"abc", true, 0}};
    for (const auto& p : ports) {
        std::uint16_t port = 7;
        EXPECT_EQ(parseIpPortAttribute(p.text, port), p.accepted) << p.text;
        EXPECT_EQ(port, p.port) << p.text;
    }

    // Only "true" in any case or exactly "1" counts as true; nothing is trimmed, so " true" and
    // "01" are false.
    for (const char* yes : {"true", "TRUE", "True", "1"})
        EXPECT_EQ(parseBoolAttribute(yes), 1) << yes;
    for (const char* no : {"yes", " true", "01", "", "0", "false"})
        EXPECT_EQ(parseBoolAttribute(no), 0) << no;
}

// ---- the reader ------------------------------------------------------------------------------------

class FakeApp : public CXmlConfigAppTarget {
public:
    // One table row as the reader can change it; id is never written and is what lookups match.
    struct Entry {
        std::string id, name, description, displayName;
    };
    // Two commands and one parameter, enough for the rename test to reach indexes 0 and 1.
    std::vector<Entry> commands{{"Start", "Start", "Starts a call", ""},
                                {"Set time", "Set time", "Sets time", ""}};
    std::vector<Entry> parameters{{"Routing", "Routing", "Routing", "Routing"}};
    // Each setter call is stored as "key=value" in call order, so tests compare the whole
    // sequence, or see that no call was made.
    std::vector<std::string> calls;

    // Case-insensitive match on the fixed id that returns the first index, or -1, like the real
    // tables.
    static int find(const std::vector<Entry>& table, const SOCmnString& id) {
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (id.equalsNoCase(table[i].id))
                return static_cast<int>(i);
        }
        return -1;
    }
    int findCommandById(const SOCmnString& id) override { return find(commands, id); }
    // at() throws on a bad index, so a wrong index from the reader fails the test instead of
    // writing elsewhere.
    void setCommandName(int i, const SOCmnString& v) override { commands.at(i).name = v.str(); }
    void setCommandDescription(int i, const SOCmnString& v) override { commands.at(i).description = v.str(); }
    int findParameterById(const SOCmnString& id) override { return find(parameters, id); }
    void setParameterName(int i, const SOCmnString& v) override { parameters.at(i).name = v.str(); }
    void setParameterDescription(int i, const SOCmnString& v) override {
        parameters.at(i).description = v.str();
    }
    void setParameterDisplayName(int i, const SOCmnString& v) override {
        parameters.at(i).displayName = v.str();
    }
    void setInitComOnStartup(int v) override { calls.push_back("initcom=" + std::to_string(v)); }
    void setReconnectWaitTime(std::uint32_t ms) override {
        calls.push_back("reconnect=" + std::to_string(ms));
    }
    void setParallelReconnectWaitTime(std::uint32_t ms) override {
        calls.push_back("parallel=" + std::to_string(ms));
    }
    void setConnectionCheckTime(std::uint32_t ms) override { calls.push_back("check=" + std::to_string(ms)); }
};

class FakeStates : public CXmlConfigStateTarget {
public:
    // writes counts every setter that touched the cell, so 0 proves the reader left it alone.
    struct Cell {
        std::uint32_t cv = 0;
        SOCmnString stateId;
        std::uint8_t additional = 0;
        int writes = 0;
    };
    // 18 datapoint types by 73 state columns, the shape the reader fills.
    Cell cells[18][73];
    // Counts accesses outside the table, which a test expects to stay 0.
    int outOfTable = 0;
    // Tag names as they start, handed to the reader and changed by identifier renames.
    std::map<CXmlConfigTagName, SOCmnString> names{{CXmlConfigTagName::Fault, "Fault"},
                                                   {CXmlConfigTagName::Emergency, "Emergency"},
                                                   {CXmlConfigTagName::State, "State"},
                                                   {CXmlConfigTagName::System, "Calvora"},
                                                   {CXmlConfigTagName::Error, "Error"}};

    // Out-of-range indexes are counted, then wrapped by modulo so the array is never overrun; type
    // 7, column 1 counts as out of range.
    Cell& at(unsigned type, unsigned column) {
        // Row 7 ("Result") has only its single cell.
        if (type >= 18 || column >= 73 || (type == 7 && column > 0))
            ++outOfTable;
        return cells[type % 18][column % 73];
    }
    void getStateCell(unsigned t, unsigned c, std::uint32_t& cv, SOCmnString& id) override {
        cv = at(t, c).cv;
        id = at(t, c).stateId;
    }
    void setStateCellValue(unsigned t, unsigned c, std::uint32_t cv) override {
        at(t, c).cv = cv;
        ++at(t, c).writes;
    }
    void setStateCellStateId(unsigned t, unsigned c, const SOCmnString& id) override {
        at(t, c).stateId = id;
        ++at(t, c).writes;
    }
    void setStateCellAdditionalAttributes(unsigned t, unsigned c, std::uint8_t f) override {
        at(t, c).additional = f;
        ++at(t, c).writes;
    }
    SOCmnString getTagName(CXmlConfigTagName which) override { return names[which]; }
    void setTagName(CXmlConfigTagName which, const SOCmnString& name) override { names[which] = name; }
};

// Wraps a body in the version 3.0 root element.
std::string cfg(const std::string& body) {
    return "<configuration30>\n" + body + "\n</configuration30>\n";
}

class ConfigReaderTest : public ::testing::Test {
protected:
    // Identifier renames write into the process-wide named-id table, so every name is saved here
    // and restored by position in TearDown. The trace settings are recreated empty.
    void SetUp() override {
        for (NamedId& r : namedIdTable())
            m_names.push_back(r.getName());
        TraceSettings::deleteInstance();
        TraceSettings::createInstance();
    }
    void TearDown() override {
        std::size_t i = 0;
        for (NamedId& r : namedIdTable())
            r.setName(m_names[i++]);
        TraceSettings::deleteInstance();
    }

    // Writes config.xml and reads it with a full-pass reader; false when the load fails.
    bool load(const std::string& xml) {
        dir.write("config.xml", xml);
        reader = SOCmnPointer<CXmlConfigFile>(new CXmlConfigFile("config.xml", &app, &states));
        EXPECT_TRUE(reader->readFile());
        return reader->parseConfiguration();
    }

    // The same with the first pass's reader (no application, no DA entry: it only collects).
    bool peek(const std::string& xml, FakeStates& into) {
        dir.write("config.xml", xml);
        reader = SOCmnPointer<CXmlConfigFile>(new CXmlConfigFilePeek("config.xml", &into));
        EXPECT_TRUE(reader->readFile());
        return reader->parseConfiguration();
    }

    ScratchDir dir;
    FakeApp app;
    FakeStates states;
    SOCmnPointer<CXmlConfigFile> reader;
    // Names saved from the named-id table, indexed as the table is.
    std::vector<SOCmnString> m_names;
};

// Element names match without case and after a namespace prefix. Attributes match without case
// only, so c:WaitTimeSpan is skipped and only 100 is recorded. A configuration300 element is not
// version 3.0.
TEST_F(ConfigReaderTest, ElementNamesMatchWithoutCaseOrPrefixAttributesWithoutCaseOnly) {
    ASSERT_TRUE(load("<CONFIGURATION30/>"));
    EXPECT_EQ(reader->getVersion30(), 1u);
    ASSERT_TRUE(load("<c:Configuration30 xmlns:c='urn:x'><c:ReconnectSyc WAITTIMESPAN='100'/>"
                     "<reconnectsyc c:WaitTimeSpan='200'/></c:Configuration30>"));
    EXPECT_EQ(reader->getVersion30(), 1u);
    EXPECT_EQ(app.calls, std::vector<std::string>{"reconnect=100"}) << "a prefixed attribute matches nothing";
    ASSERT_TRUE(load("<configuration><configuration300/></configuration>"));
    EXPECT_EQ(reader->getVersion30(), 0u);

    // elementOf reads the part after the last '|', so a namespaced "urn:a|b|DataPointType" still
    // names the datapoint type element.
    EXPECT_EQ(CXmlConfigFile::elementOf("urn:a|b|DataPointType"), CXmlConfigElement::DatapointType);
    EXPECT_EQ(CXmlConfigFile::elementOf("tracefile"), CXmlConfigElement::TraceFile);
    EXPECT_EQ(CXmlConfigFile::elementOf("trace-file"), CXmlConfigElement::Unknown);
}

TEST_F(ConfigReaderTest, StateCellsFollowTheTypeAndColumnBookkeeping) {
    // 74 cells, one more than a row's 73 columns.
    std::string cvs;
    for (int i = 0; i < 74; ++i)
        cvs += "<cv cv='" + std::to_string(100 + i) + "' stateid='S" + std::to_string(i) + "'/>";
    ASSERT_TRUE(load(cfg(
        // First attribute under any name; a second attribute is never looked at.
        "<datapointtype whatever='zone' name='Fault'><cv cv='0x10' stateid='Free'/><cv cv='2' "
        "stateid=''/></datapointtype>"
        "<datapointType n='Network controller'><cv stateid=''/><cv stateid=''/><cv "
        "stateid=''/><cv/></datapointType>"
        "<datapointtype name='Result'><cv cv='7'/><cv cv='8'/></datapointtype>"
        "<datapointtype name='Emergency'>" +
        cvs +
        "</datapointtype>"
        // No type: nothing is written, the column keeps counting until a valid type restarts it.
        "<datapointtype name='Zonex'><cv cv='1'/><item id='a' name='b'/><cv cv='1'/></datapointtype>"
        "<datapointtype/><cv cv='1'/>")));
    // The last datapointtype had no type, so the index reads -1.
    EXPECT_EQ(reader->getDatapointTypeIndex(), -1);
    // 77 is the 74 Emergency cells, plus the two Zonex cells, plus the one after the empty
    // datapointtype; item elements add nothing.
    EXPECT_EQ(reader->getCvColumn(), 77u) << "74 + 3 cells counted after the Emergency type";

    // 'zone' selects row 1, the row a Zone type fills in the first-pass test, so this lookup
    // ignores case; 0x10 is stored as 16.
    EXPECT_EQ(states.cells[1][0].cv, 16u);
    EXPECT_EQ(states.cells[1][0].stateId.str(), "Free");
    EXPECT_EQ(states.cells[1][1].stateId.str(), "In use") << "empty stateid: the column's default name";
    EXPECT_EQ(states.cells[4][0].writes, 0);
    // In the Network controller row (10), columns 0 and 1 have no default name, column 2 does, and
    // a cv with no attributes writes nothing.
    EXPECT_EQ(states.cells[10][0].stateId.str(), "") << "unit rows: no default for columns 0 and 1";
    EXPECT_EQ(states.cells[10][2].stateId.str(), "PowerBackupSupply");
    EXPECT_EQ(states.cells[10][3].writes, 0);
    // Row 7 takes only its first cv; the second is dropped without touching the table.
    EXPECT_EQ(states.cells[7][0].cv, 7u) << "only one Result cell";
    // Column 72 is the last one written; the 74th cv, for column 73, is dropped.
    EXPECT_EQ(states.cells[5][72].cv, 172u);
    EXPECT_EQ(states.cells[5][72].stateId.str(), "S72");
    EXPECT_EQ(states.outOfTable, 0) << "no cell beyond a row was written";
}

// Row 14 gets five plain cells, then column 5. The lowercase "true" inside 'is true' sets the flag
// there, 'TRUE' does not, and an empty value writes nothing. Attributes are handled in order, so
// the trace shows the cell before stateid 'SIC' is applied, with the value 4294967295 printed as
// -1.
TEST_F(ConfigReaderTest, AdditionalAttributesAreSetAndTracedWithTheCellAsItIsThen) {
    ScopedTraceCapture capture;
    ASSERT_TRUE(load(cfg("<datapointtype name='Audio expander'>"
                         "<cv cv='1'/><cv cv='2'/><cv cv='3'/><cv cv='4'/><cv cv='5'/>"
                         "<cv cv='4294967295' AdditionalAttributes='is true' stateid='SIC'/>"
                         "<cv additionalattributes='TRUE'/><cv additionalattributes=''/></datapointtype>")));
    EXPECT_EQ(states.cells[14][5].additional, 1);
    EXPECT_EQ(states.cells[14][5].stateId.str(), "SIC");
    EXPECT_EQ(states.cells[14][6].additional, 0) << "only \"true\" in this case counts";
    EXPECT_EQ(states.cells[14][7].writes, 0);
    EXPECT_TRUE(capture.handler().contains("I CFG")) << "information level, group CFG";
    EXPECT_TRUE(capture.handler().contains("CXmlConfigFile::handleStartElement  DPT='Audio expander' CV='-1' "
                                           "StateID='' AdditionalAttributes='is true'"));
}

// Property renames match their key with case: Routing becomes Route, while 'priority' misses
// Priority. Only the first item for a key counts, and an item without id renames nothing. The
// Power amplifier rename finds 'Ereignis' because the Network controller rename wrote it before.
TEST_F(ConfigReaderTest, IdentifierEndRenamesPropertiesAndTagNames) {
    ASSERT_TRUE(load(
        cfg("<identifier>"
            "<datapointtype name='Call'><property id='Routing' name='Route'/>"
            "<property id='priority' name='Prio'/></datapointtype>"
            "<datapointtype name='Zone group'><property id='Call ID' name='Ruf-ID'/></datapointtype>"
            // Unit types run in index order, each seeing the names the ones before left.
            "<datapointtype name='Network controller'><property id='EventId' name='Ereignis'/>"
            "</datapointtype>"
            "<datapointtype name='Power amplifier'><property id='Ereignis' name='Event'/></datapointtype>"
            "<datapointtype name='Fault'><item id='Fault' name='Stoerung'/>"
            "<item id='Fault' name='second'/></datapointtype>"
            "<datapointtype name='Error'><item name='no id'/></datapointtype>"
            "<datapointtype name='Calvora'><state id='OK' message='Alles gut'/></datapointtype>"
            "</identifier>")));
    EXPECT_EQ(namedId(nid::Routing).getName().str(), "Route");
    EXPECT_EQ(namedId(nid::Priority).getName().str(), "Priority") << "keys compare with case";
    EXPECT_EQ(namedId(nid::CallId).getName().str(), "Ruf-ID");
    EXPECT_EQ(namedId(nid::EventId).getName().str(), "Event");
    EXPECT_EQ(states.names[CXmlConfigTagName::Fault].str(), "Stoerung") << "the first entry of a key";
    EXPECT_EQ(states.names[CXmlConfigTagName::Error].str(), "Error");

    // getStateMessage replaces the state id passed in with its message.
    SOCmnString text("OK");
    EXPECT_TRUE(reader->getStateMessage(9, text));
    EXPECT_EQ(text.str(), "Alles gut");
    text = "unknown";
    // An index inside the 18 types with no matching property returns true and leaves the text
    // alone, while 18 is past the end and returns false.
    EXPECT_TRUE(reader->getPropertyName(0, text));
    EXPECT_EQ(text.str(), "unknown");
    EXPECT_FALSE(reader->getPropertyName(18, text));
}

// Commands and parameters are found by id regardless of case and of attribute order. Without an
// id, or with an unknown one, nothing changes. An empty name or description keeps the old text.
TEST_F(ConfigReaderTest, CommandsAndParametersAreRenamedById) {
    ASSERT_TRUE(load(cfg("<command name='Uhrzeit' description='Stellt die Zeit' id='set TIME'/>"
                         "<command name='nobody'/>"
                         "<command id='Nope' name='x'/>"
                         "<command id='Start' name='' description='Startet'/>"
                         "<parameter ID='routing' name='Route' displayname='Leitweg' description=''/>")));
    EXPECT_EQ(app.commands[1].name, "Uhrzeit") << "name before id still counts";
    EXPECT_EQ(app.commands[1].description, "Stellt die Zeit");
    EXPECT_EQ(app.commands[0].name, "Start") << "an empty name keeps the old one";
    EXPECT_EQ(app.commands[0].description, "Startet");
    EXPECT_EQ(app.parameters[0].name, "Route");
    EXPECT_EQ(app.parameters[0].displayName, "Leitweg");
    EXPECT_EQ(app.parameters[0].description, "Routing");
}

// A delay is applied only when it is above 0 and fits a signed 32-bit value, so 4294967295 and
// 2147483648 are dropped. Benchmark produces no call.
TEST_F(ConfigReaderTest, TimingValuesAreTakenOnlyWhenPositive) {
    const struct {
        const char* text;
        bool taken;
    } cases[] = {{"0x7530", true}, {"30000", true}, {"0", false},          {"-5", false},
                 {"abc", false},   {"", false},     {"4294967295", false}, {"2147483648", false}};
    for (const auto& c : cases) {
        app.calls.clear();
        ASSERT_TRUE(load(cfg(
            std::string("<ReconnectSyc WaitTimeSpan='") + c.text + "'/><ParallelReconnect WaitTimeSpan='" +
            c.text + "'/><ConnectionCheck WaitTimeSpan='" + c.text + "'/><Benchmark PrintTimespan='5'/>")));
        const std::string ms = std::to_string(parseUnsignedAttribute(c.text));
        const std::vector<std::string> expected =
            c.taken ? std::vector<std::string>{"reconnect=" + ms, "parallel=" + ms, "check=" + ms}
                    : std::vector<std::string>{};
        EXPECT_EQ(app.calls, expected) << c.text;
    }
}

// All text runs inside the element are joined and trimmed, then read with the bool rule, so a
// character reference that splits "true" into three runs still gives 1. Text after the element
// does not count. A child element in the middle gives 0. The element always makes exactly one
// call, and other elements make none.
TEST_F(ConfigReaderTest, InitComOnStartupTakesTheWholeTrimmedText) {
    const struct {
        const char* element;
        const char* expected;
    } cases[] = {
        {"<initcomonstartup>true</initcomonstartup>", "initcom=1"},
        {"<initcomonstartup> 1 </initcomonstartup>", "initcom=1"},
        {"<InitComOnStartup>TRUE</InitComOnStartup>", "initcom=1"},
        {"<initcomonstartup>\n  true\n</initcomonstartup>", "initcom=1"},
        {"<initcomonstartup>tr&#117;e</initcomonstartup>", "initcom=1"}, // three runs
        {"<initcomonstartup>yes</initcomonstartup>", "initcom=0"},
        {"<initcomonstartup/>\ntrue", "initcom=0"},
        {"<initcomonstartup>true<x/>false</initcomonstartup>", "initcom=0"},
    };
    for (const auto& c : cases) {
        app.calls.clear();
        ASSERT_TRUE(load(cfg(c.element)));
        EXPECT_EQ(app.calls, std::vector<std::string>{c.expected}) << c.element;
    }
    app.calls.clear();
    ASSERT_TRUE(load(cfg("<other>true</other>")));
    EXPECT_TRUE(app.calls.empty());
}

// Masks use the number rules, so 017 is 15. A later trace element overrides an earlier value. File
// names get the time prefix. traceFile2 is refused and keeps its default, and 0x1000 is 4096.
TEST_F(ConfigReaderTest, TraceOptionsGoToTheTraceSettings) {
    TraceSettings* s = TraceSettings::getInstance();
    const std::string prefix = s->getTimePrefix();
    ASSERT_TRUE(load(cfg("<trace traceError='4278190095' traceWarning='017' traceInfo='0x1'/>"
                         "<Trace TRACEINFO='0xFF00000F' traceDebug='0x40000000'/>"
                         "<traceFile traceFile1='one.trc' traceFile2='../two.trc' traceFileMaxSize='0x1000'"
                         " traceFileEnable='FALSE'/>")));
    EXPECT_EQ(s->getErrorMask(), 0xFF00000Fu);
    EXPECT_EQ(s->getWarningMask(), 15u);
    EXPECT_EQ(s->getInfoMask(), 0xFF00000Fu) << "the last value given";
    EXPECT_EQ(s->getDebugMask(), 0x40000000u);
    EXPECT_EQ(s->getTraceFile(1).str(), prefix + "one.trc");
    EXPECT_EQ(s->getTraceFile(2).str(), prefix + "CFG2.trc") << "refused: the default stays";
    EXPECT_EQ(s->getMaxFileSize(), 4096u);
    EXPECT_EQ(s->getFileEnable(), 0);
}

// Any negative period is stored as -1. nrcallitems up to 65535 is taken; one more fails the load,
// resets the count to 0 and gives an error-level reason.
TEST_F(ConfigReaderTest, AddressSpaceValues) {
    ASSERT_TRUE(load(cfg("<addressspace nrcallitems='3' callendfaultytoinactiveperiod='30'"
                         " waitforlastexistingevent='-7'/>")));
    EXPECT_EQ(reader->getNrCallItems(), 3u);
    EXPECT_EQ(reader->getCallEndFaultyToInactivePeriod(), 30);
    EXPECT_EQ(reader->getWaitForLastExistingEvent(), -7);

    for (const char* period : {"-1", "-5", "-2147483648"}) {
        ASSERT_TRUE(load(cfg(std::string("<addressspace callendfaultytoinactiveperiod='") + period + "'/>")));
        EXPECT_EQ(reader->getCallEndFaultyToInactivePeriod(), -1) << period;
    }

    ScopedTraceCapture capture;
    ASSERT_TRUE(load(cfg("<addressspace nrcallitems='65535'/>")));
    EXPECT_EQ(reader->getNrCallItems(), 65535u);
    EXPECT_FALSE(load(cfg("<addressspace nrcallitems='65536'/>")));
    EXPECT_TRUE(reader->loadFailed());
    EXPECT_EQ(reader->getNrCallItems(), 0u);
    EXPECT_TRUE(capture.handler().containsLine("E CFG", "nrcallitems 65536 is above 65535"));
}

// A voice-alarm server must not run with part of its devices: an XML error before the end of the
// address space refuses the file, in both passes. Once the address space was read whole, an error
// after it leaves what stands before the error configured, and the rest at its defaults.
TEST_F(ConfigReaderTest, XmlErrorsFailTheLoadUntilTheAddressSpaceWasReadWhole) {
    // The mismatched tag fails the load, but the root start was already handled. No trace line
    // contains the password value, and the error gives its line and column.
    ScopedTraceCapture capture;
    EXPECT_FALSE(load("<configuration30><unit password='s3cret'/><cv></configuration30>"));
    EXPECT_EQ(reader->getVersion30(), 1u) << "what came before the error was handled";
    const std::vector<std::string> lines = capture.handler().lines();
    bool errorTraced = false;
    for (const std::string& l : lines) {
        EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
        if (l.rfind("E CFG", 0) == 0 && l.find("mismatched tag (line 1, column 48)") != std::string::npos)
            errorTraced = true;
    }
    EXPECT_TRUE(errorTraced);

    const struct {
        const char* what;
        std::string xml;
    } refused[] = {
        {"empty", ""},
        {"before the address space", "<configuration30><trace><x></trace><addressspace/></configuration30>"},
        {"inside it", "<configuration30><addressspace><device name='D'><x></device></addressspace>"},
        {"cut off inside it", "<configuration30><addressspace nrcallitems='2'><device name='D'/>"},
        {"inside a device's inner address space",
         "<configuration30><addressspace><device name='D'><addressspace/><x></device></addressspace>"},
        {"inside a second address space",
         "<configuration30><addressspace/><addressspace><x></addressspace></configuration30>"},
    };
    // Each broken file is refused by the first pass and by the full pass alike.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        FakeStates peeked;
        EXPECT_FALSE(peek(c.xml, peeked));
        EXPECT_FALSE(load(c.xml));
    }

    // After the address space: the delays, trace masks and state cells read before the error
    // count; the error ends the read there.
    const std::string after = "<configuration30>\n"
                              "<addressspace nrcallitems='2'/>\n"
                              "<ReconnectSyc WaitTimeSpan='100'/><trace traceError='0x5'/>\n"
                              "<datapointtype name='Result'><cv cv='9'/></datapointtype>\n"
                              "<ParallelReconnect WaitTimeSpan='200'><x></ParallelReconnect>\n"
                              "<ConnectionCheck WaitTimeSpan='300'/><trace traceError='0x6'/>\n"
                              "</configuration30>\n";
    // The element depth is shared by all readers, so it is saved and must come back to the same
    // value after an error leaves elements open.
    FakeStates peeked;
    const std::uint32_t depth = CXmlConfigFile::getElementDepth();
    EXPECT_TRUE(peek(after, peeked));
    EXPECT_EQ(reader->getNrCallItems(), 2u);
    EXPECT_EQ(peeked.cells[7][0].cv, 9u);
    EXPECT_EQ(CXmlConfigFile::getElementDepth(), depth) << "the elements left open are let go";
    ASSERT_TRUE(load(after));
    EXPECT_EQ(CXmlConfigFile::getElementDepth(), depth);
    EXPECT_EQ(reader->getNrCallItems(), 2u);
    // ReconnectSyc and ParallelReconnect start before the mismatched tag and are applied.
    // ConnectionCheck and the second trace element come after it and are not, so the error mask
    // stays 5.
    EXPECT_EQ(app.calls, (std::vector<std::string>{"reconnect=100", "parallel=200"}));
    EXPECT_EQ(TraceSettings::getInstance()->getErrorMask(), 5u);
    EXPECT_EQ(states.cells[7][0].cv, 9u);
    EXPECT_TRUE(capture.handler().containsLine(
        "E CFG", "config.xml: XML error after the end of the address space: mismatched tag (line 5, "
                 "column 43); what stands before it is configured, what follows keeps its defaults"));
    // Cut off after it: the same.
    EXPECT_TRUE(load("<configuration30><addressspace nrcallitems='3'/><trace>"));
    EXPECT_EQ(reader->getNrCallItems(), 3u);

    // Content after the root element is ignored with a warning.
    EXPECT_TRUE(load(cfg("<addressspace nrcallitems='2'/>") + "<junk/>"));
    EXPECT_EQ(reader->getNrCallItems(), 2u);
    EXPECT_TRUE(capture.handler().containsLine("W CFG", "content after the end of the root element ignored"));
}

// nested(n) gives n elements, counting the root: n - 1 x elements inside configuration30.
// kMaxElementDepth passes, and one more is refused with the reason.
TEST_F(ConfigReaderTest, LimitsOfSizeAndDepthRefuseTheFileWithTheReason) {
    ScopedTraceCapture capture;
    const auto nested = [](std::size_t depth) {
        std::string open, close;
        for (std::size_t i = 1; i < depth; ++i) {
            open += "<x>";
            close += "</x>";
        }
        return cfg(open + close);
    };
    EXPECT_TRUE(load(nested(CXmlConfigFile::kMaxElementDepth)));
    EXPECT_FALSE(load(nested(CXmlConfigFile::kMaxElementDepth + 1)));
    EXPECT_TRUE(capture.handler().containsLine("E CFG", "XML error: elements nested deeper than 256"));
    // The first pass skips the address space's content, and refuses the same nesting there.
    const auto nestedInAddressSpace = [](std::size_t depth) {
        std::string open, close;
        for (std::size_t i = 2; i < depth; ++i) {
            open += "<x>";
            close += "</x>";
        }
        return cfg("<addressspace>" + open + close + "</addressspace>");
    };
    FakeStates peeked;
    EXPECT_TRUE(peek(nestedInAddressSpace(CXmlConfigFile::kMaxElementDepth), peeked));
    EXPECT_FALSE(peek(nestedInAddressSpace(CXmlConfigFile::kMaxElementDepth + 1), peeked));

    // Sized without writing the bytes: the size is checked before anything is read.
    for (const std::size_t size : {CXmlConfigFile::kMaxFileBytes, CXmlConfigFile::kMaxFileBytes + 1}) {
        dir.write("config.xml", "");
        std::filesystem::resize_file(dir.file("config.xml"), size);
        reader = SOCmnPointer<CXmlConfigFile>(new CXmlConfigFile("config.xml", &app, &states));
        const bool read = reader->readFile();
        EXPECT_EQ(read, size == CXmlConfigFile::kMaxFileBytes);
        EXPECT_EQ(reader->hasError(), !read);
        if (!read) {
            EXPECT_EQ(reader->getErrorMessage(),
                      "the file's 67108865 bytes are above the limit of 67108864 bytes");
        }
    }
}

// The address space's nested addressspace and datapointtype elements are read by both passes even
// inside a device. The inner nrcallitems of 5 is read after 2 and is the value both passes keep.
// Every state cell must match between the passes.
TEST_F(ConfigReaderTest, FirstPassTakesWhatTheFullPassTakesWhereverItStands) {
    // The first pass does not read the address space's content, except the elements it keeps.
    const std::string xml = cfg("<addressspace nrcallitems='2'>"
                                "  <device name='D'><datapoint datapointtypeid='Zone' name='Z'/>"
                                "    <addressspace nrcallitems='5'/>"
                                "    <datapointtype name='Zone'><cv cv='7' stateid='Deep'/></datapointtype>"
                                "  </device>"
                                "</addressspace>");
    ASSERT_TRUE(load(xml));
    const std::uint32_t fullItems = reader->getNrCallItems();
    const unsigned fullVersion = reader->getVersion30();
    FakeStates peeked;
    ASSERT_TRUE(peek(xml, peeked));
    EXPECT_EQ(reader->getNrCallItems(), fullItems);
    EXPECT_EQ(fullItems, 5u);
    EXPECT_EQ(reader->getVersion30(), fullVersion);
    for (unsigned t = 0; t < 18; ++t)
        for (unsigned c = 0; c < 73; ++c) {
            EXPECT_EQ(peeked.cells[t][c].cv, states.cells[t][c].cv) << t << "/" << c;
            EXPECT_EQ(peeked.cells[t][c].stateId, states.cells[t][c].stateId) << t << "/" << c;
        }
    EXPECT_EQ(peeked.cells[1][0].stateId, "Deep");

    // A fault deep inside the address space still fails the first pass.
    FakeStates broken;
    EXPECT_FALSE(
        peek(cfg("<addressspace><device name='D'><datapoint name='Z'></device></addressspace>"), broken));
}

// Ends elements on the readers' shared depth counter, as their end tags would, until none is
// counted. A refused file leaves its open elements counted (the server never reads again after
// one), and the tests before refuse many: deep enough, the indentation fills the trace line.
class DepthCloser : public CXmlConfigFile {
public:
    // A reader with no file and no targets, used only for its access to the shared depth.
    DepthCloser() : CXmlConfigFile("", nullptr, nullptr) {}
    // Each handleEndElement takes one level off the shared counter, so the loop ends at 0.
    void endAllElements() {
        while (getElementDepth() > 0)
            handleEndElement("x");
    }

private:
    // Private, so the closer can only be created with new and released through its SOCmnPointer.
    ~DepthCloser() override = default;
};

TEST_F(ConfigReaderTest, AddedItemTraceIndentsByTheSharedDepth) {
    // The depth the server's first read starts from; closed before the capture, which must see
    // only the destructor trace of the reader below.
    SOCmnPointer<DepthCloser>(new DepthCloser())->endAllElements();
    // The depth is read after the closer ran, so the expected indentation starts from that value.
    ScopedTraceCapture capture;
    const std::uint32_t depth = CXmlConfigFile::getElementDepth();
    ASSERT_TRUE(load("<c:configuration30 xmlns:c='urn:x'><c:trace/></c:configuration30>"));
    EXPECT_EQ(CXmlConfigFile::getElementDepth(), depth);
    // The trace of an added element indents with one tab more than the starting depth and names it
    // in the URI|name form.
    const std::string tabs(depth + 1, '\t');
    EXPECT_TRUE(capture.handler().contains("Added item from config: tabs:[" + tabs + "] name:[urn:x|trace]"));
    // Dropping the last reference destroys the reader, which traces its destructor.
    reader.reset();
    EXPECT_TRUE(
        capture.handler().contains("CXmlConfigFile                      CXmlConfigFile::~CXmlConfigFile"));
}

// A reader with the object-creating elements plugged in, as the full pass builds them.
class ContainerReader : public CXmlConfigFile {
public:
    using CXmlConfigFile::CXmlConfigFile;
    // Containers named by each datapoint start, in order.
    std::vector<std::string> seen;
    // Port read from each communicationunit, or 0 when readIpPort refused it.
    std::vector<std::uint16_t> ports;

protected:
    void startAddressSpace(const char**) override { open("root", true); }
    // a holds name/value pairs ending in null; a device with attributes opens a container named by
    // its first value, and one with none opens nothing.
    void startDevice(const char** a) override { open(a[0] ? a[1] : "", a[0] != nullptr); }
    void startDatapoint(const char**) override { seen.push_back("datapoint in " + containerName()); }
    void startCommunicationUnit(const char** a) override {
        std::uint16_t port = 0;
        for (; a[0]; a += 2) {
            if (std::string(a[0]) == "ipport")
                readIpPort(a[1], port);
        }
        ports.push_back(port);
    }
    void endAddressSpace() override {
        seen.push_back("end addressspace, open: " + std::to_string(getContainerCount()));
    }

private:
    class Named : public SOCmnObject {
    public:
        explicit Named(std::string n) : name(std::move(n)) {}
        std::string name;
    };
    void open(const std::string& name, bool push) {
        if (!push)
            return; // a device without a name opens nothing
        // pushContainer is handed the raw pointer while c still holds a reference.
        SOCmnPointer<Named> c(new Named(name));
        pushContainer(c.get());
    }
    // The innermost open container's name, or "nothing" when none is open.
    std::string containerName() const {
        auto* c = static_cast<Named*>(getContainer());
        return c ? c->name : "nothing";
    }
};

// A container is removed at the end of the element that opened it. The nameless inner device
// opened none, so D1 stays open after it ends. The root is already off the stack when
// endAddressSpace runs, and 70000 is refused with an error trace, leaving port 0.
TEST_F(ConfigReaderTest, ElementStackHoldsTheOpenContainersOfTheirElements) {
    ScopedTraceCapture capture;
    dir.write("config.xml",
              cfg("<datapoint/><addressspace><datapoint/>"
                  "<device name='D1'><datapoint/><device><datapoint/></device><datapoint/></device>"
                  "<datapoint/></addressspace><datapoint/>"
                  "<communicationunit ipport='4001'/><communicationunit ipport='70000'/>"));
    SOCmnPointer<ContainerReader> r(new ContainerReader("config.xml", &app, &states));
    ASSERT_TRUE(r->readFile());
    ASSERT_TRUE(r->parseConfiguration());
    EXPECT_EQ(r->seen,
              (std::vector<std::string>{"datapoint in nothing", "datapoint in root", "datapoint in D1",
                                        "datapoint in D1", "datapoint in D1", "datapoint in root",
                                        "end addressspace, open: 0", "datapoint in nothing"}));
    EXPECT_EQ(r->getContainerCount(), 0u);
    EXPECT_EQ(r->ports, (std::vector<std::uint16_t>{4001, 0}));
    EXPECT_TRUE(capture.handler().containsLine("E CFG", "ipport '70000' is above 65535 and refused"));
}

} // namespace
