// PKCS#12 bundles with chosen iteration counts, built with OpenSSL's own
// PKCS#12 functions. A part whose count is "costly" is made without
// deriving its key: its parameters name the count and its ciphertext is
// filler, which a reader must refuse before it would decrypt it. Every
// other part is real, sealed with `password`.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cryptotest {

enum class Pbe { kPbes2Pbkdf2, kPkcs12TripleDes, kPbes2Scrypt };

struct BundleCosts {
    static constexpr int kCheap = 2048;
    // The MAC's iteration count.
    int mac = kCheap;
    // The encrypted part holding the certificate.
    int certificates = kCheap;
    Pbe certificatesPbe = Pbe::kPbes2Pbkdf2;
    // The shrouded key (for scrypt, the parallelisation p with N 16384 and
    // r 8), in a plain part or inside an encrypted one.
    int key = kCheap;
    Pbe keyPbe = Pbe::kPbes2Pbkdf2;
    bool keyInsideEncryptedPart = false;
};

// The algorithm identifier of `pbe` with `count`, made without deriving.
inline X509_ALGOR* pbeAlgorithm(Pbe pbe, int count) {
    switch (pbe) {
        case Pbe::kPbes2Pbkdf2:
            return PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), count, nullptr, 0, nullptr, NID_hmacWithSHA256);
        case Pbe::kPkcs12TripleDes:
            return PKCS5_pbe_set(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, count, nullptr, 0);
        case Pbe::kPbes2Scrypt:
            return PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, 16384, 8,
                                         static_cast<std::uint64_t>(count));
    }
    return nullptr;
}

inline int pbeNid(Pbe pbe) {
    return pbe == Pbe::kPkcs12TripleDes ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : NID_aes_256_cbc;
}

inline bool isCheap(int count) {
    return count <= BundleCosts::kCheap;
}

// The DER bytes of a bundle of `certificatePem` and `keyPem`; empty when
// OpenSSL refuses to build it.
inline std::vector<std::uint8_t> buildBundle(const std::string& certificatePem, const std::string& keyPem,
                                             const char* password, const BundleCosts& costs) {
    BIO* certificateBio = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
    BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    X509* certificate = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(certificateBio);
    BIO_free(keyBio);

    STACK_OF(PKCS12_SAFEBAG)* certificateBags = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* keyBags = nullptr;
    STACK_OF(PKCS7)* parts = sk_PKCS7_new_null();
    bool ok = certificate != nullptr && key != nullptr && PKCS12_add_cert(&certificateBags, certificate) != nullptr;

    // The key: real, or shrouded with filler under a costly algorithm.
    if (ok && isCheap(costs.key) && costs.keyPbe != Pbe::kPbes2Scrypt) {
        ok = PKCS12_add_key(&keyBags, key, 0, costs.key, pbeNid(costs.keyPbe), password) != nullptr;
    } else if (ok) {
        X509_SIG* sealed = X509_SIG_new();
        X509_ALGOR* algorithm = nullptr;
        ASN1_OCTET_STRING* filler = nullptr;
        X509_SIG_getm(sealed, &algorithm, &filler);
        X509_ALGOR* costly = pbeAlgorithm(costs.keyPbe, costs.key);
        static const unsigned char kFiller[64] = {1, 2, 3};
        ok = costly != nullptr && X509_ALGOR_copy(algorithm, costly) == 1 &&
             ASN1_OCTET_STRING_set(filler, kFiller, sizeof(kFiller)) == 1;
        X509_ALGOR_free(costly);
        PKCS12_SAFEBAG* bag = PKCS12_SAFEBAG_create0_pkcs8(sealed);
        ok = ok && bag != nullptr;
        if (bag == nullptr) {
            X509_SIG_free(sealed);
        }
        keyBags = sk_PKCS12_SAFEBAG_new_null();
        ok = ok && sk_PKCS12_SAFEBAG_push(keyBags, bag) > 0;
    }

    // The certificate's encrypted part: real, or filler under a costly
    // algorithm.
    if (ok && isCheap(costs.certificates)) {
        ok = PKCS12_add_safe(&parts, certificateBags, pbeNid(costs.certificatesPbe), costs.certificates, password) ==
             1;
    } else if (ok) {
        PKCS7* part = PKCS7_new();
        X509_ALGOR* costly = pbeAlgorithm(costs.certificatesPbe, costs.certificates);
        ok = part != nullptr && PKCS7_set_type(part, NID_pkcs7_encrypted) == 1 && costly != nullptr &&
             X509_ALGOR_copy(part->d.encrypted->enc_data->algorithm, costly) == 1;
        X509_ALGOR_free(costly);
        if (ok) {
            static const unsigned char kFiller[64] = {4, 5, 6};
            part->d.encrypted->enc_data->enc_data = ASN1_OCTET_STRING_new();
            ok = ASN1_OCTET_STRING_set(part->d.encrypted->enc_data->enc_data, kFiller, sizeof(kFiller)) == 1;
        }
        ok = ok && sk_PKCS7_push(parts, part) > 0;
        if (!ok) {
            PKCS7_free(part);
        }
    }
    if (ok) {
        ok = costs.keyInsideEncryptedPart
                 ? PKCS12_add_safe(&parts, keyBags, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, BundleCosts::kCheap,
                                   password) == 1
                 : PKCS12_add_safe(&parts, keyBags, -1, 0, nullptr) == 1;
    }

    PKCS12* bundle = ok ? PKCS12_add_safes(parts, 0) : nullptr;
    if (bundle != nullptr) {
        // A costly MAC is set up without computing it.
        ok = isCheap(costs.mac) ? PKCS12_set_mac(bundle, password, -1, nullptr, 0, costs.mac, EVP_sha256()) == 1
                                : PKCS12_setup_mac(bundle, costs.mac, nullptr, 0, EVP_sha256()) == 1;
    }
    std::vector<std::uint8_t> der;
    unsigned char* bytes = nullptr;
    const int length = ok && bundle != nullptr ? i2d_PKCS12(bundle, &bytes) : 0;
    if (length > 0) {
        der.assign(bytes, bytes + length);
    }
    OPENSSL_free(bytes);
    PKCS12_free(bundle);
    sk_PKCS7_pop_free(parts, PKCS7_free);
    sk_PKCS12_SAFEBAG_pop_free(certificateBags, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return der;
}

}  // namespace cryptotest
