// Open Interface call execution: refusal while not connected, the error reduction, and the
// repeats of busy and internal-error answers, with the pauses counted instead of slept.
#include "srv/link/OiCallExecution.h"
#include "oi/ComError.h"
#include "oi/OiTypes.h"
#include "srv/link/OiVocabulary.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The controller's answers, one per attempt, the last one repeated: "" returns, "std" raises a
// foreign exception, any other text fails with that description and HRESULT 0x80040100 + attempt.
struct Case {
    const char* name;
    std::uint32_t state;
    std::vector<std::string> answers;
    int attempts;
    OiCallOutcome outcome; // hr 0 with a failure detail: the last attempt's HRESULT
    std::int32_t lastError;
};

constexpr HRESULT hrOf(int attempt) {
    return platform::hr(0x80040100u + static_cast<std::uint32_t>(attempt));
}

TEST(OiCallExecutionTest, AttemptsPausesOutcomeAndLastError) {
    const std::string busy = "OIERROR_ALREADY_BUSY", internal = "OIERROR_INTERNAL_ERROR";
    const Case cases[] = {
        {"busy every time", 2, {busy}, 20, {0, kDetailDeviceBusy}, 1},
        {"busy then success on the third", 3, {busy, busy, ""}, 3, {S_OK, kDetailSuccess}, 1},
        {"internal then busy", 2, {internal, busy}, 2, {0, kDetailDeviceBusy}, 1},
        {"internal twice", 2, {internal}, 2, {0, kDetailGeneralFailure}, 6},
        {"busy then internal keeps twenty", 2, {busy, internal}, 20, {0, kDetailGeneralFailure}, 6},
        {"unknown text", 2, {"controller on fire"}, 1, {0, kDetailGeneralFailure}, 15},
        {"no text", 2, {"-"}, 1, {0, kDetailGeneralFailure}, 15},
        {"OIERROR_OK on a failure", 3, {"OIERROR_OK"}, 1, {0, kDetailGeneralFailure}, 0},
        {"invalid parameters", 2, {"OIERROR_INVALID_PARAMETERS"}, 1, {0, kDetailInvalidParameter}, 7},
        {"no connection", 2, {"OIERROR_NO_CONNECTION"}, 1, {0, kDetailNoConnection}, 8},
        {"call gone", 2, {"OIERROR_CALL_NO_LONGER_EXISTS"}, 1, {0, kDetailCallNoLongerExists}, 14},
        {"bad credentials", 2, {"OIERROR_BAD_CREDENTIALS"}, 1, {0, kDetailGeneralFailure}, 4},
        {"success", 3, {""}, 1, {S_OK, kDetailSuccess}, 9},
        {"disconnected", 1, {""}, 0, {E_FAIL, kDetailNoConnection}, 9},
        {"no state", 0, {""}, 0, {E_FAIL, kDetailNoConnection}, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int attempts = 0;
        std::vector<std::uint32_t> pauses;
        std::int32_t lastError = 9;
        auto call = [&] {
            const std::string& a = c.answers[std::min<std::size_t>(attempts, c.answers.size() - 1)];
            ++attempts;
            if (a.empty()) {
                return;
            }
            throw oi::ComError(hrOf(attempts), a == "-" ? "" : a);
        };
        const OiCallOutcome got =
            executeOiCall(c.state, call, lastError, [&](std::uint32_t ms) { pauses.push_back(ms); });
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_EQ(pauses,
                  std::vector<std::uint32_t>(static_cast<std::size_t>(std::max(0, c.attempts - 1)), 250u));
        const bool lastAttemptsHr = c.outcome.hr == 0 && c.outcome.detail != kDetailSuccess;
        const HRESULT hr = lastAttemptsHr ? hrOf(c.attempts) : c.outcome.hr;
        EXPECT_EQ(got, (OiCallOutcome{hr, c.outcome.detail}));
        EXPECT_EQ(lastError, c.lastError);
    }
}

TEST(OiCallExecutionTest, ForeignExceptionsPassThroughUntouched) {
    std::int32_t lastError = 9;
    int attempts = 0;
    auto noSleep = [](std::uint32_t) {};
    EXPECT_THROW(
        executeOiCall(
            2, [&] { ++attempts, throw std::runtime_error("bad_alloc or worse"); }, lastError, noSleep),
        std::runtime_error);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(lastError, 9);

    // After a busy answer the repeat raises something else: it escapes, the busy code stays.
    attempts = 0;
    auto call = [&] {
        if (attempts++ == 0) {
            throw oi::ComError(E_FAIL, "OIERROR_ALREADY_BUSY");
        }
        throw 42;
    };
    EXPECT_THROW(executeOiCall(3, call, lastError, noSleep), int);
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(lastError, 1);
}

TEST(OiCallExecutionTest, DescriptionsAreWholeTextsAndFailuresAlwaysFail) {
    auto noSleep = [](std::uint32_t) {};
    struct Case {
        const char* name;
        HRESULT hr;
        std::string description;
        int attempts;
        OiCallOutcome outcome;
        std::int32_t lastError;
    };
    const std::vector<Case> cases = {
        // A NUL is part of the text: this is no busy answer, and it is not repeated.
        {"NUL inside",
         E_FAIL,
         std::string("OIERROR_ALREADY_BUSY\0tail", 25),
         1,
         {E_FAIL, kDetailGeneralFailure},
         kOiErrorOther},
        // A failure that claims success is still a failure, never read as a success.
        {"success code",
         S_FALSE,
         "OIERROR_NO_CONNECTION",
         1,
         {E_FAIL, kDetailNoConnection},
         oi::OIERROR_NO_CONNECTION},
        {"S_OK and busy",
         S_OK,
         "OIERROR_ALREADY_BUSY",
         kOiBusyAttempts,
         {E_FAIL, kDetailDeviceBusy},
         oi::OIERROR_ALREADY_BUSY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::int32_t lastError = 0;
        int attempts = 0;
        const OiCallOutcome got = executeOiCall(
            2, [&] { ++attempts, throw oi::ComError(c.hr, c.description); }, lastError, noSleep);
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_EQ(got, c.outcome);
        EXPECT_EQ(lastError, c.lastError);
    }
}

} // namespace
