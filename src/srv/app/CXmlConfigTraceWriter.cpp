#include "srv/app/CXmlConfigTraceWriter.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "kit/SOCmnPointer.h"
#include "kit/SOCmnTrace.h"
#include "kit/SOCmnXmlFile.h"
#include "kit/XmlEscape.h"
#include "platform/FileReplace.h"
#include "srv/app/TraceSettings.h"

namespace {

bool isLocalName(const char* expatName, std::string_view wanted) {
    std::string_view name(expatName);
    const auto bar = name.rfind(SOCmnXmlFile::kNamespaceSeparator);
    if (bar != std::string_view::npos)
        name.remove_prefix(bar + 1);
    return SOCmnString(name).equalsNoCase(wanted);
}

// The namespace declarations of a start tag ("<a xmlns:c='u' b='1'>" gives "xmlns:c='u'"), each
// as it stands in the file. The tag has passed the parser, so its attributes are well formed.
std::vector<std::string_view> namespaceDeclarations(std::string_view tag) {
    std::vector<std::string_view> declarations;
    constexpr std::string_view kSpace = " \t\r\n";
    std::size_t i = tag.find_first_of(kSpace);
    while (i != std::string_view::npos && i < tag.size()) {
        i = tag.find_first_not_of(kSpace, i);
        if (i == std::string_view::npos || tag[i] == '/' || tag[i] == '>')
            break;
        const std::size_t start = i;
        const std::size_t nameEnd = tag.find_first_of(" \t\r\n=", i);
        const std::size_t equals = tag.find('=', i);
        if (nameEnd == std::string_view::npos || equals == std::string_view::npos)
            break;
        const std::size_t quote = tag.find_first_of("'\"", equals);
        if (quote == std::string_view::npos)
            break;
        const std::size_t close = tag.find(tag[quote], quote + 1);
        if (close == std::string_view::npos)
            break;
        const std::string_view name = tag.substr(start, nameEnd - start);
        if (name == "xmlns" || name.substr(0, 6) == "xmlns:")
            declarations.push_back(tag.substr(start, close + 1 - start));
        i = close + 1;
    }
    return declarations;
}

// The prefix that a declaration binds ("xmlns:c='u'" gives "c", "xmlns='u'" gives "").
std::string_view declaredPrefix(std::string_view declaration) {
    const std::size_t end = declaration.find_first_of(" \t\r\n=");
    return declaration.substr(0, end).substr(declaration[5] == ':' ? 6 : 5);
}

// One change of the file: the bytes [from, to) are replaced.
struct TraceEdit {
    enum Kind {
        Section,   // the first trace element, from behind its name to the end of its end tag
        MaskAttrs, // a further trace start tag, from behind its name to its end
        FileAttrs, // a traceFile start tag outside the first trace element, likewise
    };
    Kind kind;
    std::size_t from;
    std::size_t to;
    bool emptyTag; // the start tag ends in "/>"
    // Namespace declarations of the rewritten start tag, written again in front of the options:
    // the tag's own name, its content or the elements after it may use them.
    std::vector<std::string_view> declarations;
};

// Finds, by parsing, what a save changes: the first `trace` element as a whole (with the name
// of the first `traceFile` element inside it), and the start tags of every other `trace` and
// `traceFile` element, which the reader would otherwise apply over the saved options.
class TraceElementLocator : public SOCmnXmlFile {
public:
    explicit TraceElementLocator(std::string_view text) : m_text(text) {}

    bool found() const { return !m_traceName.empty(); }
    bool complete() const { return m_complete; }
    const std::vector<TraceEdit>& edits() const { return m_edits; }
    const std::string& traceName() const { return m_traceName; }
    const std::string& traceFileName() const { return m_traceFileName; }
    // The declaration, made inside the first trace element, that binds the kept traceFile name's
    // prefix; empty when it is declared on the trace element or outside it.
    std::string_view traceFileDeclaration() const { return m_traceFileDeclaration; }
    bool encodingUnusable() const { return m_encodingUnusable; }

protected:
    ~TraceElementLocator() override = default;

    void handleStartElement(const char* name, const char**) override {
        ++m_depth;
        const bool inside = found() && !complete();
        const bool isTrace = isLocalName(name, "trace");
        const bool isTraceFile = isLocalName(name, "tracefile");
        if (!isTrace && !isTraceFile && !inside)
            return;
        const auto pos = static_cast<std::size_t>(getCurrentByteIndex());
        const std::string raw = rawName(pos);
        const std::size_t tagEnd = pos + static_cast<std::size_t>(getCurrentByteCount());
        if (m_encodingUnusable || tagEnd > m_text.size())
            return;
        std::vector<std::string_view> declarations = namespaceDeclarations(m_text.substr(pos, tagEnd - pos));
        if (inside) {
            // Inside the first trace element: replaced with it; only the traceFile name is kept,
            // with the declaration of its prefix when that is made in here.
            m_insideDeclarations.push_back({m_depth, std::move(declarations)});
            if (isTraceFile && m_traceFileName.empty()) {
                m_traceFileName = raw;
                const auto colon = raw.find(':');
                const std::string_view prefix =
                    colon == std::string::npos ? std::string_view() : std::string_view(raw).substr(0, colon);
                for (auto level = m_insideDeclarations.rbegin();
                     level != m_insideDeclarations.rend() && m_traceFileDeclaration.empty(); ++level) {
                    for (std::string_view d : level->second)
                        if (declaredPrefix(d) == prefix)
                            m_traceFileDeclaration = d;
                }
            }
            return;
        }
        const std::size_t nameEnd = pos + 1 + raw.size();
        if (isTrace && !found()) {
            m_traceName = raw;
            m_traceDepth = m_depth;
            m_edits.push_back({TraceEdit::Section, nameEnd, nameEnd, false, std::move(declarations)});
            return;
        }
        const bool emptyTag = tagEnd >= 2 && m_text[tagEnd - 2] == '/';
        m_edits.push_back({isTrace ? TraceEdit::MaskAttrs : TraceEdit::FileAttrs, nameEnd, tagEnd, emptyTag,
                           std::move(declarations)});
    }

    void handleEndElement(const char*) override {
        if (!m_insideDeclarations.empty() && m_insideDeclarations.back().first == m_depth)
            m_insideDeclarations.pop_back();
        if (found() && !complete() && m_depth == m_traceDepth) {
            for (TraceEdit& e : m_edits) {
                if (e.kind == TraceEdit::Section)
                    e.to = static_cast<std::size_t>(getCurrentByteIndex()) +
                           static_cast<std::size_t>(getCurrentByteCount());
            }
            m_complete = true;
        }
        --m_depth;
    }

private:
    // The qualified name of the tag that starts at pos ("<cfg:trace ..." gives "cfg:trace").
    std::string rawName(std::size_t pos) {
        if (pos >= m_text.size() || m_text[pos] != '<') {
            m_encodingUnusable = true;
            return "trace";
        }
        std::size_t end = pos + 1;
        while (end < m_text.size() &&
               std::string_view(" \t\r\n/>").find(m_text[end]) == std::string_view::npos)
            ++end;
        return std::string(m_text.substr(pos + 1, end - pos - 1));
    }

    std::string_view m_text;
    std::size_t m_depth = 0;
    std::size_t m_traceDepth = 0;
    bool m_complete = false;
    std::vector<TraceEdit> m_edits;
    std::string m_traceName;
    std::string m_traceFileName;
    std::string_view m_traceFileDeclaration;
    // Declarations of the open elements inside the first trace element, by depth.
    std::vector<std::pair<std::size_t, std::vector<std::string_view>>> m_insideDeclarations;
    bool m_encodingUnusable = false;
};

// An attribute value that reads back the same in whatever encoding the file declares: escaped, and
// every well-formed UTF-8 sequence beyond ASCII written as a character reference. Other bytes
// stay as they are.
std::string portableAttribute(std::string_view value) {
    const std::string escaped = xmlEscapeAttribute(value);
    std::string out;
    out.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size();) {
        const auto b0 = static_cast<unsigned char>(escaped[i]);
        const std::size_t len = b0 < 0x80             ? 1
                                : (b0 & 0xE0) == 0xC0 ? 2
                                : (b0 & 0xF0) == 0xE0 ? 3
                                : (b0 & 0xF8) == 0xF0 ? 4
                                                      : 0;
        char32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        bool ok = len > 1 && i + len <= escaped.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto b = static_cast<unsigned char>(escaped[i + k]);
            ok = (b & 0xC0) == 0x80;
            cp = (cp << 6) | (b & 0x3F);
        }
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
            char ref[16];
            std::snprintf(ref, sizeof ref, "&#x%X;", static_cast<unsigned>(cp));
            out += ref;
            i += len;
        } else {
            out += escaped[i++];
        }
    }
    return out;
}

void traceSaveFailure(const std::string& path, const std::string& why) {
    kitTrace(SOCmnTrace::kLevelError, kTraceGroupCfg, "CLV_TRC", "Trace options not saved into %s: %s",
             path.c_str(), why.c_str());
}

} // namespace

bool rewriteTraceSection(std::string_view fileText, const CXmlConfigTraceOptions& options,
                         std::string& newText, std::string& error) {
    // Offsets are taken from the parser in bytes of the file: they are positions in the text only
    // for encodings in which markup is single bytes (UTF-8 and its kin), not for UTF-16.
    if (fileText.find('\0') != std::string_view::npos) {
        error = "the file is not in an 8-bit encoding";
        return false;
    }
    SOCmnPointer<TraceElementLocator> locator(new TraceElementLocator(fileText));
    const bool parsed = locator->parse(fileText, true);
    if (locator->encodingUnusable()) {
        error = "the file is not in an 8-bit encoding";
        return false;
    }
    if (!locator->complete()) {
        if (!parsed) {
            char where[64];
            std::snprintf(where, sizeof where, " at line %llu, column %llu",
                          static_cast<unsigned long long>(locator->getErrorLine()),
                          static_cast<unsigned long long>(locator->getErrorColumn()));
            error = "XML error before the end of the trace element: " + locator->getErrorMessage() + where;
        } else {
            error = "the file has no trace element";
        }
        return false;
    }

    const std::string& traceName = locator->traceName();
    std::string traceFileName = locator->traceFileName();
    if (traceFileName.empty()) {
        // No traceFile element inside yet: one in the trace element's own namespace prefix.
        const auto colon = traceName.find(':');
        traceFileName =
            (colon == std::string::npos ? std::string() : traceName.substr(0, colon + 1)) + "traceFile";
    }

    char masks[200];
    std::snprintf(masks, sizeof masks, " %s='0x%x' %s='0x%x' %s='0x%x' %s='0x%x'", "traceError",
                  options.errorMask, "traceWarning", options.warningMask, "traceInfo", options.infoMask,
                  "traceDebug", options.debugMask);
    std::string fileAttrs;
    fileAttrs.append(" traceFileEnable='").append(options.fileEnable ? "true" : "false").append("'");
    fileAttrs.append(" traceFile1='").append(portableAttribute(options.traceFile1)).append("'");
    fileAttrs.append(" traceFile2='").append(portableAttribute(options.traceFile2)).append("'");
    fileAttrs.append(" traceFileMaxSize='").append(std::to_string(options.maxFileSize)).append("'");

    newText.clear();
    newText.reserve(fileText.size() + 256);
    std::size_t done = 0;
    for (const TraceEdit& e : locator->edits()) {
        newText.append(fileText.substr(done, e.from - done));
        for (std::string_view d : e.declarations)
            newText.append(" ").append(d);
        switch (e.kind) {
        case TraceEdit::Section:
            newText.append(masks).append(">\r\n");
            newText.append("<").append(traceFileName);
            if (!locator->traceFileDeclaration().empty())
                newText.append(" ").append(locator->traceFileDeclaration());
            newText.append(fileAttrs).append("/>\r\n");
            newText.append("</").append(traceName).append(">");
            break;
        case TraceEdit::MaskAttrs:
            newText.append(masks).append(e.emptyTag ? "/>" : ">");
            break;
        case TraceEdit::FileAttrs:
            newText.append(fileAttrs).append(e.emptyTag ? "/>" : ">");
            break;
        }
        done = e.to;
    }
    newText.append(fileText.substr(done));
    return true;
}

HRESULT writeTraceOptionsToConfig(const std::string& path, const CXmlConfigTraceOptions& options) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        traceSaveFailure(path, "the file cannot be opened");
        return E_FAIL;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        traceSaveFailure(path, "the file cannot be read");
        return E_FAIL;
    }
    in.close();

    std::string newText;
    std::string error;
    if (!rewriteTraceSection(text, options, newText, error)) {
        traceSaveFailure(path, error);
        return E_FAIL;
    }
    if (!platform::replaceFileContents(path, newText, error)) {
        traceSaveFailure(path, error);
        return E_FAIL;
    }
    return S_OK;
}
