/*
 * Loads the command and parameter tables from the module's string table, finds entries by id or
 * name without regard to case, and fills string-table templates with an entry's texts.
 * formatCommand and formatParameter look an entry up by its id and pass its texts to fillTemplate
 * in a fixed order. The first %s therefore takes the name, the second the description and, for
 * parameters, the third the display name.
 */
#include "srv/app/CommandTables.h"

#include "platform/StringTable.h"
#include "srv/app/CXmlConfigValue.h"
#include "srv/res/ResourceIds.h"

// Arguments beyond the last %s are dropped. For example, "%s (%d)" with {"Start"} gives "Start
// (%d)".
std::string fillTemplate(std::string_view templ, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(templ.size() + 64);
    auto next = args.begin();
    for (std::size_t i = 0; i < templ.size(); ++i) {
        char c = templ[i];
        // A '%' at the very end has no character after it, so it is copied as it stands.
        if (c == '%' && i + 1 < templ.size()) {
            char conv = templ[i + 1];
            if (conv == 's') {
                if (next != args.end())
                    out.append(*next++);
                ++i;
                continue;
            }
            if (conv == '%') {
                out.push_back('%');
                ++i;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

void CommandTables::load(const void* module) {
    for (int i = 0; i < kCommandCount; ++i) {
        CommandEntry& e = m_commands[static_cast<std::size_t>(i)];
        auto idx = static_cast<std::uint32_t>(i);
        // Each resource is read at base + index, so the entry at index 3 reads kCommandIdBase + 3.
        e.id = platform::loadString(module, res::kCommandIdBase + idx);
        e.name = e.id;
        e.description = platform::loadString(module, res::kCommandDescriptionBase + idx);
    }
    for (int i = 0; i < kParameterCount; ++i) {
        ParameterEntry& e = m_parameters[static_cast<std::size_t>(i)];
        auto idx = static_cast<std::uint32_t>(i);
        e.id = platform::loadString(module, res::kParameterIdBase + idx);
        e.name = e.id;
        e.description = platform::loadString(module, res::kParameterDescriptionBase + idx);
        e.displayName = platform::loadString(module, res::kParameterDisplayNameBase + idx);
    }
}

namespace {
// The pointer to member lets one loop search the id or name field of either table. The first match
// wins, so when two names are equal after config.xml is read, the lower index is found.
template <class Table, class Field>
int findIn(const Table& table, Field field, std::string_view text) {
    // Names of another length are passed over here, without a call: most of the table is.
    for (std::size_t i = 0; i < table.size(); ++i)
        if ((table[i].*field).getLength() == text.size() && equalsNoCaseName(table[i].*field, text))
            return static_cast<int>(i);
    return -1;
}
} // namespace

int CommandTables::findCommandById(std::string_view text) const {
    return findIn(m_commands, &CommandEntry::id, text);
}
int CommandTables::findCommandByName(std::string_view text) const {
    return findIn(m_commands, &CommandEntry::name, text);
}
int CommandTables::findParameterById(std::string_view text) const {
    return findIn(m_parameters, &ParameterEntry::id, text);
}
int CommandTables::findParameterByName(std::string_view text) const {
    return findIn(m_parameters, &ParameterEntry::name, text);
}

int CommandTables::formatCommand(SOCmnString& text, std::string_view id) const {
    // The lookup is by id, so a name changed by config.xml does not change which entry matches.
    int i = findCommandById(id);
    if (i < 0)
        return 0;
    const CommandEntry& e = m_commands[static_cast<std::size_t>(i)];
    // text is read as the template before it is overwritten. A template with a third %s gets the
    // empty text there.
    text = fillTemplate(text.str(), {e.name.str(), e.description.str()});
    return 1;
}

int CommandTables::formatParameter(SOCmnString& text, std::string_view id) const {
    int i = findParameterById(id);
    if (i < 0)
        return 0;
    const ParameterEntry& e = m_parameters[static_cast<std::size_t>(i)];
    text = fillTemplate(text.str(), {e.name.str(), e.description.str(), e.displayName.str()});
    return 1;
}

// A -1 from a failed find passed in here gives null.
CommandEntry* CommandTables::command(int index) {
    return index >= 0 && index < kCommandCount ? &m_commands[static_cast<std::size_t>(index)] : nullptr;
}
const CommandEntry* CommandTables::command(int index) const {
    return index >= 0 && index < kCommandCount ? &m_commands[static_cast<std::size_t>(index)] : nullptr;
}
ParameterEntry* CommandTables::parameter(int index) {
    return index >= 0 && index < kParameterCount ? &m_parameters[static_cast<std::size_t>(index)] : nullptr;
}
const ParameterEntry* CommandTables::parameter(int index) const {
    return index >= 0 && index < kParameterCount ? &m_parameters[static_cast<std::size_t>(index)] : nullptr;
}
