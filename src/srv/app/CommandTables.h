#pragma once
// The command and parameter tables: the vocabulary shared by the command parser and the command
// lists that the command tag publishes. 21 commands (code = index + 1) and 12 parameters, each
// with a fixed identifier (its default name from the string table), a name that config.xml may
// replace, a description and, for parameters, a display name.
//
// Thread contract: filled on the main thread at start-up and changed only while config.xml is read,
// before any command can arrive; afterwards only read (the command parser on the OPC manager's
// request thread). No lock.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "kit/SOCmnString.h"

struct CommandEntry {
    SOCmnString id; // never changed after loading
    SOCmnString name;
    SOCmnString description;
};

struct ParameterEntry {
    SOCmnString id; // never changed after loading
    SOCmnString name;
    SOCmnString description;
    SOCmnString displayName;
};

// Fills a template of the string table with texts. Only "%s" takes an argument (in order; a
// missing argument gives the empty text) and "%%" gives '%'; any other '%' stays as it stands.
// The arguments are inserted as they are: a '%' in a name from config.xml is never read as a
// conversion, which printf with a runtime template cannot promise.
std::string fillTemplate(std::string_view templ, std::initializer_list<std::string_view> args);

class CommandTables {
public:
    static constexpr int kCommandCount = 21;
    static constexpr int kParameterCount = 12;

    // Loads every entry from the module's string table; each name starts as a copy of its id.
    void load(const void* module);

    // Index of the first entry whose id (or name) equals the text without regard to case; -1 when
    // none does.
    int findCommandById(std::string_view text) const;
    int findCommandByName(std::string_view text) const;
    int findParameterById(std::string_view text) const;
    int findParameterByName(std::string_view text) const;

    // Replaces `text` (a template on entry) by the template filled with the command's name and
    // description and returns 1; 0 and `text` unchanged when no command has that id.
    int formatCommand(SOCmnString& text, std::string_view id) const;
    // The same for parameters, with name, description and display name.
    int formatParameter(SOCmnString& text, std::string_view id) const;

    // Entries by index; null for an index outside the table. The configuration reader changes
    // names, descriptions and display names through them.
    CommandEntry* command(int index);
    const CommandEntry* command(int index) const;
    ParameterEntry* parameter(int index);
    const ParameterEntry* parameter(int index) const;

private:
    std::array<CommandEntry, kCommandCount> m_commands;
    std::array<ParameterEntry, kParameterCount> m_parameters;
};
