// The HTTP client's own judgement of a server certificate, made for every
// certificate the TLS library checks during a handshake; the library's own
// verdict is not used.
//
// Free function without state; any thread. Refusals are logged at error
// level (an absent certificate at warning level) under the tag
// "UrlRetriever", through the check's rate-limited lines when it has them.
#pragma once

#include <openssl/types.h>

#include <string>

#include "crypto/Certificates.h"

class RateLimitedLines;

struct CertificateCheck {
    // Accept self-signed certificates (and chains ending in one) as they are.
    bool allowSelfSigned = false;
    // The certificates trusted as issuers; not owned.
    const CertificateVector* trusted = nullptr;
    // The name the server's own certificate must carry (a DNS name, or an
    // IP address matched against the address entries); empty: no check.
    std::string host;
    // The lines refusals go through (not owned; null: each is written).
    RateLimitedLines* lines = nullptr;
};

// Accepts or refuses `certificate`, found at `depth` of the chain the server
// sent (0: the server's own certificate); `untrustedChain` (may be null) is
// that chain, used as intermediates. In order:
//   no certificate: refused;
//   outside its validity period: refused;
//   self-signed: accepted with allowSelfSigned; one that is itself a trusted
//     certificate goes on to the chain check; any other is refused;
//   otherwise its chain must verify against `trusted` (with the host name at
//     depth 0); a self-signed root in the chain is accepted with
//     allowSelfSigned.
bool certificateVerifier(X509* certificate, STACK_OF(X509) * untrustedChain, int depth, const CertificateCheck& check);
