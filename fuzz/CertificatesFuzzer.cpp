// Certificates and keys from hosts, stores and peers: PEM certificate lists,
// a certificate with its private key, PKCS#12 bundles, certificate texts cut
// down to their certificates; and what the system says about a certificate
// it read.
//
// Texts that start with '@' are references to files or store elements
// (resolved before reading, not parsed): the target leaves them out.
//
// Input:
//   0     0: a PEM text of certificates; 1: a certificate and its key;
//         2: a PKCS#12 bundle; 3: a certificate text as the certificate
//         store keeps it (its certificates only); 4: a private key text, its
//         blocks and their bounds
//   1...  for 0, 3 and 4, the text; for 1, the certificate text's length (16
//         bits, big-endian), that text, then the key text; for 2, the
//         password's length (one byte, 255: no password), the password, then
//         the bundle's DER bytes
#include <openssl/evp.h>

#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "config/CertificateDescriptor.h"
#include "config/PemText.h"
#include "crypto/ByteArray.h"
#include "crypto/CertificateDescription.h"
#include "crypto/Certificates.h"
#include "crypto/CryptoModule.h"
#include "crypto/PrivateKeyReader.h"

namespace {

constexpr std::uint64_t kFuzzWork = 4096;

std::string textOf(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// What the system reports about a certificate it read, and its PEM form
// read back.
void checkCertificate(X509* certificate) {
    ConfigurationObjects::CertificateDescriptor descriptor;
    FUZZ_CHECK(getCertificateDescriptor(certificate, descriptor), "a read certificate describes itself");
    FUZZ_CHECK(!describeCertificate(certificate).empty(), "description lines");
    const int validity = checkCertificateValidity(certificate);
    FUZZ_CHECK(validity >= kCertificateValid && validity <= kCertificateExpired, "validity range");

    const std::string pem = certificateToPem(certificate);
    FUZZ_CHECK(!pem.empty(), "a read certificate can be written");
    X509* again = loadCertificateFromPem(pem);
    FUZZ_CHECK(again != nullptr && certificateToPem(again) == pem, "PEM round trips");
    ConfigurationObjects::CertificateDescriptor againDescriptor;
    FUZZ_CHECK(
        getCertificateDescriptor(again, againDescriptor) && againDescriptor.serialize(-1) == descriptor.serialize(-1),
        "the same description");
    freeCertificate(again);
}

// The written key reads back as the same key (beside its certificate, as
// the reader wants one).
void checkPrivateKey(X509* certificate, EVP_PKEY* key) {
    const std::string pem = privateKeyToPem(key);
    if (pem.empty()) {
        return;  // a key PKCS#8 PEM cannot hold
    }
    X509* againCertificate = nullptr;
    EVP_PKEY* againKey = nullptr;
    std::string error;
    FUZZ_CHECK(loadCertificateAndKey(certificateToPem(certificate), pem, &againCertificate, nullptr, &againKey, error),
               "the written key reads back");
    FUZZ_CHECK(EVP_PKEY_eq(againKey, key) == 1, "the same key");
    freeCertificate(againCertificate);
    freeKey(againKey);
}

// The list reader takes every readable "CERTIFICATE" block; the single
// reader the first PEM certificate, so the two need not agree on a text
// whose first block is broken or of an older label.
void checkPemList(const std::string& text) {
    if (CertificateVector* certificates = loadCertificatesFromPem(text)) {
        FUZZ_CHECK(!certificates->empty(), "a list holds certificates");
        for (X509* certificate : *certificates) {
            checkCertificate(certificate);
        }
        freeCertificateVector(certificates);
    }
    if (X509* first = loadCertificateFromPem(text)) {
        checkCertificate(first);
        freeCertificate(first);
    }
    describeCertificatePem(text);
}

void checkCertificateAndKey(const std::string& certificateText, const std::string& keyText) {
    X509* certificate = nullptr;
    EVP_PKEY* publicKey = nullptr;
    EVP_PKEY* privateKey = nullptr;
    std::string error;
    if (!loadCertificateAndKey(certificateText, keyText, &certificate, &publicKey, &privateKey, error)) {
        FUZZ_CHECK(certificate == nullptr && publicKey == nullptr && privateKey == nullptr, "nothing left on failure");
        FUZZ_CHECK(certificateText.empty() || error == "PEM_read_bio_X509() failed" ||
                       error == "X509_get_pubkey() failed" || error == "PEM_read_bio_PrivateKey() failed",
                   "a named failure");
        return;
    }
    FUZZ_CHECK(certificate != nullptr && publicKey != nullptr, "certificate and public key read");
    FUZZ_CHECK(keyText.empty() == (privateKey == nullptr), "a key read exactly when given");
    checkCertificate(certificate);
    if (privateKey != nullptr) {
        checkPrivateKey(certificate, privateKey);
    }
    freeCertificate(certificate);
    freeKey(publicKey);
    freeKey(privateKey);
}

// What the store keeps of a certificate text never holds a key, is kept
// again as it is, and is no longer than the text; a text without PEM
// boundaries (a reference, plain text) is kept whole.
void checkCertificatesOnly(const std::string& text) {
    const std::string kept = ConfigurationObjects::pemCertificatesOnly(text);
    FUZZ_CHECK(!ConfigurationObjects::holdsPemPrivateKey(kept), "no private key kept");
    FUZZ_CHECK(ConfigurationObjects::pemCertificatesOnly(kept) == kept, "what is kept stays");
    FUZZ_CHECK(kept.size() <= text.size(), "nothing added");
    if (text.find("-----BEGIN ") == std::string::npos && text.find("-----END ") == std::string::npos) {
        FUZZ_CHECK(kept == text, "a text without boundaries is kept whole");
    }
    if (!kept.starts_with('@')) {
        checkPemList(kept);
    }
}

// The key a text gives is the first that decodes among the blocks read as
// keys, every one of them checked first; a key past the bounds before it
// stops the reading, and the text's check names the same bound.
void checkPemKeys(const std::string& text) {
    std::size_t blocks = 0;
    Crypto::visitPemPrivateKeys(text, [&](const Crypto::PemPrivateKey&) {
        ++blocks;
        return true;
    });
    std::string error;
    const Crypto::EvpPkeyPtr key = Crypto::readPemPrivateKey(text, error);
    FUZZ_CHECK(key == nullptr || error.empty(), "a key or a bound, not both");
    FUZZ_CHECK(blocks > 0 || (key == nullptr && error.empty()), "no key without a block");
    std::string bound;
    const bool within = Crypto::checkPemPrivateKeys(text, bound);
    FUZZ_CHECK(error.empty() || (!within && bound == error), "the same bound");
    FUZZ_CHECK(within == bound.empty(), "a bound exactly when refused");
}

void checkPkcs12(const std::string* password, const std::vector<std::uint8_t>& der) {
    ByteArray bytes;
    bytes.append(der.data(), der.size());
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    std::string error;
    // A small budget keeps every input quick; which derivation a bundle
    // asks for is read the same way at any limit.
    if (!loadPkcs12(bytes, password != nullptr ? password->c_str() : nullptr, &certificate, &key, error,
                    kFuzzWork)) {
        FUZZ_CHECK(certificate == nullptr && key == nullptr, "nothing left on failure");
        FUZZ_CHECK(error == "not a PKCS#12 bundle" || error.starts_with("the bundle") ||
                       error.starts_with("the password is wrong") || error.starts_with("an encrypted part of the bundle"),
                   "a named failure");
        return;
    }
    FUZZ_CHECK(certificate != nullptr, "a bundle gives a certificate");
    checkCertificate(certificate);
    if (key != nullptr) {
        checkPrivateKey(certificate, key);
    }
    freeCertificate(certificate);
    freeKey(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    // The legacy provider opens bundles sealed with RC2-40.
    static const bool ready = initCryptoModule(nullptr, nullptr);
    FUZZ_CHECK(ready, "crypto module");

    fuzz::InputReader input(data, size);
    switch (input.byte()) {
        case 0: {
            const std::string text = textOf(input.rest());
            if (!text.starts_with('@')) {
                checkPemList(text);
            }
            break;
        }
        case 1: {
            const std::string certificateText = textOf(input.bytes(input.u16()));
            const std::string keyText = textOf(input.rest());
            if (!certificateText.starts_with('@') && !keyText.starts_with('@')) {
                checkCertificateAndKey(certificateText, keyText);
            }
            break;
        }
        case 2: {
            const std::uint8_t passwordLength = input.byte();
            const std::string password = textOf(input.bytes(passwordLength == 255 ? 0 : passwordLength));
            checkPkcs12(passwordLength == 255 ? nullptr : &password, input.rest());
            break;
        }
        case 3:
            checkCertificatesOnly(textOf(input.rest()));
            break;
        case 4:
            checkPemKeys(textOf(input.rest()));
            break;
        default:
            break;
    }
    return 0;
}
