#pragma once
// The command parser: reads one command text that a client wrote to the command tag or to a call
// tag and keeps its command code, its address (the `adresse` attribute) and its parameters, from
// which it builds the CCommandObject that the dispatch carries out.
//
// The text is a small XML document; only the elements `command` and `parameter` matter, every
// other element and its text is ignored. Element names count by their local name in any case
// (a namespace prefix that the document declares is dropped); attribute names count in any case.
// Command and parameter names are looked up among the names the command tables hold now, so a
// rename in config.xml applies. A parameter's value is all the text of its element, converted by
// the parameter's kind: texts as they stand (Routing) or trimmed, decimal numbers clamped to 32
// bits, booleans false only for "0" and "false".
//
// The text is outside input: it is read as UTF-8 whatever it declares, a document type stops the
// parse (no entity ever expands), and the tag refuses a text above kMaxCommandBytes before it is
// parsed.
//
// Thread contract: a parser reads one write at a time, on one thread. The tags take it through a
// Lease: one parser is kept between writes and reused (its Expat parser reset, not made anew); a
// lease taken while it is out (another thread, or a write inside a dispatch) gets a parser of its
// own. The command tables are only read (they change only while config.xml is read, before any
// command can arrive).
#include <cstdint>
#include <memory>
#include <string_view>

#include "kit/SOCmnXmlFile.h"
#include "platform/HResult.h"
#include "runtime/LiveCounters.h"
#include "srv/app/CommandTables.h"
#include "srv/opc/CCommandObject.h"

class CXmlParseCMD : public SOCmnXmlFile {
public:
    // The largest command text (UTF-8 bytes) a tag hands to the parser.
    static constexpr std::size_t kMaxCommandBytes = 64 * 1024;

    // The parameter values of a command that takes parameters; absent ones stay empty, 0, false.
    struct CommandParameters {
        SOCmnString routing;
        std::int32_t priority = 0;
        CCommandObject::Bool16 partial = CCommandObject::kFalse;
        SOCmnString startChime;
        SOCmnString endChime;
        CCommandObject::Bool16 liveSpeech = CCommandObject::kFalse;
        SOCmnString audioInput;
        SOCmnString messages;
        std::int32_t repeat = 0;
        std::int32_t volume = 0;
        std::int32_t eventId = 0;
        CCommandObject::Bool16 forceReset = CCommandObject::kFalse;
    };

    struct ParsedCommand {
        std::uint32_t code = 0;
        SOCmnString address;
        std::unique_ptr<CommandParameters> parameters;
    };

    // The application's command tables, or the string table's defaults in a process without an
    // application object.
    static const CommandTables& applicationTables();

    // With the application's command tables.
    CXmlParseCMD();
    // With the given tables, which must outlive the parser.
    explicit CXmlParseCMD(const CommandTables& tables);

    // A parser for one written text: the kept one when it is free, else a new one; at the end of
    // the lease the parser is kept for the next text (or released when one is kept already).
    // Any thread.
    class Lease {
    public:
        Lease() : Lease(applicationTables()) {}
        explicit Lease(const CommandTables& tables);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        CXmlParseCMD* operator->() const { return m_parser; }
        CXmlParseCMD& operator*() const { return *m_parser; }

    private:
        CXmlParseCMD* m_parser;
    };
    // Releases the parser kept between leases (at shutdown, so that no parser outlives the
    // server's objects). Any thread.
    static void releaseKept();

    // A tag's whole treatment of a written text: the size limit, the parse in one piece, the
    // result, and a command element with a known name. A parser that has read a text before
    // starts again from nothing. S_OK when a command was read; E_FAIL
    // otherwise (refusals that the writer could not tell from the result alone are traced as
    // warnings under traceId).
    HRESULT parseCommand(std::string_view utf8, const char* traceId);

    std::uint32_t getCode() const { return m_parsed.code; }
    const SOCmnString& getAddress() const { return m_parsed.address; }
    // S_OK, or E_INVALIDARG once a command element named no known command.
    HRESULT getResult() const { return m_result; }
    // Null when the text gave no command that takes parameters.
    const CommandParameters* getParameters() const { return m_parsed.parameters.get(); }

    // A new command object (one reference) with the code and the parameter values (or empty, 0
    // and false without parameters). The parser keeps its own values.
    CCommandObject* createCommandObject() const;

    // The conversions of parameter texts.
    static std::int32_t toNumber(std::string_view text);
    static CCommandObject::Bool16 toBool(std::string_view text);
    static std::string_view trim(std::string_view text);

    // Commands whose parameter elements are skipped altogether, and commands that keep their
    // parameters in a record.
    static bool skipsParameters(std::uint32_t code);
    static bool keepsParameters(std::uint32_t code);

protected:
    ~CXmlParseCMD() override;

    void handleStartElement(const char* name, const char** attributes) override;
    void handleEndElement(const char* name) override;
    void handleCharacterData(std::string_view text) override;
    void handleStartNamespaceDecl(const char* prefix, const char* uri) override;

private:
    void startCommand(const char** attributes);
    void startParameter(const char** attributes);
    // Stores and traces the open parameter's text and closes it.
    void finishParameter();
    void storeParameter(int index, std::string_view text);
    // Forgets the last text: its command, its result and any open parameter.
    void resetCommand();

    LiveCount<LiveKind::CXmlParseCMD> m_live;
    const CommandTables* m_tables;
    bool m_used = false;
    ParsedCommand m_parsed;
    std::unique_ptr<CommandParameters> m_spareParameters; // the last text's, for the next one
    HRESULT m_result = S_OK;
    // The open parameter element: its index (-1 when none is open or its name is unknown), the
    // depth at which it opened, and its text so far.
    int m_parameterIndex = -1;
    std::size_t m_parameterDepth = 0;
    bool m_parameterOpen = false;
    bool m_parameterHasText = false;
    std::string m_parameterText;
};
