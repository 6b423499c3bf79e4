// The operating system's trusted root certificates, read into an OpenSSL
// certificate store (PlatformAddTrustedRootCertificates and
// PlatformSetDefaultTrustedRootCertificateLocations in ondrix/ondrix.h are
// thin wrappers over these).
//
// A location names where roots come from:
//   "ROOT"          the system CA bundle: OpenSSL's default certificate file
//                   (on Debian /usr/lib/ssl/cert.pem, the ca-certificates
//                   bundle); when that yields nothing, the hashed entries of
//                   OpenSSL's default certificate folder;
//   "/..."          an absolute path: a PEM file, or a folder whose regular
//                   files are read as PEM files;
//   anything else   nothing (skipped).
// SSL_CERT_FILE and SSL_CERT_DIR are not consulted here: the crypto module
// removes them from the environment before OpenSSL starts.
//
// Reentrant; the caller owns the store and serialises access to it. No
// logging: unreadable locations and blocks that do not parse are skipped.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

namespace platform {

// The location of the system CA bundle.
inline constexpr const char* kSystemRootLocation = "ROOT";

// Reads every certificate of each location in order, adds each to `store`
// (X509_STORE_add_cert; a certificate already present is not an error) and
// returns how many certificates were parsed. 0 for a null store.
int addTrustedRootCertificates(X509_STORE* store, const std::vector<std::string>& locations);

// Appends kSystemRootLocation to `locations`; existing entries stay.
void appendDefaultTrustedRootLocations(std::vector<std::string>& locations);

}  // namespace platform
