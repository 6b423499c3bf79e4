// Signatures with a certificate's private key: SHA-256 under the key's
// default scheme (RSA: PKCS#1 v1.5; EC: ECDSA, DER-encoded).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/OpenSslHandles.h"

namespace Crypto {

// A certificate and its private key, read once and paired, for any number of
// signatures: reading a key is the costly part of signing, so a signer of
// many files reads it once, off the threads that must not wait, and then
// shares it. Immutable once made; any thread may sign with it at the same
// time (each signature has its own digest context).
class SigningKey {
public:
    // Reads the certificate and the private key (PEM texts or references,
    // crypto/PemKeyLoader.h) and checks that the key is the certificate's.
    // Null when they cannot sign (describeSigningProblem says why).
    static std::shared_ptr<const SigningKey> load(std::string_view certificatePem, std::string_view privateKeyPem);

    // The certificate text (its reference resolved, CR LF as LF).
    const std::string& certificatePem() const { return certificatePem_; }
    X509* certificate() const { return certificate_.get(); }
    EVP_PKEY* privateKey() const { return privateKey_.get(); }

private:
    SigningKey() = default;

    X509Ptr certificate_;
    EvpPkeyPtr privateKey_;
    std::string certificatePem_;
};

// Incremental signing. Call order: init, any number of update, finish.
// Results are plain booleans: nothing is logged, the caller reports. A plain
// value used by one thread at a time.
class Signer {
public:
    Signer() = default;
    ~Signer() = default;
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;

    // Loads the certificate and its private key (PEM texts) and starts a
    // SHA-256 signature. False when either cannot be read or OpenSSL fails.
    bool init(std::string_view certificatePem, std::string_view privateKeyPem);
    // Starts a SHA-256 signature with a key read before; it holds its own
    // references to the key's objects. False when OpenSSL fails.
    bool init(const SigningKey& key);
    // False also before init.
    bool update(const void* bytes, std::size_t length);
    // Produces the signature into getSignature() and getSignatureHex().
    bool finish();

    const std::vector<std::uint8_t>& getSignature() const { return signature_; }
    // The certificate text given to init (CR LF as LF); keeps its value
    // across reset.
    const char* getCertificatePem() const { return certificatePem_.c_str(); }
    // The signature as upper-case hexadecimal; keeps its value across reset.
    const char* getSignatureHex() const { return signatureHex_.c_str(); }

    // Frees key, certificate, context and signature bytes.
    void reset();

private:
    X509Ptr certificate_;
    EvpPkeyPtr privateKey_;
    EvpMdCtxPtr context_;
    std::vector<std::uint8_t> signature_;
    std::string certificatePem_;
    std::string signatureHex_;
};

}  // namespace Crypto

// Signs `length` bytes with `privateKey` (SHA-256, the key's default scheme).
// `certificate` is only checked for presence. On success `signature` holds
// the signature; on failure it is empty, `error` names the failing step
// ("signUsingCertificate(): cert or privateKey is nullptr", or the OpenSSL
// call, such as "EVP_DigestSignFinal()[3] failed") and the result is false.
bool signUsingCertificate(const void* bytes, std::size_t length, X509* certificate, EVP_PKEY* privateKey,
                          std::vector<std::uint8_t>& signature, std::string& error);

// Reads the certificate and private key (PEM texts) and signs with
// signUsingCertificate. A read failure gives false with the reader's error
// text ("PEM_read_bio_X509() failed", "PEM_read_bio_PrivateKey() failed").
bool signUsingCertificatePem(const void* bytes, std::size_t length, std::string_view certificatePem,
                             std::string_view privateKeyPem, std::vector<std::uint8_t>& signature, std::string& error);
