/*
 * Converts between PEM text and OpenSSL's certificate and key objects. Readers work on a copy of
 * the caller's text, resolve it if it is a reference, and parse it through a read-only memory BIO;
 * writers go through a growing memory BIO and copy the result out. Objects stay in owning handles
 * until a call has succeeded, and only then pass to the caller. The calling thread's OpenSSL error
 * queue is cleared after each certificate read and on the failure paths, so a later OpenSSL call
 * does not pick up stale errors.
 */
#include "crypto/Certificates.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <string_view>

#include "crypto/ByteArray.h"
#include "crypto/CertificateReference.h"
#include "crypto/OpenSslHandles.h"
#include "crypto/PrivateKeyReader.h"

namespace {

constexpr std::string_view kBeginCertificate = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndCertificate = "-----END CERTIFICATE-----";

// Without it OpenSSL would prompt for a pass phrase on the terminal when it
// meets an encrypted key, blocking the calling thread.
int refusePassphrase(char*, int, int, void*) {
    return 0;
}

// BIO_new_mem_buf takes its length as an int and reads a negative one as "measure up to the
// terminating zero", so larger texts are refused before the cast. The BIO points into `text`
// without copying it, so the text must outlive the handle.
Crypto::BioPtr memoryBio(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        return nullptr;
    }
    return Crypto::BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

X509* readFirstCertificate(std::string_view text) {
    Crypto::BioPtr bio = memoryBio(text);
    // A null BIO counts as an unreadable certificate. The returned object belongs to the caller.
    X509* certificate = bio ? PEM_read_bio_X509(bio.get(), nullptr, refusePassphrase, nullptr) : nullptr;
    ERR_clear_error();
    return certificate;
}

std::string memoryBioText(BIO* bio) {
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the bytes must be copied before the BIO is
    // freed.
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 && data != nullptr ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

bool loadCertificateAndKey(const std::string& certificateText, const std::string& privateKeyText, X509** certificate,
                           EVP_PKEY** publicKey, EVP_PKEY** privateKey, std::string& error) {
    // Shared exit for every failure: it nulls each output the caller asked for, the private key
    // included even when no key text was given. A null `text` leaves `error` as it was.
    auto fail = [&](const char* text) {
        for (EVP_PKEY** key : {publicKey, privateKey}) {
            if (key != nullptr) {
                *key = nullptr;
            }
        }
        if (certificate != nullptr) {
            *certificate = nullptr;
        }
        if (text != nullptr) {
            error = text;
        }
        ERR_clear_error();
        return false;
    };
    if (certificateText.empty()) {
        return fail(nullptr);
    }
    std::string text = certificateText;
    resolveCertificateReference(text);
    Crypto::X509Ptr cert(readFirstCertificate(text));
    if (!cert) {
        return fail("PEM_read_bio_X509() failed");
    }
    Crypto::EvpPkeyPtr pub;
    if (publicKey != nullptr) {
        pub.reset(X509_get_pubkey(cert.get()));
        if (!pub) {
            return fail("X509_get_pubkey() failed");
        }
    }
    Crypto::EvpPkeyPtr key;
    // Also decides whether `*privateKey` is written on success; without a key text the caller's
    // value stays.
    const bool readKey = !privateKeyText.empty() && privateKey != nullptr;
    if (readKey) {
        std::string keyText = privateKeyText;
        resolvePrivateKeyReference(keyText);
        // Only a key whose numbers are within their bounds reaches OpenSSL,
        // which would compute with them while decoding it.
        std::string reason;
        // `reason` is not passed on: the caller gets the same fixed error text whatever made the
        // key unreadable.
        key = Crypto::readPemPrivateKey(keyText, reason);
        if (!key) {
            return fail("PEM_read_bio_PrivateKey() failed");
        }
    }
    // From here nothing can fail, so the outputs are filled together. A certificate the caller did
    // not ask for is freed by its handle.
    if (certificate != nullptr) {
        *certificate = cert.release();
    }
    if (publicKey != nullptr) {
        *publicKey = pub.release();
    }
    if (readKey) {
        *privateKey = key.release();
    }
    return true;
}

CertificateVector* loadCertificatesFromPem(const std::string& text) {
    if (text.empty()) {
        return nullptr;
    }
    std::string resolved = text;
    resolveCertificateReference(resolved);
    const std::string_view view(resolved);
    // Created at the first readable certificate, so a text without one gives null and not an empty
    // list.
    std::unique_ptr<CertificateVector> certificates;
    std::size_t from = 0;
    for (;;) {
        const std::size_t begin = view.find(kBeginCertificate, from);
        if (begin == std::string_view::npos) {
            break;
        }
        // The search starts behind the begin marker. A block without an end marker stops the loop,
        // and the certificates found so far are kept.
        const std::size_t end = view.find(kEndCertificate, begin + kBeginCertificate.size());
        if (end == std::string_view::npos) {
            break;
        }
        // Moves past this block before parsing it, so an unreadable block is skipped and the loop
        // still advances. With `begin` at 0 and the 25-character end marker at 1000, `from`
        // becomes 1025 and the slice covers 0 to 1024, both markers included.
        from = end + kEndCertificate.size();
        if (X509* certificate = readFirstCertificate(view.substr(begin, from - begin))) {
            if (!certificates) {
                certificates = std::make_unique<CertificateVector>();
            }
            certificates->push_back(certificate);
        }
    }
    return certificates.release();
}

X509* loadCertificateFromPem(const std::string& text) {
    if (text.empty()) {
        return nullptr;
    }
    std::string resolved = text;
    resolveCertificateReference(resolved);
    return readFirstCertificate(resolved);
}

std::string certificateToPem(X509* certificate) {
    // A null certificate gives a null BIO, so it takes the same exit as a failed write.
    Crypto::BioPtr bio(certificate != nullptr ? BIO_new(BIO_s_mem()) : nullptr);
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
        ERR_clear_error();
        return {};
    }
    return memoryBioText(bio.get());
}

std::string privateKeyToPem(EVP_PKEY* privateKey) {
    Crypto::BioPtr bio(privateKey != nullptr ? BIO_new(BIO_s_mem()) : nullptr);
    // No cipher and no pass-phrase callback: the key is written unencrypted, so the returned
    // string holds the secret in the clear.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), privateKey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        ERR_clear_error();
        return {};
    }
    return memoryBioText(bio.get());
}

void freeCertificate(X509* certificate) {
    X509_free(certificate);
}

void freeKey(EVP_PKEY* key) {
    EVP_PKEY_free(key);
}

// The list holds raw owning pointers, which its destructor would not free. Clearing it afterwards
// leaves no dangling pointers, so the list can be filled again or cleared twice.
void clearCertificateVector(CertificateVector& certificates) {
    for (X509* certificate : certificates) {
        X509_free(certificate);
    }
    certificates.clear();
}

void freeCertificateVector(CertificateVector* certificates) {
    if (certificates != nullptr) {
        clearCertificateVector(*certificates);
        delete certificates;
    }
}
