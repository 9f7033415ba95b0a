/*
 * Tests SOCmnXmlFile, a reader built on Expat, through a subclass that turns each handler call
 * into one short line, so that whole event sequences can be compared. Text is fed through
 * parse(text, isFinal) in one piece or in several. It can also be loaded by readFile, within the
 * size limit, and then parsed in pieces of kFilePieceBytes by parseFile. After a failure the
 * reader keeps an error code, message, line and column, rootElementEnded and the names of the
 * elements still open, and it refuses further pieces until resetParser. A start handler may call
 * skipContentOfCurrentElement so that the element's content is still checked but no longer
 * reported.
 */
#include <gtest/gtest.h>

#include <expat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/SOCmnPointer.h"
#include "kit/SOCmnXmlFile.h"

namespace {

// Writes down every handler call as one short line.
class RecordingReader : public SOCmnXmlFile {
public:
    using SOCmnXmlFile::SOCmnXmlFile;
    // Every handler call is appended in order, because the tests compare the whole list.
    std::vector<std::string> events;
    // When set, handleStartElement throws after recording the element of this name, to test how an
    // exception leaves parse.
    const char* throwAt = nullptr;
    const char* skipAt = nullptr;       // an element whose content is skipped
    const char* reportInSkip = nullptr; // an element reported inside skipped content all the same
    using SOCmnXmlFile::resetParser;

protected:
    // The base asks this while it skips content; only the one name in reportInSkip answers true.
    bool reportsInSkippedContent(const char* name) override {
        return reportInSkip && std::string(name) == reportInSkip;
    }
    void handleStartElement(const char* name, const char** attributes) override {
        std::string e = std::string("S ") + name;
        // Expat passes attributes as name and value pointers in turn, ended by a null name, so the
        // loop steps by two.
        for (const char** a = attributes; *a; a += 2)
            e += std::string(" ") + a[0] + "=" + a[1];
        events.push_back(e);
        // The start is recorded before the throw, so the event list shows exactly how far the
        // parse got.
        if (throwAt && std::string(name) == throwAt)
            throw std::runtime_error("handler failed");
        // Skipping is requested from inside the start handler, after the start itself has been
        // recorded.
        if (skipAt && std::string(name) == skipAt)
            skipContentOfCurrentElement();
    }
    void handleEndElement(const char* name) override { events.push_back(std::string("E ") + name); }
    void handleCharacterData(std::string_view text) override {
        events.push_back("T [" + std::string(text) + "]");
    }
    // A null prefix or URI is written as a placeholder, so the event line stays printable.
    void handleStartNamespaceDecl(const char* prefix, const char* uri) override {
        events.push_back(std::string("N ") + (prefix ? prefix : "(default)") + "=" + (uri ? uri : "(none)"));
    }
};

using Reader = SOCmnPointer<RecordingReader>;

TEST(XmlFileTest, TextRunsAsExpatDeliversThem) {
    Reader r = makeKitObject<RecordingReader>();
    // Expat breaks character data at each reference and at each line end, so "x &amp; y&#65;\nz"
    // arrives as six runs. The "\r\n" before the end tag comes through as a single "\n".
    ASSERT_TRUE(r->parse("<a>x &amp; y&#65;\nz<b/>tail\r\n</a>", true));
    const std::vector<std::string> expected = {
        "S a",   "T [x ]", "T [&]", "T [ y]",   "T [A]",  "T [\n]",
        "T [z]", "S b",    "E b",   "T [tail]", "T [\n]", "E a",
    };
    EXPECT_EQ(r->events, expected);
    EXPECT_FALSE(r->hasError());
    // After a complete, well-formed document the root has ended and no element names are left
    // open.
    EXPECT_TRUE(r->rootElementEnded());
    EXPECT_TRUE(r->getElementNames().empty());

    // Pieces fed one after another end a run where a piece ends.
    Reader inc = makeKitObject<RecordingReader>();
    // False as the second argument means more text follows, so the element stays open between the
    // calls.
    ASSERT_TRUE(inc->parse("<a>he", false));
    ASSERT_TRUE(inc->parse("llo</a>", true));
    EXPECT_EQ(inc->events, (std::vector<std::string>{"S a", "T [he]", "T [llo]", "E a"}));
}

TEST(XmlFileTest, NamespaceQualifiedNames) {
    Reader r = makeKitObject<RecordingReader>();
    // With namespaces processed, each name arrives as URI, '|', local name. The unprefixed
    // attribute y stays plain, because a default namespace does not apply to attributes. The
    // unprefixed element plain takes urn:def. Both declarations are reported before the start of
    // the element that carries them.
    ASSERT_TRUE(r->parse("<c:configuration30 xmlns:c='urn:cfg' xmlns='urn:def' c:x='1' y='2'>"
                         "<c:trace/><plain/></c:configuration30>",
                         true));
    const std::vector<std::string> expected = {
        "N c=urn:cfg",     "N (default)=urn:def",       "S urn:cfg|configuration30 urn:cfg|x=1 y=2",
        "S urn:cfg|trace", "E urn:cfg|trace",           "S urn:def|plain",
        "E urn:def|plain", "E urn:cfg|configuration30",
    };
    EXPECT_EQ(r->events, expected);
}

TEST(XmlFileTest, EntityBombAndDocumentTypesAreRefused) {
    const std::string bomb =
        "<?xml version='1.0'?>\n"
        "<!DOCTYPE lolz [\n"
        " <!ENTITY lol 'lol'>\n"
        " <!ENTITY lol1 '&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;'>\n"
        " <!ENTITY lol2 '&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;'>\n"
        " <!ENTITY lol3 '&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;'>\n"
        "]>\n"
        "<lolz>&lol3;</lolz>";
    Reader r = makeKitObject<RecordingReader>();
    EXPECT_FALSE(r->parse(bomb, true));
    EXPECT_TRUE(r->events.empty());
    EXPECT_EQ(r->getErrorCode(), SOCmnXmlFile::kErrorRefused);
    EXPECT_EQ(r->getErrorMessage(), "document type declarations are not accepted");
    EXPECT_EQ(r->getErrorLine(), 2u);
    // Every later piece is refused as well.
    EXPECT_FALSE(r->parse("<a/>", true));

    // Without a declaration an entity reference is Expat's error, with its position.
    Reader undefined = makeKitObject<RecordingReader>();
    EXPECT_FALSE(undefined->parse("<a>\n  &ext;</a>", true));
    EXPECT_EQ(undefined->getErrorCode(), XML_ERROR_UNDEFINED_ENTITY);
    EXPECT_EQ(undefined->getErrorMessage(), XML_ErrorString(XML_ERROR_UNDEFINED_ENTITY));
    EXPECT_EQ(undefined->getErrorLine(), 2u);
    EXPECT_EQ(undefined->getErrorColumn(), 2u);
}

TEST(XmlFileTest, ErrorsBeforeAndAfterTheRootElement) {
    Reader broken = makeKitObject<RecordingReader>();
    EXPECT_FALSE(broken->parse("<a>\n<b></a>", true));
    EXPECT_EQ(broken->getErrorCode(), XML_ERROR_TAG_MISMATCH);
    EXPECT_EQ(broken->getErrorLine(), 2u);
    EXPECT_FALSE(broken->rootElementEnded());
    EXPECT_EQ(broken->getElementNames(), (std::vector<std::string>{"a", "b"}));

    Reader trailing = makeKitObject<RecordingReader>();
    // Junk after a complete root fails the parse, even though rootElementEnded is already true.
    EXPECT_FALSE(trailing->parse("<a/>junk", true));
    EXPECT_EQ(trailing->getErrorCode(), XML_ERROR_JUNK_AFTER_DOC_ELEMENT);
    EXPECT_TRUE(trailing->rootElementEnded());

    Reader empty = makeKitObject<RecordingReader>();
    // A reader made without a file name and never read parses no text at all, which Expat reports
    // as a document without elements.
    EXPECT_FALSE(empty->parseFile());
    EXPECT_EQ(empty->getErrorCode(), XML_ERROR_NO_ELEMENTS);
}

TEST(XmlFileTest, SizeLimitAndHandlerExceptions) {
    Reader limited = makeKitObject<RecordingReader>();
    // The limit counts every byte fed across calls. The first piece holds 13 bytes and passes; the
    // second adds 8, making 21 in all, which is over 16, so it is refused with the reader's own
    // code.
    limited->setMaxInputSize(16);
    EXPECT_TRUE(limited->parse("<a>0123456789", false));
    EXPECT_FALSE(limited->parse("0123</a>", true));
    EXPECT_EQ(limited->getErrorCode(), SOCmnXmlFile::kErrorRefused);

    Reader throwing = makeKitObject<RecordingReader>();
    throwing->throwAt = "b";
    // The handler's exception leaves parse uncaught: the parse stops at b, c is never reported,
    // and the reader is marked as failed.
    EXPECT_THROW(throwing->parse("<a><b/><c/></a>", true), std::runtime_error);
    EXPECT_EQ(throwing->events, (std::vector<std::string>{"S a", "S b"}));
    EXPECT_TRUE(throwing->hasError());
}

TEST(XmlFileTest, ReadsAndParsesAFile) {
    const auto path = std::filesystem::temp_directory_path() / "kit_xmlfile_test.xml";
    std::ofstream(path, std::ios::binary)
        << "<?xml version='1.0' encoding='UTF-8'?>\n<r a='\xC3\xA4'>t</r>\n";

    // The file name given at construction is read only by readFile; parseFile then parses what
    // readFile loaded.
    Reader r = makeKitObject<RecordingReader>(path.string());
    EXPECT_EQ(r->getFileName(), path.string());
    ASSERT_TRUE(r->readFile());
    EXPECT_TRUE(r->parseFile());
    // The two bytes of the attribute value come through exactly as they are in the file, under the
    // declared UTF-8 encoding.
    EXPECT_EQ(r->events, (std::vector<std::string>{"S r a=\xC3\xA4", "T [t]", "E r"}));

    Reader small = makeKitObject<RecordingReader>(path.string());
    small->setMaxInputSize(10);
    // A limit smaller than the file makes readFile fail as a whole.
    EXPECT_FALSE(small->readFile());
    std::filesystem::remove(path);

    Reader missing = makeKitObject<RecordingReader>(path.string());
    // The file was removed above, so reading it fails.
    EXPECT_FALSE(missing->readFile());
}

// A file is read in pieces: markup cut by a piece's end is reported whole, a file of exactly two
// pieces ends cleanly, and an error in a later piece has its line in the whole file.
TEST(XmlFileTest, FileReadInPieces) {
    constexpr std::size_t kPiece = SOCmnXmlFile::kFilePieceBytes;
    const std::string value(300, 'v');
    // The filler puts the next markup at the given offset from the first piece's end.
    auto document = [&](std::ptrdiff_t offset, const std::string& tail) {
        // head is 6 bytes and the filler kPiece - 10 bytes, so text is kPiece - 4 bytes long. With
        // offset 0 the four bytes of "</f>" end exactly at the end of the first piece.
        const std::string head = "<r><f>";
        std::string text = head + std::string(kPiece - head.size() - 4, 'x');
        // The offset shifts everything after the filler. With 2, "</f>" starts two bytes before
        // the piece ends, so the end tag is cut. With -150, the 300-byte attribute value starts
        // 144 bytes before the piece ends and runs 156 bytes into the next one.
        text.resize(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(text.size()) + offset), 'x');
        return text + "</f><e a='" + value + "'/>" + tail;
    };
    const std::vector<std::string> whole = {"S r", "S f", "E f", "S e a=" + value, "E e", "E r"};
    struct Case {
        const char* what;
        std::string text;
        bool ok;
        std::uint64_t errorLine;
    };
    std::string twoPieces = document(0, "</r>");
    // Newlines after the root pad the file to exactly two pieces, leaving no byte for a third
    // read.
    twoPieces.resize(2 * kPiece, '\n');
    const Case cases[] = {
        {"an end tag cut", document(2, "</r>"), true, 0},
        {"an attribute value cut", document(-150, "</r>"), true, 0},
        {"the file two pieces exactly", twoPieces, true, 0},
        {"an error in the second piece", document(-150, "\n\n</x>"), false, 3},
    };
    const auto path = std::filesystem::temp_directory_path() / "kit_xmlfile_pieces_test.xml";
    for (const Case& c : cases) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        Reader r = makeKitObject<RecordingReader>(path.string());
        ASSERT_TRUE(r->readFile()) << c.what;
        EXPECT_EQ(r->parseFile(), c.ok) << c.what;
        std::vector<std::string> elements;
        // Text runs end wherever pieces end, so only element starts and ends are compared, since
        // they do not depend on the cut.
        for (const std::string& e : r->events)
            if (e[0] != 'T')
                elements.push_back(e);
        if (c.ok) {
            EXPECT_EQ(elements, whole) << c.what;
        } else {
            EXPECT_EQ(r->getErrorCode(), XML_ERROR_TAG_MISMATCH) << c.what;
            EXPECT_EQ(r->getErrorLine(), c.errorLine) << c.what;
            // The failing document reports everything except the end of r, because "</x>" fails
            // where that end would be.
            EXPECT_EQ(elements, std::vector<std::string>(whole.begin(), whole.end() - 1)) << c.what;
        }
    }
    std::filesystem::remove(path);
}

} // namespace

// In the first case the outer s is reported with its attribute. Its text, its nested namesake, c,
// and d with its namespace declaration are passed over. Its own end is still reported: the skip
// ends at the end of the s that started it, not at the nested one's.
TEST(XmlFileTest, SkippedContentIsCheckedButNotReported) {
    struct Case {
        const char* what;
        std::string text;
        bool ok;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"children, text and nested namesakes skipped; the element's end and what follows reported",
         "<r><s a='1'>x<s><c>y</c></s><d xmlns:p='urn:p'/></s>t<s/><e/></r>",
         true,
         {"S r", "S s a=1", "E s", "T [t]", "S s", "E s", "S e", "E e", "E r"}},
        {"a fault inside the skipped content still fails the parse",
         "<r><s><c></d></s><e/></r>",
         false,
         {"S r", "S s"}},
        {"the root itself skipped", "<s><c/>text</s>", true, {"S s", "E s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reader r = makeKitObject<RecordingReader>();
        // Every element named s is skipped. No element named k appears in these texts, so nothing
        // inside a skip is reported.
        r->skipAt = "s";
        r->reportInSkip = "k";
        EXPECT_EQ(r->parse(c.text, true), c.ok);
        EXPECT_EQ(r->events, c.events);
        if (c.ok) {
            EXPECT_TRUE(r->rootElementEnded());
            EXPECT_TRUE(r->getElementNames().empty());
        } else {
            EXPECT_EQ(r->getErrorLine(), 1u);
            EXPECT_FALSE(r->rootElementEnded());
        }
    }
}

TEST(XmlFileTest, AResetReaderReadsTheNextDocumentAsANewOne) {
    Reader r = makeKitObject<RecordingReader>();
    r->skipAt = "s";
    r->setMaxInputSize(64);
    // Left in the middle of skipped content by an error: the reset brings back every handler.
    EXPECT_FALSE(r->parse("<r><s><c></d>", true));
    ASSERT_TRUE(r->hasError());
    // After the reset the next document must get its namespace, text and element events again; a
    // reader still skipping would swallow them.
    r->resetParser();
    r->events.clear();
    EXPECT_FALSE(r->hasError());
    EXPECT_FALSE(r->rootElementEnded());
    // This document is 32 bytes, within the limit of 64.
    ASSERT_TRUE(r->parse("<p:a xmlns:p='urn:p'>x<b/></p:a>", true));
    EXPECT_EQ(r->events,
              (std::vector<std::string>{"N p=urn:p", "S urn:p|a", "T [x]", "S b", "E b", "E urn:p|a"}));
    EXPECT_TRUE(r->rootElementEnded());
    // The size limit counts from the reset, and a document type is still refused.
    r->resetParser();
    // This one is 57 bytes. Added to the previous 32 it would exceed 64, so passing shows that the
    // count restarts at each reset.
    EXPECT_TRUE(r->parse(std::string("<a>") + std::string(50, 'x') + "</a>", true));
    r->resetParser();
    // A DOCTYPE is still refused after a reset.
    EXPECT_FALSE(r->parse("<!DOCTYPE a><a/>", true));
    EXPECT_EQ(r->getErrorCode(), SOCmnXmlFile::kErrorRefused);
}
