#pragma once
// How a communication unit makes one Open Interface call: refused while the controller is not
// connected, the controller's error turned into an HRESULT and a detail code, the controller's
// error code recorded, and calls answered as busy or as an internal error repeated.
//
// The number of attempts is fixed by the first failure: busy gives at most 20 attempts in all,
// an internal error at most 2, anything else 1; each failure replaces the outcome and the last
// error, so the outcome always describes the last attempt. Attempts are 250 ms apart.
//
// Thread contract: runs on the calling unit's thread, which it blocks during the pauses (through
// the sleep it is given). Only oi::ComError is handled; any other exception of the call passes
// through unchanged, without retry and without touching the last error.
#include "platform/HResult.h"

#include <cstdint>
#include <functional>

struct OiCallOutcome {
    HRESULT hr = S_OK;
    std::int32_t detail = 0; // OiCallDetail (srv/link/OiVocabulary.h)
    friend bool operator==(const OiCallOutcome&, const OiCallOutcome&) = default;
};

constexpr std::uint32_t kOiRetryPauseMs = 250;
constexpr int kOiBusyAttempts = 20;
constexpr int kOiInternalErrorAttempts = 2;

// Pauses the calling thread (the real one sleeps; tests count).
using OiSleep = std::function<void(std::uint32_t ms)>;
void oiSleepFor(std::uint32_t ms);

// connectionState: the unit's state when the call is asked for (1 disconnected, 2 connected,
// 3 running); read once by the caller. call: makes the Open Interface call once, raising
// oi::ComError when it fails. lastOiError: the unit's last Open Interface error (0..15), written
// after every failed attempt.
OiCallOutcome executeOiCall(std::uint32_t connectionState, const std::function<void()>& call,
                            std::int32_t& lastOiError, const OiSleep& sleep = oiSleepFor);
