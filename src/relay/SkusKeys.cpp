/*
 * Turns a hex password into a ready cipher pair through a chain of checks in which the first
 * failure is logged, kept as the reason and ends the chain. Callers get an object back even then,
 * so they must look at failure() before using the transformers. Key and password bytes exist here
 * only as locals, wiped on the one path that leads to the return.
 */
#include "relay/SkusKeys.h"

#include <openssl/crypto.h>

#include "crypto/KeyDerivation.h"
#include "crypto/Transformer.h"
#include "foundation/Encoding.h"
#include "foundation/Logger.h"

namespace {

// The cipher mode of a crypto type; 0 for an unknown type.
std::int32_t cipherModeOf(std::int32_t cryptoType) {
    // Types 1 and 2 yield the same mode, as do 3 and 4; what separates the two of a pair is not
    // decided here.
    if (cryptoType == 1 || cryptoType == 2) {
        return Crypto::Transformer::kAes256Cbc;
    }
    if (cryptoType == 3 || cryptoType == 4) {
        return Crypto::Transformer::kChaCha20;
    }
    return 0;
}

}  // namespace

std::unique_ptr<SkusKeys> SkusKeys::make(std::int32_t cryptoType, const std::string& password,
                                         std::uint16_t ivPoolBytes, const char* tag, const void* owner, bool debug) {
    // The constructor is private, so std::make_unique could not reach it.
    std::unique_ptr<SkusKeys> keys(new SkusKeys());
    const std::int32_t mode = cipherModeOf(cryptoType);
    // Two hex digits make one byte: 64 digits need 32, and the vector has 33. The extra byte also
    // keeps the buffer non-empty for an empty password.
    std::vector<std::uint8_t> passwordBytes(password.size() / 2 + 1);
    std::size_t passwordLength = 0;
    DerivedKey key{};
    if (!isValidHexPassword(password.c_str())) {
        LOGE(tag, "{%p} crypto password invalid", owner);
        keys->failure_ = "crypto password invalid";
    } else if (mode == 0) {
        LOGE(tag, "{%p} crypto type invalid", owner);
        keys->failure_ = "crypto type invalid";
    } else if ((passwordLength = Utils::hexToBytes(password.c_str(), passwordBytes.data(), passwordBytes.size())) ==
               0) {
        LOGE(tag, "{%p} crypto key size invalid", owner);
        keys->failure_ = "crypto key size invalid";
    } else if (deriveKey(passwordBytes.data(), passwordLength, key.data()) != kDerivedKeyLength) {
        LOGE(tag, "{%p} PBKDF2 algorithm failed", owner);
        keys->failure_ = "PBKDF2 algorithm failed";
    } else {
        LOGD(tag, "{%p} crypto set", owner);
        // The length is passed in bits: 32 bytes give 256.
        keys->encryptor_ = newEncryptor(mode, key.data(), kDerivedKeyLength * 8);
        keys->decryptor_ = newDecryptor(mode, key.data(), kDerivedKeyLength * 8);
        if (keys->encryptor_ == nullptr || keys->encryptor_->direction() == Crypto::Transformer::kUnusable) {
            LOGE(tag, "{%p} failed to create an encryptor", owner);
            keys->failure_ = "failed to create an encryptor";
        } else if (keys->decryptor_ == nullptr || keys->decryptor_->direction() == Crypto::Transformer::kUnusable) {
            LOGE(tag, "{%p} failed to create a decryptor", owner);
            keys->failure_ = "failed to create a decryptor";
        }
        if (keys->failure_ == nullptr && debug) {
            // The password itself never goes to a log.
            LOGI(tag, "{%p} using udp streaming master pwd=<%zu hex chars>, ivBytes=%u", owner, password.size(),
                 static_cast<unsigned>(ivPoolBytes));
        }
        if (keys->failure_ == nullptr && ivPoolBytes != 0) {
            // The transformers index the first half of the pool and wrap
            // there; peers derive the same pool and index it alike.
            const std::uint64_t count = ivPoolBytes / 2u;
            // The order matters: the pool must be filled before its address is handed over, and
            // ivPool_ must not be resized afterwards, or both transformers would point at freed
            // memory.
            if (!generateKeyMaterial(key.data(), key.size(), ivPoolBytes, keys->ivPool_, "", "") ||
                !keys->encryptor_->setIvPool(keys->ivPool_.data(), count) ||
                !keys->decryptor_->setIvPool(keys->ivPool_.data(), count)) {
                LOGE(tag, "{%p} IV pool of %u bytes refused", owner, static_cast<unsigned>(ivPoolBytes));
                keys->failure_ = "IV pool invalid";
            }
        }
    }
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(passwordBytes.data(), passwordBytes.size());
    // A failure after the transformers were made, such as a refused pool, drops both, so a failed
    // object holds neither.
    if (keys->failure_ != nullptr) {
        keys->encryptor_.reset();
        keys->decryptor_.reset();
    }
    return keys;
}

SkusKeys::~SkusKeys() {
    // The transformers point into the pool: they go first.
    encryptor_.reset();
    decryptor_.reset();
    // Members are destroyed only after this body, so without the resets above the transformers
    // would still point at a wiped pool.
    OPENSSL_cleanse(ivPool_.data(), ivPool_.size());
}
