// The command and parameter tables and the string table behind them.
#include <gtest/gtest.h>

#include <set>

#include "platform/StringTable.h"
#include "srv/app/CommandTables.h"
#include "srv/res/ResourceIds.h"

namespace {

// Each test gets fresh tables: the string resources are registered first because load fills every
// entry from the string table, so the order of these two calls matters.
class CommandTablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerStringResources();
        tables.load(nullptr);
    }
    CommandTables tables;
};

// Expected text for one command; kCommands is indexed by code minus one, so code 14, "Set time",
// sits at index 13, the index the lookup tests expect.
struct CommandRow {
    const char* id;
    const char* description;
};
// Index = code - 1.
const CommandRow kCommands[] = {
    {"Start", "Starts a call"},
    {"Stop", "Stops a call"},
    {"Abort", "Aborts a call"},
    {"Add to", "Add additonal routing to a call"},
    {"Remove from", "Remove from routing of a call"},
    {"Set routing", "Set routing"},
    {"Add routing", "Add routing"},
    {"Remove routing", "Remove routing"},
    {"Set volume", "Set volume"},
    {"Increment volume", "Increments sound volume"},
    {"Decrement volume", "Decrements sound volume"},
    {"Acknowledge", "Acknowledges an alarm"},
    {"Reset", "Resets an alarm"},
    {"Set time", "Sets time to the Calvora system"},
    {"initComunication", "Starts the communication to a Network Controler"},
    {"Reset call", "Resets a call"},
    {"Reset fault", "Resets a fault"},
    {"Resolve fault", "Resolvs a fault"},
    {"Enable", "Enable Cobranet unit"},
    {"Disable", "Disable Cobranet unit"},
    {"Reconnect", ""},
};

// Expected text for one parameter, indexed from 0 as parameter(i) is; valueType appears only in
// the parameter templates checked by the StringResources test.
struct ParameterRow {
    const char* id;
    const char* description;
    const char* displayName;
    const char* valueType;
};
const ParameterRow kParameters[] = {
    {"Routing", "Routing", "Routing", "string"},
    {"Priority", "Priority", "Priority", "long"},
    {"Partial", "Partial:1, not Partial:0", "Partial", "bool"},
    {"StartChime", "Start chime", "StartChime", "string"},
    {"EndChime", "End chime", "EndChime", "string"},
    {"LiveSpeech", "LiveSpeech:1, not LiveSpeech:0", "LiveSpeech", "bool"},
    {"AudioInput", "Audio input source of Calvora system", "AudioInput", "string"},
    {"Messages", "Messages", "Messages", "string"},
    {"Repeat", "Repeat", "Repeat", "long"},
    {"Volume", "Volume to be set", "Volume", "long"},
    {"EventId", "EventId", "EventId", "long"},
    {"ForceReset", "ForceReset:1, not ForceReset:0", "ForceReset", "bool"},
};

// Every entry is compared with its row, and its name starts out equal to its id. The command trace
// shows the code (i + 1) instead of the index.
TEST_F(CommandTablesTest, LoadsEveryEntryFromTheStringTableWithNameEqualToId) {
    for (int i = 0; i < CommandTables::kCommandCount; ++i) {
        SCOPED_TRACE(i + 1);
        const CommandEntry* e = tables.command(i);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->id, kCommands[i].id);
        EXPECT_EQ(e->name, kCommands[i].id);
        EXPECT_EQ(e->description, kCommands[i].description);
    }
    for (int i = 0; i < CommandTables::kParameterCount; ++i) {
        SCOPED_TRACE(i);
        const ParameterEntry* e = tables.parameter(i);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->id, kParameters[i].id);
        EXPECT_EQ(e->name, kParameters[i].id);
        EXPECT_EQ(e->description, kParameters[i].description);
        EXPECT_EQ(e->displayName, kParameters[i].displayName);
    }
    // kCommands holds 21 rows and kParameters 12, so indexes 21 and 12 lie just past each table,
    // and -1 lies before it; all three give nullptr.
    EXPECT_EQ(tables.command(21), nullptr);
    EXPECT_EQ(tables.command(-1), nullptr);
    EXPECT_EQ(tables.parameter(12), nullptr);
}

// Both lookups ignore case. By-name lookups match an entry's current name, and by-id lookups match
// its fixed id, so after a rename only the new name is found by name while the id still works.
TEST_F(CommandTablesTest, LookupsIgnoreCaseAndFollowRenames) {
    EXPECT_EQ(tables.findCommandByName("set time"), 13);
    EXPECT_EQ(tables.findCommandByName("SET TIME"), 13);
    EXPECT_EQ(tables.findCommandById("sEt TiMe"), 13);
    EXPECT_EQ(tables.findParameterByName("forcereset"), 11);
    EXPECT_EQ(tables.findParameterById("ROUTING"), 0);

    // What the configuration reader does for <command id="Set time" name="Uhrzeit"/>.
    int i = tables.findCommandById("Set time");
    ASSERT_EQ(i, 13);
    // command() hands out the entry itself, so writing name here changes what every later lookup
    // and format sees.
    tables.command(i)->name = "Uhrzeit";
    EXPECT_EQ(tables.findCommandByName("uhrzeit"), 13);
    EXPECT_EQ(tables.findCommandByName("Set time"), -1);
    EXPECT_EQ(tables.findCommandById("Set time"), 13);
    EXPECT_EQ(tables.findCommandById("Uhrzeit"), -1);

    int p = tables.findParameterById("Volume");
    ASSERT_EQ(p, 9);
    tables.parameter(p)->name = "Lautstaerke";
    EXPECT_EQ(tables.findParameterByName("LAUTSTAERKE"), 9);
    EXPECT_EQ(tables.findParameterByName("Volume"), -1);
}

// Only a whole-string match counts: a trailing space ("Start "), a prefix ("Set"), an extension
// ("Reconnectx") and the empty string all give -1 from all four lookups.
TEST_F(CommandTablesTest, UnknownOrEmptyNamesGiveMinusOne) {
    for (const char* text : {"", "Bogus", "Start ", "Set", "Reconnectx"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(tables.findCommandById(text), -1);
        EXPECT_EQ(tables.findCommandByName(text), -1);
        EXPECT_EQ(tables.findParameterById(text), -1);
        EXPECT_EQ(tables.findParameterByName(text), -1);
    }
}

// formatCommand and formatParameter find the entry by id and fill the template's %s placeholders
// in order (command: name, description; parameter: name, description, display name). They return
// 1, or 0 with the text untouched when no id matches.
TEST_F(CommandTablesTest, FormattingFillsTheStringTableTemplates) {
    // The "Fault" list's first command as the command tag publishes it.
    SOCmnString text = platform::loadString(nullptr, res::kCommandTemplateBase + 12 - 1);
    ASSERT_EQ(tables.formatCommand(text, "Acknowledge"), 1);
    EXPECT_EQ(text, "<nsPV:Command Name='Acknowledge' Description='Acknowledges an alarm' Adresse='0'>");

    text = platform::loadString(nullptr, res::kCommandTemplateBase + 21 - 1);
    ASSERT_EQ(tables.formatCommand(text, "Reconnect"), 1);
    EXPECT_EQ(text, "<nsPV:Command Name='Reconnect' Description='' Adresse='0'>");

    text = platform::loadString(nullptr, res::kParameterTemplateBase + 11);
    ASSERT_EQ(tables.formatParameter(text, "ForceReset"), 1);
    EXPECT_EQ(text, "<nsPV:Parameter Name='ForceReset' ValueType='bool' Description='ForceReset:1, not "
                    "ForceReset:0' Anzeigename='ForceReset'><nsMakroNotPV:ForceReset/></nsPV:Parameter>");

    // Formatting looks the entry up by its fixed id, and writes its current name.
    tables.command(0)->name = "Anfang";
    // A bare template shows the order of values: "start" finds id "Start" regardless of case, and
    // the renamed name "Anfang" goes first, then the description.
    text = "%s|%s";
    ASSERT_EQ(tables.formatCommand(text, "start"), 1);
    EXPECT_EQ(text, "Anfang|Starts a call");

    SOCmnString unchanged = "<x a='%s' b='%s' c='%s'/>";
    EXPECT_EQ(tables.formatParameter(unchanged, "NoSuchParameter"), 0);
    EXPECT_EQ(unchanged, "<x a='%s' b='%s' c='%s'/>");
    // "Anfang" is now index 0's name but not its id, so the by-id search fails and the text stays
    // as it was.
    EXPECT_EQ(tables.formatCommand(unchanged, "Anfang"), 0); // a name is not an id
    EXPECT_EQ(unchanged, "<x a='%s' b='%s' c='%s'/>");
}

// Values are inserted literally, so % sequences in a name, description or display name reach the
// output unchanged. Only %s in the template is replaced, %% becomes %, and a %s with no value left
// becomes empty: "%s/%s/%s/%s 50%% %d" with Routing, Routing and "%s" gives "Routing/Routing/%s/
// 50% %d".
TEST_F(CommandTablesTest, ValuesFromTheConfigurationAreNeverReadAsFormats) {
    tables.command(0)->name = "%s%n%x%%";
    tables.command(0)->description = "100%";
    tables.parameter(0)->displayName = "%s";
    SOCmnString text = "[%s][%s]";
    ASSERT_EQ(tables.formatCommand(text, "Start"), 1);
    EXPECT_EQ(text, "[%s%n%x%%][100%]");

    text = "%s/%s/%s/%s 50%% %d";
    ASSERT_EQ(tables.formatParameter(text, "Routing"), 1);
    EXPECT_EQ(text, "Routing/Routing/%s/ 50% %d"); // a fourth %s has no value; %d is no placeholder
}

// Every command code 1 to 21 has a template at base + code - 1, and codes that take parameters
// also open the parameters element. Each parameter template carries its value type and its id as
// an element name.
TEST(StringResources, HoldEveryFragmentTheCommandListsRead) {
    registerStringResources();
    // Codes whose template also opens a parameters list.
    const std::set<int> withParameters = {1, 4, 5, 6, 7, 8, 9, 16, 17, 18};
    for (int code = 1; code <= 21; ++code) {
        SCOPED_TRACE(code);
        std::string t;
        ASSERT_TRUE(platform::loadString(
            nullptr, res::kCommandTemplateBase + static_cast<std::uint32_t>(code - 1), t));
        std::string expected = "<nsPV:Command Name='%s' Description='%s' Adresse='0'>";
        if (withParameters.count(code))
            expected += "<nsPV:Parameters>";
        EXPECT_EQ(t, expected);
    }
    for (std::uint32_t i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        std::string expected =
            std::string("<nsPV:Parameter Name='%s' ValueType='") + kParameters[i].valueType +
            "' Description='%s' Anzeigename='%s'><nsMakroNotPV:" + kParameters[i].id + "/></nsPV:Parameter>";
        EXPECT_EQ(platform::loadString(nullptr, res::kParameterTemplateBase + i), expected);
    }
    // Closing tags written after a command's parameters and after the command itself.
    EXPECT_EQ(platform::loadString(nullptr, res::kCommandClose), "</nsPV:Command>");
    EXPECT_EQ(platform::loadString(nullptr, res::kParametersClose), "</nsPV:Parameters>");

    // Reconnect has no description; a missing id reads as the empty text.
    std::string t = "stale";
    EXPECT_FALSE(platform::loadString(nullptr, res::kCommandDescriptionBase + 20, t));
    EXPECT_EQ(t, "");
    EXPECT_FALSE(platform::loadString(nullptr, 1, t));
}

} // namespace
