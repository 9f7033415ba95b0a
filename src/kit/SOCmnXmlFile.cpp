#include "kit/SOCmnXmlFile.h"

#include <expat.h>

#include "kit/SOCmnException.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <utility>

static_assert(sizeof(XML_Char) == sizeof(char), "the kit reads Expat's UTF-8 interface");

namespace {

// A fresh, unpredictable salt for each parser's hash tables. Left to itself Expat asks the kernel
// for one with every new parser, which costs more than reading a whole command text; here the
// kernel is asked once per process and every parser gets the next value of a SplitMix64 sequence
// seeded from it. 0 is never handed out (Expat would then draw its own).
unsigned long nextHashSalt() {
    static std::atomic<std::uint64_t> state{[] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }()};
    constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state.fetch_add(kGolden, std::memory_order_relaxed) + kGolden;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const auto salt = static_cast<unsigned long>(z);
    return salt != 0 ? salt : 1;
}

// Element nesting that the name stack holds without growing.
constexpr std::size_t kUsualDepth = 8;

} // namespace

SOCmnXmlFile::SOCmnXmlFile(std::string fileName, const char* encoding)
    : m_fileName(std::move(fileName)), m_encoding(encoding ? encoding : "") {
    m_parser = XML_ParserCreateNS(encoding, kNamespaceSeparator);
    if (!m_parser)
        kitThrowOutOfMemory();
    m_elementNames.reserve(kUsualDepth);
    configureParser();
}

void SOCmnXmlFile::configureParser() {
    XML_SetHashSalt(m_parser, nextHashSalt());
    XML_SetUserData(m_parser, this);
    setReportingHandlers();
    // No document type, hence no entity of ours ever expands: the files and command texts the
    // server reads need none, and a declared entity is the door for expansion bombs and for
    // reading local files. Expat's amplification limit stays at its default as a second guard.
    XML_SetStartDoctypeDeclHandler(m_parser, &SOCmnXmlFile::onStartDoctypeDecl);
    XML_SetEntityDeclHandler(m_parser, &SOCmnXmlFile::onEntityDecl);
    XML_SetParamEntityParsing(m_parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

void SOCmnXmlFile::setReportingHandlers() {
    XML_SetElementHandler(m_parser, &SOCmnXmlFile::onStartElement, &SOCmnXmlFile::onEndElement);
    XML_SetCharacterDataHandler(m_parser, &SOCmnXmlFile::onCharacterData);
    XML_SetStartNamespaceDeclHandler(m_parser, &SOCmnXmlFile::onStartNamespaceDecl);
}

void SOCmnXmlFile::skipContentOfCurrentElement() {
    if (m_depth == 0 || m_skipDepth != 0)
        return;
    // Expat reads its handlers anew for every event, so the switch takes effect with the next one.
    m_skipDepth = m_depth;
    XML_SetElementHandler(m_parser, &SOCmnXmlFile::onSkippedStartElement, &SOCmnXmlFile::onSkippedEndElement);
    XML_SetCharacterDataHandler(m_parser, nullptr);
    XML_SetStartNamespaceDeclHandler(m_parser, nullptr);
}

void SOCmnXmlFile::onSkippedStartElement(void* user, const char* name, const char** attributes) {
    auto* self = static_cast<SOCmnXmlFile*>(user);
    if (!self->m_handlerException && self->reportsInSkippedContent(name)) {
        self->m_reportedInSkip.push_back(self->m_depth + 1);
        onStartElement(user, name, attributes);
        return;
    }
    // Skipped content is held to the same depth as reported content: a reader that skips must
    // refuse what one that reports would.
    if (self->m_maxDepth != 0 && self->m_depth >= self->m_maxDepth) {
        self->refuseTooDeep();
        return;
    }
    ++self->m_depth;
}

void SOCmnXmlFile::onSkippedEndElement(void* user, const char* name) {
    auto* self = static_cast<SOCmnXmlFile*>(user);
    if (self->m_depth != self->m_skipDepth) {
        if (!self->m_reportedInSkip.empty() && self->m_reportedInSkip.back() == self->m_depth) {
            self->m_reportedInSkip.pop_back();
            onEndElement(user, name);
        } else {
            --self->m_depth;
        }
        return;
    }
    // The end of the element whose content was skipped: reported, and reporting goes on.
    self->m_skipDepth = 0;
    self->setReportingHandlers();
    onEndElement(user, name);
}

void SOCmnXmlFile::refuseTooDeep() {
    refuse(("elements nested deeper than " + std::to_string(m_maxDepth)).c_str());
}

void SOCmnXmlFile::resetParser() {
    // A reset clears the handlers, the user data and the salt along with the document's state;
    // the namespace mode and its separator stay. It fails only for a parser of an external
    // entity, which this reader never makes.
    XML_ParserReset(m_parser, m_encoding.empty() ? nullptr : m_encoding.c_str());
    configureParser();
    m_elementNames.clear();
    m_inputSize = 0;
    m_depth = 0;
    m_skipDepth = 0;
    m_reportedInSkip.clear();
    m_handlerException = nullptr;
    m_rootEnded = false;
    m_errorCode = 0;
    m_errorMessage.clear();
    m_errorLine = 0;
    m_errorColumn = 0;
}

SOCmnXmlFile::~SOCmnXmlFile() {
    if (m_parser)
        XML_ParserFree(m_parser);
}

bool SOCmnXmlFile::readFile() {
    m_file = std::ifstream();
    // A directory opens as a stream too, but its "size" is no size: reading it would ask for
    // memory without bound.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(m_fileName, ec))
        return false;
    std::ifstream in(m_fileName, std::ios::binary);
    if (!in)
        return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0)
        return false;
    if (m_maxInputSize != 0 && static_cast<std::uint64_t>(size) > m_maxInputSize) {
        m_errorCode = kErrorRefused;
        m_errorMessage = "the file's " + std::to_string(size) + " bytes are above the limit of " +
                         std::to_string(m_maxInputSize) + " bytes";
        return false;
    }
    in.seekg(0, std::ios::beg);
    if (!in)
        return false;
    m_file = std::move(in);
    return true;
}

bool SOCmnXmlFile::parseFile() {
    if (!m_file.is_open())
        return parse(nullptr, 0, true);
    // Each piece is read straight into Expat's buffer; the pieces add up to the file whatever its
    // size was when it was opened, and the size limit holds for their sum.
    std::ifstream file = std::move(m_file);
    m_file = std::ifstream();
    constexpr int kPiece = static_cast<int>(kFilePieceBytes);
    for (;;) {
        if (hasError())
            return false;
        void* buf = XML_GetBuffer(m_parser, kPiece);
        if (!buf) {
            recordExpatError();
            return false;
        }
        file.read(static_cast<char*>(buf), kPiece);
        const auto got = static_cast<int>(file.gcount());
        if (file.bad()) {
            refuse("the file could not be read to its end");
            return false;
        }
        const bool final = got < kPiece; // end of file
        if (!acceptPiece(static_cast<std::size_t>(got)))
            return false;
        if (!parseBuffer(got, final))
            return false;
        if (final)
            return true;
    }
}

bool SOCmnXmlFile::acceptPiece(std::size_t length) {
    if (length > static_cast<std::size_t>(INT_MAX)) {
        refuse("input piece too large");
        return false;
    }
    if (m_maxInputSize != 0 && (length > m_maxInputSize || m_inputSize + length > m_maxInputSize)) {
        refuse("input larger than the size limit");
        return false;
    }
    m_inputSize += length;
    return true;
}

bool SOCmnXmlFile::parse(const char* data, std::size_t length, bool final) {
    if (hasError())
        return false;
    if (!acceptPiece(length))
        return false;
    const int len = static_cast<int>(length);
    if (len > 0) {
        void* buf = XML_GetBuffer(m_parser, len);
        if (!buf) {
            recordExpatError();
            return false;
        }
        std::memcpy(buf, data, length);
    }
    return parseBuffer(len, final);
}

bool SOCmnXmlFile::parseBuffer(int len, bool final) {
    // An empty piece has no buffer to hand over (XML_ParseBuffer wants one from XML_GetBuffer).
    const XML_Status status = len > 0 ? XML_ParseBuffer(m_parser, len, final ? XML_TRUE : XML_FALSE)
                                      : XML_Parse(m_parser, "", 0, final ? XML_TRUE : XML_FALSE);
    if (m_handlerException) {
        if (!hasError())
            refuse("parse ended by an exception in a handler");
        std::rethrow_exception(std::exchange(m_handlerException, nullptr));
    }
    if (status == XML_STATUS_ERROR) {
        if (!hasError())
            recordExpatError();
        return false;
    }
    return !hasError();
}

void SOCmnXmlFile::refuse(const char* message) {
    m_errorCode = kErrorRefused;
    m_errorMessage = message;
    m_errorLine = XML_GetCurrentLineNumber(m_parser);
    m_errorColumn = XML_GetCurrentColumnNumber(m_parser);
    // Outside a parse this does nothing; inside a handler it ends the parse after the handler.
    XML_StopParser(m_parser, XML_FALSE);
}

void SOCmnXmlFile::recordExpatError() {
    const XML_Error code = XML_GetErrorCode(m_parser);
    m_errorCode = code == XML_ERROR_NONE ? kErrorRefused : static_cast<int>(code);
    const XML_LChar* text = XML_ErrorString(code);
    m_errorMessage = text ? text : "unknown XML error";
    m_errorLine = XML_GetCurrentLineNumber(m_parser);
    m_errorColumn = XML_GetCurrentColumnNumber(m_parser);
}

namespace {
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}
} // namespace

// The trampolines keep exceptions out of Expat's C frames: the first one is kept, the parser
// stopped, and parse() throws it again once Expat has returned.
template <class F>
void SOCmnXmlFile::guarded(F&& body) {
    if (m_handlerException)
        return;
    try {
        body();
    } catch (...) {
        m_handlerException = std::current_exception();
        XML_StopParser(m_parser, XML_FALSE);
    }
}

void SOCmnXmlFile::onStartElement(void* user, const char* name, const char** attributes) {
    auto* self = static_cast<SOCmnXmlFile*>(user);
    self->guarded([&] {
        if (self->m_maxDepth != 0 && self->m_depth >= self->m_maxDepth) {
            self->refuseTooDeep();
            return;
        }
        self->m_elementNames.emplace_back(name);
        ++self->m_depth;
        self->handleStartElement(name, attributes);
    });
}

void SOCmnXmlFile::onEndElement(void* user, const char* name) {
    auto* self = static_cast<SOCmnXmlFile*>(user);
    self->guarded([&] {
        // Expat ends an element with the name it started it with: the exact comparison settles the
        // usual case without a character-by-character fold.
        if (!self->m_elementNames.empty() &&
            (self->m_elementNames.back() == name || equalsNoCase(self->m_elementNames.back(), name)))
            self->m_elementNames.pop_back();
        if (self->m_depth > 0 && --self->m_depth == 0)
            self->m_rootEnded = true;
        self->handleEndElement(name);
    });
}

void SOCmnXmlFile::onCharacterData(void* user, const char* s, int length) {
    auto* self = static_cast<SOCmnXmlFile*>(user);
    self->guarded([&] { self->handleCharacterData(std::string_view(s, static_cast<std::size_t>(length))); });
}

void SOCmnXmlFile::onStartNamespaceDecl(void* user, const char* prefix, const char* uri) {
    auto* self = static_cast<SOCmnXmlFile*>(user);
    self->guarded([&] { self->handleStartNamespaceDecl(prefix, uri); });
}

void SOCmnXmlFile::onStartDoctypeDecl(void* user, const char*, const char*, const char*, int) {
    static_cast<SOCmnXmlFile*>(user)->refuse("document type declarations are not accepted");
}

void SOCmnXmlFile::onEntityDecl(void* user, const char*, int, const char*, int, const char*, const char*,
                                const char*, const char*) {
    static_cast<SOCmnXmlFile*>(user)->refuse("entity declarations are not accepted");
}

std::uint64_t SOCmnXmlFile::getCurrentByteIndex() const {
    const XML_Index index = XML_GetCurrentByteIndex(m_parser);
    return index < 0 ? 0 : static_cast<std::uint64_t>(index);
}

int SOCmnXmlFile::getCurrentByteCount() const {
    return XML_GetCurrentByteCount(m_parser);
}

void SOCmnXmlFile::handleStartElement(const char*, const char**) {}
void SOCmnXmlFile::handleEndElement(const char*) {}
void SOCmnXmlFile::handleCharacterData(std::string_view) {}
void SOCmnXmlFile::handleStartNamespaceDecl(const char*, const char*) {}
