// The crypto exports: password sealing of buffers, signatures, certificate
// descriptors and FIPS mode. They need only the crypto module, never the
// engine, and run entirely on the caller's thread; every call builds its own
// key, transformer, signer or verifier, so hosts may call them from several
// threads at once.
#include <openssl/crypto.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "api/ApiResult.h"
#include "api/ResultText.h"
#include "config/CertificateDescriptor.h"
#include "config/FipsCryptoSettings.h"
#include "config/Redaction.h"
#include "config/SecureSignature.h"
#include "config/SecurityCertificate.h"
#include "crypto/CertificateDescription.h"
#include "crypto/CertificateReference.h"
#include "crypto/Certificates.h"
#include "crypto/CryptoModule.h"
#include "crypto/KeyDerivation.h"
#include "crypto/Signer.h"
#include "crypto/Transformer.h"
#include "crypto/Verifier.h"
#include "foundation/Encoding.h"
#include "foundation/Logger.h"
#include "ondrix/ondrix.h"

namespace {

using OndrixApi::kInterfaceTag;

// A sealed buffer of n plain bytes is 16 + 16 x (n / 16 + 1) bytes, and the
// byte count travels back as a signed 32-bit result: inputs from here on
// would overflow it.
constexpr std::uint64_t kMaxEncryptInput =
    std::numeric_limits<std::int32_t>::max() - 2 * Crypto::Transformer::kIvLength;
constexpr std::uint64_t kMaxDecryptInput = Crypto::Transformer::kMaxCipherLength - 1;

std::string textOf(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

// Seals (direction 1) or opens (direction 2) `input` under the key of the hex
// `password`; the byte count written, or -4.
std::int32_t transform(std::int32_t direction, const std::uint8_t* input, std::uint64_t inputSize, std::uint8_t* output,
                       const char* password, std::uint64_t maxInput) {
    const char* const operation = direction == Crypto::Transformer::kEncrypt ? "ondrixEncrypt" : "ondrixDecrypt";
    if (inputSize > maxInput) {
        LOGE(kInterfaceTag, "%s: refusing %llu input bytes (at most %llu)", operation,
             static_cast<unsigned long long>(inputSize), static_cast<unsigned long long>(maxInput));
        return arRequestFailed;
    }
    if ((input == nullptr && inputSize > 0) || output == nullptr) {
        LOGE(kInterfaceTag, "%s: missing input or output buffer", operation);
        return arRequestFailed;
    }
    DerivedKey key;
    if (!deriveKeyFromHexPassword(password, key)) {
        return arRequestFailed;
    }
    std::unique_ptr<Crypto::Transformer> transformer =
        direction == Crypto::Transformer::kEncrypt
            ? newEncryptor(Crypto::Transformer::kAes256Cbc, key.data(), key.size() * 8)
            : newDecryptor(Crypto::Transformer::kAes256Cbc, key.data(), key.size() * 8);
    OPENSSL_cleanse(key.data(), key.size());
    if (transformer == nullptr || transformer->direction() == Crypto::Transformer::kUnusable) {
        LOGE(kInterfaceTag, "%s",
             direction == Crypto::Transformer::kEncrypt ? "newEncryptor failed" : "newDecryptor failed");
        return arRequestFailed;
    }
    const std::uint64_t written = transformer->process(input, inputSize, 0, output);
    return written > 0 ? static_cast<std::int32_t>(written) : arRequestFailed;
}

// "[" descriptor ("," descriptor)* "]" for every readable certificate of
// `pem`, or only the first one's descriptor; empty when none reads.
std::string describeCertificates(const char* pem, bool firstOnly) {
    CertificateVector* certificates = loadCertificatesFromPem(textOf(pem));
    if (certificates == nullptr) {
        return {};
    }
    std::string result;
    for (X509* certificate : *certificates) {
        ConfigurationObjects::CertificateDescriptor descriptor;
        getCertificateDescriptor(certificate, descriptor);
        const std::string json = descriptor.serialize(-1);
        if (firstOnly) {
            result = json;
            break;
        }
        result += result.empty() ? "[" : ",";
        result += json;
    }
    if (!firstOnly && !result.empty()) {
        result += "]";
    }
    freeCertificateVector(certificates);
    return result;
}

}  // namespace

extern "C" {

ONDRIX_API int32_t ondrixEncrypt(const uint8_t* input, uint64_t inputSize, uint8_t* output, const char* password) {
    return transform(Crypto::Transformer::kEncrypt, input, inputSize, output, password, kMaxEncryptInput);
}

ONDRIX_API int32_t ondrixDecrypt(const uint8_t* input, uint64_t inputSize, uint8_t* output, const char* password) {
    return transform(Crypto::Transformer::kDecrypt, input, inputSize, output, password, kMaxDecryptInput);
}

ONDRIX_API const char* ondrixGenerateSignature(const uint8_t* data, uint64_t dataSize,
                                               const char* securityCertificateJson) {
    // Copied before the result text is emptied: the argument may be this
    // thread's result text from an earlier call.
    const std::string argument = textOf(securityCertificateJson);
    OndrixApi::resultText().clear();
    ConfigurationObjects::SecurityCertificate credentials;
    if (!credentials.deserialize(argument.c_str())) {
        // The text normally carries a private key: only its size is logged.
        LOGE(kInterfaceTag, "cannot deserialize security certificate (%zu bytes)", argument.size());
        return OndrixApi::resultText().c_str();
    }
    if (data == nullptr && dataSize > 0) {
        return OndrixApi::resultText().c_str();
    }
    std::vector<std::uint8_t> signature;
    std::string error;
    if (!signUsingCertificatePem(data, dataSize, credentials.certificate, credentials.key, signature, error)) {
        return OndrixApi::resultText().c_str();
    }
    ConfigurationObjects::SecureSignature result;
    result.certificate = credentials.certificate;
    resolveCertificateReference(result.certificate);
    result.signature = Utils::bytesToHex(signature.data(), signature.size());
    const std::string json = result.serialize(-1);
    // "{}" means the certificate text could not be written as JSON: no
    // usable signature record, so report the failure as an empty result.
    return json == "{}" ? OndrixApi::resultText().c_str() : OndrixApi::setResultText(json);
}

ONDRIX_API int32_t ondrixVerifySignature(const uint8_t* data, uint64_t dataSize, const char* secureSignatureJson) {
    const std::string argument = textOf(secureSignatureJson);
    ConfigurationObjects::SecureSignature signature;
    if (!signature.deserialize(argument.c_str())) {
        LOGE(kInterfaceTag, "cannot deserialize '%s'", ConfigurationObjects::redactSecrets(argument).c_str());
        return arGeneralFailure;
    }
    Crypto::Verifier verifier;
    if (!verifier.init(signature.certificate)) {
        LOGE(kInterfaceTag, "verifier cannot open certificate from '%s'",
             ConfigurationObjects::redactSecrets(argument).c_str());
        return arGeneralFailure;
    }
    if (data == nullptr && dataSize > 0) {
        return arRequestFailed;
    }
    verifier.update(data, dataSize);
    std::vector<std::uint8_t> bytes(signature.signature.size() + 1);
    const std::size_t length = Utils::hexToBytes(signature.signature.c_str(), bytes.data(), bytes.size());
    const bool verified = verifier.finish(bytes.data(), length);
    verifier.reset();
    return verified ? arOk : arRequestFailed;
}

// The descriptors are built from a copy of `pem` before the result text is
// replaced, so `pem` may be this thread's result text.
ONDRIX_API const char* ondrixGetArrayOfCertificateDescriptorsFromPem(const char* pem) {
    return OndrixApi::setResultText(describeCertificates(pem, false));
}

ONDRIX_API const char* ondrixGetCertificateDescriptorFromPem(const char* pem) {
    return OndrixApi::setResultText(describeCertificates(pem, true));
}

ONDRIX_API int32_t ondrixIsCryptoFipsValidated(void) {
    LOGD(kInterfaceTag, "ondrixIsCryptoFipsValidated()");
    return isFipsModeActive() ? 1 : 0;
}

ONDRIX_API int32_t ondrixSetFipsCrypto(const char* fipsCryptoSettingsJson) {
    LOGD(kInterfaceTag, "ondrixSetFipsCrypto()");
    const std::string argument = textOf(fipsCryptoSettingsJson);
    ConfigurationObjects::FipsCryptoSettings settings;
    if (!settings.deserialize(argument.c_str())) {
        LOGE(kInterfaceTag, "cannot deserialize crypto engine parameters '%s'",
             ConfigurationObjects::redactSecrets(argument).c_str());
        return arGeneralFailure;
    }
    if (!settings.enabled) {
        // Not a request for FIPS mode: nothing is attempted, so the one
        // attempt of the process stays available.
        LOGI(kInterfaceTag, "ondrixSetFipsCrypto: \"enabled\" is false, FIPS mode not activated");
        return arRequestFailed;
    }
    return setFipsCrypto(settings.path.c_str(), settings.debug, settings.curves.c_str(), settings.ciphers.c_str())
               ? arOk
               : arRequestFailed;
}

}  // extern "C"
