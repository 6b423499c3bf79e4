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
// Encrypted keys are refused, never prompted for. On failure every output is
// null and the result false: for an empty certificate text `error` is left
// as it was, otherwise it names the OpenSSL call ("PEM_read_bio_X509()
// failed", "X509_get_pubkey() failed", "PEM_read_bio_PrivateKey() failed").
bool loadPemCertificateAndKey(std::string_view certificatePem, std::string_view privateKeyPem, X509Ptr& certificate,
                              EvpPkeyPtr* publicKey, EvpPkeyPtr* privateKey, std::string& error);

}  // namespace Crypto
