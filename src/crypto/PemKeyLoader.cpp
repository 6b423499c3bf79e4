/*
 * Turns certificate and private key texts, given directly or as references, into OpenSSL objects,
 * and puts into words why a pair cannot be used for signing. loadPemCertificateAndKey resolves and
 * reads the certificate first and the key second, and hands results out only when everything asked
 * for was read. describeSigningProblem runs that same load, works out from its outcome which of
 * the two texts failed, then resolves that text again to find the reason.
 */
#include "crypto/PemKeyLoader.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "crypto/CertificateReference.h"
#include "crypto/PrivateKeyReader.h"
#include "platform/Files.h"

namespace {

// Without a callback OpenSSL would ask the terminal for the password of an
// encrypted key, stalling the calling thread; this one supplies none.
int refusePassword(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*user*/) {
    return 0;
}

Crypto::BioPtr memoryBio(const std::string& text) {
    // BIO_new_mem_buf takes an int length, so a longer text must be refused before the cast. The
    // BIO reads the string's memory without copying it, so `text` has to outlive the result.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        return nullptr;
    }
    return Crypto::BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// "the certificate file '<path>'", "the key text", "the certificate of
// certificate store element '<id>'".
std::string originText(const CertificateOrigin& origin, const char* what) {
    switch (origin.kind) {
        case CertificateOrigin::kFile:
            return std::string("the ") + what + " file '" + origin.name + "'";
        case CertificateOrigin::kCertStore:
            return std::string("the ") + what + " of certificate store element '" + origin.name + "'";
        case CertificateOrigin::kText:
            break;
    }
    return std::string("the ") + what + " text";
}

// Why an origin gave an empty text.
std::string emptyReason(const CertificateOrigin& origin) {
    if (origin.kind == CertificateOrigin::kCertStore) {
        return "cannot be found in the open certificate store";
    }
    if (origin.kind == CertificateOrigin::kFile) {
        const int fd = platform::openRegularFileForReading(origin.name.c_str());
        if (fd < 0) {
            // errno is saved at once because the pathKind call may overwrite it before strerror
            // needs it.
            const int error = errno;
            const platform::EntryKind kind = platform::pathKind(origin.name.c_str());
            return kind == platform::EntryKind::kDirectory || kind == platform::EntryKind::kOther
                       ? std::string("is not a regular file")
                       : std::string("cannot be read (") + std::strerror(error) + ")";
        }
        ::close(fd);
    }
    return "is empty";
}

}  // namespace

namespace Crypto {

// Returns an empty string when the pair loads and matches, otherwise a phrase naming the failing
// text, its origin and the reason.
std::string describeSigningProblem(std::string_view certificatePem, std::string_view privateKeyPem) {
    X509Ptr certificate;
    EvpPkeyPtr key;
    std::string error;
    if (loadPemCertificateAndKey(certificatePem, privateKeyPem, certificate, nullptr, &key, error) && key != nullptr) {
        if (X509_check_private_key(certificate.get(), key.get()) == 1) {
            return {};
        }
        // The mismatch leaves an entry in this thread's OpenSSL error queue, which a later call
        // could mistake for its own failure.
        ERR_clear_error();
        return "the private key does not belong to the certificate";
    }
    // The certificate is read first: only a key failure names the key.
    const bool keyFailed = certificate != nullptr || error == "PEM_read_bio_PrivateKey() failed";
    // A failed load resets `certificate`, so a non-null one here means the load succeeded without
    // a key, which happens when privateKeyPem is empty. Every other key failure is recognised by
    // the loader's message.
    const std::string_view text = keyFailed ? privateKeyPem : certificatePem;
    const char* const what = keyFailed ? "key" : "certificate";
    const CertificateOrigin origin = certificateOrigin(text);
    std::string resolved(text);
    if (keyFailed) {
        resolvePrivateKeyReference(resolved);
    } else {
        resolveCertificateReference(resolved);
    }
    // The loader keeps its resolved text to itself, hence the second resolving; an empty result
    // means there was nothing to parse, so the origin explains the failure.
    if (resolved.empty()) {
        return originText(origin, what) + " " + emptyReason(origin);
    }
    // A key past the bounds is named by its bound; one that does not read
    // at all is said as such below.
    if (std::string bound; keyFailed && !checkPemPrivateKeys(resolved, bound) && bound != kKeyDoesNotRead) {
        return originText(origin, what) + " holds a private key that is not read: " + bound;
    }
    return originText(origin, what) + (keyFailed ? " holds no readable PEM private key (an encrypted key is not read)"
                                                 : " holds no PEM certificate");
}

std::string resolvePemText(std::string_view text) {
    std::string resolved(text);
    resolveCertificateReference(resolved);
    return resolved;
}

bool loadPemCertificateAndKey(std::string_view certificatePem, std::string_view privateKeyPem, X509Ptr& certificate,
                              EvpPkeyPtr* publicKey, EvpPkeyPtr* privateKey, std::string& error) {
    // Every failure goes through here, so the caller's handles are emptied and no object from an
    // earlier load can pass for a result of this one.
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
        // With no certificate text `error` keeps whatever the caller had in it, unlike the
        // failures below, which overwrite it.
        return fail(nullptr);
    }
    const std::string certificateText = resolvePemText(certificatePem);
    BioPtr bio = memoryBio(certificateText);
    // A null bio, as for a text above INT_MAX bytes, ends in the same error as a text that does
    // not parse.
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
    // An empty key text is not an error: the load can still succeed, and *privateKey is then left
    // as the caller passed it.
    const bool wantPrivateKey = privateKey != nullptr && !privateKeyPem.empty();
    if (wantPrivateKey) {
        std::string keyText(privateKeyPem);
        resolvePrivateKeyReference(keyText);
        // Only a key whose numbers are within their bounds reaches OpenSSL,
        // which would compute with them while decoding it.
        std::string reason;
        readPrivateKey = readPemPrivateKey(keyText, reason);
        if (readPrivateKey == nullptr) {
            // describeSigningProblem compares `error` with this exact text to blame the key
            // instead of the certificate, so the two strings must change together.
            return fail("PEM_read_bio_PrivateKey() failed");
        }
    }
    // Nothing can fail from here on, so the caller gets either all the requested objects or none.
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
