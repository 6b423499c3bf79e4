// What a PKCS#12 bundle asks for, read before anything is parsed in full or
// derived: the work of the key derivations named by algorithm identifiers
// of encrypted parts and shrouded keys (PKCS#5 v1 and PKCS#12 PBE, PBES2
// with PBKDF2 or scrypt) and by the MAC of a whole bundle, the outline of a
// bundle's encoding (its size, parts and bags), and the parameters of a
// private key before OpenSSL decodes it.
//
// Input:
//   0     0: a DER AlgorithmIdentifier; 1: a DER PKCS#12 bundle; 2: a
//         bundle's outline; 3: a SafeContents to tally; 4: a private key
//   1...  its bytes; for 4, the encoding first (0 PKCS#8, 1 RSA, 2 DSA,
//         3 EC), then the key's DER bytes
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "crypto/Pkcs12Cost.h"
#include "crypto/Pkcs12Shape.h"
#include "crypto/PrivateKeyShape.h"

namespace {

// The work read from an identifier depends on what it says, not on how it
// is encoded: an identifier written back and read again as the same value
// costs the same. OpenSSL may write some odd encodings of a parameter back
// differently (a constructed element of tag 0, say); the value read back is
// compared, not the bytes.
void checkAlgorithm(const std::vector<std::uint8_t>& der) {
    const unsigned char* in = der.data();
    X509_ALGOR* algorithm = d2i_X509_ALGOR(nullptr, &in, static_cast<long>(der.size()));
    if (algorithm == nullptr) {
        return;
    }
    Crypto::DerivationCost cost;
    std::string error;
    const bool read = Crypto::pbeDerivationCost(algorithm, cost, error);
    FUZZ_CHECK(read ? cost.work >= 1 && !cost.description.empty() : !error.empty(), "a cost, or a reason");

    Crypto::DerivationCost again;
    std::string againError;
    FUZZ_CHECK(Crypto::pbeDerivationCost(algorithm, again, againError) == read && again.work == cost.work &&
                   again.description == cost.description && againError == error,
               "the same cost from the same identifier");

    unsigned char* out = nullptr;
    const int length = i2d_X509_ALGOR(algorithm, &out);
    if (length > 0) {
        const unsigned char* back = out;
        X509_ALGOR* copy = d2i_X509_ALGOR(nullptr, &back, length);
        if (copy != nullptr && X509_ALGOR_cmp(algorithm, copy) == 0) {
            Crypto::DerivationCost copyCost;
            std::string copyError;
            FUZZ_CHECK(Crypto::pbeDerivationCost(copy, copyCost, copyError) == read && copyCost.work == cost.work &&
                           copyError == error,
                       "the same cost from the same value written back");
        }
        X509_ALGOR_free(copy);
    }
    OPENSSL_free(out);
    X509_ALGOR_free(algorithm);

    // Whatever the budget holds, it never takes more than its limit.
    Crypto::DerivationBudget budget(Crypto::kMaxPkcs12Work);
    if (read && budget.spend(cost, "it", error)) {
        FUZZ_CHECK(budget.spent() == cost.work && cost.work <= Crypto::kMaxPkcs12Work, "within the limit");
        budget.spend(cost, "it", error);
        FUZZ_CHECK(budget.spent() <= Crypto::kMaxPkcs12Work, "still within the limit");
    }
}

void checkBundle(const std::vector<std::uint8_t>& der) {
    const unsigned char* in = der.data();
    PKCS12* bundle = d2i_PKCS12(nullptr, &in, static_cast<long>(der.size()));
    if (bundle == nullptr) {
        return;
    }
    Crypto::DerivationCost cost;
    std::string error;
    if (Crypto::macDerivationCost(bundle, cost, error)) {
        FUZZ_CHECK(cost.work >= 1, "a MAC costs at least one unit");
        if (PKCS12_mac_present(bundle) != 1) {
            FUZZ_CHECK(cost.work == 1, "no MAC costs one");
        }
    } else {
        FUZZ_CHECK(PKCS12_mac_present(bundle) == 1 && !error.empty(),
                   "only a MAC's count or digest can be refused");
    }
    PKCS12_free(bundle);
}

// The outline reads within the input and its bounds, and the parts listed
// lie within the safe.
void checkOutline(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> safe;
    std::string error;
    if (!Crypto::readPkcs12Outline(bytes.data(), bytes.size(), safe, error)) {
        FUZZ_CHECK(!error.empty() && safe.empty(), "a reason, and no safe");
        return;
    }
    FUZZ_CHECK(safe.size() <= bytes.size(), "the safe within the bundle");
    std::vector<Crypto::Pkcs12Part> parts;
    if (!Crypto::listPkcs12Parts(safe.data(), safe.size(), parts, error)) {
        FUZZ_CHECK(!error.empty() && parts.empty(), "a reason, and no parts");
        return;
    }
    FUZZ_CHECK(parts.size() <= Crypto::kMaxPkcs12Parts, "at most the bound of parts");
    for (const Crypto::Pkcs12Part& part : parts) {
        FUZZ_CHECK(part.length >= 2 && part.offset + part.length <= safe.size(), "a part within the safe");
    }
}

void checkBags(const std::vector<std::uint8_t>& bytes) {
    Crypto::Pkcs12BagTally tally;
    std::string error;
    // Added twice, as two parts of one bundle would be.
    for (int i = 0; i < 2; ++i) {
        if (!tally.add(bytes.data(), bytes.size(), error)) {
            FUZZ_CHECK(!error.empty(), "a reason");
            return;
        }
        FUZZ_CHECK(tally.bags() <= Crypto::kMaxPkcs12Bags && tally.certificates() <= Crypto::kMaxPkcs12Certificates &&
                       tally.certificates() <= tally.bags(),
                   "within the bounds and the input");
    }
}

// A key's verdict is a reason or none, the same every time.
void checkKey(Crypto::PrivateKeyEncoding encoding, const std::vector<std::uint8_t>& der) {
    std::string error;
    const bool within = Crypto::checkPrivateKeyShape(encoding, der.data(), der.size(), error);
    FUZZ_CHECK(within == error.empty(), "a reason exactly when refused");
    std::string again;
    FUZZ_CHECK(Crypto::checkPrivateKeyShape(encoding, der.data(), der.size(), again) == within && again == error,
               "the same verdict from the same key");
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
        case 2:
            checkOutline(input.rest());
            break;
        case 3:
            checkBags(input.rest());
            break;
        case 4: {
            const std::uint8_t encoding = input.byte();
            if (encoding <= static_cast<std::uint8_t>(Crypto::PrivateKeyEncoding::kSm2)) {
                checkKey(static_cast<Crypto::PrivateKeyEncoding>(encoding), input.rest());
            }
            break;
        }
        default:
            break;
    }
    return 0;
}
