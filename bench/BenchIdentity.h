// A self-signed RSA-2048 or P-256 certificate and its key for benchmarks
// that sign and verify, made once per process with OpenSSL.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

namespace bench {

// A self-signed certificate and its key, as PEM texts.
struct Identity {
    std::string certificate;
    std::string privateKey;
    // Plain pointers without a destructor: copies of an Identity share them, and identity() keeps
    // its two until the process ends.
    EVP_PKEY* key = nullptr;
    X509* x509 = nullptr;
};

// Writes the certificate when cert is given, otherwise the key; callers pass nullptr for the other
// one.
inline std::string toPem(X509* cert, EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (cert != nullptr) {
        PEM_write_bio_X509(bio, cert);
    } else {
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so the text is copied before BIO_free.
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

inline Identity makeIdentity(bool rsa) {
    Identity id;
    // The function is variadic and reads the RSA size as a size_t, hence the cast.
    id.key = rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048))
                 : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    id.x509 = X509_new();
    // Versions count from zero, so 2 means X.509 v3.
    X509_set_version(id.x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(id.x509), 1);
    X509_gmtime_adj(X509_getm_notBefore(id.x509), 0);
    X509_gmtime_adj(X509_getm_notAfter(id.x509), 86400);
    X509_NAME* name = X509_get_subject_name(id.x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(id.x509, name);
    X509_set_pubkey(id.x509, id.key);
    // The signature covers the fields set above, so signing comes last.
    X509_sign(id.x509, id.key, EVP_sha256());
    id.certificate = toPem(id.x509, nullptr);
    id.privateKey = toPem(nullptr, id.key);
    return id;
}

// The first call makes both identities, whichever is asked for, so call it before timing starts.
inline const Identity& identity(bool rsa) {
    static const Identity kRsa = makeIdentity(true);
    static const Identity kEc = makeIdentity(false);
    return rsa ? kRsa : kEc;
}

}  // namespace bench
