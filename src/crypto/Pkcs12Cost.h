// The work of the key derivations a PKCS#12 bundle asks for, read from the
// bundle's own parameters before any derivation runs, and the budget one
// bundle may spend.
//
// A bundle names its own iteration counts, digests and ciphers (its MAC,
// each encrypted part, each shrouded key); the same count costs six times
// more with a SHA-512 digest and a key two digest blocks long than with
// SHA-256 and one block, and a count of billions keeps a thread busy for
// minutes before even a wrong password shows. Work is therefore counted in
// units of one iteration of PBKDF2 with HMAC-SHA256 deriving one 32-byte
// block: a derivation costs its iterations, times the digest blocks it
// derives (PBKDF2: one run per block of the key; the PKCS#12 key derivation:
// one per block of the key and one per block of the IV; PKCS#5 v1: one run
// for both), times its digest's weight. The weights were measured with
// OpenSSL 3 against PBKDF2-HMAC-SHA256 on x86-64 with SHA extensions, where
// SHA-1 and SHA-256 are cheapest, and rounded up. Only MD5, SHA-1 and the
// SHA-2 digests are accepted (others, such as Whirlpool, cost up to eight
// times as much and no tool picks them); scrypt counts N x r x p at the
// weight of one of its rounds.
//
// Free functions and a plain value without locks; any thread. Nothing here
// derives a key or logs.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>

// As <openssl/pkcs12.h> names it, without that header.
typedef struct PKCS12_st PKCS12;

namespace Crypto {

// What opening one bundle may spend on key derivations, all of them
// together, in units of one PBKDF2-HMAC-SHA256 iteration of one block: a few
// seconds of one core. A bundle needs three derivations (its MAC, its
// encrypted certificates, its private key), four with an empty password (the
// MAC is tried without one and with the empty one). Tools write 2048 to
// 600,000 iterations; the openssl CLI's defaults at two million iterations
// (a MAC of PKCS#12 SHA-256, AES-256 parts under PBKDF2-HMAC-SHA256) cost
// 4.8 million units, 5.6 million with an empty password, as do its -legacy
// bundles (SHA-1, RC2-40 and 3DES).
inline constexpr std::uint64_t kMaxPkcs12Work = 8'000'000;

// One key derivation: its work in units (rounded up) and what it is, for
// messages ("2048 iterations of PBKDF2-HMAC-SHA256 for 1 block").
struct DerivationCost {
    std::uint64_t work = 0;
    std::string description;
};

// The derivation of the key of the password-based encryption `algorithm`:
// PKCS#5 v1 and PKCS#12 PBE, PBES2 with PBKDF2 or scrypt. A count of 0 or an
// absent one is one iteration, as OpenSSL takes it. False, with `error`
// telling why, when the parameters do not read, a number is negative or
// beyond 64 bits, its digest is not accepted, or the algorithm or its cipher
// is not one OpenSSL can open (so no key would be derived from it anyway).
bool pbeDerivationCost(const X509_ALGOR* algorithm, DerivationCost& cost, std::string& error);

// The derivation of the bundle's MAC key (one block of its digest; 1 unit
// when the bundle has no MAC); false with `error` when its count is out of
// range or its digest is not accepted.
bool macDerivationCost(const PKCS12* bundle, DerivationCost& cost, std::string& error);

// The work one bundle may still spend.
class DerivationBudget {
public:
    explicit DerivationBudget(std::uint64_t limit) : limit_(limit) {}

    // Takes `cost` for the derivation of `what` ("the bundle's MAC", ...).
    // False, with `error` naming the derivation, its work and the limit, when
    // the work is above the limit alone or with what was taken before;
    // nothing is taken then.
    bool spend(const DerivationCost& cost, const char* what, std::string& error);

    std::uint64_t spent() const { return spent_; }

private:
    std::uint64_t limit_;
    std::uint64_t spent_ = 0;
};

}  // namespace Crypto
