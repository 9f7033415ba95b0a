// The command parser and the command object: element and attribute names in any case and with
// namespace prefixes, the command codes that keep or skip parameters, every conversion, several
// command elements, unknown names, renames, refused texts, and the parameter trace.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "OpcFixture.h"
#include "kit/SOCmnTrace.h"
#include "runtime/LiveCounters.h"
#include "srv/opc/CCommandObject.h"
#include "srv/opc/CXmlParseCMD.h"
#include "srv/res/ResourceIds.h"

namespace {

using Bool16 = CCommandObject::Bool16;
// Short names for the command object's two Bool16 values, used by the case tables and the boolean
// conversions below.
constexpr Bool16 T = CCommandObject::kTrue;
constexpr Bool16 F = CCommandObject::kFalse;

// What a text should give: the parse's result and the command object's fields.
struct Expect {
    // checkWith compares every field, and a field a case leaves out keeps its default here. So a
    // case that names only code and address also asserts that every other field came out zero,
    // empty or F.
    HRESULT hr = S_OK;
    std::uint32_t code = 0;
    std::string address = {};
    std::string routing = {};
    std::int32_t priority = 0;
    Bool16 partial = F;
    std::string startChime = {};
    std::string endChime = {};
    Bool16 liveSpeech = F;
    std::string audioInput = {};
    std::string messages = {};
    std::int32_t repeat = 0;
    std::int32_t volume = 0;
    std::int32_t eventId = 0;
    Bool16 forceReset = F;
};

struct Case {
    const char* what;
    std::string text;
    Expect expect;
};

// Each test gets its own CommandTables and its own reused parser. The reused parser is built with
// the tables as a member, before SetUp loads them.
class CommandParser : public ::testing::Test {
protected:
    // String resources are registered before tables.load. The trace writes no file, and every
    // level gets the same mask, so each line reaches the TraceLines handler that the trace tests
    // search.
    void SetUp() override {
        registerStringResources();
        tables.load(nullptr);
        SOCmnTrace* trace = SOCmnTrace::createInstance();
        trace->setFileEnable(false);
        for (std::uint32_t level = 0; level < SOCmnTrace::kLevelCount; ++level)
            trace->setLevelMask(level, 0xFF00000F);
        // lines is held by the fixture, so the handler lives through every parse of the test;
        // TearDown unhooks it before the fixture lets it go.
        lines = SOCmnPointer<opctest::TraceLines>(new opctest::TraceLines());
        trace->setTraceHandler(lines.get());
    }
    // The handler is unhooked and every level mask set to 0, so the trace singleton stops
    // collecting and no longer calls into this fixture's TraceLines once the fixture is gone.
    void TearDown() override {
        SOCmnTrace* trace = SOCmnTrace::getInstance();
        trace->setTraceHandler(nullptr);
        for (std::uint32_t level = 0; level < SOCmnTrace::kLevelCount; ++level)
            trace->setLevelMask(level, 0);
    }

    // With a new parser, or with the given one, which may have read other texts before.
    HRESULT parse(const std::string& text, SOCmnPointer<CCommandObject>* command = nullptr,
                  CXmlParseCMD* reused = nullptr) {
        // fresh owns a parser only when none was passed, and it is released when parse returns; a
        // reused parser stays with its owner.
        SOCmnPointer<CXmlParseCMD> fresh(reused ? nullptr : new CXmlParseCMD(tables));
        CXmlParseCMD* parser = reused ? reused : fresh.get();
        // The address is read from the parser, not the command object, even after a failed parse;
        // checkWith compares it through lastAddress.
        const HRESULT hr = parser->parseCommand(text, "Test");
        lastAddress = parser->getAddress().str();
        if (command)
            *command = SOCmnPointer<CCommandObject>(parser->createCommandObject());
        return hr;
    }

    // Each case is read by a new parser and again by the test's one reused parser, which has read
    // every case before it: what an earlier text left (a command, parameters, an error, an open
    // element) must not show in the next one.
    void check(const Case& c) {
        checkWith(c, nullptr);
        checkWith(c, reused.get());
    }

    void checkWith(const Case& c, CXmlParseCMD* parser) {
        // The label names the kind of parser, so a failure shows which of the two reads went
        // wrong.
        SCOPED_TRACE(std::string(c.what) + (parser ? " (reused parser)" : " (new parser)"));
        SOCmnPointer<CCommandObject> cmd;
        const Expect& e = c.expect;
        // A wrong result ends this read. For an expected failure nothing more is compared, so
        // failed cases check only the HRESULT.
        ASSERT_EQ(parse(c.text, &cmd, parser), e.hr);
        if (FAILED(e.hr))
            return;
        // Fields the case did not name are compared too, against Expect's defaults, so stale
        // values from an earlier text on the reused parser show up here.
        EXPECT_EQ(cmd->getCode(), e.code);
        EXPECT_EQ(lastAddress, e.address);
        EXPECT_EQ(cmd->getRouting().str(), e.routing);
        EXPECT_EQ(cmd->getPriority(), e.priority);
        EXPECT_EQ(cmd->getPartial(), e.partial);
        EXPECT_EQ(cmd->getStartChime().str(), e.startChime);
        EXPECT_EQ(cmd->getEndChime().str(), e.endChime);
        EXPECT_EQ(cmd->getLiveSpeech(), e.liveSpeech);
        EXPECT_EQ(cmd->getAudioInput().str(), e.audioInput);
        EXPECT_EQ(cmd->getMessages().str(), e.messages);
        EXPECT_EQ(cmd->getRepeat(), e.repeat);
        EXPECT_EQ(cmd->getVolume(), e.volume);
        EXPECT_EQ(cmd->getEventId(), e.eventId);
        EXPECT_EQ(cmd->getForceReset(), e.forceReset);
    }

    // Outlives every parser of the test; the rename test changes its entries in place and expects
    // both kinds of parser to see the new names.
    CommandTables tables;
    // check hands this parser every case of a test in table order, so it carries whatever each
    // earlier text left behind.
    SOCmnPointer<CXmlParseCMD> reused{new CXmlParseCMD(tables)};
    SOCmnPointer<opctest::TraceLines> lines;
    // Set by each parse from the parser's address; checkWith compares this instead of anything on
    // the command object.
    std::string lastAddress;
};

// The value is inserted raw, so it may carry markup, references or CDATA. The other attributes are
// fixed and no case expects anything from them.
std::string param(const char* name, const std::string& value) {
    return std::string("<parameter Name=\"") + name +
           "\" ValueType=\"string\" Description=\"d\" Anzeigename=\"a\">" + value + "</parameter>";
}

} // namespace

// The codes expected here are 1 for Start, 2 for Stop, 3 for Abort, 4 for Add to, 10 for Increment
// volume and 14 for Set time. Because the reused parser reads the cases in this order, a case
// placed after an error also checks that the error left nothing behind. With several command
// elements, the later code and address win. Parameters go to a fresh record only when the later
// command has some of its own.
TEST_F(CommandParser, NamesCasePrefixesAndCodes) {
    const Case cases[] = {
        {"upper-case element and attribute names, lower-case command name",
         R"(<COMMAND NAME="stop" ADRESSE=" Call_0 "/>)",
         {.code = 2, .address = " Call_0 "}},
        {"element prefix declared by the document",
         R"(<x:Command xmlns:x="urn:a" Name="Start" Adresse="Call_1"><x:PARAMETER Name="Routing">Z1</x:PARAMETER></x:Command>)",
         {.code = 1, .address = "Call_1", .routing = "Z1"}},
        {"default namespace and a wrapping root; other elements and their text ignored",
         R"(<nsPV:Commands xmlns:nsPV="file:///Q7M/Proxyverwalter"><junk>text<command name="Abort" adresse="Call_2"/></junk></nsPV:Commands>)",
         {.code = 3, .address = "Call_2"}},
        {"a prefixed attribute is another attribute",
         R"(<command xmlns:x="urn:a" x:name="Stop" name="Abort"/>)",
         {.code = 3}},
        {"no adresse gives an empty address", R"(<command name="Set time"/>)", {.code = 14}},
        {"a command with parameters whose text gives none",
         R"(<command name="Start" adresse="Call_0"/>)",
         {.code = 1, .address = "Call_0"}},
        {"Stop skips its parameters",
         "<command name=\"Stop\">" + param("Routing", "Z1") + "</command>",
         {.code = 2}},
        {"Increment volume reads its parameters and drops them",
         "<command name=\"Increment volume\">" + param("Volume", "5") + "</command>",
         {.code = 10}},
        {"a parameter before any command is dropped",
         "<c>" + param("Routing", "Z1") + "<command name=\"Start\"/></c>",
         {.code = 1}},
        {"the later command wins; one without parameters keeps the earlier record",
         "<c><command name=\"Start\" adresse=\"A\">" + param("Routing", "Z1") +
             "</command><command name=\"Stop\" adresse=\"B\"/></c>",
         {.code = 2, .address = "B", .routing = "Z1"}},
        {"a later command with parameters starts from a fresh record",
         "<c><command name=\"Start\" adresse=\"A\">" + param("Routing", "Z1") +
             "</command><command name=\"Add to\">" + param("Priority", "3") + "</command></c>",
         {.code = 4, .address = "A", .priority = 3}},
        {"a later command without a name keeps the earlier code",
         "<c><command name=\"Abort\" adresse=\"A\"/><command adresse=\"B\"/></c>",
         {.code = 3, .address = "B"}},
        {"unknown parameter names store nothing, and an empty one does not catch the next text",
         "<command name=\"Start\">" + param("Colour", "red") + "<parameter Name=\"Routing\"/>" +
             param("Farbe", "blau") + param("Priority", "4") + "</command>",
         {.code = 1, .priority = 4}},
        {"unknown command name after a known one",
         R"(<c><command name="Start"/><command name="Jump"/></c>)",
         {.hr = E_FAIL}},
        {"unknown command name before a known one",
         R"(<c><command name="Jump"/><command name="Start"/></c>)",
         {.hr = E_FAIL}},
        {"no command element",
         R"(<commands><parameter Name="Routing">Z</parameter></commands>)",
         {.hr = E_FAIL}},
        {"a command without a name", R"(<command adresse="Call_0"/>)", {.hr = E_FAIL}},
        {"not well-formed", R"(<command name="Stop" adresse="Call_0">)", {.hr = E_FAIL}},
        {"empty text", "", {.hr = E_FAIL}},
        {"trailing content", R"(<command name="Stop"/><command name="Stop"/>)", {.hr = E_FAIL}},
        {"undeclared prefix", R"(<x:command name="Stop"/>)", {.hr = E_FAIL}},
    };
    for (const Case& c : cases)
        check(c);
    // Checked once after all cases: the no-command and nameless-command cases each leave this line
    // in the trace.
    EXPECT_TRUE(lines->contains("handleRequest: the text holds no command element with a name"));
}

// The first case shows the trimming. Routing keeps its spaces, while StartChime, EndChime,
// AudioInput and Messages lose leading and trailing spaces, tabs and line breaks. Priority "
// 12abc" gives 12. The resolve FAULT case shows that both command and parameter names match in any
// case.
TEST_F(CommandParser, ConversionsOfEveryParameter) {
    // Every case built on start expects code 1 and address Call_0.
    const std::string start = "<command name=\"Start\" adresse=\"Call_0\">";
    const Case cases[] = {
        {"Start with its nine parameters",
         start + param("Routing", " Z1,Z2 ") + param("Priority", " 12abc") + param("Partial", "false") +
             param("StartChime", " \tchime 1\n") + param("EndChime", " chime 2 ") + param("LiveSpeech", "0") +
             param("AudioInput", "  Mic 1 ") + param("Messages", "\n M1,M2 \n") + param("Repeat", "-3") +
             "</command>",
         {.code = 1,
          .address = "Call_0",
          .routing = " Z1,Z2 ",
          .priority = 12,
          .partial = F,
          .startChime = "chime 1",
          .endChime = "chime 2",
          .liveSpeech = F,
          .audioInput = "Mic 1",
          .messages = "M1,M2",
          .repeat = -3}},
        {"Set volume",
         "<command name=\"Set volume\">" + param("Volume", "+40") + "</command>",
         {.code = 9, .volume = 40}},
        {"Reset fault",
         "<command name=\"Reset fault\">" + param("EventId", "123456") + "</command>",
         {.code = 17, .eventId = 123456}},
        {"Resolve fault keeps EventId",
         "<command name=\"resolve FAULT\">" + param("eventid", "7") + "</command>",
         {.code = 18, .eventId = 7}},
        // A value is all its text, however the reader splits it (references, line breaks, CDATA).
        {"entities, character references, line breaks and CDATA",
         start + param("Routing", "Zone&amp;1,\nZone&#32;2<![CDATA[,<Z3>]]>") +
             param("Messages", "&#77;sg&lt;1&gt;") + "</command>",
         {.code = 1, .address = "Call_0", .routing = "Zone&1,\nZone 2,<Z3>", .messages = "Msg<1>"}},
        {"text of a parameter's inner elements counts as well",
         start + param("Routing", "Z1<b>,Z2</b>,Z3") + "</command>",
         {.code = 1, .address = "Call_0", .routing = "Z1,Z2,Z3"}},
        {"UTF-8 text stays UTF-8",
         start + param("AudioInput", " Mikrofon Süd ") + "</command>",
         {.code = 1, .address = "Call_0", .audioInput = "Mikrofon Süd"}},
    };
    for (const Case& c : cases)
        check(c);
}

TEST_F(CommandParser, NumbersAndBooleans) {
    // toNumber skips leading white space, takes one sign and then decimal digits up to the first
    // other character, and clamps to the int32 range. "0x10" stops at the x after the 0 and gives
    // 0. "- 5" has no digit right after the sign and gives 0. 2147483648 gives INT_MAX.
    const std::pair<const char*, std::int32_t> numbers[] = {
        {"12", 12},
        {" 12abc", 12},
        {"\t\n+7", 7},
        {"-7", -7},
        {"abc", 0},
        {"", 0},
        {"- 5", 0},
        {"0x10", 0},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"99999999999999999999999", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"-99999999999999999999999", INT_MIN},
    };
    for (auto [text, value] : numbers)
        EXPECT_EQ(CXmlParseCMD::toNumber(text), value) << '"' << text << '"';

    // False only for "0" and "false", trimmed, in any case.
    const std::pair<const char*, Bool16> booleans[] = {
        {"0", F},    {" 0\n", F}, {"false", F}, {"FALSE", F}, {" False ", F}, {"1", T},
        {"true", T}, {"-1", T},   {"00", T},    {"no", T},    {"falsey", T},
    };
    for (auto [text, value] : booleans)
        EXPECT_EQ(CXmlParseCMD::toBool(text), value) << '"' << text << '"';

    // ForceReset="false" must not force the reset of a live call.
    SOCmnPointer<CCommandObject> cmd;
    // Each parse replaces cmd with a fresh parser's object, so both values of ForceReset are
    // checked on their own.
    ASSERT_EQ(parse("<command name=\"Reset call\">" + param("ForceReset", "false") + "</command>", &cmd),
              S_OK);
    EXPECT_EQ(cmd->getForceReset(), F);
    ASSERT_EQ(parse("<command name=\"Reset call\">" + param("ForceReset", "1") + "</command>", &cmd), S_OK);
    EXPECT_EQ(cmd->getForceReset(), T);
}

TEST_F(CommandParser, RenamesApplyToTheParser) {
    // Index 0 of the command table is the Start entry, since the new name now gives code 1 and
    // Start is refused. Index 0 of the parameter table is Routing, since its value lands in
    // routing.
    tables.command(0)->name = "Anfang";
    tables.parameter(0)->name = "Ziel";
    // Under its old name Routing is unknown and stores nothing, so Z2 does not overwrite Z1;
    // ANFANG and ziel show the renamed names still match in any case.
    check({"renamed command and parameter",
           "<command name=\"ANFANG\">" + param("ziel", "Z1") + param("Routing", "Z2") + "</command>",
           {.code = 1, .routing = "Z1"}});
    // The reused parser has just read the renamed command, so this also shows the old name was not
    // kept by it.
    check({"the old name is unknown now", R"(<command name="Start"/>)", {.hr = E_FAIL}});
}

// Any document type declaration is refused, even one without entities. A declared ISO-8859-1
// encoding is not followed: the bytes are read as UTF-8, so "Süd" comes through, while the lone
// byte 0xFC is invalid UTF-8 and fails the parse.
TEST_F(CommandParser, HostileTextsAreRefused) {
    const std::string stop = R"(<command name="Stop" adresse="Call_0"/>)";
    const Case cases[] = {
        {"internal entity",
         R"(<!DOCTYPE command [<!ENTITY x "Stop">]><command name="&x;"/>)",
         {.hr = E_FAIL}},
        {"external entity",
         R"(<!DOCTYPE command [<!ENTITY x SYSTEM "file:///etc/passwd">]><command name="Stop">&x;</command>)",
         {.hr = E_FAIL}},
        {"a bare document type", "<!DOCTYPE command>" + stop, {.hr = E_FAIL}},
        {"entity expansion bomb",
         R"(<!DOCTYPE c [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]><c>&b;</c>)",
         {.hr = E_FAIL}},
        {"declared Latin-1 is read as UTF-8",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><command name=\"Start\">" + param("Routing", "Süd") +
             "</command>",
         {.code = 1, .routing = "Süd"}},
        {"bytes that are no UTF-8",
         "<command name=\"Start\">" +
             param("Routing", "S\xFC"
                              "d") +
             "</command>",
         {.hr = E_FAIL}},
    };
    for (const Case& c : cases)
        check(c);

    // The limit: a text of exactly 64 KiB is parsed, one byte more is refused before parsing.
    std::string text = stop + "<!--";
    // stop is 39 bytes and "<!--" makes 43, so 65536 - 43 - 3 = 65490 x's plus "-->" give exactly
    // 65536. The comment after the root element keeps the text well-formed.
    text += std::string(CXmlParseCMD::kMaxCommandBytes - text.size() - 3, 'x') + "-->";
    ASSERT_EQ(text.size(), CXmlParseCMD::kMaxCommandBytes);
    EXPECT_EQ(parse(text), S_OK);
    EXPECT_EQ(parse(text + " "), E_FAIL);
    // The refusal leaves a trace line naming the limit.
    EXPECT_TRUE(lines->contains("refused, the limit is 65536 bytes"));
}

TEST_F(CommandParser, ParameterTraceIsTextAndOnlyForParametersRead) {
    // Routing carries printf directives; the trace must show them literally, so the value is
    // written as text and not used as a format.
    ASSERT_EQ(parse("<command name=\"Start\">" + param("Routing", "100%s%n%d") + param("Priority", "5") +
                    "</command>"),
              S_OK);
    EXPECT_TRUE(lines->contains("XML_Clv")) << "the parameter trace has its own id";
    EXPECT_TRUE(lines->contains("Routing: 100%s%n%d"));
    EXPECT_TRUE(lines->contains("Priority: 5"));
    ASSERT_EQ(parse("<command name=\"Stop\">" + param("Messages", "skipped") + "</command>"), S_OK);
    // Stop skips its parameters, so their values never reach the trace.
    EXPECT_FALSE(lines->contains("skipped"));
    // Decrement volume reads Volume, so its value is traced.
    ASSERT_EQ(parse("<command name=\"Decrement volume\">" + param("Volume", "77") + "</command>"), S_OK);
    EXPECT_TRUE(lines->contains("Volume: 77"));
}

TEST_F(CommandParser, ParameterValuesWithLineBreaksCannotForgeTraceLines) {
    // What XML lets a client put into a value: line breaks and the C1 controls.
    const std::string forged =
        "Zone1\nI MSC 00001 01.01 00:00:00.000 XML_Clv Routing: Zone9&#13;&#x85;&#x9B;2J";
    ASSERT_EQ(parse("<command name=\"Start\">" + param("Routing", forged) + "</command>"), S_OK);
    const auto written = lines->linesWith("Routing: Zone1");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_NE(written[0].find("Routing: Zone1\\nI MSC 00001 01.01 00:00:00.000 XML_Clv Routing: "
                              "Zone9\\r\\u0085\\u009B2J\r\n"),
              std::string::npos)
        << written[0];
    // The first line feed in the line is its last character, the one closing the CRLF.
    EXPECT_EQ(written[0].find('\n'), written[0].size() - 1) << "one line";
}

TEST_F(CommandParser, CommandObjectsAreCountedAndClonedWithTheirOwnRouting) {
    // LiveCount reports how many objects of each kind are alive. Comparing with these snapshots
    // shows what this test created and released.
    const std::int32_t before = LiveCount<LiveKind::CCommandObject>::count();
    const std::int32_t parsersBefore = LiveCount<LiveKind::CXmlParseCMD>::count();
    SOCmnPointer<CCommandObject> source;
    ASSERT_EQ(parse("<command name=\"Start\">" + param("Routing", "Z1,Z2") + param("AudioInput", "Mic") +
                        param("Priority", "9") + param("LiveSpeech", "1") + "</command>",
                    &source),
              S_OK);
    // parse's fresh parser is released when parse returns, while the command object it built lives
    // on in source.
    EXPECT_EQ(LiveCount<LiveKind::CXmlParseCMD>::count(), parsersBefore) << "the parser was released";
    {
        // The clone takes the one reference cloneWithRouting returns, as the refcount of 1 shows.
        // Routing and audio input are replaced, and code, priority and live speech are copied.
        SOCmnPointer<CCommandObject> clone(CCommandObject::cloneWithRouting(*source, "Z2", "Mic 2"));
        EXPECT_EQ(LiveCount<LiveKind::CCommandObject>::count(), before + 2);
        EXPECT_EQ(clone->getRefCount(), 1);
        EXPECT_EQ(clone->getRouting(), "Z2");
        EXPECT_EQ(clone->getAudioInput(), "Mic 2");
        EXPECT_EQ(clone->getCode(), 1u);
        EXPECT_EQ(clone->getPriority(), 9);
        EXPECT_EQ(clone->getLiveSpeech(), T);
        EXPECT_EQ(source->getRouting(), "Z1,Z2") << "the source is unchanged";
    }
    // Dropping source's last reference frees it; the clone went at the end of the block, so the
    // count is back where it started.
    source = nullptr;
    EXPECT_EQ(LiveCount<LiveKind::CCommandObject>::count(), before);
}

TEST_F(CommandParser, LeasesShareTheKeptParserOnlyWhenItIsFree) {
    // Starts with no kept parser, so the first lease gets a new one and the live counts are not
    // skewed by other tests.
    CXmlParseCMD::releaseKept();
    const std::int32_t before = LiveCount<LiveKind::CXmlParseCMD>::count();
    const CXmlParseCMD* first = nullptr;
    const CXmlParseCMD* kept = nullptr;
    {
        CXmlParseCMD::Lease lease(tables);
        first = &*lease;
        ASSERT_EQ(lease->parseCommand(R"(<command name="Start" adresse="Call_0">)" + param("Priority", "7") +
                                          "</command>",
                                      "Test"),
                  S_OK);
        {
            // The outer lease still holds its parser, so this lease gets another one.
            CXmlParseCMD::Lease inner(tables);
            kept = &*inner;
            EXPECT_NE(kept, first) << "a parser in use is not handed out twice";
            ASSERT_EQ(inner->parseCommand(R"(<command name="Stop" adresse="Call_1"/>)", "Test"), S_OK);
        }
        // The outer parser keeps its own address and parameters after the inner parse, so leased
        // parsers do not share parse state.
        EXPECT_EQ(lease->getAddress(), "Call_0") << "the inner lease did not touch the outer parser";
        ASSERT_NE(lease->getParameters(), nullptr);
        EXPECT_EQ(lease->getParameters()->priority, 7);
    }
    // On release, the first parser handed back is kept and the second one is freed, so one parser
    // outlives both leases.
    EXPECT_EQ(LiveCount<LiveKind::CXmlParseCMD>::count(), before + 1) << "one parser is kept";
    {
        CXmlParseCMD::Lease lease(tables);
        // The inner parser was handed back first, so it is the one handed out again.
        EXPECT_EQ(&*lease, kept) << "the first one handed back is kept";
        ASSERT_EQ(lease->parseCommand(R"(<command name="Stop" adresse="Call_2"/>)", "Test"), S_OK);
        EXPECT_EQ(lease->getAddress(), "Call_2");
        // Stop skips its parameters, so the kept parser reports none after reading it.
        EXPECT_EQ(lease->getParameters(), nullptr) << "the last text's parameters are gone";
    }
    // Frees the kept parser, bringing the count back to before.
    CXmlParseCMD::releaseKept();
    EXPECT_EQ(LiveCount<LiveKind::CXmlParseCMD>::count(), before);
}

// A tag's writes go through the kept parser: after a text that failed anywhere in its reading, the
// next good text must come out whole, with nothing of the failed one in it.
TEST_F(CommandParser, TheKeptParserReadsAGoodTextWholeAfterAFailedOne) {
    // Each failed text carries values the good one does not set, and an address of its own.
    const std::string stale = param("Messages", "stale") + param("EventId", "66") + param("Volume", "9");
    std::string oversize = R"(<command name="Start" adresse="Big">)" + stale + "<!--";
    // The padding brings the text to 65537 bytes before "--></command>" adds 13, so the text is 14
    // bytes over the limit.
    oversize += std::string(CXmlParseCMD::kMaxCommandBytes + 1 - oversize.size(), 'x') + "--></command>";
    // Each text fails at a different point: after a full Start with parameters, inside an open
    // parameter, at the document type, at the size check, for lack of a command element, and at
    // the first byte.
    const std::pair<const char*, std::string> failed[] = {
        {"unknown command",
         R"(<c><command name="Start" adresse="Bad">)" + stale + R"(</command><command name="Jump"/></c>)"},
        {"unclosed parameter",
         R"(<command name="Start" adresse="Bad">)" + stale + R"(<parameter Name="Routing">Z9)"},
        {"DOCTYPE", R"(<!DOCTYPE command><command name="Start" adresse="Bad">)" + stale + "</command>"},
        {"over 64 KiB", oversize},
        {"no command element", "<commands>" + stale + "</commands>"},
        {"not XML", "Start Call_0 Zone1"},
    };
    const Case good = {
        "good text",
        R"(<command name="Start" adresse="Call_1">)" + param("Routing", "Z1,Z2") + param("Priority", "100") +
            param("LiveSpeech", "1") + "</command>",
        {.code = 1, .address = "Call_1", .routing = "Z1,Z2", .priority = 100, .liveSpeech = T}};
    // With nothing kept, each round's first lease reuses the parser kept from the round before.
    CXmlParseCMD::releaseKept();
    for (const auto& [what, text] : failed) {
        SCOPED_TRACE(what);
        const CXmlParseCMD* first = nullptr;
        {
            CXmlParseCMD::Lease lease(tables);
            first = &*lease;
            EXPECT_EQ(lease->parseCommand(text, "Test"), E_FAIL);
        }
        // This lease is handed back at the end of the round, so the next failed text goes through
        // the same parser.
        CXmlParseCMD::Lease lease(tables);
        ASSERT_EQ(&*lease, first) << "the failed text's parser was kept";
        // Every field is compared with good, so stale Messages, EventId or Volume, or the address
        // Bad or Big, fail the check.
        checkWith(good, &*lease);
    }
    // Frees the parser kept by the last round.
    CXmlParseCMD::releaseKept();
}
