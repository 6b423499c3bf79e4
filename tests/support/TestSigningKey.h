// The test identity as a timeline's signing key, read as the engine reads a
// timeline's certificate and key when timelines start.
#pragma once

#include <memory>

#include "crypto/Signer.h"
#include "support/TestPolicy.h"

namespace testsupport {

// Read anew at each call (a P-256 key reads in microseconds), so no key
// outlives the crypto library of the test that made it.
inline std::shared_ptr<const Crypto::SigningKey> testSigningKey() {
    return Crypto::SigningKey::load(testIdentity().certificatePem, testIdentity().keyPem);
}

}  // namespace testsupport
