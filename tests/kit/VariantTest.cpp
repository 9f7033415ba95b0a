// The platform's VARIANT, DATE and FILETIME stand-ins as the kit uses them.
#include <gtest/gtest.h>

#include "platform/FileTime.h"
#include "platform/Variant.h"

using platform::Variant;

namespace {

// Each case converts `from` to type `to` through changeType and checks the result code; `expected`
// is compared only when that code succeeds, so failing cases leave it empty. The DATE cases count
// days from DATE 0.0: 2.5 is day 2 plus half a day, hence the noon reading, and the text of that
// calendar time converts back to 2.5. A true bool becomes -1, not 1, and false becomes the text
// "False".
TEST(VariantTest, Conversions) {
    struct Case {
        Variant from;
        VARTYPE to;
        HRESULT hr;
        Variant expected;
    } cases[] = {
        {Variant::fromI4(-5), VT_BSTR, S_OK, Variant::fromBstr("-5")},
        {Variant::fromUI4(4000000000u), VT_BSTR, S_OK, Variant::fromBstr("4000000000")},
        {Variant::fromUI4(4000000000u), VT_I4, DISP_E_OVERFLOW, {}},
        {Variant::fromI4(-1), VT_UI4, DISP_E_OVERFLOW, {}},
        {Variant::fromI4(7), VT_UI4, S_OK, Variant::fromUI4(7)},
        {Variant::fromBstr(" 42 "), VT_I4, S_OK, Variant::fromI4(42)},
        {Variant::fromBstr("+42"), VT_UI4, S_OK, Variant::fromUI4(42)},
        {Variant::fromBstr("4x"), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {Variant::fromBstr(""), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {Variant::fromBstr("99999999999"), VT_I4, DISP_E_OVERFLOW, {}},
        {Variant::fromBstr("TRUE"), VT_BOOL, S_OK, Variant::fromBool(true)},
        {Variant::fromBstr("0"), VT_BOOL, S_OK, Variant::fromBool(false)},
        {Variant::fromBool(true), VT_I4, S_OK, Variant::fromI4(-1)},
        {Variant::fromBool(false), VT_BSTR, S_OK, Variant::fromBstr("False")},
        {Variant::fromI4(3), VT_BOOL, S_OK, Variant::fromBool(true)},
        {Variant(), VT_I4, S_OK, Variant::fromI4(0)},
        {Variant(), VT_BSTR, S_OK, Variant::fromBstr("")},
        {Variant::fromBstr("2026-12-13T16:45:07.089"), VT_BSTR, S_OK,
         Variant::fromBstr("2026-12-13T16:45:07.089")},
        {Variant::fromDate(2.5), VT_BSTR, S_OK, Variant::fromBstr("1900-01-01T12:00:00.000")},
        {Variant::fromBstr("1900-01-01 12:00:00"), VT_DATE, S_OK, Variant::fromDate(2.5)},
        {Variant::fromBstr("1899-12-30"), VT_DATE, S_OK, Variant::fromDate(0.0)},
        {Variant::fromBstr("noon"), VT_DATE, DISP_E_TYPEMISMATCH, {}},
        {Variant::fromDate(2.4), VT_I4, S_OK, Variant::fromI4(2)},
        {Variant::fromR4(100.0f), VT_UI4, S_OK, Variant::fromUI4(100)},
        {Variant::fromI4(1), static_cast<VARTYPE>(99), DISP_E_BADVARTYPE, {}},
    };
    for (const Case& k : cases) {
        // The trace names both ends of the conversion, so a failure inside this loop shows which
        // case it came from.
        SCOPED_TRACE(k.from.toString() + " -> " + platform::varTypeName(k.to));
        // A new default Variant for each case, so a result left over from an earlier case cannot
        // match by accident.
        Variant out;
        EXPECT_EQ(k.from.changeType(k.to, out), k.hr);
        if (SUCCEEDED(k.hr)) {
            EXPECT_EQ(out, k.expected);
        }
    }
    // Equality compares the type as well as the value, which is why each expected result is built
    // with its exact type.
    EXPECT_NE(Variant::fromI4(1), Variant::fromUI4(1)) << "equal means same type and value";
}

TEST(VariantTest, Utf8Validity) {
    EXPECT_TRUE(platform::isValidUtf8("Zone \xC3\xBC"
                                      "ber"));
    EXPECT_TRUE(platform::isValidUtf8("\xF0\x9F\x94\x8A"));
    EXPECT_FALSE(platform::isValidUtf8("\xC3"));             // cut short
    EXPECT_FALSE(platform::isValidUtf8("\xC0\xAF"));         // overlong
    EXPECT_FALSE(platform::isValidUtf8("\xED\xA0\x80"));     // surrogate
    EXPECT_FALSE(platform::isValidUtf8("\xF4\x90\x80\x80")); // beyond U+10FFFF
    EXPECT_FALSE(platform::isValidUtf8("\xFF"));
}

// The kit's DATE conversion: the time of day rounded to milliseconds, never past 23:59:59.999;
// dates before 1899-12-30 keep the fraction as the time of day. Every calendar time reads back
// as it was made, also the whole seconds whose DATE lies a hair below them.
TEST(VariantTest, DateToCalendarTime) {
    struct Case {
        platform::DATE date;
        int y, mo, d, h, mi, s, ms;
    } cases[] = {
        {0.0, 1899, 12, 30, 0, 0, 0, 0},
        {-1.25, 1899, 12, 29, 6, 0, 0, 0},
        {46369.700776, 2026, 12, 13, 16, 49, 7, 46},
        {1.0 - 1e-9, 1899, 12, 30, 23, 59, 59, 999},
    };
    // 0.700776 of a day is 60547.046 seconds, which reads as 16:49:07 and 46 ms once rounded to
    // milliseconds. 1.0 - 1e-9 falls less than a millisecond short of the next day, yet it stays
    // at 23:59:59.999 rather than rounding over.
    for (const Case& k : cases) {
        platform::LocalTime t;
        ASSERT_TRUE(platform::dateToLocalTime(k.date, t)) << k.date;
        EXPECT_EQ(t.year, k.y);
        EXPECT_EQ(t.month, k.mo);
        EXPECT_EQ(t.day, k.d);
        EXPECT_EQ(t.hour, k.h);
        EXPECT_EQ(t.minute, k.mi);
        EXPECT_EQ(t.second, k.s);
        EXPECT_EQ(t.millisecond, k.ms) << k.date;
    }
    for (int year : {1899, 2026}) {
        for (int ms : {0, 1, 999}) {
            int wrong = 0;
            // Every second of one day, with 0, 1 and 999 milliseconds, must survive the trip to
            // DATE and back. Mismatches are counted rather than asserted, so one bad conversion
            // does not flood the output.
            for (int s = 0; s < 86400; ++s) {
                // The year 1899 puts this day before DATE 0, where the DATE is negative. The third
                // field is left 0; as the formatting test below shows, it does not appear in the
                // calendar time.
                const platform::LocalTime made{year, 12, 0, 29, s / 3600, s / 60 % 60, s % 60, ms};
                platform::DATE date = 0;
                platform::LocalTime back;
                ASSERT_TRUE(platform::localTimeToDate(made, date));
                ASSERT_TRUE(platform::dateToLocalTime(date, back));
                wrong += back.year != made.year || back.month != made.month || back.day != made.day ||
                         back.hour != made.hour || back.minute != made.minute || back.second != made.second ||
                         back.millisecond != made.millisecond;
            }
            EXPECT_EQ(wrong, 0) << year << " ms " << ms;
        }
    }
    platform::Variant text;
    // Two seconds is not an exact binary fraction of a day, so the DATE lies just off the second.
    // The text must still round to 00:00:02.000 and not show 00:00:01.999.
    ASSERT_EQ(platform::Variant::fromDate(46022.0 + 2.0 / 86400.0).changeType(VT_BSTR, text), S_OK);
    EXPECT_EQ(text.bstr(), "2025-12-31T00:00:02.000");

    platform::LocalTime t;
    // DATEs this far before and after zero are outside what the conversion accepts, so it reports
    // failure.
    EXPECT_FALSE(platform::dateToLocalTime(-700000.0, t));
    EXPECT_FALSE(platform::dateToLocalTime(3000000.0, t));
    platform::DATE d = 0;
    // The fourth field is the day of the month, and month 2 has no day 30, so the conversion
    // fails.
    EXPECT_FALSE(platform::localTimeToDate(platform::LocalTime{2026, 2, 0, 30, 0, 0, 0, 0}, d));
}

TEST(VariantTest, FileTimeRoundTrips) {
    // A count with a non-zero millisecond part, so the round trip would show any loss below the
    // second.
    const std::int64_t ms = 1765000000123;
    EXPECT_EQ(platform::FileTime::fromUnixMs(ms).toUnixMs(), ms);
    // The value at Unix time zero is pinned exactly, so fromUnixMs cannot drift by an offset that
    // toUnixMs would then undo.
    EXPECT_EQ(platform::FileTime::fromUnixMs(0).value, 116444736000000000ull);
    platform::FileTime back;
    // Going through the local calendar time and back must give the same millisecond count.
    ASSERT_TRUE(platform::localTimeToFileTime(platform::toLocalTime(ms), back));
    EXPECT_EQ(back.toUnixMs(), ms);
    // The third field, 5 here, does not appear in the text, and the milliseconds are padded to
    // three digits.
    EXPECT_EQ(platform::formatIso8601(platform::LocalTime{2027, 1, 5, 1, 0, 0, 0, 5}),
              "2027-01-01T00:00:00.005");
}

} // namespace
