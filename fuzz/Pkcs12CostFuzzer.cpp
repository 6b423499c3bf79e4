// The cost of the key derivations a PKCS#12 bundle asks for, read from its
// parameters before anything is derived: the algorithm identifiers of
// encrypted parts and shrouded keys (PKCS#5 v1 and PKCS#12 PBE, PBES2 with
// PBKDF2 or scrypt) and the MAC of a whole bundle.
//
// Input:
//   0     0: a DER AlgorithmIdentifier; 1: a DER PKCS#12 bundle
//   1...  its bytes
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "crypto/Pkcs12Cost.h"

namespace {

// A cost read once is read again the same from the identifier written back.
void checkAlgorithm(const std::vector<std::uint8_t>& der) {
    const unsigned char* in = der.data();
    X509_ALGOR* algorithm = d2i_X509_ALGOR(nullptr, &in, static_cast<long>(der.size()));
    if (algorithm == nullptr) {
        return;
    }
    std::uint64_t cost = 0;
    std::string error;
    const bool read = Crypto::pbeDerivationCost(algorithm, cost, error);
    FUZZ_CHECK(read ? cost >= 1 : !error.empty(), "a cost, or a reason");

    unsigned char* out = nullptr;
    const int length = i2d_X509_ALGOR(algorithm, &out);
    if (length > 0) {
        const unsigned char* again = out;
        X509_ALGOR* copy = d2i_X509_ALGOR(nullptr, &again, length);
        FUZZ_CHECK(copy != nullptr, "written back, it reads");
        std::uint64_t copyCost = 0;
        std::string copyError;
        FUZZ_CHECK(Crypto::pbeDerivationCost(copy, copyCost, copyError) == read && copyCost == cost &&
                       copyError == error,
                   "the same cost from the same identifier");
        X509_ALGOR_free(copy);
    }
    OPENSSL_free(out);
    X509_ALGOR_free(algorithm);

    // Whatever the budget holds, it never takes more than its limit.
    Crypto::DerivationBudget budget(Crypto::kMaxPkcs12Iterations);
    if (read && budget.spend(cost, "it", error)) {
        FUZZ_CHECK(budget.spent() == cost && cost <= Crypto::kMaxPkcs12Iterations, "within the limit");
        budget.spend(cost, "it", error);
        FUZZ_CHECK(budget.spent() <= Crypto::kMaxPkcs12Iterations, "still within the limit");
    }
}

void checkBundle(const std::vector<std::uint8_t>& der) {
    const unsigned char* in = der.data();
    PKCS12* bundle = d2i_PKCS12(nullptr, &in, static_cast<long>(der.size()));
    if (bundle == nullptr) {
        return;
    }
    std::uint64_t cost = 0;
    std::string error;
    if (Crypto::macDerivationCost(bundle, cost, error)) {
        FUZZ_CHECK(cost >= 1, "a MAC costs at least one iteration");
        if (PKCS12_mac_present(bundle) != 1) {
            FUZZ_CHECK(cost == 1, "no MAC costs one");
        }
    } else {
        FUZZ_CHECK(PKCS12_mac_present(bundle) == 1 && !error.empty(), "only a MAC's count can be out of range");
    }
    PKCS12_free(bundle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    fuzz::InputReader input(data, size);
    switch (input.byte()) {
        case 0:
            checkAlgorithm(input.rest());
            break;
        case 1:
            checkBundle(input.rest());
            break;
        default:
            break;
    }
    return 0;
}
