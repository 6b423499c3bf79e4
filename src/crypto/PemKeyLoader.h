// Reads a certificate and its keys from PEM text for the signer, the
// verifier and the key-material generator.
//
// Certificate and key texts may be references ("@certstore://", "@file://",
// "@"); they are resolved as crypto/CertificateReference.h describes.
#pragma once

#include <string>
#include <string_view>

#include "crypto/OpenSslHandles.h"

namespace Crypto {

// A certificate argument as PEM text to read: its reference resolved and
// every CR LF turned into LF.
std::string resolvePemText(std::string_view text);

// Reads the first certificate of `certificatePem`; with `publicKey`, also its
// public key; with `privateKey` and a non-empty `privateKeyPem`, the first
// private key of that text (an empty key text leaves `privateKey` untouched).
// Encrypted keys are refused, never prompted for, and so is a key whose
// numbers pass the bounds of crypto/PrivateKeyShape.h (before OpenSSL
// decodes it). On failure every output is null and the result false: for an
// empty certificate text `error` is left as it was, otherwise it names the
// OpenSSL call ("PEM_read_bio_X509() failed", "X509_get_pubkey() failed",
// "PEM_read_bio_PrivateKey() failed").
bool loadPemCertificateAndKey(std::string_view certificatePem, std::string_view privateKeyPem, X509Ptr& certificate,
                              EvpPkeyPtr* publicKey, EvpPkeyPtr* privateKey, std::string& error);

// Why `certificatePem` and `privateKeyPem` (texts or references) cannot
// sign, for a log line; empty when both read and the key is the
// certificate's. It says which of the two failed, where it came from and
// why, for example "the certificate file '/etc/x.pem' cannot be read (No
// such file or directory)", "the certificate text holds no PEM
// certificate", "the key of certificate store element 'id' is not in the
// open store", "the key file '/etc/x.key' holds no readable PEM private key
// (an encrypted key is not read)", "the key text holds a private key that
// is not read: a DSA key whose p has ...", "the private key does not belong
// to the certificate". Reads the files and the store again: for failures
// only.
std::string describeSigningProblem(std::string_view certificatePem, std::string_view privateKeyPem);

}  // namespace Crypto
