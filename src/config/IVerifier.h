// Checks a signature over data fed in pieces with one certificate's public key
// (SHA-256). The signed-WAVE reader takes one to verify a file while reading
// it; the crypto layer implements it over its OpenSSL verifier, so this
// library stays free of OpenSSL.
//
// One thread uses a verifier at a time. Call order: init, any number of
// update, then verify; reset returns it to the state before init.
#pragma once

#include <cstddef>
#include <cstdint>

class IVerifier {
public:
    virtual ~IVerifier() = default;

    // Loads the public key of `certificatePem` (PEM text, NUL-terminated) and
    // starts a verification. False when the text holds no usable certificate.
    virtual bool init(const char* certificatePem) = 0;
    // Drops key, certificate and verification state.
    virtual void reset() = 0;
    // Feeds `length` bytes. A failure is remembered: hasFailed() becomes true
    // and verify() returns false.
    virtual void update(const std::uint8_t* bytes, std::size_t length) = 0;
    // True only when no update failed and `signature` matches the data fed;
    // a false result also makes hasFailed() true.
    virtual bool verify(const std::uint8_t* signature, std::size_t length) = 0;
    virtual bool hasFailed() const = 0;

protected:
    IVerifier() = default;
    IVerifier(const IVerifier&) = delete;
    IVerifier& operator=(const IVerifier&) = delete;
};
