// PKCS#12 bundles with chosen iteration counts, built with OpenSSL's own
// PKCS#12 functions. A part whose count is "costly" is made without
// deriving its key: its parameters name the count and its ciphertext is
// filler, which a reader must refuse before it would decrypt it. Every
// other part is real, sealed with `password`.
//
// Bundles of chosen shapes (many bags, parts or certificates, nested bags,
// large ones, a key given as its encoding) are written out in DER here, with
// no MAC and no encryption; so are private keys of chosen numbers.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace cryptotest {

// PBES2 with AES-256-CBC under PBKDF2 with HMAC-SHA256, HMAC-SHA1 or
// HMAC-SHA512/224, or under scrypt; PKCS#12 PBE with 3DES.
enum class Pbe { kPbes2Pbkdf2, kPbes2Pbkdf2Sha1, kPbes2Pbkdf2Sha512_224, kPkcs12TripleDes, kPbes2Scrypt };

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
    // The MAC's digest (a name OpenSSL knows).
    const char* macDigest = "SHA256";
};

// The algorithm identifier of `pbe` with `count`, made without deriving.
inline X509_ALGOR* pbeAlgorithm(Pbe pbe, int count) {
    switch (pbe) {
        case Pbe::kPbes2Pbkdf2:
            return PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), count, nullptr, 0, nullptr, NID_hmacWithSHA256);
        case Pbe::kPbes2Pbkdf2Sha1:
            return PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), count, nullptr, 0, nullptr, NID_hmacWithSHA1);
        case Pbe::kPbes2Pbkdf2Sha512_224:
            return PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), count, nullptr, 0, nullptr, NID_hmacWithSHA512_224);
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
    if (ok && isCheap(costs.key) && (costs.keyPbe == Pbe::kPbes2Pbkdf2 || costs.keyPbe == Pbe::kPkcs12TripleDes)) {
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
    if (ok && isCheap(costs.certificates) &&
        (costs.certificatesPbe == Pbe::kPbes2Pbkdf2 || costs.certificatesPbe == Pbe::kPkcs12TripleDes)) {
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
        const EVP_MD* digest = EVP_get_digestbyname(costs.macDigest);
        ok = digest != nullptr &&
             (isCheap(costs.mac) ? PKCS12_set_mac(bundle, password, -1, nullptr, 0, costs.mac, digest) == 1
                                 : PKCS12_setup_mac(bundle, costs.mac, nullptr, 0, digest) == 1);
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

namespace der {

using Bytes = std::vector<std::uint8_t>;

inline Bytes tlv(std::uint8_t tag, const Bytes& body) {
    Bytes out{tag};
    const std::size_t n = body.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        int octets = 0;
        for (std::size_t rest = n; rest != 0; rest >>= 8) {
            ++octets;
        }
        out.push_back(static_cast<std::uint8_t>(0x80 | octets));
        for (int i = octets - 1; i >= 0; --i) {
            out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        }
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> items) {
    Bytes out;
    for (const Bytes& item : items) {
        out.insert(out.end(), item.begin(), item.end());
    }
    return out;
}

inline Bytes seq(const Bytes& body) {
    return tlv(0x30, body);
}

inline Bytes explicit0(const Bytes& body) {
    return tlv(0xa0, body);
}

inline Bytes octets(const Bytes& body) {
    return tlv(0x04, body);
}

// A positive INTEGER of exactly `bits` bits (1 and up).
inline Bytes integerOfBits(std::size_t bits) {
    Bytes value((bits + 7) / 8, 0xa5);
    value[0] = static_cast<std::uint8_t>(1u << ((bits - 1) % 8));
    if ((value[0] & 0x80) != 0) {
        value.insert(value.begin(), 0);
    }
    return tlv(0x02, value);
}

inline Bytes smallInteger(std::uint8_t value) {
    return tlv(0x02, {value});
}

// An object identifier of the PKCS#12 and PKCS#7 arcs, from its contents.
inline Bytes oid(std::initializer_list<std::uint8_t> contents) {
    return tlv(0x06, Bytes(contents));
}

inline const Bytes kData = oid({0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01});
inline const Bytes kKeyBag = oid({0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x0a, 0x01, 0x01});
inline const Bytes kCertBag = oid({0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x0a, 0x01, 0x03});
inline const Bytes kSecretBag = oid({0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x0a, 0x01, 0x05});
inline const Bytes kSafeContentsBag = oid({0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x0a, 0x01, 0x06});
inline const Bytes kX509Certificate = oid({0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x16, 0x01});

inline Bytes certificateBag(const Bytes& certificate) {
    return seq(cat({kCertBag, explicit0(seq(cat({kX509Certificate, explicit0(octets(certificate))})))}));
}

// PrivateKeyInfo of a DSA key with a p, q, g and private value of the bits
// given: no real key, only its shape.
inline Bytes dsaPrivateKeyInfo(std::size_t pBits, std::size_t qBits, std::size_t gBits, std::size_t xBits) {
    const Bytes dsa = oid({0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01});
    return seq(cat({smallInteger(0),
                    seq(cat({dsa, seq(cat({integerOfBits(pBits), integerOfBits(qBits), integerOfBits(gBits)}))})),
                    octets(integerOfBits(xBits))}));
}

// DSAPrivateKey, OpenSSL's own structure, with a p, q, g, public and
// private value of the bits given: no real key, only its shape.
inline Bytes dsaOwnPrivateKey(std::size_t pBits, std::size_t qBits, std::size_t gBits, std::size_t yBits,
                              std::size_t xBits) {
    return seq(cat({smallInteger(0), integerOfBits(pBits), integerOfBits(qBits), integerOfBits(gBits),
                    integerOfBits(yBits), integerOfBits(xBits)}));
}

}  // namespace der

// `der` as a PEM block named `name`, as OpenSSL writes one.
inline std::string pemBlock(const char* name, const std::vector<std::uint8_t>& der) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio(bio, name, "", der.data(), static_cast<long>(der.size()));
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

// What a bundle of chosen shape holds: the key in a plain key bag, then
// copies of the certificate's bag, then other bags (secret bags of
// `otherBagBytes`), all in the first part or wrapped in `nesting` safe-contents
// bags; the other parts are plain and empty. `ber`: the outline, the parts
// and the bags' list in BER, as some tools write it (indefinite lengths,
// strings in pieces).
struct BundleShape {
    // The key bag's PrivateKeyInfo as it is; empty: the key given.
    std::vector<std::uint8_t> keyDer;
    int certificates = 1;
    int otherBags = 0;
    std::size_t otherBagBytes = 16;
    int parts = 1;
    int nesting = 0;
    bool ber = false;
};

// The DER of a bundle of `shape` without a MAC (it opens with no password).
inline std::vector<std::uint8_t> buildShapedBundle(const std::string& certificatePem, const std::string& keyPem,
                                                   const BundleShape& shape) {
    using namespace der;
    BIO* certificateBio = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
    BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    X509* certificate = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(certificateBio);
    BIO_free(keyBio);
    Bytes certificateDer;
    Bytes keyDer;
    unsigned char* out = nullptr;
    if (int n = certificate != nullptr ? i2d_X509(certificate, &out) : 0; n > 0) {
        certificateDer.assign(out, out + n);
    }
    OPENSSL_free(out);
    out = nullptr;
    PKCS8_PRIV_KEY_INFO* info = key != nullptr && shape.keyDer.empty() ? EVP_PKEY2PKCS8(key) : nullptr;
    if (int n = info != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(info, &out) : 0; n > 0) {
        keyDer.assign(out, out + n);
    } else if (!shape.keyDer.empty()) {
        keyDer = shape.keyDer;
    }
    OPENSSL_free(out);
    PKCS8_PRIV_KEY_INFO_free(info);
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (certificateDer.empty() || keyDer.empty()) {
        return {};
    }

    Bytes bags = seq(cat({kKeyBag, explicit0(keyDer)}));
    const Bytes certificateBagDer = certificateBag(certificateDer);
    const Bytes otherBag =
        seq(cat({kSecretBag, explicit0(seq(cat({kData, explicit0(octets(Bytes(shape.otherBagBytes, 0x33)))})))}));
    for (int i = 0; i < shape.certificates; ++i) {
        bags.insert(bags.end(), certificateBagDer.begin(), certificateBagDer.end());
    }
    for (int i = 0; i < shape.otherBags; ++i) {
        bags.insert(bags.end(), otherBag.begin(), otherBag.end());
    }
    // A constructed element, of indefinite length in BER.
    const auto wrap = [&](std::uint8_t tag, const Bytes& body) {
        return shape.ber ? cat({Bytes{tag, 0x80}, body, Bytes{0, 0}}) : tlv(tag, body);
    };
    // An OCTET STRING, in two pieces in BER.
    const auto string = [&](const Bytes& body) {
        const std::size_t half = body.size() / 2;
        return shape.ber ? wrap(0x24, cat({octets(Bytes(body.begin(), body.begin() + static_cast<long>(half))),
                                           octets(Bytes(body.begin() + static_cast<long>(half), body.end()))}))
                         : octets(body);
    };
    Bytes contents = wrap(0x30, bags);
    for (int i = 0; i < shape.nesting; ++i) {
        contents = seq(seq(cat({kSafeContentsBag, explicit0(contents)})));
    }
    Bytes parts = wrap(0x30, cat({kData, wrap(0xa0, string(contents))}));
    const Bytes emptyPart = seq(cat({kData, explicit0(octets(seq({})))}));
    for (int i = 1; i < shape.parts; ++i) {
        parts.insert(parts.end(), emptyPart.begin(), emptyPart.end());
    }
    return wrap(0x30, cat({tlv(0x02, {3}), wrap(0x30, cat({kData, wrap(0xa0, string(wrap(0x30, parts)))}))}));
}

}  // namespace cryptotest
