/*
 * Implements executeOiCall. It checks the caller's connection state before any attempt. It then
 * loops: it calls, maps a caught oi::ComError's description to an error code and that code to a
 * detail, and pauses only through the sleep it is handed, so tests can count pauses instead of
 * waiting.
 */
#include "srv/link/OiCallExecution.h"

#include "oi/ComError.h"
#include "oi/OiTypes.h"
#include "srv/link/OiVocabulary.h"

#include <chrono>
#include <thread>

namespace {

// The only two connection states that let the call run; any other value returns E_FAIL with
// kDetailNoConnection and no attempt.
constexpr std::uint32_t kConnected = 2;
constexpr std::uint32_t kRunning = 3;

// Any code not listed, including kOiErrorOther (15) for an unrecognised name, gives general
// failure, the same as an internal error.
std::int32_t detailOf(std::int32_t code) {
    switch (code) {
    case oi::OIERROR_ALREADY_BUSY:
        return kDetailDeviceBusy;
    case oi::OIERROR_INTERNAL_ERROR:
        return kDetailGeneralFailure;
    case oi::OIERROR_INVALID_PARAMETERS:
        return kDetailInvalidParameter;
    case oi::OIERROR_NO_CONNECTION:
        return kDetailNoConnection;
    case oi::OIERROR_CALL_NO_LONGER_EXISTS:
        return kDetailCallNoLongerExists;
    default:
        return kDetailGeneralFailure;
    }
}

} // namespace

void oiSleepFor(std::uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

OiCallOutcome executeOiCall(std::uint32_t connectionState, const std::function<void()>& call,
                            std::int32_t& lastOiError, const OiSleep& sleep) {
    if (connectionState != kConnected && connectionState != kRunning) {
        return {E_FAIL, kDetailNoConnection};
    }
    int attempts = 1;
    // Only the first failure may raise attempts. For example, busy first sets 20, and the
    // decrement leaves 19, so there are 20 calls and 19 pauses in all. Busy arriving only on the
    // second failure leaves the count unchanged.
    bool first = true;
    for (;;) {
        OiCallOutcome outcome;
        try {
            call();
            return {S_OK, kDetailSuccess};
        } catch (const oi::ComError& e) {
            const std::int32_t code = oiErrorCodeFromText(e.description());
            lastOiError = code;
            // The HRESULT is taken from the exception unchanged; only the detail is derived from
            // the code.
            outcome = {e.error(), detailOf(code)};
            if (first && code == oi::OIERROR_ALREADY_BUSY) {
                attempts = kOiBusyAttempts;
            } else if (first && code == oi::OIERROR_INTERNAL_ERROR) {
                attempts = kOiInternalErrorAttempts;
            }
        }
        first = false;
        if (--attempts <= 0) {
            return outcome;
        }
        sleep(kOiRetryPauseMs);
    }
}
