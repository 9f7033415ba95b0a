/*
 * Implements the log-on helpers: nonces from OpenSSL's random source, HMAC-SHA-256 proofs, and
 * comparisons whose running time does not depend on where the inputs differ. Every value crosses
 * as lower-case hex written by toHex. Buffers that held random bytes or a MAC are wiped with
 * OPENSSL_cleanse before returning.
 */
#include "oi/OiTcpLogOn.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <climits>

namespace oi::logon {

namespace {

std::string toHex(const unsigned char* bytes, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        // Two digits per byte, high nibble first: the byte 0xA7 gives "a7".
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return out;
}

} // namespace

std::string makeNonce() {
    std::array<unsigned char, kNonceBytes> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return {};
    std::string out = toHex(bytes.data(), bytes.size());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return out;
}

bool isNonce(std::string_view nonce) {
    if (nonce.size() != 2 * kNonceBytes)
        return false;
    // Accepts only the lower-case digits that toHex writes; upper-case hex is rejected.
    for (char c : nonce)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

std::string proof(std::string_view password, std::string_view nonce, std::string_view user) {
    std::string message;
    message.reserve(nonce.size() + 1 + user.size());
    // The newline keeps the nonce and the user name apart in the signed message.
    message.append(nonce).append("\n").append(user);
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int length = 0;
    // An empty key is given as a valid pointer: HMAC() takes a null key as "no key set".
    static const unsigned char kEmpty = 0;
    const void* key = password.empty() ? static_cast<const void*>(&kEmpty) : password.data();
    // The key length must fit HMAC's int. An oversize password or a failed HMAC gives an empty
    // proof, which connect() treats as no possible log-on.
    if (password.size() > static_cast<std::size_t>(INT_MAX) ||
        !HMAC(EVP_sha256(), key, static_cast<int>(password.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &length))
        return {};
    std::string out = toHex(mac.data(), length);
    OPENSSL_cleanse(mac.data(), mac.size());
    return out;
}

bool proofMatches(std::string_view password, std::string_view nonce, std::string_view user,
                  std::string_view candidate) {
    std::string expected = proof(password, nonce, user);
    // An empty proof from a failure never matches, even an empty candidate, because its size is
    // not kProofDigits.
    const bool same = expected.size() == kProofDigits && candidate.size() == expected.size() &&
                      CRYPTO_memcmp(expected.data(), candidate.data(), expected.size()) == 0;
    OPENSSL_cleanse(expected.data(), expected.size());
    return same;
}

bool sameSecret(std::string_view a, std::string_view b) {
    // A length difference sets diff at the outset, and the loop still runs to the longer length,
    // padding the shorter with zero bytes: "ab" against "abc" compares 'c' with 0 and returns
    // false.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::size_t n = a.size() > b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto ca = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto cb = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        diff |= static_cast<unsigned char>(ca ^ cb);
    }
    return diff == 0;
}

} // namespace oi::logon
