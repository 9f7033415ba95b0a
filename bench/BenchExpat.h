#pragma once
// The bare Expat parser of the parse baselines, set up as the server's XML reader sets up its own:
// namespace-aware with '|', salted from a SplitMix64 sequence (no kernel call per parser), with the
// element, text, namespace, document-type and entity handlers set and parameter entities off; a
// kept parser is reset and set up again the same way. Its handlers do nothing but count the start
// tags in the long that user points to. A file is read as the reader reads it: its size taken from
// the stream, then pieces of 64 KiB read straight into Expat's buffer.
#include <expat.h>

#include <cstdint>
#include <fstream>

namespace bench {

namespace expat_detail {
inline void XMLCALL onStart(void* user, const char*, const char**) {
    ++*static_cast<long*>(user);
}
inline void XMLCALL onEnd(void*, const char*) {}
inline void XMLCALL onText(void*, const char*, int) {}
inline void XMLCALL onNamespace(void*, const char*, const char*) {}
inline void XMLCALL onDoctype(void*, const char*, const char*, const char*, int) {}
inline void XMLCALL onEntity(void*, const char*, int, const char*, int, const char*, const char*, const char*,
                             const char*) {}

inline unsigned long nextSalt() {
    static std::uint64_t state = 0x2545F4914F6CDD1Dull;
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<unsigned long>(z) | 1;
}
} // namespace expat_detail

// Sets the parser up as the reader does after making or resetting it: salt, user data, handlers.
inline void configureReaderLike(XML_Parser parser, long* elements) {
    using namespace expat_detail;
    XML_SetHashSalt(parser, nextSalt());
    XML_SetUserData(parser, elements);
    XML_SetElementHandler(parser, onStart, onEnd);
    XML_SetCharacterDataHandler(parser, onText);
    XML_SetStartNamespaceDeclHandler(parser, onNamespace);
    XML_SetStartDoctypeDeclHandler(parser, onDoctype);
    XML_SetEntityDeclHandler(parser, onEntity);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

// encoding: null for the document's own, or the one to read it as. Free it with XML_ParserFree.
inline XML_Parser makeReaderLikeParser(const char* encoding, long* elements) {
    XML_Parser parser = XML_ParserCreateNS(encoding, '|');
    configureReaderLike(parser, elements);
    return parser;
}

// Readies a kept parser for the next document as the reader's reset does: the document's state,
// handlers, user data and salt are cleared by the reset, then set again.
inline void resetReaderLikeParser(XML_Parser parser, const char* encoding, long* elements) {
    XML_ParserReset(parser, encoding);
    configureReaderLike(parser, elements);
}

// Parses the file with parser as the server's reader does; false when it cannot be read or is no
// well-formed document.
inline bool parseFileInPieces(XML_Parser parser, const char* path) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    if (!in || in.tellg() < 0)
        return false;
    in.seekg(0, std::ios::beg);
    constexpr int kPiece = 64 * 1024;
    for (;;) {
        void* buf = XML_GetBuffer(parser, kPiece);
        if (!buf)
            return false;
        in.read(static_cast<char*>(buf), kPiece);
        const auto got = static_cast<int>(in.gcount());
        if (in.bad())
            return false;
        const bool final = got < kPiece;
        const XML_Status status = got > 0 ? XML_ParseBuffer(parser, got, final ? XML_TRUE : XML_FALSE)
                                          : XML_Parse(parser, "", 0, final ? XML_TRUE : XML_FALSE);
        if (status != XML_STATUS_OK)
            return false;
        if (final)
            return true;
    }
}

} // namespace bench
