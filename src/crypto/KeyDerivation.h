// Password-based keys and deterministic key material.
//
// Every key the system derives from a password (crypto exports, certificate
// store, group and streamer media) is PBKDF2-HMAC-SHA-1 over the password
// with one fixed salt, 15000 iterations, 32 bytes: nodes and files agree only
// while that salt stays the same. All functions are safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// The salt of every password-derived key. Changing it makes every existing
// certificate store, secret and group key unreadable.
inline constexpr std::string_view kKeyDerivationSalt = "0434541e-578b-4796-b270-3dc9befcb765";
// Appended to the input of generateKeyMaterial; changing it changes every
// derived IV pool and generated mission.
inline constexpr std::string_view kKeyMaterialPepper = "048fa728-a21d-4f0d-b3c5-ad411bb78295";

inline constexpr std::size_t kDerivedKeyLength = 32;
inline constexpr unsigned kKeyDerivationIterations = 15000;
// Hex passwords longer than this many digits are refused by isValidHexPassword.
inline constexpr std::size_t kMaxHexPasswordDigits = 512;
// The most bytes generateKeyMaterial produces in one call.
inline constexpr std::size_t kMaxKeyMaterialLength = std::size_t{1} << 30;

using DerivedKey = std::array<std::uint8_t, kDerivedKeyLength>;

// PBKDF2 with HMAC-SHA-1 (RFC 8018) of `password` under `salt` into
// `outLength` bytes at `out`. False when OpenSSL fails (logged under
// "Crypto"); `out` then holds nothing usable.
bool pbkdf2HmacSha1(const void* password, std::size_t passwordLength, const void* salt, std::size_t saltLength,
                    unsigned iterations, std::uint8_t* out, std::size_t outLength);

// The 32-byte key of `password` (fixed salt, 15000 iterations) into `key`.
// Returns 32, or 0 when the derivation failed.
std::size_t deriveKey(const void* password, std::size_t passwordLength, std::uint8_t* key);

// Decodes `hexText` (an even number of hexadecimal digits, no separators) and
// derives its key into `key`. False, `key` untouched, with "crypto password
// size invalid" (null, empty, odd length, not hexadecimal) or "PBKDF2
// algorithm failed" logged at error level under "Crypto".
bool deriveKeyFromHexPassword(const char* hexText, DerivedKey& key);

// True for a non-null text of hexadecimal digit pairs, optionally with single
// ':' between pairs, of at most kMaxHexPasswordDigits characters (an odd
// length rounded down).
bool isValidHexPassword(const char* text);

// A deterministic stream of `count` bytes that every node derives alike from
// the same `input` and, when both are non-empty, the same certificate and
// private key (PEM texts). Used for IV pools and as a reproducible random
// stream. On success `output` holds exactly `count` bytes; on failure (an
// unreadable certificate or key, a count above kMaxKeyMaterialLength, an
// OpenSSL failure) it is empty and the result false. A count of 0 gives true
// and an empty output. Logs only OpenSSL's own failures.
bool generateKeyMaterial(const void* input, std::size_t inputLength, std::size_t count,
                         std::vector<std::uint8_t>& output, const char* certificatePem, const char* privateKeyPem);
