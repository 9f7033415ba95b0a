#pragma once
// The log-on by challenge and response (docs/ncsim.md, "Log-on"): the controller hands out a
// fresh random nonce, the client answers with HMAC-SHA-256 keyed with the password over the nonce
// and the user name, and the controller computes the same and compares in constant time. The
// password itself never leaves the process. HMAC, SHA-256 and the random source are OpenSSL's.
//
// Thread contract: stateless free functions; any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace oi::logon {

// Bytes of a nonce; on the wire as twice as many lower-case hexadecimal digits.
constexpr std::size_t kNonceBytes = 32;
// Hexadecimal digits of a proof (HMAC-SHA-256).
constexpr std::size_t kProofDigits = 64;

// A new nonce from the operating system's random source, as hexadecimal text; empty when none
// could be drawn.
std::string makeNonce();
// True when nonce is a nonce as makeNonce() writes it.
bool isNonce(std::string_view nonce);
// HMAC-SHA-256(key: password, message: nonce "\n" user) as lower-case hexadecimal text.
std::string proof(std::string_view password, std::string_view nonce, std::string_view user);
// True when candidate is the proof for these values; the time taken does not depend on where a
// wrong candidate differs.
bool proofMatches(std::string_view password, std::string_view nonce, std::string_view user,
                  std::string_view candidate);

// Compares two secrets without stopping at the first difference, so the time taken does not tell
// how much of a guessed one was right.
bool sameSecret(std::string_view a, std::string_view b);

} // namespace oi::logon
