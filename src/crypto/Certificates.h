// Reading X.509 certificates and private keys from PEM text, certificate
// references and PKCS#12 bundles, and writing them back as PEM.
//
// Certificate and key texts may be references (crypto/CertificateReference.h);
// they are resolved before reading. Reading failures are reported through an
// error text named after the OpenSSL call that failed and are never logged.
// Encrypted PEM keys are refused (no pass-phrase prompt is ever shown).
// Free functions without state; any thread. OpenSSL objects handed out
// belong to the caller, who frees them with the functions below.
#pragma once

#include <openssl/types.h>

#include <string>
#include <vector>

#include "crypto/Pkcs12Cost.h"

class ByteArray;

using CertificateVector = std::vector<X509*>;

// Reads the first PEM certificate of `certificateText` into `*certificate`
// and, when `publicKey` is given, its public key into `*publicKey`. When
// `privateKeyText` is not empty and `privateKey` is given, reads the first
// PEM private key of that text into `*privateKey` (a text holding a key
// whose numbers pass the bounds of crypto/PrivateKeyShape.h fails, before
// OpenSSL decodes it); otherwise `*privateKey` is left untouched. False for an empty certificate text (no error text), or
// with `error` set to "PEM_read_bio_X509() failed", "X509_get_pubkey()
// failed" or "PEM_read_bio_PrivateKey() failed", every output then null and
// nothing left allocated.
bool loadCertificateAndKey(const std::string& certificateText, const std::string& privateKeyText, X509** certificate,
                           EVP_PKEY** publicKey, EVP_PKEY** privateKey, std::string& error);

// Every readable "-----BEGIN CERTIFICATE-----" block of the resolved text,
// in order; blocks that do not parse are skipped. Null when the text is empty
// or holds no readable certificate. Free with freeCertificateVector.
CertificateVector* loadCertificatesFromPem(const std::string& text);

// The first certificate of the resolved text, or null.
X509* loadCertificateFromPem(const std::string& text);

// Opens a DER (or BER) PKCS#12 bundle with `password` (null: none) into a
// certificate and its private key: the certificate the key belongs to, or,
// for a bundle without a key (a trust bundle), its last certificate. The
// bundle's size, parts and bags are bounded before OpenSSL parses them
// (crypto/Pkcs12Shape.h), every key derivation it asks for is charged,
// before it runs, to a budget of `maxWork` for the whole bundle
// (crypto/Pkcs12Cost.h), and its key's parameters are bounded before OpenSSL
// decodes the key (crypto/PrivateKeyShape.h). False, both outputs then null,
// with `error` set to "not a PKCS#12 bundle", a wrong password ("the
// password is wrong: the bundle's MAC does not match it"; "the bundle needs
// a password: ..." when none was given), a part or key that does not
// decrypt, contents that do not read, "the bundle holds no certificate", a
// key that belongs to none of the certificates ("the bundle's private key
// (DSA) belongs to none of its 1 certificate, which holds no DSA key"), a
// key whose parameters pass their bounds ("the bundle's private key is a DSA
// key whose p has ..."), or a text naming the bound or the derivation's work
// that is above its limit, or the parameters of a derivation that do not
// read or are not accepted. Bundles sealed with legacy algorithms (RC2-40)
// open when the crypto module is initialised (it loads OpenSSL's legacy
// provider).
bool loadPkcs12(const ByteArray& bytes, const char* password, X509** certificate, EVP_PKEY** privateKey,
                std::string& error, std::uint64_t maxWork = Crypto::kMaxPkcs12Work);

// PEM texts ("CERTIFICATE"; "PRIVATE KEY", unencrypted PKCS#8); empty for a
// null object or on failure.
std::string certificateToPem(X509* certificate);
std::string privateKeyToPem(EVP_PKEY* privateKey);

// Each accepts null.
void freeCertificate(X509* certificate);
void freeKey(EVP_PKEY* key);
// Frees every certificate and empties the list.
void clearCertificateVector(CertificateVector& certificates);
// Frees every certificate and the list.
void freeCertificateVector(CertificateVector* certificates);
