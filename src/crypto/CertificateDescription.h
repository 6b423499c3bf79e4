// What a certificate says about itself: the descriptor record, the
// one-line-per-field text used in log lines, and the validity check.
// Free functions without state; any thread. Nothing here logs.
#pragma once

#include <openssl/types.h>

#include <string>

#include "config/CertificateDescriptor.h"

// Fills `descriptor` from `certificate`: subject and issuer in OpenSSL's
// one-line form ("/CN=x/O=y") and split into elements at '/' (each at its
// first '='), selfSigned (issued by itself), version (X.509 version + 1),
// notBefore / notAfter as OpenSSL prints a time ("Jan  2 03:04:05 2030
// GMT"), serial (big-endian bytes, upper-case hex pairs joined by ':', empty
// for a zero serial; any length), SHA-1 fingerprint (same form), and the
// certificate and its public key as PEM. False only for a null certificate.
bool getCertificateDescriptor(X509* certificate, ConfigurationObjects::CertificateDescriptor& descriptor);

// Eight "label: [value]" lines (subject, issuer, selfSigned as 1 or 0,
// version, notBefore, notAfter, serial, fingerprint) joined by '\n' without
// a final one; "null certificate" for null.
std::string describeCertificate(X509* certificate);

// describeCertificate of the first certificate of a PEM text or reference;
// the reading error text when there is none.
std::string describeCertificatePem(const std::string& text);

enum CertificateValidity : int { kCertificateValid = 0, kCertificateNotYetValid = 1, kCertificateExpired = 2 };

// Against the current time: not yet valid when the start of validity is
// later than now (or cannot be compared), expired when the end is not later
// than now, else valid. A null certificate counts as not yet valid.
int checkCertificateValidity(X509* certificate);
