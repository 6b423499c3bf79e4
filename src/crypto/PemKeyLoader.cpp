#include "crypto/PemKeyLoader.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>

#include "crypto/CertificateReference.h"

namespace {

// Without a callback OpenSSL would ask the terminal for the password of an
// encrypted key, stalling the calling thread; this one supplies none.
int refusePassword(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*user*/) {
    return 0;
}

Crypto::BioPtr memoryBio(const std::string& text) {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        return nullptr;
    }
    return Crypto::BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

namespace Crypto {

std::string resolvePemText(std::string_view text) {
    std::string resolved(text);
    resolveCertificateReference(resolved);
    return resolved;
}

bool loadPemCertificateAndKey(std::string_view certificatePem, std::string_view privateKeyPem, X509Ptr& certificate,
                              EvpPkeyPtr* publicKey, EvpPkeyPtr* privateKey, std::string& error) {
    auto fail = [&](const char* message) {
        if (message != nullptr) {
            error = message;
        }
        certificate.reset();
        if (publicKey != nullptr) {
            publicKey->reset();
        }
        if (privateKey != nullptr) {
            privateKey->reset();
        }
        return false;
    };
    if (certificatePem.empty()) {
        return fail(nullptr);
    }
    const std::string certificateText = resolvePemText(certificatePem);
    BioPtr bio = memoryBio(certificateText);
    X509Ptr readCertificate(bio != nullptr ? PEM_read_bio_X509(bio.get(), nullptr, refusePassword, nullptr) : nullptr);
    if (readCertificate == nullptr) {
        return fail("PEM_read_bio_X509() failed");
    }
    EvpPkeyPtr readPublicKey;
    if (publicKey != nullptr) {
        readPublicKey.reset(X509_get_pubkey(readCertificate.get()));
        if (readPublicKey == nullptr) {
            return fail("X509_get_pubkey() failed");
        }
    }
    EvpPkeyPtr readPrivateKey;
    const bool wantPrivateKey = privateKey != nullptr && !privateKeyPem.empty();
    if (wantPrivateKey) {
        std::string keyText(privateKeyPem);
        resolvePrivateKeyReference(keyText);
        BioPtr keyBio = memoryBio(keyText);
        readPrivateKey.reset(keyBio != nullptr ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, refusePassword, nullptr)
                                               : nullptr);
        if (readPrivateKey == nullptr) {
            return fail("PEM_read_bio_PrivateKey() failed");
        }
    }
    certificate = std::move(readCertificate);
    if (publicKey != nullptr) {
        *publicKey = std::move(readPublicKey);
    }
    if (wantPrivateKey) {
        *privateKey = std::move(readPrivateKey);
    }
    return true;
}

}  // namespace Crypto
