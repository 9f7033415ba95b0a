// The file-backed registry store.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>

#include "platform/Registry.h"

namespace {

// Each test gets a directory named after the process id with the store file inside it; TearDown
// passes an error code so that a failed removal does not throw.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() / ("regtest-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
        path = (m_dir / "store").string();
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    std::filesystem::path m_dir;
    std::string path;
};

TEST_F(RegistryTest, KeysValuesAndTrees) {
    platform::Registry r(path);
    std::string v;
    EXPECT_FALSE(r.getValue("A", "", v));
    // An empty value name is a name like any other here: it is set and read back with the same
    // empty string.
    ASSERT_TRUE(r.setValue("CLSID\\{X}\\ProgID", "", "P.1"));
    // The value holds a tab, a newline and a backslash, the characters the store's file uses to
    // separate fields and lines, so a correct read-back shows they are escaped when written.
    ASSERT_TRUE(r.setValue("CLSID\\{X}", "Vendor", "tab\there\nnewline\\slash"));
    // Writing through a differently cased key and name replaces the value set just before rather
    // than adding a second one, as the later read of "Vendor" returning "second" shows.
    ASSERT_TRUE(r.setValue("clsid\\{x}", "vendor", "second")) << "keys and names ignore case";
    ASSERT_TRUE(r.createKey("CLSID\\{Y}"));
    EXPECT_TRUE(r.getValue("CLSID\\{X}\\ProgID", "", v));
    EXPECT_EQ(v, "P.1");
    EXPECT_TRUE(r.getValue("CLSID\\{X}", "Vendor", v));
    EXPECT_EQ(v, "second");
    // CLSID was never created by itself; it exists only as the parent of stored keys.
    EXPECT_TRUE(r.keyExists("CLSID")) << "a key above a stored one exists";
    EXPECT_EQ(r.enumSubKeys("CLSID"), (std::vector<std::string>{"{X}", "{Y}"}));

    ASSERT_TRUE(r.setValue("CLSID\\{X}", "Other", "a\tb\nc\\d"));
    // A second Registry on the same path finds the value, so the set reached the file before it
    // returned.
    platform::Registry again(path); // another reader sees the file
    EXPECT_TRUE(again.getValue("CLSID\\{X}", "Other", v));
    EXPECT_EQ(v, "a\tb\nc\\d");

    // Deleting {X} takes its child ProgID with it, while the sibling {Y} stays.
    ASSERT_TRUE(r.deleteKeyTree("CLSID\\{X}"));
    EXPECT_FALSE(r.keyExists("CLSID\\{X}\\ProgID"));
    EXPECT_TRUE(r.keyExists("CLSID\\{Y}"));
}

TEST_F(RegistryTest, LocationFromTheEnvironment) {
    ::setenv("CALVORA_REGISTRY", path.c_str(), 1);
    EXPECT_EQ(platform::Registry::defaultPath(), path);
    EXPECT_EQ(platform::Registry().getPath(), path);
    ::unsetenv("CALVORA_REGISTRY");
    EXPECT_NE(platform::Registry::defaultPath(), path);
}

// A change the store refuses tells why, as the system does; the next change that succeeds clears
// the reason.
TEST_F(RegistryTest, AFailedChangeTellsWhy) {
    // A plain file where a directory is expected makes every change under it fail with the
    // system's "Not a directory" text.
    std::ofstream((m_dir / "plainfile").string()) << "x";
    platform::Registry below((m_dir / "plainfile" / "store").string());
    platform::Registry r(path);
    struct Case {
        const char* name;
        std::function<bool(platform::Registry&)> change;
    };
    const Case cases[] = {
        {"setValue", [](platform::Registry& x) { return x.setValue("A\\B", "n", "v"); }},
        {"createKey", [](platform::Registry& x) { return x.createKey("A\\C"); }},
        {"deleteKeyTree", [](platform::Registry& x) { return x.deleteKeyTree("A"); }},
        {"deleteValue", [](platform::Registry& x) { return x.deleteValue("A\\B", "n"); }},
    };
    // Each round checks, in order, that the store below the plain file fails, that an empty key
    // fails with its own text, and that a valid change on the good store then leaves lastError
    // empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.change(below));
        EXPECT_EQ(below.lastError(), "Not a directory");
        EXPECT_FALSE(r.setValue("", "n", "v"));
        EXPECT_EQ(r.lastError(), "the key is empty");
        EXPECT_TRUE(c.change(r));
        EXPECT_EQ(r.lastError(), "");
    }
}

// Writers on several threads lose nothing.
TEST_F(RegistryTest, ConcurrentWriters) {
    // Four threads each open their own Registry on one file and write ten values under their own
    // key; a fresh reader must then find all forty.
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            platform::Registry r(path);
            for (int i = 0; i < 10; ++i)
                r.setValue("K" + std::to_string(t), std::to_string(i), "v");
        });
    for (auto& t : ts)
        t.join();
    platform::Registry r(path);
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(r.enumValues("K" + std::to_string(t)).size(), 10u);
}

// A store written by another hand may spell a key with separators to spare: every key listed can
// be read, and spellings of one key are one key.
TEST_F(RegistryTest, KeysSpelledWithSpareSeparatorsAreListedAsTheyAreFound) {
    struct Case {
        // In the file each backslash is doubled, so "\\\\Lead" in C++ is the escaped form of a key
        // with one leading separator.
        const char* stored; // as the file spells the key (escaped)
        const char* parent;
        const char* listed;
    };
    const Case cases[] = {
        {"\\\\Lead", "", "Lead"},               // leading
        {"Trail\\\\Kid\\\\", "Trail", "Kid"},   // trailing
        {"Double\\\\\\\\Kid", "Double", "Kid"}, // doubled
        {"\\\\All\\\\\\\\Of\\\\\\\\It\\\\", "All\\Of", "It"},
    };
    {
        std::ofstream out(path, std::ios::binary);
        for (const Case& c : cases)
            out << "K\t" << c.stored << "\nV\t" << c.stored << "\tName\tvalue\n";
        // This spelling names Double\Kid again; the listing below expects Name to keep its first
        // value, "value", and no separate key for it.
        out << "V\tdouble\\\\kid\tname\tsecond\n"; // another spelling of a key already there
        out << "V\tDouble\\\\Kid\\\\\tOther\tthird\n";
    }
    platform::Registry r(path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        const std::vector<std::string> kids = r.enumSubKeys(c.parent);
        ASSERT_NE(std::find(kids.begin(), kids.end(), c.listed), kids.end());
        const std::string key =
            std::string(c.parent).empty() ? c.listed : std::string(c.parent) + "\\" + c.listed;
        EXPECT_TRUE(r.keyExists(key));
        std::string v;
        EXPECT_TRUE(r.getValue(key, "Name", v));
        EXPECT_EQ(v, "value");
    }
    // Top-level keys come back in the order the file first names them, with the spare separators
    // dropped.
    EXPECT_EQ(r.enumSubKeys(""), (std::vector<std::string>{"Lead", "Trail", "Double", "All"}));
    EXPECT_EQ(r.enumValues("Double\\Kid"),
              (std::vector<std::pair<std::string, std::string>>{{"Name", "value"}, {"Other", "third"}}));
    // A change rewrites the file with the keys as they are read.
    ASSERT_TRUE(r.setValue("Trail\\Kid", "Name", "new"));
    std::string v;
    // Spare separators and a lowercase name still find the rewritten value, and Trail\Kid keeps
    // one value, so the set replaced it.
    EXPECT_TRUE(r.getValue("\\Trail\\\\Kid\\", "name", v));
    EXPECT_EQ(v, "new");
    EXPECT_EQ(r.enumValues("Trail\\Kid").size(), 1u);
}

} // namespace
