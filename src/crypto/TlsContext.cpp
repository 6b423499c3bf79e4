/*
 * Creates OpenSSL TLS contexts and installs a certificate, its key and the rest of the chain in
 * them. Outside FIPS mode a new context is returned as created; in FIPS mode the version, curves
 * and cipher suites must all be set before the caller gets it. Installing works in order: first
 * certificate, optional key, match check, then the further certificates.
 */
#include "crypto/TlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "crypto/Certificates.h"
#include "crypto/CryptoModule.h"
#include "crypto/OpenSslHandles.h"
#include "foundation/Logger.h"

namespace {

constexpr const char* kTag = "Crypto";

struct SslCtxFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

}  // namespace

SSL_CTX* newSslContext(const SSL_METHOD* method) {
    // Owns the context until release() hands it to the caller, so a failing FIPS step frees it.
    std::unique_ptr<SSL_CTX, SslCtxFree> context(method != nullptr ? SSL_CTX_new(method) : nullptr);
    if (!context) {
        ERR_clear_error();
        return nullptr;
    }
    if (!isFipsModeActive()) {
        return context.release();
    }
    const char* failure = nullptr;
    // SSL_CTX_set_ciphersuites covers TLS 1.3 suites only, which is enough here because the
    // minimum version rules out older protocols.
    if (SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) != 1) {
        failure = "SSL_CTX_set_min_proto_version failed";
    } else if (SSL_CTX_set1_curves_list(context.get(), fipsCurves().c_str()) != 1) {
        failure = "SSL_CTX_set1_curves_list failed";
    } else if (SSL_CTX_set_ciphersuites(context.get(), fipsCipherSuites().c_str()) != 1) {
        failure = "SSL_CTX_set_ciphersuites failed";
    }
    if (failure != nullptr) {
        ERR_clear_error();
        LOGE(kTag, "%s", failure);
        return nullptr;
    }
    return context.release();
}

bool setSslContextCertificate(SSL_CTX* context, const std::string& certificateText, const std::string& privateKeyText,
                              std::string& error) {
    X509* rawCertificate = nullptr;
    EVP_PKEY* rawKey = nullptr;
    if (!loadCertificateAndKey(certificateText, privateKeyText, &rawCertificate, nullptr, &rawKey, error)) {
        return false;
    }
    // The context takes references of its own; ours go when we return.
    Crypto::X509Ptr certificate(rawCertificate);
    Crypto::EvpPkeyPtr key(rawKey);
    auto fail = [&error](const char* text) {
        ERR_clear_error();
        error = text;
        return false;
    };
    if (SSL_CTX_use_certificate(context, certificate.get()) <= 0) {
        return fail("SSL_CTX_use_certificate() failed");
    }
    if (key) {
        if (SSL_CTX_use_PrivateKey(context, key.get()) <= 0) {
            return fail("SSL_CTX_use_PrivateKey() failed");
        }
        if (SSL_CTX_check_private_key(context) <= 0) {
            return fail("SSL_CTX_check_private_key() failed");
        }
    }
    CertificateVector* chain = loadCertificatesFromPem(certificateText);
    if (chain == nullptr) {
        return true;
    }
    bool added = true;
    // Entry 0 is the certificate installed above, so a text with three certificates adds entries 1
    // and 2.
    for (std::size_t i = 1; i < chain->size() && added; ++i) {
        // On success the context owns the certificate.
        if (SSL_CTX_add_extra_chain_cert(context, (*chain)[i]) == 1) {
            (*chain)[i] = nullptr;
        } else {
            added = false;
        }
    }
    // Entries handed to the context are null by now, so this frees just the ones it did not take,
    // entry 0 among them.
    freeCertificateVector(chain);
    return added ? true : fail("SSL_CTX_add_extra_chain_cert() failed");
}
