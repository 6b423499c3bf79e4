#include "crypto/KeyDerivation.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <string>

#include "crypto/ByteArray.h"
#include "crypto/CryptoErrors.h"
#include "crypto/PemKeyLoader.h"
#include "foundation/Encoding.h"
#include "foundation/Logger.h"

namespace {

constexpr const char* kTag = "Crypto";

// Key material: the seed's iterations and size, and how much of the feedback
// buffer each cipher pass takes. Every node must use the same values.
constexpr unsigned kSeedIterations = 10000;
constexpr std::size_t kFeedbackLength = 512;
constexpr int kFeedbackPassLength = 511;
// Room past `count` for the last pass (at most 512 bytes) and the padding
// block of the final call.
constexpr std::size_t kMaterialSlack = 1024;

// Appends the DER forms of the certificate and of the private key (its
// type-specific structure). A key the encoder cannot write adds nothing: the
// stream then depends on the certificate alone, as on every node.
void appendCertificateAndKey(X509* certificate, EVP_PKEY* privateKey, ByteArray& seed) {
    unsigned char* der = nullptr;
    const int derLength = i2d_X509(certificate, &der);
    if (derLength > 0) {
        seed.append(der, static_cast<std::uint64_t>(derLength));
    }
    OPENSSL_free(der);

    Crypto::EncoderCtxPtr encoder(
        OSSL_ENCODER_CTX_new_for_pkey(privateKey, OSSL_KEYMGMT_SELECT_ALL, "DER", "type-specific", nullptr));
    unsigned char* keyDer = nullptr;
    std::size_t keyDerLength = 0;
    if (encoder != nullptr && OSSL_ENCODER_to_data(encoder.get(), &keyDer, &keyDerLength) == 1) {
        seed.append(keyDer, keyDerLength);
    }
    if (keyDer != nullptr) {
        OPENSSL_clear_free(keyDer, keyDerLength);
    }
}

// Runs AES-256-ECB over a feedback buffer, feeding each pass's output back
// into the buffer, until `count` bytes are produced at `out` (which has
// kMaterialSlack bytes of room beyond them).
bool runFeedbackCipher(const std::uint8_t* key, std::uint8_t* feedback, std::size_t count, std::uint8_t* out) {
    Crypto::EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
    Crypto::EvpCipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr));
    if (context == nullptr || cipher == nullptr ||
        EVP_EncryptInit_ex(context.get(), cipher.get(), nullptr, key, nullptr) != 1) {
        return false;
    }
    std::size_t produced = 0;
    while (produced < count) {
        int written = 0;
        if (EVP_EncryptUpdate(context.get(), out + produced, &written, feedback, kFeedbackPassLength) != 1) {
            return false;
        }
        // The context keeps the partial block between passes, so a pass
        // yields 496 or 512 bytes; only those overwrite the buffer's start.
        std::memcpy(feedback, out + produced, static_cast<std::size_t>(written));
        produced += static_cast<std::size_t>(written);
    }
    int finished = 0;
    return EVP_EncryptFinal_ex(context.get(), out + produced, &finished) == 1;
}

}  // namespace

bool pbkdf2HmacSha1(const void* password, std::size_t passwordLength, const void* salt, std::size_t saltLength,
                    unsigned iterations, std::uint8_t* out, std::size_t outLength) {
    if ((password == nullptr && passwordLength > 0) || (salt == nullptr && saltLength > 0) || out == nullptr) {
        return false;
    }
    // Fetched per call so that a provider switched on later (FIPS) applies.
    Crypto::EvpKdfPtr kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_PBKDF2, nullptr));
    Crypto::EvpKdfCtxPtr context(kdf != nullptr ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<void*>(password), passwordLength),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<void*>(salt), saltLength),
        OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iterations),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (context == nullptr || EVP_KDF_derive(context.get(), out, outLength, params) != 1) {
        logCryptoError(ERR_peek_last_error());
        return false;
    }
    return true;
}

std::size_t deriveKey(const void* password, std::size_t passwordLength, std::uint8_t* key) {
    return pbkdf2HmacSha1(password, passwordLength, kKeyDerivationSalt.data(), kKeyDerivationSalt.size(),
                          kKeyDerivationIterations, key, kDerivedKeyLength)
               ? kDerivedKeyLength
               : 0;
}

bool deriveKeyFromHexPassword(const char* hexText, DerivedKey& key) {
    const std::size_t digits = hexText != nullptr ? std::strlen(hexText) : 0;
    std::vector<std::uint8_t> password(digits / 2);
    if (digits == 0 || digits % 2 != 0 ||
        Utils::hexToBytes(hexText, password.data(), password.size()) != password.size()) {
        LOGE(kTag, "crypto password size invalid");
        return false;
    }
    DerivedKey derived;
    const bool ok = deriveKey(password.data(), password.size(), derived.data()) == kDerivedKeyLength;
    OPENSSL_cleanse(password.data(), password.size());
    if (!ok) {
        LOGE(kTag, "PBKDF2 algorithm failed");
        return false;
    }
    key = derived;
    OPENSSL_cleanse(derived.data(), derived.size());
    return true;
}

bool isValidHexPassword(const char* text) {
    if (text == nullptr) {
        return false;
    }
    const std::size_t length = std::strlen(text);
    return Utils::isHexString(text, length) && (length & ~std::size_t{1}) <= kMaxHexPasswordDigits;
}

bool generateKeyMaterial(const void* input, std::size_t inputLength, std::size_t count,
                         std::vector<std::uint8_t>& output, const char* certificatePem, const char* privateKeyPem) {
    output.clear();
    if (count == 0) {
        return true;
    }
    if ((input == nullptr && inputLength > 0) || count > kMaxKeyMaterialLength) {
        return false;
    }

    DerivedKey key;
    if (deriveKey(input, inputLength, key.data()) != kDerivedKeyLength) {
        return false;
    }

    ByteArray seedInput;
    seedInput.append(input, inputLength);
    seedInput.append(kKeyMaterialPepper.data(), kKeyMaterialPepper.size());
    const bool withCertificate =
        certificatePem != nullptr && certificatePem[0] != '\0' && privateKeyPem != nullptr && privateKeyPem[0] != '\0';
    if (withCertificate) {
        Crypto::X509Ptr certificate;
        Crypto::EvpPkeyPtr privateKey;
        std::string error;
        if (!Crypto::loadPemCertificateAndKey(certificatePem, privateKeyPem, certificate, nullptr, &privateKey,
                                              error)) {
            return false;
        }
        appendCertificateAndKey(certificate.get(), privateKey.get(), seedInput);
    }

    // The seed's length travels as a 32-bit count through the derivation.
    std::uint8_t feedback[kFeedbackLength];
    const bool seeded = seedInput.length <= static_cast<std::uint64_t>(INT_MAX) &&
                        pbkdf2HmacSha1(seedInput.data, seedInput.length, kKeyDerivationSalt.data(),
                                       kKeyDerivationSalt.size(), kSeedIterations, feedback, sizeof(feedback));
    OPENSSL_cleanse(seedInput.data, seedInput.length);

    std::vector<std::uint8_t> material(count + kMaterialSlack, 0);
    const bool ok = seeded && runFeedbackCipher(key.data(), feedback, count, material.data());
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(feedback, sizeof(feedback));
    if (!ok) {
        return false;
    }
    material.resize(count);
    output = std::move(material);
    return true;
}
