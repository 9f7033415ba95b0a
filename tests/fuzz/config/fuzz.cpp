// config.xml as the server reads it at start-up, both passes over the same bytes: the first pass
// (command tag, number of call items, state cells) and the full read of every configured value
// (command and parameter names, timings, trace options, identifiers, state cells). The values go
// to small stand-ins of the application and the OPC manager; no application exists, so nothing
// is built (config_build covers that). Both passes must agree on the verdict, the version flag
// and the number of call items, and every state cell the reader touches lies inside the table.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../support/ConfigInput.h"
#include "kit/SOCmnPointer.h"
#include "srv/app/CXmlConfigFile.h"
#include "srv/app/CXmlConfigFilePeek.h"
#include "srv/app/CXmlConfigTarget.h"
#include "srv/app/NamedId.h"
#include "srv/app/TraceSettings.h"

namespace {

class App final : public CXmlConfigAppTarget {
public:
    int findCommandById(const SOCmnString& id) override { return find(m_commands, id); }
    void setCommandName(int i, const SOCmnString& v) override { at(m_commands, i).second = v; }
    void setCommandDescription(int i, const SOCmnString& v) override { at(m_commands, i).second = v; }
    int findParameterById(const SOCmnString& id) override { return find(m_parameters, id); }
    void setParameterName(int i, const SOCmnString& v) override { at(m_parameters, i).second = v; }
    void setParameterDescription(int i, const SOCmnString& v) override { at(m_parameters, i).second = v; }
    void setParameterDisplayName(int i, const SOCmnString& v) override { at(m_parameters, i).second = v; }
    void setInitComOnStartup(int v) override {
        if (v != 0 && v != 1)
            __builtin_trap();
    }
    void setReconnectWaitTime(std::uint32_t ms) override { checkDelay(ms); }
    void setParallelReconnectWaitTime(std::uint32_t ms) override { checkDelay(ms); }

private:
    using Table = std::vector<std::pair<SOCmnString, SOCmnString>>;
    static int find(const Table& t, const SOCmnString& id) {
        for (std::size_t i = 0; i < t.size(); ++i)
            if (id.equalsNoCase(t[i].first))
                return static_cast<int>(i);
        return -1;
    }
    static std::pair<SOCmnString, SOCmnString>& at(Table& t, int i) {
        if (i < 0 || static_cast<std::size_t>(i) >= t.size())
            __builtin_trap(); // an index the lookup never gave
        return t[static_cast<std::size_t>(i)];
    }
    static void checkDelay(std::uint32_t ms) {
        if (ms < 1 || ms > 2147483647u)
            __builtin_trap();
    }
    Table m_commands{{"Start", "Start"}, {"Stop", "Stop"}, {"Set routing", "Set routing"}};
    Table m_parameters{{"Routing", "Routing"}, {"Priority", "Priority"}};
};

class States final : public CXmlConfigStateTarget {
public:
    void getStateCell(unsigned t, unsigned c, std::uint32_t& cv, SOCmnString& id) override {
        cv = cell(t, c).cv;
        id = cell(t, c).stateId;
    }
    void setStateCellValue(unsigned t, unsigned c, std::uint32_t cv) override { cell(t, c).cv = cv; }
    void setStateCellStateId(unsigned t, unsigned c, const SOCmnString& id) override {
        cell(t, c).stateId = id;
    }
    void setStateCellAdditionalAttributes(unsigned t, unsigned c, std::uint8_t f) override {
        cell(t, c).flags = f;
    }
    SOCmnString getTagName(CXmlConfigTagName which) override { return m_names[static_cast<int>(which)]; }
    void setTagName(CXmlConfigTagName which, const SOCmnString& name) override {
        m_names[static_cast<int>(which)] = name;
    }

private:
    struct Cell {
        std::uint32_t cv = 0;
        SOCmnString stateId;
        std::uint8_t flags = 0;
    };
    Cell& cell(unsigned type, unsigned column) {
        // The "Result" row has its single cell only.
        if (type >= CXmlConfigFile::kTypeCount || column >= CXmlConfigFile::kCellsPerRow ||
            (type == CXmlConfigFile::kResultTypeIndex && column > 0))
            __builtin_trap();
        return m_cells[type][column];
    }
    Cell m_cells[CXmlConfigFile::kTypeCount][CXmlConfigFile::kCellsPerRow];
    SOCmnString m_names[5] = {"Fault", "Emergency", "State", "Calvora", "Error"};
};

struct Verdict {
    bool loaded;
    std::uint32_t version30;
    std::uint32_t nrCallItems;
    bool operator==(const Verdict&) const = default;
};

template <class Reader>
Verdict read(Reader& reader) {
    if (!reader.readFile())
        __builtin_trap(); // the file is there and small
    const bool loaded = reader.parseConfiguration();
    if (reader.rootElementEnded()) {
        if (CXmlConfigFile::getElementDepth() != 0)
            __builtin_trap(); // every element that started has ended
    } else {
        reader.endOpenElements();
    }
    return {loaded, reader.getVersion30(), reader.getNrCallItems()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (fuzzsupport::quietTrace(), true);
    (void)ready;
    static std::vector<SOCmnString> names = [] {
        std::vector<SOCmnString> n;
        for (NamedId& r : namedIdTable())
            n.push_back(r.getName());
        return n;
    }();

    const fuzzsupport::MemoryFile file(std::string_view(reinterpret_cast<const char*>(data), size));
    TraceSettings::createInstance(); // read, never applied: no trace file is opened
    App app;
    States states;
    Verdict first{}, full{};
    {
        SOCmnPointer<fuzzsupport::ClosingReader<CXmlConfigFilePeek>> peek(
            new fuzzsupport::ClosingReader<CXmlConfigFilePeek>(file.path(), &states));
        first = read(*peek);
    }
    {
        SOCmnPointer<fuzzsupport::ClosingReader<CXmlConfigFile>> reader(
            new fuzzsupport::ClosingReader<CXmlConfigFile>(file.path(), &app, &states));
        full = read(*reader);
        SOCmnString text = "x";
        for (unsigned type = 0; type <= CXmlConfigFile::kTypeCount; ++type) {
            (void)reader->getStateMessage(type, text);
            (void)reader->getPropertyName(type, text);
            (void)reader->getItemName(type, text);
        }
    }
    if (!(first == full))
        __builtin_trap(); // the two passes read one file differently
    if (full.nrCallItems > CXmlConfigFile::kMaxCallItems && full.loaded)
        __builtin_trap();

    TraceSettings::deleteInstance();
    std::size_t i = 0;
    for (NamedId& r : namedIdTable())
        r.setName(names[i++]);
    return 0;
}
