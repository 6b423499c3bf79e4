// The signer of timeline event files and recordings: an ISigner over the
// crypto layer's signer whose first failure sticks, so a file is never
// finished with a signature over only part of its bytes.
//
// Made for one file (or one JSON text) and deleted afterwards; one thread.
// A timeline starts it with the key it read once (init with a SigningKey):
// a file's signer reads no key.
#pragma once

#include "crypto/Signer.h"
#include "timeline/ISigner.h"

class EventSigner final : public ISigner {
public:
    EventSigner() = default;
    ~EventSigner() override;

    // Certificate and key as PEM texts or references ("@certstore://<id>",
    // "@file://<path>"), resolved by the crypto layer. Leaves the failure
    // flag as it is.
    bool init(const char* certificate, const char* privateKey) override;
    // With a certificate and key read before. Leaves the failure flag as it
    // is.
    bool init(const Crypto::SigningKey& key) { return signer_.init(key); }
    // Keeps the failure flag.
    void reset() override;
    // Both do nothing once the flag is set, and set it when they fail.
    void update(const std::uint8_t* bytes, std::size_t length) override;
    void finish() override;
    bool hasFailed() const override { return failed_; }
    // Null while the failure flag is set.
    const char* getCertificatePem() const override;
    const char* getSignatureHex() const override;

private:
    Crypto::Signer signer_;
    bool failed_ = false;
};
