#pragma once
// XML reader base over Expat. Derived readers override the four handlers; the base owns the
// parser, the open file and a stack of the names of the open elements. A file is read into
// Expat's own buffer in pieces of kFilePieceBytes, so a file of any size is never held whole.
//
// Expat runs in namespace mode with '|' as separator: a name in a namespace arrives as
// "namespace-uri|local-name", a name without one as it stands. Names, attribute values and text
// arrive as UTF-8 (Expat detects the document's encoding, unless the reader names one). Character data
// arrives in runs exactly as Expat hands them over: a run ends at every entity or character reference, at
// every line break and at the end of each piece of input.
//
// Untrusted input: a document type declaration (and with it every entity declaration) stops the
// parse with an error, so no entity can be expanded; Expat's entity-amplification protection is
// left on as a second guard. setMaxInputSize() limits the bytes a reader accepts in all,
// setMaxDepth() the nesting of its elements.
//
// Thread contract: one reader is used by one thread at a time; the handlers run on the thread
// that calls parseFile()/parse(), inside that call.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "kit/SOCmnObject.h"

struct XML_ParserStruct;

class SOCmnXmlFile : public SOCmnObject {
public:
    static constexpr char kNamespaceSeparator = '|';

    // encoding: null lets Expat take the document's own (byte-order mark or declaration); a name
    // ("UTF-8") makes Expat read that encoding whatever the document declares.
    explicit SOCmnXmlFile(std::string fileName = {}, const char* encoding = nullptr);

    const std::string& getFileName() const { return m_fileName; }

    // Bytes of the file read and handed to Expat at a time.
    static constexpr std::size_t kFilePieceBytes = 64 * 1024;

    // Opens the file named at construction for parseFile(). False when it cannot be opened, is no
    // regular file, or is larger than the size limit (then with that as the reader's error).
    bool readFile();
    // Reads the file opened by readFile() piece by piece into Expat, the last piece as final, and
    // closes it; without an open file it parses an empty document. False after an XML error or
    // when the file cannot be read to its end (see the error accessors); the handlers have run
    // for everything before it.
    bool parseFile();
    // Feeds one more piece of input (copied into Expat's own buffer); final marks the last one.
    // False after an XML error, also for every piece after it. An exception thrown by a handler
    // stops the parse and leaves this call (Expat's C frames are not unwound through).
    bool parse(const char* data, std::size_t length, bool final);
    bool parse(std::string_view data, bool final) { return parse(data.data(), data.size(), final); }

    // Makes the reader ready for a new document, keeping the memory Expat has grown: the parser
    // starts again with a fresh hash salt and the same handlers, encoding and guards; the errors,
    // the open elements and the input count start from nothing (the file name, an opened file and
    // the size limit stay). Not from inside a handler.
    void resetParser();

    // From inside handleStartElement: the content of the element just opened is parsed (and
    // checked) but not reported: no handler runs for its children and its text, except the start
    // and end of an element for which reportsInSkippedContent() says true; its own end is reported
    // as usual, after which every handler runs again. The open elements and the root's end are
    // still tracked; getElementNames() holds the reported ones.
    void skipContentOfCurrentElement();
    // Whether an element inside skipped content is reported all the same (its start and end; not
    // its text, and its children only by this same question). Default: none.
    virtual bool reportsInSkippedContent(const char* name) {
        (void)name;
        return false;
    }

    // Upper limit of the bytes accepted in all (file size, or the sum of the pieces); 0 = none.
    void setMaxInputSize(std::size_t bytes) { m_maxInputSize = bytes; }
    // Deepest nesting of elements accepted (the root element is at depth 1); 0 = none. A deeper
    // element stops the parse with an error of the reader.
    void setMaxDepth(std::size_t depth) { m_maxDepth = depth; }

    // Errors: Expat's error code (0 = none) and message, the line (from 1) and Expat's column
    // (characters before the error on its line, from 0) where it was found. Errors of the reader
    // itself (refused document type, size or depth limit) carry their own message and code kErrorRefused.
    static constexpr int kErrorRefused = -1;
    bool hasError() const { return m_errorCode != 0; }
    int getErrorCode() const { return m_errorCode; }
    const std::string& getErrorMessage() const { return m_errorMessage; }
    std::uint64_t getErrorLine() const { return m_errorLine; }
    std::uint64_t getErrorColumn() const { return m_errorColumn; }
    // True once the root element has been closed (an error found after it concerns trailing
    // content only).
    bool rootElementEnded() const { return m_rootEnded; }

    // Names of the open elements, outermost first, as Expat reports them.
    const std::vector<std::string>& getElementNames() const { return m_elementNames; }

protected:
    ~SOCmnXmlFile() override;

    // name as Expat reports it; attributes alternate name, value and end with a null pointer.
    virtual void handleStartElement(const char* name, const char** attributes);
    virtual void handleEndElement(const char* name);
    virtual void handleCharacterData(std::string_view text);
    // prefix is null for a default namespace declaration, uri null for an undeclaration.
    virtual void handleStartNamespaceDecl(const char* prefix, const char* uri);

    // Inside a handler: the byte offset, in all input handed over so far, of the markup being
    // reported (the '<' of a start or end tag) and its length in bytes. The end of an empty
    // element ("<a/>") reports the offset behind its tag and the length 0.
    std::uint64_t getCurrentByteIndex() const;
    int getCurrentByteCount() const;

private:
    static void onStartElement(void* user, const char* name, const char** attributes);
    static void onEndElement(void* user, const char* name);
    static void onCharacterData(void* user, const char* s, int length);
    static void onStartNamespaceDecl(void* user, const char* prefix, const char* uri);
    static void onSkippedStartElement(void* user, const char* name, const char** attributes);
    static void onSkippedEndElement(void* user, const char* name);
    // The handlers that report the document.
    void setReportingHandlers();
    static void onStartDoctypeDecl(void* user, const char* name, const char* sysid, const char* pubid,
                                   int hasInternalSubset);
    static void onEntityDecl(void* user, const char* name, int isParameterEntity, const char* value,
                             int valueLength, const char* base, const char* systemId, const char* publicId,
                             const char* notationName);
    // Salt, user data, handlers and guards of a new or reset parser.
    void configureParser();
    template <class F>
    void guarded(F&& body);
    void refuse(const char* message);
    void recordExpatError();
    // Checks a piece of length bytes against the limits and counts it; false (with the error)
    // when it is refused.
    bool acceptPiece(std::size_t length);
    // Parses the length bytes already in Expat's buffer (XML_GetBuffer) and reports the outcome.
    bool parseBuffer(int length, bool final);

    std::string m_fileName;
    std::ifstream m_file;   // open from readFile() until parseFile() has read it
    std::string m_encoding; // empty: the document's own
    XML_ParserStruct* m_parser = nullptr;
    std::vector<std::string> m_elementNames;
    void refuseTooDeep();
    std::size_t m_maxInputSize = 0;
    std::size_t m_inputSize = 0;
    std::size_t m_depth = 0;
    std::size_t m_maxDepth = 0;
    std::size_t m_skipDepth = 0;               // depth of the element whose content is skipped; 0 = none
    std::vector<std::size_t> m_reportedInSkip; // depths of the open elements reported inside it
    std::exception_ptr m_handlerException;
    bool m_rootEnded = false;
    int m_errorCode = 0;
    std::string m_errorMessage;
    std::uint64_t m_errorLine = 0;
    std::uint64_t m_errorColumn = 0;
};
