// The Open Interface vocabulary: every text function at its edges, the unit-type mapping, the
// exact error-name match, the result reduction and the DATE conversion.
#include "srv/link/OiVocabulary.h"
#include "kit/SOCmnTrace.h"
#include "oi/OiTypes.h"
#include "srv/app/TraceSettings.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace {

// Pairs an input value with the exact text the function under test must return; T is signed for
// the state and event texts and unsigned for the diagnostic event types.
template <typename T>
struct TextRow {
    T value;
    const char* text;
};

// Each table starts one below the lowest known value and ends one above the highest, so both outer
// edges and every gap inside, such as 1 and 4 for the call states, must give that function's own
// fallback text.
TEST(OiVocabularyTest, StateAndEventTexts) {
    const TextRow<std::int32_t> calls[] = {
        {-1, "(unknown)"}, {0, "START"}, {1, "(unknown)"}, {2, "MESSAGES"}, {3, "LIVESPEECH"},
        {4, "(unknown)"},  {5, "END"},   {6, "ABORT"},     {7, "INACTIVE"}, {8, "(unknown)"}};
    for (const auto& r : calls) {
        EXPECT_STREQ(callStateText(r.value), r.text) << r.value;
    }
    const TextRow<std::int32_t> resources[] = {
        {-1, "(Unkown state)"}, {0, "FREE"}, {1, "IN USE"}, {2, "BGM"}, {3, "FAULTY"}, {4, "(Unkown state)"}};
    for (const auto& r : resources) {
        EXPECT_STREQ(resourceStateText(r.value), r.text) << r.value;
    }
    const TextRow<std::int32_t> alarms[] = {
        {-1, "(Unkown state)"}, {0, "active"}, {1, "acknowledged"}, {2, "inactive"}, {3, "(Unkown state)"}};
    for (const auto& r : alarms) {
        EXPECT_STREQ(alarmStateText(r.value), r.text) << r.value;
    }
    const TextRow<std::int32_t> groups[] = {{-1, "UNKNOWNDIAGEVENTGROUP"},
                                            {0, "CALLEVENTGROUP"},
                                            {1, "GENERALEVENTGROUP"},
                                            {2, "FAULTEVENTGROUP"},
                                            {3, "UNKNOWNDIAGEVENTGROUP"}};
    for (const auto& r : groups) {
        EXPECT_STREQ(diagEventGroupText(r.value), r.text) << r.value;
    }
    const TextRow<std::int32_t> actions[] = {
        {-1, "UNDEFINED"}, {0, "NEW"},     {1, "ACKNOWLEDGED"}, {2, "RESOLVED"},      {3, "RESET"},
        {4, "UPDATED"},    {5, "REMOVED"}, {6, "EXISTING"},     {7, "EXISTING_LAST"}, {8, "UNDEFINED"}};
    for (const auto& r : actions) {
        EXPECT_STREQ(diagEventActionText(r.value), r.text) << r.value;
    }
    const TextRow<std::int32_t> states[] = {{-1, "UNKNOWN"}, {0, "NEW"},   {1, "ACKNOWLEDGED"},
                                            {2, "RESOLVED"}, {3, "RESET"}, {4, "UNKNOWN"}};
    for (const auto& r : states) {
        EXPECT_STREQ(diagEventStateText(r.value), r.text) << r.value;
    }
    // The originator codes are probed one past each end: 0x477006 and 0x477008 both expect the
    // call event group text, while 0x477009 falls back to the no-originator text, so a value above
    // the range gives no separate unknown text.
    const TextRow<std::int32_t> originators[] = {{0x477002, "NOEVENTORIGINATOR"},
                                                 {0x477003, "UNITEVENTORIGINATOR"},
                                                 {0x477004, "OPENINTERFACEEVENTORIGINATOR"},
                                                 {0x477005, "CONTROLINPUTEVENTORIGINATOR"},
                                                 {0x477006, "CALLEVENTGROUP"},
                                                 {0x477008, "CALLEVENTGROUP"},
                                                 {0x477009, "NOEVENTORIGINATOR"}};
    for (const auto& r : originators) {
        EXPECT_STREQ(eventOriginatorText(r.value), r.text) << std::hex << r.value;
    }
}

// Codes are taken at the first and last known value of each block and just outside it, so the
// bounds of every block are pinned, not only the names inside it.
TEST(OiVocabularyTest, DiagEventTypeTexts) {
    const TextRow<std::uint32_t> rows[] = {
        {0, "UNKNOWNDIAGEVENTTYPE"},
        {1, "UNITNOTCONNECT"},
        {2, "UNKNOWNDIAGEVENTTYPE"},
        {4, "INUSE"},
        {0x467101, "UNKNOWNDIAGEVENTTYPE"},
        {0x467102, "CALLEND"},
        {0x467103, "CALLSTART"},
        {0x467106, "UNKNOWNDIAGEVENTTYPE"},
        {0x467107, "UNKNOWNDIAGEVENTTYPE"},
        {0x467200, "UNKNOWNDIAGEVENTTYPE"},
        {0x467201, "ACKNOWLEDGEMENT"},
        {0x467202, "BOOSTERSPARESWITCH"},
        {0x46720E, "UNITCONNECT"},
        {0x467212, "BOOSTERSPARESWITCHRETURN2"},
        {0x467213, "UNKNOWNDIAGEVENTTYPE"},
        {0x467300, "UNKNOWNDIAGEVENTTYPE"},
        {0x467301, "AMPFAILURE"},
        {0x46731B, "SYSTEMINPUTCONTACT"},
        {0x46731C, "UNITMISSING"},
        {0x46731D, "UNITNOTCONFIGURED"},
        {0x467320, "USERINJECTEDFAULT"},
        {0x46732E, "WLS2CCBSYNC"},
        {0x46732F, "AMPMISSING"},
        {0x467330, "UNKNOWNDIAGEVENTTYPE"},
    };
    for (const auto& r : rows) {
        EXPECT_STREQ(diagEventTypeText(r.value), r.text) << std::hex << r.value;
    }
    // 70 texts: 67 of the Open Interface, the two markers and the unknown one.
    int known = 0;
    // The loop covers 0x467000 up to but excluding 0x467400 and counts every code that yields a
    // known text, so an unlisted code inside that span that started to match would change the
    // count; 1 and 4 lie below the span and are not counted.
    for (std::uint32_t code = 0x467000; code < 0x467400; ++code) {
        known += std::string(diagEventTypeText(code)) != "UNKNOWNDIAGEVENTTYPE";
    }
    EXPECT_EQ(known, 67);
}

// Trace handler that keeps every emitted line, so the test can check which warnings the unit-type
// conversions write.
class LineCollector final : public SOCmnTraceHandler {
public:
    // Level and group are ignored; the line is copied into an owned string because the string_view
    // is only known to be valid during the call.
    void onTrace(std::uint32_t, std::uint32_t, std::string_view line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
};

TEST(OiVocabularyTest, UnitTypesAndDatapointTypes) {
    // Records whether a trace singleton already existed, so that afterwards the test destroys the
    // instance only when none existed before it ran.
    const bool hadTrace = SOCmnTrace::getInstance() != nullptr;
    SOCmnTrace* trace = SOCmnTrace::createInstance();
    auto* collector = new LineCollector;
    trace->setTraceHandler(collector);
    // The warning level is set to the kTraceGroupRcv group for the duration of the conversions;
    // the previous mask is kept so it can be put back.
    const std::uint32_t oldMask = trace->getLevelMask(SOCmnTrace::kLevelWarning);
    trace->setLevelMask(SOCmnTrace::kLevelWarning, kTraceGroupRcv);

    // Each pair is checked in both directions, so the two mappings must stay exact inverses for
    // these seven unit types; unit type 6 is absent here and is the value an unknown datapoint
    // maps back to.
    const std::pair<std::int32_t, std::uint32_t> rows[] = {{0, 5014}, {1, 5011}, {2, 5012}, {3, 5015},
                                                           {4, 5016}, {5, 5013}, {7, 5017}};
    for (const auto& [unit, datapoint] : rows) {
        EXPECT_EQ(TOIUnitType2Datapoint(unit), datapoint) << unit;
        EXPECT_EQ(Datapoint2TOIUnitType(datapoint), unit) << datapoint;
    }
    // Unknown unit types map to datapoint 1 and unknown datapoints to unit type 6; together these
    // seven failures are expected to produce the seven trace lines counted below.
    for (std::int32_t unknown : {-1, 6, 8}) {
        EXPECT_EQ(TOIUnitType2Datapoint(unknown), 1u) << unknown;
    }
    for (std::uint32_t unknown : {0u, 5001u, 5010u, 5018u}) {
        EXPECT_EQ(Datapoint2TOIUnitType(unknown), 6) << unknown;
    }
    // The lines are copied before the handler is detached and released, and mask and handler are
    // restored before any assertion, so a failing ASSERT cannot return early and leave the trace
    // set up for later tests.
    const auto lines = collector->lines;
    trace->setLevelMask(SOCmnTrace::kLevelWarning, oldMask);
    trace->setTraceHandler(nullptr);
    collector->release();
    if (!hadTrace) {
        SOCmnTrace::destroyInstance();
    }
    // Three unknown unit types come first, then four unknown datapoints, so the first line is a
    // unit-type warning, the last a datapoint warning, and both end in CR LF.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_NE(lines[0].find("CLV_CB"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("TOIUnitType2Datapoint: Unknown unit type !\r\n"), std::string::npos) << lines[0];
    EXPECT_NE(lines[6].find("Datapoint2TOIUnitType: Could not convert datapoint to unit !\r\n"),
              std::string::npos)
        << lines[6];
}

// Every code from 0 to 14 must round-trip through its name; any other text yields 15, whether it
// differs in case, has leading or trailing whitespace or a newline, or is only a prefix.
TEST(OiVocabularyTest, ErrorNamesMatchExactly) {
    for (std::int32_t code = 0; code < 15; ++code) {
        EXPECT_EQ(oiErrorCodeFromText(oi::oiErrorName(code)), code);
    }
    const char* const others[] = {"",         "oierror_already_busy",   "OIERROR_OK ", " OIERROR_OK",
                                  "OIERROR_", "OIERROR_ALREADY_BUSY\n", "Door open"};
    for (const char* t : others) {
        EXPECT_EQ(oiErrorCodeFromText(t), 15) << '"' << t << '"';
    }
    EXPECT_EQ(oiErrorCodeFromText("OIERROR_CALL_NO_LONGER_EXISTS"), 14);

    // Three outcomes: 0 is OK, 1 to 14 an Open Interface failure, and anything else, including
    // negatives and 15, a configuration failure.
    const TextRow<std::int32_t> global[] = {{-1, "Configuration failure"}, {0, "OK"},
                                            {1, "Open Interface failure"}, {14, "Open Interface failure"},
                                            {15, "Configuration failure"}, {16, "Configuration failure"}};
    for (const auto& r : global) {
        EXPECT_STREQ(globalErrorText(r.value), r.text) << r.value;
    }
}

// The rows pin the reduction: any success HRESULT, S_FALSE included, gives code 0 whatever the
// detail, while a failing one maps details 1, 4 and 5 to code 2 and every other detail, also 0 and
// -1, to code 1.
TEST(OiVocabularyTest, ResultReduction) {
    struct Row {
        HRESULT hr;
        std::int32_t detail;
        std::int32_t code;
    };
    const Row rows[] = {{S_OK, 0, 0},   {S_FALSE, 6, 0}, {S_OK, 4, 0},   {E_FAIL, 0, 1},
                        {E_FAIL, 1, 2}, {E_FAIL, 2, 1},  {E_FAIL, 3, 1}, {E_FAIL, 4, 2},
                        {E_FAIL, 5, 2}, {E_FAIL, 6, 1},  {E_FAIL, 7, 1}, {E_FAIL, -1, 1}};
    for (const auto& r : rows) {
        EXPECT_EQ(toUnitResult(r.hr, r.detail).getCode(), r.code) << r.hr << "/" << r.detail;
        // The overload carrying a value must reduce exactly the same way and hand the value
        // through unchanged.
        const auto withValue = toUnitResult(r.hr, r.detail, 4711ul);
        EXPECT_EQ(withValue.getCode(), r.code);
        EXPECT_EQ(withValue.getValue(), 4711ul);
    }
    // A result nobody set reads as "not carried out", like a future that is not done.
    EXPECT_EQ(ComUnitResult().getCode(), ComUnitResult::kNotCarriedOut);
    // A default-constructed value result compares equal to one built from code 2 and value 0.
    EXPECT_EQ(ComUnitRes<unsigned long>(), (ComUnitRes<unsigned long>(2, 0ul)));

    // Values without a text of their own, here -1, 2 and 7, all read as NoDetails.
    const TextRow<std::int32_t> details[] = {
        {-1, "NoDetails"},       {0, "Success"},        {1, "CallNoLongerExists"},
        {2, "NoDetails"},        {3, "GeneralFailure"}, {4, "NoConnection"},
        {5, "InvalidParameter"}, {6, "DeviceBusy"},     {7, "NoDetails"},
    };
    for (const auto& r : details) {
        EXPECT_STREQ(ComUnitResult::getText(r.value), r.text) << r.value;
    }
}

// Runs with the process time zone set to tz, restoring the previous one after.
class TimeZone {
public:
    // The previous TZ is copied into a string because the pointer from getenv may be invalidated
    // by the setenv that follows; tzset makes the C library reread the zone.
    explicit TimeZone(const char* tz) {
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        m_old = old ? old : "";
        setenv("TZ", tz, 1);
        tzset();
    }
    // An unset TZ is unset again rather than set to an empty string, which need not mean the same
    // to the C library.
    ~TimeZone() {
        if (m_had) {
            setenv("TZ", m_old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool m_had;
    std::string m_old;
};

// k1970 is 1970-01-01 00:00 UTC in 100 ns FILETIME ticks since 1601, and kDay is one day in such
// ticks, 86400 × 10^7; in UTC, DATE 25569.0 is that same instant.
TEST(OiVocabularyTest, DateToUtcFileTime) {
    constexpr std::uint64_t k1970 = 116444736000000000ull;
    constexpr std::uint64_t kDay = 864000000000ull;
    struct Row {
        platform::DATE date;
        bool ok;
        std::uint64_t value;
    };
    {
        TimeZone utc("UTC0");
        // Results land on whole milliseconds, 10000 ticks: 0.9996 s becomes 1 s, while 86399.9996
        // s stays at 86399.999 s, one millisecond short of the next day; -109205.0, the FILETIME
        // origin itself, and anything earlier fail.
        const Row rows[] = {
            {25569.0, true, k1970},
            {25569.5, true, k1970 + kDay / 2},
            {25569.0 + 1.5 / 86400, true, k1970 + 15000000},            // 1.5 s
            {25569.0 + 0.9996 / 86400, true, k1970 + 10000000},         // rounds up to the next second
            {25569.0 + 5.0 / 86400 - 1e-12, true, k1970 + 50000000},    // a hair below 00:00:05 is 00:00:05
            {25569.0 + 86399.9996 / 86400, true, k1970 + kDay - 10000}, // never into the next day
            {0.0, true, k1970 - 25569 * kDay},                          // 1899-12-30
            {-109204.5, true, kDay + kDay / 2},                         // 1601-01-02 12:00
            {-109204.25, true, kDay + kDay / 4}, // 06:00: before 1899 the fraction still counts forward
            {-109205.0, false, 0},               // 1601-01-01 00:00
            {-109206.0, false, 0},
            {3000000.0, false, 0}, // past the year 9999
            {std::numeric_limits<double>::quiet_NaN(), false, 0},
        };
        for (const auto& r : rows) {
            // ft starts at 12345 on each row, so the failing rows also check that ft is written
            // with 0 instead of being left as it was.
            platform::FileTime ft{12345};
            EXPECT_EQ(variantTimeToFileTime(r.date, ft), r.ok) << r.date;
            EXPECT_EQ(ft.value, r.value) << r.date;
        }
    }
    {
        // Local time one hour ahead of UTC: the same DATE is one hour earlier in UTC.
        TimeZone plusOne("XST-1");
        // "XST-1" is a POSIX zone one hour east of UTC, so local midnight of 1970-01-01 is k1970
        // minus kDay / 24.
        platform::FileTime ft;
        EXPECT_TRUE(variantTimeToFileTime(25569.0, ft));
        EXPECT_EQ(ft.value, k1970 - kDay / 24);
        // 1601-01-02 00:45 local is still 1601-01-01 in UTC: representable.
        EXPECT_TRUE(variantTimeToFileTime(-109204.03125, ft));
        EXPECT_EQ(ft.value, kDay - kDay / 96);
    }
}

} // namespace
