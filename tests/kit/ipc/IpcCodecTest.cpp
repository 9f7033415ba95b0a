// The writers of the data-change and read paths against the JSON library's own dump of the same
// content: a client must see the same bytes whichever way a line was made.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/ipc/IpcCodec.h"

using nlohmann::json;
using platform::Variant;

namespace {

std::string libraryDump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string written(std::string_view text) {
    // A prefix already in the buffer checks that appendJsonString appends after it rather than
    // overwriting it.
    std::string out = "prefix:";
    kitipc::appendJsonString(out, text);
    return out;
}

} // namespace

TEST(IpcCodecWriter, TextsAreEscapedAndReplacedAsTheLibraryDoes) {
    // The cases cover the short escapes, other control bytes, DEL, valid sequences of two to four
    // bytes, and each kind of invalid sequence the library replaces. They include bad bytes
    // followed by text that still needs escaping.
    const std::string cases[] = {
        "",
        "Zone_01.Call",
        "say \"hi\"",
        "back\\slash\\",
        std::string("\b\f\n\r\t"),
        std::string("nul\0in", 6),
        "\x01\x1f\x7f",
        "Zone S\xC3\xBC"
        "d",                                      // ü
        "\xE6\x97\xA5\xE6\x9C\xAC",               // CJK
        "\xF0\x9F\x94\x8A loud",                  // 4-byte sequence
        "\xEF\xBF\xBD already replaced",          // U+FFFD itself
        "\x80 lone continuation",                 // invalid from here on
        "cut \xC3",                               // sequence cut at the end
        "cut \xE2\x82",                           // longer sequence cut at the end
        "\xC0\xAF overlong",                      // overlong '/'
        "\xE0\x80\xAF overlong",                  // overlong, three bytes
        "\xED\xA0\x80 surrogate",                 // UTF-16 surrogate
        "\xF4\x90\x80\x80 past U+10FFFF",         // out of range
        "\xFF\xFE",                               // never valid
        "a\xE2\x82x\"quote after a bad byte\"",   // bad sequence, then escapes
        "ok \xC3\xA9 then bad \xC3 then \\ \x01", // mixed
    };
    // On failure the message repeats the case with ASCII-only output, so control and invalid bytes
    // show as readable escapes.
    for (const std::string& s : cases)
        EXPECT_EQ(written(s), "prefix:" + libraryDump(json(s)))
            << json(s).dump(-1, ' ', true, json::error_handler_t::replace);
}

TEST(IpcCodecWriter, ValuesAreWrittenAsTheLibraryDumpsThem) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The cases cover integer extremes, floats whose shortest text is awkward, negative zero, a
    // very small float, NaN and infinity, DATEs near zero and far from it, and texts that need
    // escaping and replacement.
    const Variant cases[] = {
        Variant(),
        Variant::fromI2(-5),
        Variant::fromI4(std::numeric_limits<std::int32_t>::min()),
        Variant::fromI4(std::numeric_limits<std::int32_t>::max()),
        Variant::fromUI4(std::numeric_limits<std::uint32_t>::max()),
        Variant::fromR4(0.1f),
        Variant::fromR4(1.0f),
        Variant::fromR4(-0.0f),
        Variant::fromR4(1e20f),
        Variant::fromR4(1.17549435e-38f),
        Variant::fromR4(nan),
        Variant::fromR4(inf),
        Variant::fromDate(45000.5),
        Variant::fromDate(0.0),
        Variant::fromDate(1e16),
        Variant::fromDate(1e-7),
        Variant::fromDate(-693593.0),
        Variant::fromBool(true),
        Variant::fromBool(false),
        Variant::fromBstr(""),
        Variant::fromBstr("<command name=\"Start\">\n\t\x02</command> \xC3"),
    };
    for (const Variant& v : cases) {
        std::string out;
        kitipc::writeVariant(out, v);
        // Both paths start from the same Variant: writeVariant appends text directly, while
        // encodeVariant builds a json value that the library then dumps. The type name labels a
        // failure.
        EXPECT_EQ(out, libraryDump(kitipc::encodeVariant(v))) << platform::varTypeName(v.vt());
    }
}

TEST(IpcCodecWriter, DataChangesAndReadValuesAreWrittenAsTheLibraryDumpsThem) {
    KitDataChange change;
    // The largest 32-bit unsigned handle, together with an id holding a quote, a backslash, a
    // two-byte sequence and a control byte, exercises both number range and escaping.
    change.itemHandle = 4294967295u;
    change.clientHandle = 17;
    change.itemId = std::string("Zone\"1\"\\Call\xC3\xA9\x01");
    change.value = Variant::fromR4(3.25f);
    change.quality = 0xC0;
    change.timeStamp.value = 134102712000000000ull;
    change.result = S_OK;
    // A copy with an invalid id byte, an empty value, a failure result and a zero time stamp, to
    // check the failure form of a line.
    KitDataChange bad = change;
    bad.itemId = std::string("bad \xFF id");
    bad.value = Variant();
    bad.result = OPC_E_BADTYPE;
    bad.timeStamp.value = 0;
    KitDataChange text = change;
    text.value = Variant::fromBstr("<command name=\"Stop\">\n\x01</command>");
    // A default-constructed change is written too, so fields left at their defaults must also
    // match.
    for (const KitDataChange& c : {change, bad, text, KitDataChange{}}) {
        std::string out;
        kitipc::writeDataChange(out, c);
        EXPECT_EQ(out, libraryDump(kitipc::encodeDataChange(c)));
    }

    KitItemValue value;
    value.itemId = "Call_0";
    value.value = Variant::fromBstr("0");
    value.quality = 192;
    value.timeStamp.value = 134102712000000000ull;
    KitItemValue failed;
    // An id holding a cut three-byte sequence, with only a failure result set, checks the error
    // form of a read value.
    failed.itemId = "no \xE2\x82 such";
    failed.result = OPC_E_UNKNOWNITEMID;
    for (const KitItemValue& v : {value, failed}) {
        std::string out;
        kitipc::writeItemValue(out, v);
        EXPECT_EQ(out, libraryDump(kitipc::encodeItemValue(v)));
    }
}
