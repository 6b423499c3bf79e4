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
// - EC (and SM2): a named curve, given by its name or spelled out by
//   parameters that are exactly a named curve's (older tools and some
//   hardware write those; parameters of at most 1024 octets, which OpenSSL
//   reads only to compare them with its named curves); parameters that name
//   no curve are refused. A private value of at most 72 octets (sect571, the
//   largest named curve; P-521 takes 66);
// - X25519, X448, Ed25519 and Ed448 as they are (fixed sizes).
// Keys of other algorithms are refused: OpenSSL decodes no other.
//
// Free functions without state; any thread. Nothing here logs, or allocates
// but to join a key's octets written in pieces (BER), to decode PEM and to
// compare a curve's parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace Crypto {

inline constexpr std::size_t kMaxRsaModulusBits = 16384;
inline constexpr std::size_t kMaxDsaPrimeBits = 4096;
inline constexpr std::size_t kMaxDsaSubprimeBits = 256;
inline constexpr std::size_t kMaxDhPrimeBits = 8192;
inline constexpr std::size_t kMaxEcPrivateKeyOctets = 72;
// The longest explicit curve parameters read (a named curve's take at most
// 455 octets, secp521r1's).
inline constexpr std::size_t kMaxEcParametersOctets = 1024;
// The error of a key whose encoding does not read at all.
inline constexpr const char* kKeyDoesNotRead = "a key whose encoding does not read";

// How a private key is encoded: a PKCS#8 PrivateKeyInfo (the "PRIVATE KEY"
// of PEM, the key of a PKCS#12 bag), or one algorithm's own structure (the
// "RSA PRIVATE KEY", "DSA PRIVATE KEY", "EC PRIVATE KEY" and "SM2 PRIVATE
// KEY" of PEM; SM2's is EC's, on the SM2 curve).
enum class PrivateKeyEncoding { kPkcs8, kRsa, kDsa, kEc, kSm2 };

// True when the private key encoded in `der` is within the bounds above.
// False with `error` telling what passes them, starting with the key's kind
// ("a DSA key whose p has 16400 bits, above the limit of 4096"), or "a key
// whose encoding does not read". A key that reads here may still be refused
// by OpenSSL for what it checks itself.
bool checkPrivateKeyShape(PrivateKeyEncoding encoding, const std::uint8_t* der, std::size_t size, std::string& error);

// A private key that a PEM block holds in the clear: the block's bytes and
// how they are encoded. Valid while the visit that gives it runs.
struct PemPrivateKey {
    PrivateKeyEncoding encoding;
    const std::uint8_t* der;
    std::size_t size;
};

// Calls `visit` with each private key that `pemText` holds in the clear, in
// the order of its blocks, until `visit` returns false. What OpenSSL 3
// decodes a key from under a private key's name is read, whatever the case
// of the algorithm's name:
// - "PRIVATE KEY", and "ENCRYPTED PRIVATE KEY" holding a PrivateKeyInfo in
//   the clear (OpenSSL takes that too): PKCS#8;
// - "RSA PRIVATE KEY", "DSA PRIVATE KEY" and "EC PRIVATE KEY" (the name in
//   any case), "SM2 PRIVATE KEY": the algorithm's own structure, or PKCS#8.
// A block sealed with a password (an EncryptedPrivateKeyInfo, or a
// "Proc-Type: 4,ENCRYPTED" header) is passed over, since no password is
// ever given, and so is one under any other header of more than 10
// characters, which OpenSSL refuses (it passes a shorter one over and reads
// the block). Blocks of other names are
// passed over, although OpenSSL also finds a private key in a few ("RSA
// PUBLIC KEY", "DSA PARAMETERS", "EC PARAMETERS", "DH PARAMETERS"): no tool
// writes one there, and a key is only ever read as this function finds it.
void visitPemPrivateKeys(std::string_view pemText, const std::function<bool(const PemPrivateKey&)>& visit);

// True when no private key that `pemText` holds in the clear
// (visitPemPrivateKeys) passes the bounds above; else false with `error` as
// checkPrivateKeyShape gives it. A block whose bytes do not read as a key is
// passed over, as OpenSSL passes it over.
bool checkPemPrivateKeys(std::string_view pemText, std::string& error);

}  // namespace Crypto
