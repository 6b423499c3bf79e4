// Signs data fed in pieces (SHA-256 with a certificate's private key) and
// hands out the certificate and the signature as text. The signed-WAVE
// writer takes one to sign a file while writing it.
//
// One thread uses a signer at a time. Call order: init, any number of
// update, finish, then the two getters.
#pragma once

#include <cstddef>
#include <cstdint>

class ISigner {
public:
    virtual ~ISigner() = default;

    // Loads the certificate and private key and starts a SHA-256 signature.
    virtual bool init(const char* certificate, const char* privateKey) = 0;
    // Frees the key, the certificate and the signature state.
    virtual void reset() = 0;
    // Feeds bytes to the signature.
    virtual void update(const std::uint8_t* bytes, std::size_t length) = 0;
    // Completes the signature.
    virtual void finish() = 0;
    // True once an update or finish has failed.
    virtual bool hasFailed() const = 0;
    // The certificate as PEM text; null when there is none to give.
    virtual const char* getCertificatePem() const = 0;
    // The finished signature as upper-case hexadecimal; null when there is
    // none to give.
    virtual const char* getSignatureHex() const = 0;

protected:
    ISigner() = default;
    ISigner(const ISigner&) = delete;
    ISigner& operator=(const ISigner&) = delete;
};
