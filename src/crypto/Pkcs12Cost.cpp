/*
 * Prices the key derivations a PKCS#12 bundle asks for from their parameters alone, and keeps the
 * running total one bundle may spend. An algorithm goes either to the PBES2 branch, which prices
 * PBKDF2 or scrypt, or to the older schemes that carry a plain salt and count; the MAC has its own
 * entry. Each path ends in a digest or round weight, a saturated product and a text for messages,
 * or in a refusal with its reason. A caller must test the result, hand the cost to the budget and
 * derive only when both succeed, since nothing here stops a derivation by itself.
 */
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

// The free function is a template argument, so the deleter holds no state and no unique_ptr can be
// built with the wrong or a missing function.
template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using Pbe2Ptr = std::unique_ptr<PBE2PARAM, Freer<PBE2PARAM, PBE2PARAM_free>>;
using Pbkdf2Ptr = std::unique_ptr<PBKDF2PARAM, Freer<PBKDF2PARAM, PBKDF2PARAM_free>>;
using PbePtr = std::unique_ptr<PBEPARAM, Freer<PBEPARAM, PBEPARAM_free>>;
using ScryptPtr = std::unique_ptr<SCRYPT_PARAMS, Freer<SCRYPT_PARAMS, SCRYPT_PARAMS_free>>;
using CipherContextPtr = std::unique_ptr<EVP_CIPHER_CTX, Freer<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;

// One iteration's weight, in hundredths of a PBKDF2-HMAC-SHA256 iteration:
// as an HMAC (PBKDF2) and as a plain digest (the PKCS#12 derivation and
// PKCS#5 v1, which hash once per iteration).
struct DigestWeight {
    int nid;
    const char* name;
    // The digest's output length, which is what one run of a derivation yields, not the hash's
    // internal input block: SHA-256 has 32 here, not 64. It must not be zero, because blocksOf
    // divides by it.
    std::uint64_t blockBytes;
    std::uint64_t hmacWeight;
    std::uint64_t hashWeight;
};

// Also the list of accepted digests: one without a row is refused, so adding a row admits that
// digest for the MAC, PBKDF2 and both older schemes at once and needs both weights.
constexpr DigestWeight kDigests[] = {
    {NID_md5, "MD5", 16, 140, 70},
    {NID_sha1, "SHA-1", 20, 100, 40},
    {NID_sha224, "SHA-224", 28, 100, 40},
    {NID_sha256, "SHA-256", 32, 100, 40},
    {NID_sha384, "SHA-384", 48, 220, 100},
    {NID_sha512, "SHA-512", 64, 220, 100},
    {NID_sha512_224, "SHA-512/224", 28, 220, 100},
    {NID_sha512_256, "SHA-512/256", 32, 220, 100},
};

// scrypt's weight for each of its N x r x p rounds.
constexpr std::uint64_t kScryptRoundWeight = 650;

// The result points into the constant table and is never freed; null means the digest is not
// accepted, which callers report through digestRefusal.
const DigestWeight* digestWeight(int nid) {
    for (const DigestWeight& digest : kDigests) {
        if (digest.nid == nid) {
            return &digest;
        }
    }
    return nullptr;
}

std::string digestRefusal(int nid) {
    // NID_undef is tested first because OpenSSL has a short name even for it, which would
    // otherwise appear in the message in place of "(unknown)".
    const char* name = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
    return std::string("its digest ") + (name != nullptr ? name : "(unknown)") +
           " is not accepted (only MD5, SHA-1 and SHA-2)";
}

// A count as OpenSSL uses it: absent or 0 means one round.
bool countOf(const ASN1_INTEGER* value, std::uint64_t& count) {
    std::uint64_t n = 0;
    // The call fails for a negative number or one beyond 64 bits; an absent value skips it and
    // leaves n at 0, which becomes 1 below.
    if (value != nullptr && ASN1_INTEGER_get_uint64(&n, value) != 1) {
        ERR_clear_error();
        return false;
    }
    count = n == 0 ? 1 : n;
    return true;
}

std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b) {
    // Dividing first detects overflow without causing it, and the test of b keeps the division
    // from a zero divisor. A wrapped product would make a huge count look cheap: 2^63 times 2
    // would come out as 0.
    return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                         : a * b;
}

std::uint64_t blocksOf(std::uint64_t bytes, std::uint64_t blockBytes) {
    // Rounds up, with at least one block: a 24-byte key from SHA-1's 20-byte output takes (24 +
    // 19) / 20 = 2 blocks.
    return bytes == 0 ? 1 : (bytes + blockBytes - 1) / blockBytes;
}

// `rounds` at `weight` hundredths each, in whole units rounded up.
std::uint64_t workOf(std::uint64_t rounds, std::uint64_t weight) {
    const std::uint64_t hundredths = saturatingProduct(rounds, weight);
    // The remainder is tested apart because adding 99 before dividing could wrap a saturated
    // product. 2048 rounds at weight 40 are 81920 hundredths, so 820 units.
    return hundredths / 100 + (hundredths % 100 != 0 ? 1 : 0);
}

std::string blocksText(std::uint64_t blocks) {
    return std::to_string(blocks) + (blocks == 1 ? " block" : " blocks");
}

template <class Params>
Params* unpack(const ASN1_ITEM* item, const ASN1_TYPE* parameter) {
    // The cast is unchecked, so the item must describe the same type as Params. A parameter that
    // is absent or not a sequence gives null; otherwise the caller owns the result.
    Params* params = static_cast<Params*>(ASN1_TYPE_unpack_sequence(item, parameter));
    if (params == nullptr) {
        ERR_clear_error();
    }
    return params;
}

// The key length PBES2 derives for `encryption`: the cipher's, after its
// parameters are applied (RC2's names its own), as OpenSSL's decryption
// takes it; -1 when OpenSSL cannot set the cipher up.
int pbes2KeyLength(const X509_ALGOR* encryption) {
    const EVP_CIPHER* cipher = encryption != nullptr ? EVP_get_cipherbyobj(encryption->algorithm) : nullptr;
    const CipherContextPtr context(EVP_CIPHER_CTX_new());
    int length = -1;
    // The cipher is set up without a key or IV, because only its length is wanted; the parameters
    // can be applied only once the context has a cipher, so this order matters.
    if (cipher != nullptr && context &&
        EVP_CipherInit_ex(context.get(), cipher, nullptr, nullptr, nullptr, 0) == 1 &&
        EVP_CIPHER_asn1_to_param(context.get(), encryption->parameter) > 0) {
        length = EVP_CIPHER_CTX_get_key_length(context.get());
    }
    ERR_clear_error();
    return length;
}

// The key length comes from the cipher, and decides the price: 2048 iterations of HMAC-SHA1 for a
// 32-byte key need two 20-byte blocks, so 4096 units, while HMAC-SHA256 needs one block and 2048
// units.
bool pbkdf2Cost(const ASN1_TYPE* parameter, int keyLength, DerivationCost& cost, std::string& error) {
    const Pbkdf2Ptr pbkdf2(unpack<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM), parameter));
    if (!pbkdf2) {
        error = "its PBKDF2 parameters do not read";
        return false;
    }
    std::uint64_t iterations = 0;
    if (!countOf(pbkdf2->iter, iterations)) {
        error = "its PBKDF2 iteration count is out of range";
        return false;
    }
    // Without a PRF, PBKDF2 takes HMAC-SHA1.
    const int prf = pbkdf2->prf != nullptr ? OBJ_obj2nid(pbkdf2->prf->algorithm) : NID_hmacWithSHA1;
    int digestNid = NID_undef;
    // Translates the PRF's identifier into that of its underlying digest, the key under which the
    // weight table is searched.
    if (prf == NID_undef || EVP_PBE_find(EVP_PBE_TYPE_PRF, prf, nullptr, &digestNid, nullptr) != 1) {
        error = "its PBKDF2 PRF is not one OpenSSL knows";
        return false;
    }
    const DigestWeight* digest = digestWeight(digestNid);
    if (digest == nullptr) {
        error = digestRefusal(digestNid);
        return false;
    }
    // The cast relies on pbes2Cost having turned away a negative length; -1 would become an
    // enormous number of blocks.
    const std::uint64_t blocks = blocksOf(static_cast<std::uint64_t>(keyLength), digest->blockBytes);
    cost.work = workOf(saturatingProduct(iterations, blocks), digest->hmacWeight);
    cost.description = std::to_string(iterations) + " iterations of PBKDF2-HMAC-" + digest->name + " for " +
                       blocksText(blocks);
    return true;
}

bool pbes2Cost(const ASN1_TYPE* parameter, DerivationCost& cost, std::string& error) {
    const Pbe2Ptr pbes2(unpack<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), parameter));
    if (!pbes2 || pbes2->keyfunc == nullptr) {
        error = "its PBES2 parameters do not read";
        return false;
    }
    const int kdf = OBJ_obj2nid(pbes2->keyfunc->algorithm);
    if (kdf != NID_id_pbkdf2 && kdf != NID_id_scrypt) {
        error = "its PBES2 key derivation is not one OpenSSL knows";
        return false;
    }
    // Worked out before the branch, so a cipher that cannot be set up is refused for scrypt too,
    // although scrypt's price does not use the length.
    const int keyLength = pbes2KeyLength(pbes2->encryption);
    if (keyLength < 0) {
        error = "its PBES2 cipher is not one OpenSSL opens";
        return false;
    }
    if (kdf == NID_id_pbkdf2) {
        return pbkdf2Cost(pbes2->keyfunc->parameter, keyLength, cost, error);
    }
    const ScryptPtr scrypt(unpack<SCRYPT_PARAMS>(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbes2->keyfunc->parameter));
    std::uint64_t n = 0;
    std::uint64_t r = 0;
    std::uint64_t p = 0;
    if (!scrypt || !countOf(scrypt->costParameter, n) || !countOf(scrypt->blockSize, r) ||
        !countOf(scrypt->parallelizationParameter, p)) {
        error = "its scrypt parameters do not read";
        return false;
    }
    // Both products saturate, so three large factors cannot wrap into a small price. N 16384, r 8
    // and p 1 give 131072 rounds, at 6.5 units each 851968 units.
    cost.work = workOf(saturatingProduct(saturatingProduct(n, r), p), kScryptRoundWeight);
    cost.description = "scrypt with N " + std::to_string(n) + ", r " + std::to_string(r) + ", p " + std::to_string(p);
    return true;
}

// Separates the schemes priced per block of key and IV from the rest, which pbeDerivationCost
// prices as PKCS#5 v1 with a single run; a PKCS#12 scheme left out here would be priced too low.
bool isPkcs12Pbe(int nid) {
    switch (nid) {
        case NID_pbe_WithSHA1And128BitRC4:
        case NID_pbe_WithSHA1And40BitRC4:
        case NID_pbe_WithSHA1And3_Key_TripleDES_CBC:
        case NID_pbe_WithSHA1And2_Key_TripleDES_CBC:
        case NID_pbe_WithSHA1And128BitRC2_CBC:
        case NID_pbe_WithSHA1And40BitRC2_CBC:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool pbeDerivationCost(const X509_ALGOR* algorithm, DerivationCost& cost, std::string& error) {
    // Cleared first, so a refusal leaves zero work. Zero would pass any budget, which is why the
    // result must be checked before the cost is spent.
    cost = DerivationCost();
    if (algorithm == nullptr) {
        error = "it names no algorithm";
        return false;
    }
    const int nid = OBJ_obj2nid(algorithm->algorithm);
    // PBES2 is taken out first because its parameters nest a derivation and a cipher, and do not
    // have the salt and count layout read further down.
    if (nid == NID_pbes2) {
        return pbes2Cost(algorithm->parameter, cost, error);
    }
    // PKCS#5 v1 and PKCS#12 PBE: the only other schemes OpenSSL opens, both
    // with PBEParameter (salt, iteration count).
    int cipherNid = NID_undef;
    int digestNid = NID_undef;
    if (nid == NID_undef || EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, &cipherNid, &digestNid, nullptr) != 1) {
        error = "it is not a password-based encryption OpenSSL knows";
        return false;
    }
    const EVP_CIPHER* cipher = EVP_get_cipherbynid(cipherNid);
    if (cipher == nullptr) {
        error = "its cipher is not one OpenSSL opens";
        return false;
    }
    const DigestWeight* digest = digestWeight(digestNid);
    if (digest == nullptr) {
        error = digestRefusal(digestNid);
        return false;
    }
    const PbePtr pbe(unpack<PBEPARAM>(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter));
    std::uint64_t iterations = 0;
    if (!pbe) {
        error = "its PBE parameters do not read";
        return false;
    }
    if (!countOf(pbe->iter, iterations)) {
        error = "its iteration count is out of range";
        return false;
    }
    if (isPkcs12Pbe(nid)) {
        // The key and the IV each from a run of their own, at least one block
        // each (a cipher without an IV still derives one).
        const auto length = [](int bytes) { return static_cast<std::uint64_t>(bytes > 0 ? bytes : 0); };
        // Triple DES with SHA-1 has a 24-byte key, two blocks, and an 8-byte IV, one block: 2048
        // iterations become 6144 rounds at weight 40, so 2458 units.
        const std::uint64_t blocks = blocksOf(length(EVP_CIPHER_get_key_length(cipher)), digest->blockBytes) +
                                     blocksOf(length(EVP_CIPHER_get_iv_length(cipher)), digest->blockBytes);
        cost.work = workOf(saturatingProduct(iterations, blocks), digest->hashWeight);
        cost.description = std::to_string(iterations) + " iterations of the PKCS#12 key derivation with " +
                           digest->name + " for " + blocksText(blocks);
        return true;
    }
    cost.work = workOf(iterations, digest->hashWeight);
    cost.description = std::to_string(iterations) + " iterations of PKCS#5 v1 with " + digest->name;
    return true;
}

bool macDerivationCost(const PKCS12* bundle, DerivationCost& cost, std::string& error) {
    // This value also stays in place when a refusal follows, so the cost means something only when
    // the result is true.
    cost = DerivationCost{1, "no MAC"};
    if (PKCS12_mac_present(bundle) != 1) {
        return true;
    }
    const ASN1_INTEGER* iterations = nullptr;
    const X509_ALGOR* macAlgorithm = nullptr;
    // The pointers received are borrowed from the bundle: they must not be freed and are valid
    // only while it lives.
    PKCS12_get0_mac(nullptr, &macAlgorithm, nullptr, &iterations, bundle);
    std::uint64_t count = 0;
    if (!countOf(iterations, count)) {
        error = "its iteration count is out of range";
        return false;
    }
    const ASN1_OBJECT* object = nullptr;
    if (macAlgorithm != nullptr) {
        X509_ALGOR_get0(&object, nullptr, nullptr, macAlgorithm);
    }
    // A missing algorithm becomes NID_undef, which no row of the table has, so it ends in the
    // digest refusal instead of a null dereference.
    const int digestNid = object != nullptr ? OBJ_obj2nid(object) : NID_undef;
    const DigestWeight* digest = digestWeight(digestNid);
    if (digest == nullptr) {
        error = digestRefusal(digestNid);
        return false;
    }
    // The MAC key is one digest long: one block.
    cost.work = workOf(count, digest->hashWeight);
    cost.description = std::to_string(count) + " iterations of the PKCS#12 key derivation with " + digest->name +
                       " for 1 block";
    return true;
}

bool DerivationBudget::spend(const DerivationCost& cost, const char* what, std::string& error) {
    const std::string asked =
        std::string(what) + " asks for " + cost.description + ": " + std::to_string(cost.work) + " units of key-derivation work";
    // Tested apart from the running total so the message can tell a derivation too costly by
    // itself from one that only exceeds what is left.
    if (cost.work > limit_) {
        error = asked + ", above the limit of " + std::to_string(limit_) + " for a bundle";
        return false;
    }
    // The subtraction cannot wrap, since spent_ starts at 0 and grows only after this test, so it
    // stays within limit_; adding first could wrap under a very large limit. With a limit of
    // 8,000,000 and 5,000,000 spent, a cost of 4,000,000 passes the first test and fails here, as
    // 3,000,000 remain.
    if (cost.work > limit_ - spent_) {
        error = asked + ", which brings the bundle to " + std::to_string(spent_ + cost.work) +
                ", above the limit of " + std::to_string(limit_);
        return false;
    }
    // Charged before the derivation runs and not given back if that later fails, so trying the MAC
    // a second time is paid for twice.
    spent_ += cost.work;
    return true;
}

}  // namespace Crypto
