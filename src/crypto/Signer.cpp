/*
 * Signs bytes with a certificate's private key using SHA-256, either piece by piece through Signer
 * or in one call through the free functions. PEM input is first turned into certificate and key
 * objects; then a digest context is initialised with the key, fed the bytes and closed by
 * finishSignature, which both routes share. Signer takes references to the objects of a
 * SigningKey, so one loaded key can serve many signers. A Signer whose context is null rejects
 * update and finish.
 */
#include "crypto/Signer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "crypto/PemKeyLoader.h"
#include "foundation/Encoding.h"

namespace {

constexpr const char* kDigestName = "SHA256";

// Sizes the signature with a first EVP_DigestSignFinal, then signs into it.
// `error`, when given, receives the step that failed.
bool finishSignature(EVP_MD_CTX* context, std::vector<std::uint8_t>& signature, std::string* error) {
    auto fail = [&](const char* message) {
        if (error != nullptr) {
            *error = message;
        }
        // Clearing here keeps a buffer that was already sized for the signature from being taken
        // for a result.
        signature.clear();
        return false;
    };
    std::size_t size = 0;
    if (EVP_DigestSignFinal(context, nullptr, &size) != 1) {
        return fail("EVP_DigestSignFinal()[1] failed");
    }
    if (size == 0) {
        return fail("EVP_DigestSignFinal()[2] failed");
    }
    // The announced size is an upper bound: for ECDSA on P-256 it is 72 bytes, while the signature
    // written may take 70, and size then holds 70 for the second resize.
    signature.resize(size);
    if (EVP_DigestSignFinal(context, signature.data(), &size) != 1) {
        return fail("EVP_DigestSignFinal()[3] failed");
    }
    // An ECDSA signature is often shorter than the size first announced.
    signature.resize(size);
    return true;
}

}  // namespace

namespace Crypto {

std::shared_ptr<const SigningKey> SigningKey::load(std::string_view certificatePem, std::string_view privateKeyPem) {
    // The constructor is private, so std::make_shared cannot reach it; the object is filled while
    // mutable and leaves here as const.
    std::shared_ptr<SigningKey> key(new SigningKey());
    std::string error;
    if (!loadPemCertificateAndKey(certificatePem, privateKeyPem, key->certificate_, nullptr, &key->privateKey_,
                                  error)) {
        return nullptr;
    }
    // The certificate travels with every signature as the key to check it
    // by: a key that is not its own would give signatures that never verify.
    if (key->privateKey_ == nullptr || X509_check_private_key(key->certificate_.get(), key->privateKey_.get()) != 1) {
        // A mismatch leaves an entry in the thread's OpenSSL error queue, which a later call on
        // this thread could mistake for its own.
        ERR_clear_error();
        return nullptr;
    }
    key->certificatePem_ = resolvePemText(certificatePem);
    return key;
}

bool Signer::init(std::string_view certificatePem, std::string_view privateKeyPem) {
    // Resetting before the load means a failed load leaves no context from an earlier signature,
    // so update then returns false.
    reset();
    const std::shared_ptr<const SigningKey> key = SigningKey::load(certificatePem, privateKeyPem);
    return key != nullptr && init(*key);
}

bool Signer::init(const SigningKey& key) {
    reset();
    // The handles release what they hold, so each raw pointer gets its own reference first; the
    // certificate and key then outlive the SigningKey, as they must when the other init drops its
    // temporary one.
    if (X509_up_ref(key.certificate()) != 1) {
        return false;
    }
    certificate_.reset(key.certificate());
    if (EVP_PKEY_up_ref(key.privateKey()) != 1) {
        return false;
    }
    privateKey_.reset(key.privateKey());
    certificatePem_ = key.certificatePem();
    context_.reset(EVP_MD_CTX_new());
    const EVP_MD* digest = EVP_get_digestbyname(kDigestName);
    // The chain stops at the first failure, so a null context or digest never reaches the OpenSSL
    // calls.
    return context_ != nullptr && digest != nullptr &&
           EVP_DigestInit_ex(context_.get(), digest, nullptr) == 1 &&
           EVP_DigestSignInit(context_.get(), nullptr, digest, nullptr, privateKey_.get()) == 1;
}

bool Signer::update(const void* bytes, std::size_t length) {
    if (context_ == nullptr || (bytes == nullptr && length > 0)) {
        return false;
    }
    return EVP_DigestSignUpdate(context_.get(), bytes, length) == 1;
}

bool Signer::finish() {
    if (context_ == nullptr || !finishSignature(context_.get(), signature_, nullptr)) {
        return false;
    }
    signatureHex_ = Utils::bytesToHex(signature_.data(), signature_.size());
    return true;
}

void Signer::reset() {
    privateKey_.reset();
    certificate_.reset();
    context_.reset();
    signature_.clear();
    signature_.shrink_to_fit();
}

}  // namespace Crypto

bool signUsingCertificate(const void* bytes, std::size_t length, X509* certificate, EVP_PKEY* privateKey,
                          std::vector<std::uint8_t>& signature, std::string& error) {
    signature.clear();
    if (certificate == nullptr || privateKey == nullptr) {
        error = "signUsingCertificate(): cert or privateKey is nullptr";
        return false;
    }
    Crypto::EvpMdCtxPtr context(EVP_MD_CTX_new());
    if (context == nullptr) {
        error = "EVP_MD_CTX_new() failed";
        return false;
    }
    const EVP_MD* digest = EVP_get_digestbyname(kDigestName);
    if (digest == nullptr) {
        error = "EVP_get_digestbyname() failed";
        return false;
    }
    if (EVP_DigestInit_ex(context.get(), digest, nullptr) != 1) {
        error = "EVP_DigestInit_ex() failed";
        return false;
    }
    if (EVP_DigestSignInit(context.get(), nullptr, digest, nullptr, privateKey) != 1) {
        error = "EVP_DigestSignInit() failed";
        return false;
    }
    if ((bytes == nullptr && length > 0) || EVP_DigestSignUpdate(context.get(), bytes, length) != 1) {
        error = "EVP_DigestSignUpdate() failed";
        return false;
    }
    return finishSignature(context.get(), signature, &error);
}

bool signUsingCertificatePem(const void* bytes, std::size_t length, std::string_view certificatePem,
                             std::string_view privateKeyPem, std::vector<std::uint8_t>& signature, std::string& error) {
    signature.clear();
    Crypto::X509Ptr certificate;
    Crypto::EvpPkeyPtr privateKey;
    if (!Crypto::loadPemCertificateAndKey(certificatePem, privateKeyPem, certificate, nullptr, &privateKey, error)) {
        return false;
    }
    // The null checks there also cover a load that succeeds without yielding a key.
    return signUsingCertificate(bytes, length, certificate.get(), privateKey.get(), signature, error);
}
