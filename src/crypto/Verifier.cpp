/*
 * Checks a signature over data fed in pieces, using OpenSSL's digest-verify calls and the key of a
 * PEM certificate. The context doubles as the ready flag: it is set only after a successful init,
 * and update and finish refuse without it. SignatureVerifier's update returns nothing, so it keeps
 * a failure in a flag that verify consults at the end.
 */
#include "crypto/Verifier.h"

#include <openssl/evp.h>

#include <string>

#include "crypto/PemKeyLoader.h"

namespace Crypto {

bool Verifier::init(std::string_view certificatePem) {
    reset();
    std::string error;
    if (!loadPemCertificateAndKey(certificatePem, {}, certificate_, &publicKey_, nullptr, error)) {
        return false;
    }
    context_.reset(EVP_MD_CTX_new());
    const EVP_MD* digest = EVP_get_digestbyname("SHA256");
    if (context_ == nullptr || digest == nullptr ||
        EVP_DigestVerifyInit(context_.get(), nullptr, digest, nullptr, publicKey_.get()) != 1) {
        // Dropping the context alone makes update and finish return false; the loaded key stays
        // until reset or the next init.
        context_.reset();
        return false;
    }
    return true;
}

bool Verifier::update(const void* bytes, std::size_t length) {
    if (context_ == nullptr || (bytes == nullptr && length > 0)) {
        return false;
    }
    return EVP_DigestVerifyUpdate(context_.get(), bytes, length) == 1;
}

bool Verifier::finish(const void* signature, std::size_t length) {
    if (context_ == nullptr || signature == nullptr || length == 0) {
        return false;
    }
    // OpenSSL answers 0 for a mismatch and may answer a negative value for other errors, so only
    // exactly 1 counts as verified.
    return EVP_DigestVerifyFinal(context_.get(), static_cast<const unsigned char*>(signature), length) == 1;
}

void Verifier::reset() {
    publicKey_.reset();
    certificate_.reset();
    context_.reset();
}

SignatureVerifier::~SignatureVerifier() {
    verifier_.reset();
}

bool SignatureVerifier::init(const char* certificatePem) {
    const bool ok = verifier_.init(certificatePem != nullptr ? certificatePem : "");
    failed_ = !ok;
    return ok;
}

void SignatureVerifier::reset() {
    verifier_.reset();
    failed_ = false;
}

void SignatureVerifier::update(const std::uint8_t* bytes, std::size_t length) {
    if (!verifier_.update(bytes, length)) {
        failed_ = true;
    }
}

bool SignatureVerifier::verify(const std::uint8_t* signature, std::size_t length) {
    // A failure sticks: until reset or a successful init, later calls return false without
    // consulting the signature.
    if (failed_ || !verifier_.finish(signature, length)) {
        failed_ = true;
        return false;
    }
    return true;
}

}  // namespace Crypto
