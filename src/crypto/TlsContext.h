// TLS contexts made with the process's FIPS settings, and the certificate
// chain and key a context presents to its peer.
// Free functions; any thread, each on the caller's own context.
#pragma once

#include <openssl/ssl.h>

#include <string>

// A new context for `method` (e.g. TLS_client_method()), or null. In FIPS
// mode the context is limited to TLS 1.3 with the FIPS curve list and cipher
// suites (a failure there is logged at error level under "Crypto" and gives
// null); otherwise it keeps OpenSSL's defaults and the protocol versions are
// the caller's business.
SSL_CTX* newSslContext(const SSL_METHOD* method);

// Gives `context` the first certificate of `certificateText` (PEM or a
// reference) with the private key of `privateKeyText` (PEM or a reference;
// empty: none), checked against each other, and sends every further
// certificate of the text as the chain. False with `error` set to the
// reading error of loadCertificateAndKey or to "SSL_CTX_use_certificate()
// failed", "SSL_CTX_use_PrivateKey() failed", "SSL_CTX_check_private_key()
// failed" or "SSL_CTX_add_extra_chain_cert() failed".
bool setSslContextCertificate(SSL_CTX* context, const std::string& certificateText, const std::string& privateKeyText,
                              std::string& error);
