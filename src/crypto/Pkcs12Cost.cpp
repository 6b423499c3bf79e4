#include "crypto/Pkcs12Cost.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <limits>
#include <memory>

namespace Crypto {
namespace {

template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using Pbe2Ptr = std::unique_ptr<PBE2PARAM, Freer<PBE2PARAM, PBE2PARAM_free>>;
using Pbkdf2Ptr = std::unique_ptr<PBKDF2PARAM, Freer<PBKDF2PARAM, PBKDF2PARAM_free>>;
using PbePtr = std::unique_ptr<PBEPARAM, Freer<PBEPARAM, PBEPARAM_free>>;
using ScryptPtr = std::unique_ptr<SCRYPT_PARAMS, Freer<SCRYPT_PARAMS, SCRYPT_PARAMS_free>>;

// A count as OpenSSL uses it: absent or 0 means one round.
bool countOf(const ASN1_INTEGER* value, std::uint64_t& count) {
    std::uint64_t n = 0;
    if (value != nullptr && ASN1_INTEGER_get_uint64(&n, value) != 1) {
        ERR_clear_error();
        return false;
    }
    count = n == 0 ? 1 : n;
    return true;
}

std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                         : a * b;
}

template <class Params>
Params* unpack(const ASN1_ITEM* item, const ASN1_TYPE* parameter) {
    Params* params = static_cast<Params*>(ASN1_TYPE_unpack_sequence(item, parameter));
    if (params == nullptr) {
        ERR_clear_error();
    }
    return params;
}

bool pbes2Cost(const ASN1_TYPE* parameter, std::uint64_t& cost, std::string& error) {
    const Pbe2Ptr pbes2(unpack<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), parameter));
    if (!pbes2 || pbes2->keyfunc == nullptr) {
        error = "its PBES2 parameters do not read";
        return false;
    }
    const int kdf = OBJ_obj2nid(pbes2->keyfunc->algorithm);
    if (kdf == NID_id_pbkdf2) {
        const Pbkdf2Ptr pbkdf2(unpack<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM), pbes2->keyfunc->parameter));
        if (!pbkdf2) {
            error = "its PBKDF2 parameters do not read";
            return false;
        }
        if (!countOf(pbkdf2->iter, cost)) {
            error = "its PBKDF2 iteration count is out of range";
            return false;
        }
        return true;
    }
    if (kdf == NID_id_scrypt) {
        const ScryptPtr scrypt(unpack<SCRYPT_PARAMS>(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbes2->keyfunc->parameter));
        std::uint64_t n = 0;
        std::uint64_t r = 0;
        std::uint64_t p = 0;
        if (!scrypt || !countOf(scrypt->costParameter, n) || !countOf(scrypt->blockSize, r) ||
            !countOf(scrypt->parallelizationParameter, p)) {
            error = "its scrypt parameters do not read";
            return false;
        }
        cost = saturatingProduct(saturatingProduct(n, r), p);
        return true;
    }
    error = "its PBES2 key derivation is not one OpenSSL knows";
    return false;
}

}  // namespace

bool pbeDerivationCost(const X509_ALGOR* algorithm, std::uint64_t& cost, std::string& error) {
    cost = 0;
    if (algorithm == nullptr) {
        error = "it names no algorithm";
        return false;
    }
    const int nid = OBJ_obj2nid(algorithm->algorithm);
    if (nid == NID_pbes2) {
        return pbes2Cost(algorithm->parameter, cost, error);
    }
    // PKCS#5 v1 and PKCS#12 PBE: the only other schemes OpenSSL opens, both
    // with PBEParameter (salt, iteration count).
    if (nid == NID_undef || EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, nullptr, nullptr, nullptr) != 1) {
        error = "it is not a password-based encryption OpenSSL knows";
        return false;
    }
    const PbePtr pbe(unpack<PBEPARAM>(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter));
    if (!pbe) {
        error = "its PBE parameters do not read";
        return false;
    }
    if (!countOf(pbe->iter, cost)) {
        error = "its iteration count is out of range";
        return false;
    }
    return true;
}

bool macDerivationCost(const PKCS12* bundle, std::uint64_t& cost, std::string& error) {
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, bundle);
    if (!countOf(iterations, cost)) {
        error = "its iteration count is out of range";
        return false;
    }
    return true;
}

bool DerivationBudget::spend(std::uint64_t cost, const char* what, std::string& error) {
    if (cost > limit_) {
        error = std::string(what) + " asks for " + std::to_string(cost) +
                " iterations of key derivation, above the limit of " + std::to_string(limit_);
        return false;
    }
    if (cost > limit_ - spent_) {
        error = std::string(what) + " asks for " + std::to_string(cost) +
                " iterations of key derivation, which brings the bundle to " +
                std::to_string(spent_ + cost) + " in all, above the limit of " + std::to_string(limit_);
        return false;
    }
    spent_ += cost;
    return true;
}

}  // namespace Crypto
