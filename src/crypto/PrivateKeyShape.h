// The parameters of a private key, read from its encoding before OpenSSL
// decodes it, and the bounds every key keeps.
//
// OpenSSL computes what a key's encoding leaves out while it decodes it: a
// DSA or DH key's public value (g to the power of the private value, modulo
// p) with no bound on p or on the private value, and an EC key's curve from
// parameters the key may spell out itself. A DSA key of a few kilobytes
// with parameters of tens of thousands of bits keeps a thread busy for
// minutes. Keys that people use are far smaller, so a key is read here
// first, and one whose numbers pass these bounds is refused before OpenSSL
// sees it:
// - RSA (and RSA-PSS): a modulus of up to 16384 bits (OpenSSL itself uses
//   no larger one), every other number of the key no longer;
// - DSA: p of up to 4096 bits (FIPS 186 stops at 3072), q of up to 256 bits,
//   g below p in size, the private value no longer than q;
// - DH (PKCS#3 and X9.42): p of up to 8192 bits (the largest named group,
//   ffdhe8192), every other number no longer than p;
// - EC: a named curve only (explicit parameters are refused, as certificate
//   profiles refuse them), a private value of at most 72 octets (sect571,
//   the largest named curve; P-521 takes 66);
// - X25519, X448, Ed25519 and Ed448 as they are (fixed sizes).
// Keys of other algorithms are refused: OpenSSL decodes no other.
//
// Free functions without state; any thread. Nothing here logs, or allocates
// but to join a key's octets written in pieces (BER) and to decode PEM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Crypto {

inline constexpr std::size_t kMaxRsaModulusBits = 16384;
inline constexpr std::size_t kMaxDsaPrimeBits = 4096;
inline constexpr std::size_t kMaxDsaSubprimeBits = 256;
inline constexpr std::size_t kMaxDhPrimeBits = 8192;
inline constexpr std::size_t kMaxEcPrivateKeyOctets = 72;
// The error of a key whose encoding does not read at all.
inline constexpr const char* kKeyDoesNotRead = "a key whose encoding does not read";

// How a private key is encoded: a PKCS#8 PrivateKeyInfo (the "PRIVATE KEY"
// of PEM, the key of a PKCS#12 bag), or one algorithm's own structure (the
// "RSA PRIVATE KEY", "DSA PRIVATE KEY" and "EC PRIVATE KEY" of PEM).
enum class PrivateKeyEncoding { kPkcs8, kRsa, kDsa, kEc };

// True when the private key encoded in `der` is within the bounds above.
// False with `error` telling what passes them, starting with the key's kind
// ("a DSA key whose p has 16400 bits, above the limit of 4096"), or "a key
// whose encoding does not read". A key that reads here may still be refused
// by OpenSSL for what it checks itself.
bool checkPrivateKeyShape(PrivateKeyEncoding encoding, const std::uint8_t* der, std::size_t size, std::string& error);

// True when every private key that `pemText` holds in the clear ("PRIVATE
// KEY", "RSA PRIVATE KEY", "DSA PRIVATE KEY", "EC PRIVATE KEY" blocks) is
// within the bounds above; else false with `error` as checkPrivateKeyShape
// gives it. Encrypted keys and other blocks are passed over: without a
// password OpenSSL decodes none of them.
bool checkPemPrivateKeys(std::string_view pemText, std::string& error);

}  // namespace Crypto
