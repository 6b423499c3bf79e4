// The cost of the key derivations a PKCS#12 bundle asks for, read from the
// bundle's own parameters before any derivation runs, and the budget one
// bundle may spend.
//
// A bundle names its own iteration counts (its MAC, each encrypted part,
// each shrouded key); a count of billions keeps a thread busy for minutes
// before even a wrong password shows. Costs are counted in iterations: the
// count of PBKDF2 or of a PKCS#5 v1 / PKCS#12 PBE, or N x r x p of scrypt.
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
// together. Tools write a few thousand iterations per derivation (OpenSSL
// 2048, Windows 2000, Java 10,000), the most careful 600,000 (GnuTLS, NSS),
// and a bundle needs three derivations (its MAC, its encrypted certificates,
// its private key), four with an empty password (the MAC is tried without
// one and with the empty one). Eight million iterations, two million for
// each of four, is a few seconds of one core.
inline constexpr std::uint64_t kMaxPkcs12Iterations = 8'000'000;

// The cost of deriving the key of the password-based encryption
// `algorithm`: PKCS#5 v1 and PKCS#12 PBE give their iteration count, PBES2
// that of its PBKDF2 or N x r x p of its scrypt. A count of 0 or an absent
// one costs 1, as OpenSSL takes it. False, with `error` telling why, when the
// parameters do not read, a number is negative or beyond 64 bits, or the
// algorithm is not a password-based encryption OpenSSL can open (so no key
// would be derived from it anyway).
bool pbeDerivationCost(const X509_ALGOR* algorithm, std::uint64_t& cost, std::string& error);

// The iteration count of the bundle's MAC key (1 when the bundle has no MAC
// or the count is absent); false with `error` when it is out of range.
bool macDerivationCost(const PKCS12* bundle, std::uint64_t& cost, std::string& error);

// The iterations one bundle may still spend.
class DerivationBudget {
public:
    explicit DerivationBudget(std::uint64_t limit) : limit_(limit) {}

    // Takes `cost` for the derivation of `what` ("the bundle's MAC", ...).
    // False, with `error` naming the count and the limit, when the cost is
    // above the limit alone or with what was taken before; nothing is taken
    // then.
    bool spend(std::uint64_t cost, const char* what, std::string& error);

    std::uint64_t spent() const { return spent_; }

private:
    std::uint64_t limit_;
    std::uint64_t spent_ = 0;
};

}  // namespace Crypto
