// Verification of SHA-256 signatures (RSA PKCS#1 v1.5 or ECDSA) with a
// certificate's public key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/IVerifier.h"
#include "crypto/OpenSslHandles.h"

namespace Crypto {

// Incremental verification. Call order: init, any number of update, finish.
// Results are plain booleans: nothing is logged. A plain value used by one
// thread at a time.
class Verifier {
public:
    Verifier() = default;
    ~Verifier() = default;
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;

    // Loads the public key of the first certificate of `certificatePem` and
    // starts a verification. False when the text holds no usable certificate.
    bool init(std::string_view certificatePem);
    // False also before init.
    bool update(const void* bytes, std::size_t length);
    // True only when `signature` verifies the data fed; false also before
    // init.
    bool finish(const void* signature, std::size_t length);
    // Frees public key, certificate and context.
    void reset();

private:
    X509Ptr certificate_;
    EvpPkeyPtr publicKey_;
    EvpMdCtxPtr context_;
};

// The record side's verifier (the signed-WAVE reader takes one) over a
// Verifier: it remembers a failed update or a mismatch.
class SignatureVerifier final : public IVerifier {
public:
    SignatureVerifier() = default;
    ~SignatureVerifier() override;

    bool init(const char* certificatePem) override;
    void reset() override;
    void update(const std::uint8_t* bytes, std::size_t length) override;
    bool verify(const std::uint8_t* signature, std::size_t length) override;
    bool hasFailed() const override { return failed_; }

private:
    Verifier verifier_;
    bool failed_ = false;
};

}  // namespace Crypto
