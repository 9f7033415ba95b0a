/*
 * Tests the server's trace settings and trace output on the kit trace: timestamped file names,
 * refusal of names with path parts, group tags, the exact line layout, the level masks, the switch
 * to the second file, reapplying the configuration, and saving the options into config.xml by
 * rewriting only the trace elements. The TraceTest fixture creates the settings singleton under a
 * fixed clock. Its install() puts the server's handler into a fresh kit trace whose line clock
 * shows the same time, so every name carries the prefix 20261213_164507_0089_ and every line the
 * same time column. ScratchDir makes a scratch directory the working directory, so relative trace
 * file names and config.xml land there. SetUp and TearDown destroy both singletons, so no test
 * sees another's state.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/SOCmnPointer.h"
#include "kit/SOCmnTrace.h"
#include "platform/Clock.h"
#include "platform/ThreadId.h"
#include "runtime/LiveCounters.h"
#include "srv/app/CTraceHandler.h"
#include "srv/app/CXmlConfigFile.h"
#include "srv/app/CXmlConfigTraceWriter.h"
#include "srv/app/TraceSettings.h"
#include "srv/app/TraceTestSupport.h"

namespace {

// A clock that returns one local time on every call and zero for the tick and Unix time, so name
// prefixes and line time columns can be predicted exactly.
class FixedClock : public platform::Clock {
public:
    explicit FixedClock(platform::LocalTime t) : m_time(t) {}
    std::uint64_t tickMs() override { return 0; }
    platform::LocalTime localTime() override { return m_time; }
    std::int64_t unixTimeMs() override { return 0; }

private:
    platform::LocalTime m_time;
};

platform::LocalTime at(int y, int mo, int d, int h, int mi, int s, int ms) {
    platform::LocalTime t;
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    t.millisecond = ms;
    return t;
}

// Splits on CRLF only, the ending the trace lines carry, so a bare LF stays inside a line. An
// empty text gives an empty vector, and a trailing CRLF adds no empty last element.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find("\r\n", pos);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        // When no CRLF was found, end is the size, so pos passes the size and the loop stops;
        // "a\r\n" gives {"a"} because pos becomes 3, equal to the size.
        pos = end + 2;
    }
    return lines;
}

// The process's trace settings created at 13 December 2026 16:45:07.089, the server's handler
// installed in a fresh kit trace, all in a scratch working directory.
class TraceTest : public ::testing::Test {
protected:
    // 16:45:07.089 becomes the prefix 20261213_164507_0089_: the milliseconds are written with
    // four digits.
    TraceTest() : m_startClock(at(2026, 12, 13, 16, 45, 7, 89)) {}

    void SetUp() override {
        // An earlier test may have left either singleton behind; removing both makes the settings
        // new and the trace fresh for install().
        TraceSettings::deleteInstance();
        SOCmnTrace::destroyInstance();
        // The fixed clock is in force only during createInstance, which is when the settings take
        // the time for their file names; the first test shows that a later instance takes a new
        // time.
        platform::ScopedClock use(m_startClock);
        settings = TraceSettings::createInstance();
    }
    void TearDown() override {
        SOCmnTrace::destroyInstance();
        TraceSettings::deleteInstance();
    }

    // installTraceHandler as the process entry runs it, with the lines' clock fixed.
    SOCmnTrace& install() {
        installTraceHandler();
        SOCmnTrace* t = SOCmnTrace::getInstance();
        // Set after installTraceHandler so the written lines show 13.12 16:45:07.089 instead of
        // the real time.
        t->setClock(&m_startClock);
        return *t;
    }

    std::string prefix() const { return "20261213_164507_0089_"; }

    // Declared first, so the working directory is the scratch one before SetUp creates the
    // settings, and it is restored only after the other members are gone.
    ScratchDir dir;
    FixedClock m_startClock;
    TraceSettings* settings = nullptr;
};

TEST_F(TraceTest, FileNamesCarryTheStartTimeInFront) {
    EXPECT_EQ(settings->getTraceFile(1).str(), "20261213_164507_0089_CFG1.trc");
    EXPECT_EQ(settings->getTraceFile(2).str(), "20261213_164507_0089_CFG2.trc");
    EXPECT_EQ(settings->getMaxFileSize(), 100000000u);
    EXPECT_EQ(settings->getFileEnable(), 1);
    EXPECT_EQ(settings->getErrorMask(), 0xFF00000Fu);
    EXPECT_EQ(settings->getDebugMask(), 0u);
    // Only this instance's own prefix is stripped; a prefix one millisecond earlier (0088) leaves
    // the whole name.
    EXPECT_EQ(settings->stripTimePrefix("20261213_164507_0089_CFG1.trc"), "CFG1.trc");
    EXPECT_EQ(settings->stripTimePrefix("20261213_164507_0088_CFG1.trc"), "20261213_164507_0088_CFG1.trc");

    // A second instance under another clock shows that the prefix comes from the clock at
    // creation.
    TraceSettings::deleteInstance();
    FixedClock newYear(at(2027, 1, 1, 0, 0, 0, 5));
    platform::ScopedClock use(newYear);
    TraceSettings* s = TraceSettings::createInstance();
    SOCmnString name("trace.log");
    EXPECT_EQ(s->makeTimestampedFileName(name), 1);
    EXPECT_EQ(name.str(), "20270101_000000_0005_trace.log");
    // A name without an extension gets the prefix in the same way.
    SOCmnString plain("trace");
    s->makeTimestampedFileName(plain);
    EXPECT_EQ(plain.str(), "20270101_000000_0005_trace");
}

TEST_F(TraceTest, RefusesFileNamesThatLeaveTheWorkingDirectory) {
    ScopedTraceCapture capture;
    // Names with a slash, a backslash or "..", even inside a plain name such as "x..trc", are
    // refused, and the name in force stays as it was.
    for (const char* bad : {"../up.trc", "logs/x.trc", "/tmp/x.trc", "a\\b.trc", "..", "x..trc"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(settings->setTraceFile(1, bad));
        EXPECT_EQ(settings->getTraceFile(1).str(), prefix() + "CFG1.trc");
    }
    // Each refusal is traced as a warning of group CFG, which the capture's recording handler
    // receives.
    EXPECT_TRUE(capture.handler().contains("W CFG"));
    EXPECT_TRUE(settings->setTraceFile(2, "my.trace"));
    EXPECT_EQ(settings->getTraceFile(2).str(), prefix() + "my.trace");
}

// Only the four single server group bits give a name. Two bits together, a kit bit, zero or the
// default error mask leave the buffer untouched.
TEST(CTraceHandlerGroups, NamesExactlyTheFourServerGroups) {
    SOCmnPointer<CTraceHandler> handler(new CTraceHandler());
    const struct {
        std::uint32_t mask;
        const char* name;
    } cases[] = {{0x10000000, "SND"}, {0x20000000, "RCV"}, {0x40000000, "CFG"}, {0x80000000, "MSC"},
                 {0x30000000, "xyz"}, {0x00000001, "xyz"}, {0, "xyz"},          {0xFF00000F, "xyz"}};
    for (const auto& c : cases) {
        // Filled with "xyz" first so that an untouched buffer can be told apart from a written
        // name.
        char name[4] = {'x', 'y', 'z', '\0'};
        handler->getUserGroupName(c.mask, name);
        EXPECT_STREQ(name, c.name) << std::hex << c.mask;
    }
}

TEST_F(TraceTest, LinesHaveTheExactLayoutAndFollowTheMasks) {
    SOCmnTrace& trace = install();
    EXPECT_TRUE(trace.hasTraceHandler());
    // The level maps to the line's first letter: 0 gives E, 1 gives W, 2 gives I.
    kitTrace(2, kTraceGroupMsc, "CServerApp", "value %d", 5);
    // An identifier longer than 35 characters is cut to 35, followed by one blank.
    kitTrace(0, kTraceGroupCfg, "An.identifier.that.is.longer.than.35.characters", "%s", "cut id");
    // A kit group bit has no server group name, so its tag column is three blanks.
    kitTrace(1, 0x00000001, "Kit", "kit group");
    kitTrace(2, 0x30000000, "Two", "two groups");
    // Level 3 is the debug level, and the debug mask is 0, so this line is never written.
    kitTrace(3, kTraceGroupMsc, "Debug", "debug mask is 0");

    // Information for MSC switched off: level 2 lines of MSC are skipped, errors still written.
    settings->setInfoMask(0x0F000000);
    // Settings changed on the TraceSettings object take effect in the trace only through this
    // reload.
    reloadTraceConfiguration();
    kitTrace(2, kTraceGroupMsc, "CServerApp", "skipped");
    kitTrace(0, kTraceGroupMsc, "CServerApp", "error still written");

    char tid[8];
    // The thread column is the id's last five decimal digits, zero-padded; an id of 1234567 gives
    // "34567".
    std::snprintf(tid, sizeof tid, "%5.5u", platform::currentThreadId() % 100000);
    // The date is written as day.month, without the year.
    const std::string head = std::string(tid) + " 13.12 16:45:07.089 ";
    // The id column is 35 characters wide, padded or cut.
    auto id = [](std::string s) {
        s.resize(35, ' ');
        return s + ' ';
    };
    const std::vector<std::string> expected = {
        "I MSC " + head + id("CServerApp") + "value 5",
        "E CFG " + head + "An.identifier.that.is.longer.than.3 cut id",
        "W     " + head + id("Kit") + "kit group",
        "I     " + head + id("Two") + "two groups",
        "E MSC " + head + id("CServerApp") + "error still written",
    };
    EXPECT_EQ(splitLines(dir.read(prefix() + "CFG1.trc")), expected);
    // Everything fits in file 1, so file 2 stays empty.
    EXPECT_EQ(dir.read(prefix() + "CFG2.trc"), "");
}

// The process entry's last lines: the live counters, traced after the application's cleanup has
// taken the handler out of the trace, so their group tag is three blanks.
TEST_F(TraceTest, ShutdownCounterLinesCarryThreeBlanksAsTheirGroupTag) {
    SOCmnTrace& trace = install();
    reloadTraceConfiguration();
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupSnd, "OutProc", "%s", "handler installed");
    // Without the handler no group name is looked up, so even SND lines get three blanks as their
    // tag.
    trace.setTraceHandler(nullptr); // as the application's cleanup does
    // The traced value is the kind's index k, not the live count, so the expected text can be
    // built from the index.
    for (int k = 0; k < static_cast<int>(LiveKind::Count); ++k) {
        const auto kind = static_cast<LiveKind>(k);
        kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupSnd, "OutProc", "%s: instance counter: %d",
                 liveCounterName(kind), static_cast<int>(k));
    }
    // Without the SND bit in the information mask the counters are not traced at all.
    trace.setLevelMask(SOCmnTrace::kLevelInfo, 0xEF00000F);
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupSnd, "OutProc", "%s: instance counter: %d", "Skipped", 0);

    char tid[8];
    std::snprintf(tid, sizeof tid, "%5.5u", platform::currentThreadId() % 100000);
    // "OutProc" padded to the 35-character id column plus one blank.
    const std::string head = std::string(tid) + " 13.12 16:45:07.089 OutProc                             ";
    std::vector<std::string> expected = {"I SND " + head + "handler installed"};
    // The names in LiveKind order; the loop below assumes exactly 8 kinds.
    const char* names[] = {"FutureBase", "WorkItemBase",  "CCommandObject", "SubCallItem",
                           "UnitState",  "ResourceState", "CAliasTag",      "CXmlParseCMD"};
    for (int k = 0; k < 8; ++k)
        expected.push_back("I     " + head + names[k] + ": instance counter: " + std::to_string(k));
    const auto lines = splitLines(dir.read(prefix() + "CFG1.trc"));
    // Only the tail is compared, because lines written earlier, such as those of the reload, come
    // before it.
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(
        std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(expected.size()), lines.end()),
        expected);
}

TEST_F(TraceTest, SwitchesToTheOtherFileOnlyAtThe256LineCheck) {
    settings->setMaxFileSize(1000);
    SOCmnTrace& trace = install();
    // Each line is about 107 bytes of head and text plus CRLF, so 255 lines are far beyond 1000
    // bytes and still stay in file 1.
    const std::string text(40, 'x'); // lines of about 100 bytes
    for (int i = 0; i < 255; ++i)
        kitTrace(0, kTraceGroupCfg, "CLV_CFG", "%s", text.c_str());
    EXPECT_EQ(trace.getCurrentFile(), 1u) << "no size check before line 256";
    // The 256th line is still written to file 1; the size check after it switches to file 2.
    kitTrace(0, kTraceGroupCfg, "CLV_CFG", "%s", text.c_str());
    EXPECT_EQ(trace.getCurrentFile(), 2u);
    kitTrace(0, kTraceGroupCfg, "CLV_CFG", "%s", "first line of file 2");
    // File 1 holds exactly the 256 lines written before the switch.
    EXPECT_EQ(splitLines(dir.read(prefix() + "CFG1.trc")).size(), 256u);
    const auto second = splitLines(dir.read(prefix() + "CFG2.trc"));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0].find("first line of file 2"), std::string::npos);
}

TEST_F(TraceTest, ApplyKeepsTheLinesOfUnchangedFilesAndDisabledOutputKeepsTheMasks) {
    install();
    kitTrace(0, kTraceGroupCfg, "CLV_CFG", "start-up line");
    // The apply after the configuration load with the default names keeps what was written.
    reloadTraceConfiguration();
    kitTrace(0, kTraceGroupCfg, "CLV_CFG", "after load");
    EXPECT_EQ(splitLines(dir.read(prefix() + "CFG1.trc")).size(), 2u);

    // Other names: the new file starts empty, the old one keeps the start-up lines.
    settings->setTraceFile(1, "other1.trc");
    settings->setTraceFile(2, "other2.trc");
    // The reload opens the new names, so other1.trc holds only the line written after it.
    reloadTraceConfiguration();
    kitTrace(0, kTraceGroupCfg, "CLV_CFG", "in the new file");
    EXPECT_EQ(splitLines(dir.read(prefix() + "CFG1.trc")).size(), 2u);
    const auto fresh = splitLines(dir.read(prefix() + "other1.trc"));
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(fresh[0].find("in the new file"), std::string::npos);

    // File output off: nothing reaches the files, the new masks are in force all the same.
    settings->setFileEnable(0);
    settings->setErrorMask(0x40000000);
    settings->setTraceFile(1, "never.trc");
    reloadTraceConfiguration();
    SOCmnTrace* trace = SOCmnTrace::getInstance();
    EXPECT_FALSE(trace->getFileEnable());
    // The prefixed name is kept even though no file is opened.
    EXPECT_EQ(trace->getFileName(1), prefix() + "never.trc") << "kept for a save of the options";
    EXPECT_EQ(trace->getLevelMask(SOCmnTrace::kLevelError), 0x40000000u);
    // Level 0 for CFG is on under the mask 0x40000000; MSC, whose bit is not set, is off.
    EXPECT_TRUE(trace->isEnabled(0, kTraceGroupCfg));
    EXPECT_FALSE(trace->isEnabled(0, kTraceGroupMsc));
    kitTrace(0, kTraceGroupCfg, "CLV_CFG", "not in a file");
    EXPECT_EQ(splitLines(dir.read(prefix() + "other1.trc")).size(), 1u);
    // No file is created for a name set while file output is off.
    EXPECT_FALSE(std::filesystem::exists(dir.file(prefix() + "never.trc")));
}

// ---- saving the trace options into config.xml ------------------------------------------------------

CXmlConfigTraceOptions defaults() {
    // The same defaults that fresh settings hold in the first test, with the warning and
    // information masks equal to the error mask.
    CXmlConfigTraceOptions o;
    o.errorMask = o.warningMask = o.infoMask = 0xFF00000F;
    o.debugMask = 0;
    o.fileEnable = true;
    o.traceFile1 = "CFG1.trc";
    o.traceFile2 = "CFG2.trc";
    o.maxFileSize = 100000000;
    return o;
}

// Masks are written as lower-case hex with 0x, so a zero debug mask becomes '0x0'.
const std::string kMaskAttrs = " traceError='0xff00000f' traceWarning='0xff00000f' traceInfo='0xff00000f'"
                               " traceDebug='0x0'";
const std::string kFileAttrs = " traceFileEnable='true' traceFile1='CFG1.trc' traceFile2='CFG2.trc'"
                               " traceFileMaxSize='100000000'";
// The rewritten start tag ends in '>' and CRLF, and a self-closing traceFile element with CRLF
// follows.
const std::string kNewSection = kMaskAttrs + ">\r\n";
const std::string kNewFile = kFileAttrs + "/>\r\n";

TEST(TraceSave, RewritesOnlyTheTraceSection) {
    // The comment and the attribute value 'c:trace' contain the element name and must not be taken
    // for it.
    const std::string before = "<?xml version='1.0' encoding='UTF-8'?>\r\n"
                               "<c:configuration30 xmlns:c='urn:calvora'>\r\n"
                               "  <!-- the old <c:trace> settings --><c:x a='c:trace'/>\r\n"
                               "  <c:trace";
    const std::string after = "\r\n  <c:addressspace nrcallitems='3'/>\r\n</c:configuration30>\r\n";
    const std::string text =
        before +
        " traceError='0x1'>\r\n    <c:traceFile traceFile1='old.trc'/>\r\n    <c:keep/>\r\n  </c:trace>" +
        after;
    std::string out, error;
    ASSERT_TRUE(rewriteTraceSection(text, defaults(), out, error)) << error;
    // The first trace element's attributes and its whole content, the old traceFile and <c:keep/>
    // included, are replaced, while the text around it is kept byte for byte.
    EXPECT_EQ(out, before + kNewSection + "<c:traceFile" + kNewFile + "</c:trace>" + after);
}

TEST(TraceSave, FindsTheElementByParsing) {
    const struct {
        const char* name;
        std::string text;
        std::string expected; // empty: refused
    } cases[] = {
        {"no prefix", "<configuration30><trace traceError='1'><traceFile/></trace></configuration30>",
         "<configuration30><trace" + kNewSection + "<traceFile" + kNewFile + "</trace></configuration30>"},
        {"empty element, other case", "<r><TRACE/><x/></r>",
         "<r><TRACE" + kNewSection + "<traceFile" + kNewFile + "</TRACE><x/></r>"},
        {"no traceFile inside", "<p:r xmlns:p='u'><p:trace>\n</p:trace></p:r>",
         "<p:r xmlns:p='u'><p:trace" + kNewSection + "<p:traceFile" + kNewFile + "</p:trace></p:r>"},
        {"options outside the first trace element", // the reader would apply them over the saved ones
         "<r><tracefile a='1'>x</tracefile><trace/><traceFile traceFile1=\"a.trc\"/><trace><b/></trace></r>",
         "<r><tracefile" + kFileAttrs + ">x</tracefile><trace" + kNewSection + "<traceFile" + kNewFile +
             "</trace><traceFile" + kFileAttrs + "/><trace" + kMaskAttrs + "><b/></trace></r>"},
        // Namespace declarations on the rewritten tags stay: the names they bind are still used.
        {"declaration on the trace element",
         "<r><c:trace xmlns:c='urn:x' traceError='0x1'><c:traceFile traceFile1='a.trc'/></c:trace></r>",
         "<r><c:trace xmlns:c='urn:x'" + kNewSection + "<c:traceFile" + kNewFile + "</c:trace></r>"},
        {"declarations on the traceFile element and on one between",
         "<r><trace xmlns = \"urn:d\"\n c:a='1'  xmlns:c='urn:x'><x xmlns:d='urn:y'>"
         "<d:traceFile xmlns:e='urn:z' traceFile1='a.trc'/></x></trace></r>",
         "<r><trace xmlns = \"urn:d\" xmlns:c='urn:x'" + kNewSection + "<d:traceFile xmlns:d='urn:y'" +
             kNewFile + "</trace></r>"},
        {"declarations on further trace and traceFile elements",
         "<r><trace/><t:trace xmlns:t='u' a='1'/><f:traceFile xmlns:f='v'><f:x/></f:traceFile></r>",
         "<r><trace" + kNewSection + "<traceFile" + kNewFile + "</trace><t:trace xmlns:t='u'" + kMaskAttrs +
             "/><f:traceFile xmlns:f='v'" + kFileAttrs + "><f:x/></f:traceFile></r>"},
        {"junk after the root element", "<r><trace/></r><junk",
         "<r><trace" + kNewSection + "<traceFile" + kNewFile + "</trace></r><junk"},
        {"no trace element", "<r><!-- <c:trace> --><tracefilex/></r>", ""},
        {"XML error inside the trace element", "<r><trace><a></trace></r>", ""},
        {"UTF-16", std::string("\xFF\xFE<\0r\0/\0>\0", 10), ""},
    };
    // A refused text must come with an error message; an accepted one must equal the expected
    // output.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out, error;
        const bool ok = rewriteTraceSection(c.text, defaults(), out, error);
        EXPECT_EQ(ok, !c.expected.empty()) << error;
        if (ok) {
            EXPECT_EQ(out, c.expected);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(TraceSave, EscapesTheValues) {
    CXmlConfigTraceOptions o = defaults();
    o.traceFile1 = "a&b'<c>\".trc";
    o.fileEnable = false;
    // A size above the signed 32-bit range is written in full.
    o.maxFileSize = 4000000000u;
    std::string out, error;
    ASSERT_TRUE(rewriteTraceSection("<trace/>", o, out, error));
    EXPECT_NE(out.find(" traceFileEnable='false' traceFile1='a&amp;b&apos;&lt;c&gt;&quot;.trc'"),
              std::string::npos);
    EXPECT_NE(out.find("traceFileMaxSize='4000000000'"), std::string::npos);

    // Characters beyond ASCII as references: they keep their meaning whatever the file's encoding.
    o.traceFile2 = "Zone \xC3\xA4\xE2\x82\xAC.trc";
    // The UTF-8 bytes are written as &#xE4; and &#x20AC;, even though the file declares
    // ISO-8859-1.
    ASSERT_TRUE(rewriteTraceSection("<?xml version='1.0' encoding='ISO-8859-1'?><trace/>", o, out, error));
    EXPECT_NE(out.find(" traceFile2='Zone &#xE4;&#x20AC;.trc'"), std::string::npos) << out;
}

TEST_F(TraceTest, SaveWritesConfigXmlWithoutPrefixesKeepingModeAndOwner) {
    const std::string config = "<c:configuration30 xmlns:c='u'>\n"
                               "  <c:communicationunit name='NC1' password='s3cret'/>\n"
                               "  <c:trace traceError='0x1'><c:traceFile traceFile1='CFG1.trc'/></c:trace>\n"
                               "</c:configuration30>\n";
    dir.write("config.xml", config);
    const std::string path = dir.file("config.xml");
    // A mode other than the default shows whether the rewrite keeps the file's permissions.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // Changing the owner needs root, so the ownership checks run only then.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
    }

    SOCmnTrace& trace = install();
    // Set on the trace, not on the settings: the save takes the masks the trace holds, as
    // traceDebug='0x40000000' below shows.
    trace.setLevelMask(SOCmnTrace::kLevelDebug, 0x40000000);
    ASSERT_EQ(trace.saveTraceOptions(), S_OK);

    const std::string saved = dir.read("config.xml");
    // Lines outside the element keep their LF endings. Inside it the CRLF layout is written, and
    // the file names have no prefix.
    EXPECT_NE(
        saved.find("password='s3cret'/>\n  <c:trace traceError='0xff00000f' traceWarning='0xff00000f' "
                   "traceInfo='0xff00000f' traceDebug='0x40000000'>\r\n<c:traceFile traceFileEnable='true' "
                   "traceFile1='CFG1.trc' traceFile2='CFG2.trc' traceFileMaxSize='100000000'/>\r\n"
                   "</c:trace>\n</c:configuration30>\n"),
        std::string::npos)
        << saved;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
    }
    // No file whose name begins with ".config.xml" may remain in the directory after the save.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().rfind(".config.xml", 0), std::string::npos)
            << "temporary left";
    }

    // Read back at the next start, the names get exactly one prefix.
    SOCmnPointer<CXmlConfigFile> reader(new CXmlConfigFile("config.xml"));
    ASSERT_TRUE(reader->readFile());
    ASSERT_TRUE(reader->parseConfiguration());
    EXPECT_EQ(settings->getTraceFile(1).str(), prefix() + "CFG1.trc");
    EXPECT_EQ(settings->getDebugMask(), 0x40000000u);
}

TEST_F(TraceTest, SaveFailsWithoutATraceElementAndLeavesTheFileAlone) {
    SOCmnTrace& trace = install();
    // Without config.xml the save fails as well.
    EXPECT_EQ(trace.saveTraceOptions(), E_FAIL) << "no config.xml";
    const std::string config = "<configuration30><!-- <c:trace/> --></configuration30>";
    dir.write("config.xml", config);
    // A trace tag inside a comment does not count, so the file stays byte for byte as written.
    EXPECT_EQ(trace.saveTraceOptions(), E_FAIL);
    EXPECT_EQ(dir.read("config.xml"), config);
    const auto lines = splitLines(dir.read(prefix() + "CFG1.trc"));
    ASSERT_FALSE(lines.empty());
    // The refusal is reported as the last line of trace file 1.
    EXPECT_NE(lines.back().find("Trace options not saved into config.xml: the file has no trace element"),
              std::string::npos);
}

} // namespace
