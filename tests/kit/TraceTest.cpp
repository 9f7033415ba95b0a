#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/SOCmnTrace.h"
#include "platform/Clock.h"
#include "platform/ThreadId.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kGroupMsc = 0x80000000;
constexpr std::uint32_t kGroupCfg = 0x40000000;

class FixedClock final : public platform::Clock {
public:
    platform::LocalTime time;
    std::uint64_t tickMs() override { return 0; }
    platform::LocalTime localTime() override { return time; }
    std::int64_t unixTimeMs() override { return 0; }
};

// Names two of the application's groups and keeps every line it receives.
class RecordingHandler : public SOCmnTraceHandler {
public:
    void getUserGroupName(std::uint32_t groupMask, char (&name)[kGroupNameSize]) override {
        if (groupMask == kGroupMsc)
            std::snprintf(name, sizeof name, "MSC");
        else if (groupMask == kGroupCfg)
            std::snprintf(name, sizeof name, "CFG");
    }
    HRESULT saveTraceOptions() override {
        ++saves;
        return S_OK;
    }
    void onTrace(std::uint32_t, std::uint32_t, std::string_view line) override { lines.emplace_back(line); }

    std::vector<std::string> lines;
    int saves = 0;
};

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t countLines(const fs::path& p) {
    const std::string text = readFile(p);
    std::size_t n = 0;
    for (std::size_t pos = text.find("\r\n"); pos != std::string::npos; pos = text.find("\r\n", pos + 2))
        ++n;
    return n;
}

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("kit_trace_" + std::to_string(platform::currentThreadId()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        clock.time = {2026, 12, 0, 13, 16, 45, 7, 89};
        trace.setClock(&clock);
        handler = new RecordingHandler();
        trace.setTraceHandler(handler);
    }
    void TearDown() override {
        trace.setTraceHandler(nullptr);
        handler->release();
        fs::remove_all(dir);
    }
    std::string file(const char* name) const { return (dir / name).string(); }

    fs::path dir;
    FixedClock clock;
    SOCmnTrace trace;
    RecordingHandler* handler = nullptr;
};

std::string threadField() {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%05u", platform::currentThreadId() % 100000);
    return buf;
}

TEST_F(TraceTest, LineLayout) {
    for (std::uint32_t level = 0; level < SOCmnTrace::kLevelCount; ++level)
        trace.setLevelMask(level, 0xFFFFFFFF);
    const std::string tid = threadField();
    const std::string longId(40, 'x');
    std::string longText;
    for (int i = 0; i < 401; ++i)
        longText += "\xC3\xBC"; // 401 times u-umlaut: the cut counts characters, not bytes
    std::string text400;
    for (int i = 0; i < 400; ++i)
        text400 += "\xC3\xBC";

    struct Case {
        std::uint32_t level, group;
        std::string id, text, expected;
    };
    const std::vector<Case> cases = {
        {2, kGroupMsc, "CLV_TRC", "Loaded tracing!",
         "I MSC " + tid + " 13.12 16:45:07.089 CLV_TRC                             Loaded tracing!\r\n"},
        {0, kGroupCfg, "CLV_CFG", "bad",
         "E CFG " + tid + " 13.12 16:45:07.089 CLV_CFG                             bad\r\n"},
        // a group that is no single named group gets three blanks; debug has a blank letter
        {3, kGroupMsc | kGroupCfg, "X", "y",
         "      " + tid + " 13.12 16:45:07.089 X" + std::string(34, ' ') + " y\r\n"},
        {1, 0x00000001, longId, "w",
         "W     " + tid + " 13.12 16:45:07.089 " + std::string(35, 'x') + " w\r\n"},
        // an empty text still takes one blank ("%-1.400s")
        {2, kGroupMsc, "", "", "I MSC " + tid + " 13.12 16:45:07.089 " + std::string(35, ' ') + "  \r\n"},
        {2, kGroupMsc, "T", longText,
         "I MSC " + tid + " 13.12 16:45:07.089 T" + std::string(34, ' ') + " " + text400 + "\r\n"},
    };
    for (const auto& c : cases) {
        handler->lines.clear();
        trace.traceText(c.level, c.group, c.id, c.text);
        ASSERT_EQ(handler->lines.size(), 1u);
        EXPECT_EQ(handler->lines[0], c.expected);
    }

    // The printf entry formats the same line; the file holds exactly what the handler saw.
    handler->lines.clear();
    ASSERT_TRUE(trace.setFiles(file("a.trc"), file("b.trc"), 1000000));
    clock.time = {2027, 1, 5, 1, 0, 0, 0, 5};
    trace.trace(2, kGroupCfg, "CServerApp::load", "value %d of '%s'", 42, "x");
    ASSERT_EQ(handler->lines.size(), 1u);
    EXPECT_EQ(handler->lines[0],
              "I CFG " + tid + " 01.01 00:00:00.005 CServerApp::load                    value 42 of 'x'\r\n");
    EXPECT_EQ(readFile(file("a.trc")), handler->lines[0]);
}

// Text from clients and controllers must not break a line or forge one: every control character
// but tab is written escaped, in the id as in the text, and the cut counts the escaped form.
TEST_F(TraceTest, ControlCharactersAreEscapedSoOneCallIsOneLine) {
    trace.setLevelMask(2, 0xFFFFFFFF);
    const std::string head = "I MSC " + threadField() + " 13.12 16:45:07.089 ";
    struct Case {
        std::string id, text, expectedId, expectedText;
    };
    const std::vector<Case> cases = {
        {"T", "Z1\r\nE MSC 00001 13.12 16:45:07.089 forged", "T",
         "Z1\\r\\nE MSC 00001 13.12 16:45:07.089 forged"},
        {"T", std::string("a\0b\x01\x1b[31mc\x7f", 11), "T", "a\\x00b\\x01\\x1B[31mc\\x7F"},
        // C1 controls in UTF-8 (NEL, CSI) are controls too; other characters stay as they are.
        {"T", "x\xC2\x85y\xC2\x9B\xC3\xBC\xC2\xA0", "T", "x\\u0085y\\u009B\xC3\xBC\xC2\xA0"},
        {"T", "tab\tstays", "T", "tab\tstays"},
        // A backslash is no control: a path stays as it is written.
        {"T", R"(C:\Calvora\x00\trace.trc)", "T", R"(C:\Calvora\x00\trace.trc)"},
        {"id\nx", "t", "id\\nx", "t"},
    };
    for (const auto& c : cases) {
        handler->lines.clear();
        trace.traceText(2, kGroupMsc, c.id, c.text);
        ASSERT_EQ(handler->lines.size(), 1u);
        EXPECT_EQ(handler->lines[0], head + c.expectedId + std::string(35 - c.expectedId.size(), ' ') + " " +
                                         c.expectedText + "\r\n");
    }
    // 400 newlines become 800 characters: the line is cut at 400 of them.
    handler->lines.clear();
    trace.trace(2, kGroupMsc, "T", "%s", std::string(400, '\n').c_str());
    ASSERT_EQ(handler->lines.size(), 1u);
    std::string cut;
    for (int i = 0; i < 200; ++i)
        cut += "\\n";
    EXPECT_EQ(handler->lines[0], head + "T" + std::string(34, ' ') + " " + cut + "\r\n");
}

TEST_F(TraceTest, MasksPerLevelAndGroup) {
    struct Case {
        std::uint32_t level, group, mask;
        bool written;
    };
    const Case cases[] = {
        {2, kGroupMsc, 0xFF00000F, true},  {2, kGroupMsc, 0x0F000000, false},
        {0, kGroupCfg, 0xFF00000F, true},  {3, kGroupCfg, 0x00000000, false},
        {1, 0x00000004, 0xFF00000F, true}, {1, 0x00000010, 0xFF00000F, false},
        {4, kGroupMsc, 0xFFFFFFFF, false}, // no such level
    };
    for (const auto& c : cases) {
        for (std::uint32_t level = 0; level < SOCmnTrace::kLevelCount; ++level)
            trace.setLevelMask(level, level == c.level ? c.mask : 0xFFFFFFFF ^ c.group);
        handler->lines.clear();
        trace.trace(c.level, c.group, "id", "%s", "text");
        trace.traceText(c.level, c.group, "id", "text");
        EXPECT_EQ(handler->lines.size(), c.written ? 2u : 0u)
            << "level " << c.level << " group " << std::hex << c.group;
        EXPECT_EQ(trace.isEnabled(c.level, c.group), c.written);
    }
    EXPECT_EQ(trace.getLevelMask(0), 0xFFFFFFFF ^ kGroupMsc);
}

// Lines of 100 bytes and a limit of 1000 bytes: the size is looked at only every 256 lines, so
// the writer changes files after line 256 (not after 10), empties the file it moves to, and
// alternates between the two.
TEST_F(TraceTest, FileSwitchAtThe256LineCheck) {
    trace.setLevelMask(2, kGroupMsc);
    ASSERT_TRUE(trace.setFiles(file("1.trc"), file("2.trc"), 1000));
    auto writeLines = [&](int n) {
        for (int i = 0; i < n; ++i)
            trace.traceText(2, kGroupMsc, "id", std::string(100 - 69, 'z')); // 69: the layout around the text
    };
    writeLines(255);
    EXPECT_EQ(trace.getCurrentFile(), 1u);
    writeLines(1);
    EXPECT_EQ(trace.getCurrentFile(), 2u);
    EXPECT_EQ(fs::file_size(file("1.trc")), 256u * 100u);
    EXPECT_EQ(countLines(file("2.trc")), 0u);
    writeLines(1);
    EXPECT_EQ(countLines(file("2.trc")), 1u);
    writeLines(255); // 256 in file 2: back to file 1, emptied
    EXPECT_EQ(trace.getCurrentFile(), 1u);
    EXPECT_EQ(countLines(file("1.trc")), 0u);
    writeLines(1);
    EXPECT_EQ(countLines(file("1.trc")), 1u);
    EXPECT_EQ(countLines(file("2.trc")), 256u);

    // Under the limit nothing changes at the check.
    ASSERT_TRUE(trace.setFiles(file("3.trc"), file("4.trc"), SOCmnTrace::kDefaultMaxFileSize));
    writeLines(600);
    EXPECT_EQ(countLines(file("3.trc")), 600u);
    EXPECT_EQ(fs::file_size(file("4.trc")), 0u);

    // With one file, that file is emptied.
    ASSERT_TRUE(trace.setFiles(file("5.trc"), "", 1000));
    writeLines(257);
    EXPECT_EQ(countLines(file("5.trc")), 1u);
    EXPECT_EQ(trace.getCurrentFile(), 1u);
}

TEST_F(TraceTest, TimePrefixedNames) {
    const platform::LocalTime start{2026, 12, 0, 13, 16, 45, 7, 89};
    EXPECT_EQ(SOCmnTrace::makeTimePrefixedName(start, "CFG1.trc"), "20261213_164507_0089_CFG1.trc");
    const platform::LocalTime newYear{2027, 1, 5, 1, 0, 0, 0, 5};
    EXPECT_EQ(SOCmnTrace::makeTimePrefixedName(newYear, "trace.log"), "20270101_000000_0005_trace.log");
    EXPECT_EQ(SOCmnTrace::makeTimePrefixedName(newYear, "trace"), "20270101_000000_0005_trace");
}

// Handing over the names that are open keeps their lines; a new name opens an empty file and
// leaves the old one as it was.
TEST_F(TraceTest, FilesAreEmptiedOnlyByANewName) {
    trace.setLevelMask(2, kGroupMsc);
    ASSERT_TRUE(trace.setFiles(file("a.trc"), file("b.trc"), 1000000));
    trace.traceText(2, kGroupMsc, "id", "configuration load");
    ASSERT_TRUE(trace.setFiles(file("a.trc"), file("b.trc"), 1000000));
    trace.traceText(2, kGroupMsc, "id", "after apply");
    EXPECT_EQ(countLines(file("a.trc")), 2u);

    std::ofstream(file("c.trc")) << "stale content\r\n";
    ASSERT_TRUE(trace.setFiles(file("c.trc"), file("b.trc"), 1000000));
    trace.traceText(2, kGroupMsc, "id", "in the new file");
    EXPECT_EQ(countLines(file("a.trc")), 2u);
    const std::string c = readFile(file("c.trc"));
    EXPECT_EQ(countLines(file("c.trc")), 1u);
    EXPECT_NE(c.find("in the new file"), std::string::npos);
    EXPECT_EQ(trace.getFileName(1), file("c.trc"));
    EXPECT_EQ(trace.getFileName(2), file("b.trc"));
    EXPECT_EQ(trace.getMaxFileSize(), 1000000u);

    // A file that cannot be opened is reported and leaves its slot without a file.
    EXPECT_FALSE(trace.setFiles((dir / "missing" / "x.trc").string(), "", 1000));
    EXPECT_EQ(trace.getCurrentFile(), 0u);
}

// File output off: nothing reaches the files, the masks still decide what the handler gets.
// Switching it on again continues in the same files.
TEST_F(TraceTest, FileOutputOffKeepsTheMasks) {
    trace.setLevelMask(2, kGroupMsc);
    ASSERT_TRUE(trace.setFiles(file("a.trc"), file("b.trc"), 1000000));
    trace.traceText(2, kGroupMsc, "id", "one");
    ASSERT_TRUE(trace.setFileEnable(false));
    EXPECT_FALSE(trace.getFileEnable());
    handler->lines.clear();
    trace.traceText(2, kGroupMsc, "id", "two");
    trace.traceText(2, kGroupCfg, "id", "masked");
    EXPECT_EQ(handler->lines.size(), 1u);
    EXPECT_EQ(countLines(file("a.trc")), 1u);

    // Names handed over while file output is off create no files.
    ASSERT_TRUE(trace.setFiles(file("c.trc"), file("d.trc"), 1000000));
    EXPECT_FALSE(fs::exists(file("c.trc")));
    ASSERT_TRUE(trace.setFiles(file("a.trc"), file("b.trc"), 1000000));
    ASSERT_TRUE(trace.setFileEnable(true));
    trace.traceText(2, kGroupMsc, "id", "three");
    EXPECT_EQ(countLines(file("a.trc")), 2u);
}

TEST_F(TraceTest, HandlerReferenceAndSave) {
    EXPECT_EQ(handler->getRefCount(), 2); // the test's and the trace's
    EXPECT_EQ(trace.saveTraceOptions(), S_OK);
    EXPECT_EQ(handler->saves, 1);
    SOCmnTraceHandler* h = trace.getTraceHandler();
    EXPECT_EQ(h, handler);
    h->release();
    trace.setTraceHandler(nullptr);
    EXPECT_EQ(handler->getRefCount(), 1);
    EXPECT_FALSE(trace.hasTraceHandler());
    EXPECT_EQ(trace.saveTraceOptions(), E_FAIL);
}

// Several threads at once: every line arrives whole, none is lost (and TSan sees one lock).
TEST_F(TraceTest, ConcurrentLinesStayWhole) {
    trace.setLevelMask(2, kGroupMsc);
    ASSERT_TRUE(trace.setFiles(file("a.trc"), file("b.trc"), SOCmnTrace::kDefaultMaxFileSize));
    constexpr int kThreads = 4, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                trace.trace(2, kGroupMsc, "worker", "thread %d line %03d", t, i);
                trace.setLevelMask(3, static_cast<std::uint32_t>(i)); // mask changes race with checks
            }
        });
    }
    for (auto& th : threads)
        th.join();
    std::istringstream in(readFile(file("a.trc")));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ASSERT_EQ(line.back(), '\r');
        ASSERT_EQ(line.size(), 31 + 35 + 1 + 17 + 1u);
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

// A relative name opened again after the working directory changed is a new file in the new
// directory: the lines must not go on into the file of the old one.
TEST_F(TraceTest, TheSameRelativeNameInAnotherDirectoryIsAnotherFile) {
    trace.setLevelMask(2, 0xFFFFFFFF);
    const fs::path home = fs::current_path();
    fs::create_directories(dir / "one");
    fs::create_directories(dir / "two");
    fs::current_path(dir / "one");
    ASSERT_TRUE(trace.setFiles("x.trc", "y.trc", 1000000));
    trace.trace(2, kGroupCfg, "id", "%s", "first");
    fs::current_path(dir / "two");
    ASSERT_TRUE(trace.setFiles("x.trc", "y.trc", 1000000));
    trace.trace(2, kGroupCfg, "id", "%s", "second");
    fs::current_path(home);
    EXPECT_EQ(countLines(dir / "one" / "x.trc"), 1u);
    EXPECT_EQ(countLines(dir / "two" / "x.trc"), 1u);
    EXPECT_NE(readFile(dir / "two" / "x.trc").find("second"), std::string::npos);
}

TEST(TraceInstanceTest, ProcessWideTrace) {
    SOCmnTrace::destroyInstance(); // whatever an earlier test left behind
    EXPECT_EQ(SOCmnTrace::getInstance(), nullptr);
    kitTrace(0, 1, "id", "%s", "no trace yet: nothing happens");
    SOCmnTrace* t = SOCmnTrace::createInstance();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(SOCmnTrace::createInstance(), t);
    EXPECT_EQ(SOCmnTrace::getInstance(), t);
    auto* h = new RecordingHandler();
    t->setTraceHandler(h);
    t->setLevelMask(0, kGroupCfg);
    kitTrace(0, kGroupCfg, "CLV_CFG", "%d", 7);
    kitTrace(1, kGroupCfg, "CLV_CFG", "%d", 8);
    ASSERT_EQ(h->lines.size(), 1u);
    EXPECT_NE(h->lines[0].find(" 7\r\n"), std::string::npos);
    SOCmnTrace::destroyInstance();
    EXPECT_EQ(SOCmnTrace::getInstance(), nullptr);
    EXPECT_EQ(h->getRefCount(), 1);
    h->release();
}

} // namespace
