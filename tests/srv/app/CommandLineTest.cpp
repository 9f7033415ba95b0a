// The command line of the process: which switch wins and what it sets.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "support/TestServerApp.h"

namespace {

struct Case {
    const char* line;
    int result;
    int embedding;
    int registers;
    int unregisters;
};

const Case kCases[] = {
    {"/RegServer", 1, 0, 1, 0}, // matched on a lower-cased copy
    {"-REGSERVER", 1, 0, 1, 0},
    {"-unregserver", 1, 0, 0, 1}, // contains "regserver" but not "-regserver"
    {"/UnRegServer", 1, 0, 0, 1},
    {"-Embedding -unregserver", 1, 0, 0, 1}, // registration switches come first
    {"/regserver /unregserver", 1, 0, 1, 0}, // register is searched before unregister
    {"/embedding /regserver", 1, 0, 1, 0},
    {"/embedding", 0, 1, 0, 0},
    {"-Embedded", 0, 1, 0, 0},
    {"/EMBEDDED", 0, 1, 0, 0},
    {"xx-embeddingyy", 0, 1, 0, 0}, // anywhere in the line
    {"prefix/regserversuffix", 1, 0, 1, 0},
    {"embedding", 0, 0, 0, 0},   // a switch needs its '-' or '/'
    {"-automation", 0, 0, 0, 0}, // anything else is ignored
    {"  ", 0, 0, 0, 0},
};

// A case prints and is named by its line, so that test names are the same in every build.
void PrintTo(const Case& c, std::ostream* os) {
    *os << '"' << c.line << '"';
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name = std::to_string(info.index) + "_";
    for (const char* p = info.param.line; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

class CommandLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, SwitchesAreFoundInOrderWithoutRegardToCase) {
    const Case& c = GetParam();
    TestServerApp* app = TestServerApp::install();
    app->m_embedding = 1; // any non-empty line starts from 0
    EXPECT_EQ(app->parseCommandLine(c.line), c.result);
    EXPECT_EQ(app->m_embedding, c.embedding);
    EXPECT_EQ(app->registerCalls, c.registers);
    EXPECT_EQ(app->unregisterCalls, c.unregisters);
    CServerApp::deleteInstance();
}

INSTANTIATE_TEST_SUITE_P(Lines, CommandLineTest, ::testing::ValuesIn(kCases), caseName);

TEST(CommandLine, EmptyOrMissingLineChangesNothing) {
    TestServerApp* app = TestServerApp::install();
    app->m_embedding = 1;
    EXPECT_EQ(app->parseCommandLine(nullptr), 0);
    EXPECT_EQ(app->parseCommandLine(""), 0);
    EXPECT_EQ(app->m_embedding, 1);
    EXPECT_EQ(app->registerCalls + app->unregisterCalls, 0);
    CServerApp::deleteInstance();
}

TEST(CommandLine, RegistrationOutcomeIsKeptForTheEntry) {
    TestServerApp* app = TestServerApp::install();
    app->registrationResult = E_ACCESSDENIED;
    EXPECT_EQ(app->parseCommandLine("-regserver"), 1);
    EXPECT_EQ(app->m_registrationResult, E_ACCESSDENIED);
    app->registrationResult = S_OK;
    EXPECT_EQ(app->parseCommandLine("-unregserver"), 1);
    EXPECT_EQ(app->m_registrationResult, S_OK);
    CServerApp::deleteInstance();
}

} // namespace
