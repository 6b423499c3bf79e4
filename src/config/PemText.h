// PEM texts inside records (certificates and keys of policies, stores and
// relay members), read as text before any crypto library sees them: whether
// a text holds a private key, and a certificate text cut down to its
// certificates, so that a key pasted beside a certificate never travels
// where only the certificate should.
//
// A PEM block runs from a line "-----BEGIN <label>-----" to the next line
// "-----END <label>-----"; white space at the end of either line is allowed,
// as OpenSSL allows it. Certificate labels are "CERTIFICATE", "X509
// CERTIFICATE" and "TRUSTED CERTIFICATE".
//
// Free, reentrant functions without state or locks; they never throw (an
// allocation failure gives an empty text).
#pragma once

#include <string>
#include <string_view>

namespace ConfigurationObjects {

// True when `text` holds, anywhere (also inside a line), a boundary
// "-----BEGIN <label>-----" whose label ends in "PRIVATE KEY" ("PRIVATE KEY",
// "RSA PRIVATE KEY", "ENCRYPTED PRIVATE KEY", ...).
bool holdsPemPrivateKey(std::string_view text) noexcept;

// `text` unchanged when every "-----BEGIN " and "-----END " in it is the
// boundary of a certificate (or there is none: a reference, plain text).
// Otherwise only its whole certificate blocks, each as it stands (from the
// start of its BEGIN line through its END line and that line's ending), in
// their order; everything else (keys, parameters, other blocks, text between
// them, blocks cut short or holding another boundary) is left out, so the
// result never holds a private key.
std::string pemCertificatesOnly(std::string_view text) noexcept;

}  // namespace ConfigurationObjects
