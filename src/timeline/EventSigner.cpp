/*
 * Forwards to the crypto signer and latches its first update or finish failure, after which no
 * more bytes are fed and both getters return null.
 */
#include "timeline/EventSigner.h"

EventSigner::~EventSigner() {
    signer_.reset();
}

bool EventSigner::init(const char* certificate, const char* privateKey) {
    // A null pointer reaches the signer as an empty text, never as null.
    return signer_.init(certificate != nullptr ? certificate : "", privateKey != nullptr ? privateKey : "");
}

void EventSigner::reset() {
    signer_.reset();
}

void EventSigner::update(const std::uint8_t* bytes, std::size_t length) {
    if (!failed_ && !signer_.update(bytes, length)) {
        failed_ = true;
    }
}

void EventSigner::finish() {
    if (!failed_ && !signer_.finish()) {
        failed_ = true;
    }
}

const char* EventSigner::getCertificatePem() const {
    return failed_ ? nullptr : signer_.getCertificatePem();
}

const char* EventSigner::getSignatureHex() const {
    return failed_ ? nullptr : signer_.getSignatureHex();
}
