/*
 * Encrypts and decrypts messages with AES-256-CBC or ChaCha20 through one OpenSSL context that is
 * keyed once and given an IV for each message. An encrypted message is a header, then an optional
 * clear part copied as it is, then the ciphertext; the header is the IV itself or, with an IV
 * pool, a two-byte offset into the pool. process runs in the direction fixed by setUp, while
 * encryptSources joins several buffers into one message without a clear part. Both ends need the
 * same key, mode and pool. Results are byte counts, with 0 for failure.
 */
#include "crypto/Transformer.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <new>

#include "crypto/CryptoErrors.h"
#include "crypto/PacketRandom.h"
#include "foundation/Logger.h"

namespace {

constexpr const char* kTag = "Crypto";

const char* cipherName(std::int32_t mode) {
    switch (mode) {
        case Crypto::Transformer::kAes256Cbc:
            return "AES-256-CBC";
        case Crypto::Transformer::kChaCha20:
            return "ChaCha20";
        default:
            return nullptr;
    }
}

}  // namespace

namespace Crypto {

// Null is returned only when memory runs out. A refused direction, key or mode still gives an
// object, just one that was not set up, so a non-null result does not prove that setup worked.
std::unique_ptr<Transformer> Transformer::create(std::int32_t direction, std::int32_t mode, const std::uint8_t* key,
                                                 std::uint64_t keyBits) {
    std::unique_ptr<Transformer> transformer(new (std::nothrow) Transformer(mode));
    if (transformer != nullptr) {
        transformer->setUp(direction, key, keyBits);
    }
    return transformer;
}

Transformer::~Transformer() = default;

void Transformer::setUp(std::int32_t direction, const std::uint8_t* key, std::uint64_t keyBits) {
    if (direction != kEncrypt && direction != kDecrypt) {
        return;
    }
    if (key == nullptr || keyBits != kKeyLength * 8) {
        // Both ciphers read exactly 32 key bytes: a shorter key would be read
        // past its end.
        LOGE(kTag, "cipher key of %llu bits refused: 256 bits needed", static_cast<unsigned long long>(keyBits));
        return;
    }
    context_.reset(EVP_CIPHER_CTX_new());
    // Fetched by name so the provider in force (default or FIPS) supplies it;
    // an unknown mode leaves no cipher and the init below reports it.
    const char* name = cipherName(mode_);
    EvpCipherPtr cipher(name != nullptr ? EVP_CIPHER_fetch(nullptr, name, nullptr) : nullptr);
    const int enc = direction == kEncrypt ? 1 : 0;
    // No IV is set yet: each message supplies its own, and the key set here is kept for all of
    // them.
    bool ok = context_ != nullptr && EVP_CipherInit_ex(context_.get(), cipher.get(), nullptr, key, nullptr, enc) == 1;
    if (ok && mode_ == kAes256Cbc) {
        ok = EVP_CIPHER_CTX_set_padding(context_.get(), 1) == 1;
    }
    if (!ok) {
        logCryptoError(ERR_peek_last_error());
        context_.reset();
        return;
    }
    // Set last, so that a setup that fails on the way never marks the object as ready to use.
    direction_ = static_cast<Direction>(direction);
}

// The pool is borrowed, not copied: its bytes must stay valid and unchanged while messages use it.
// Null with length 0 switches back to full IVs in the header, and a refused pool leaves the
// previous setting in force.
bool Transformer::setIvPool(const std::uint8_t* pool, std::uint64_t length) {
    if (pool == nullptr && length == 0) {
        pool_ = nullptr;
        poolLength_ = 0;
        return true;
    }
    if (pool == nullptr || length < kIvLength) {
        return false;
    }
    pool_ = pool;
    poolLength_ = length;
    return true;
}

const std::uint8_t* Transformer::makeIv(std::uint8_t* output) {
    if (!hasIvPool()) {
        return packetRandomBytes(output, kIvLength) ? output : nullptr;
    }
    std::uint16_t value = 0;
    if (!packetRandomBytes(reinterpret_cast<unsigned char*>(&value), sizeof(value))) {
        return nullptr;
    }
    // The 16-bit value keeps the offset within the two header bytes. With a pool of 1000 bytes, a
    // value of 2500 gives offset 500, written as 1 and 244; decrypt reads back 1 * 256 + 244 =
    // 500.
    const std::uint64_t offset = value % poolLength_;
    if (!copyFromIvPool(ivBuffer_, pool_, offset, kIvLength, poolLength_)) {
        return nullptr;
    }
    output[0] = static_cast<std::uint8_t>(offset >> 8);
    output[1] = static_cast<std::uint8_t>(offset);
    return ivBuffer_;
}

std::uint64_t Transformer::process(const std::uint8_t* input, std::uint64_t inputLength, std::uint64_t clearLength,
                                   std::uint8_t* output) {
    if (direction_ == kUnusable) {
        LOGF(kTag, "no crypto");
        return 0;
    }
    if ((input == nullptr && inputLength > 0) || output == nullptr || clearLength > inputLength) {
        return 0;
    }
    if (inputLength - clearLength >= kMaxCipherLength) {
        LOGE(kTag, "refusing to process %llu bytes: at most %llu", static_cast<unsigned long long>(inputLength),
             static_cast<unsigned long long>(kMaxCipherLength - 1));
        return 0;
    }
    return direction_ == kEncrypt ? encrypt(input, inputLength, clearLength, output)
                                  : decrypt(input, inputLength, clearLength, output);
}

std::uint64_t Transformer::encrypt(const std::uint8_t* input, std::uint64_t inputLength, std::uint64_t clearLength,
                                   std::uint8_t* output) {
    const std::uint8_t* iv = makeIv(output);
    // Null cipher and key keep those from setUp, so only the IV changes and the previous message's
    // state is dropped.
    if (iv == nullptr || EVP_EncryptInit_ex(context_.get(), nullptr, nullptr, nullptr, iv) != 1) {
        return 0;
    }
    std::uint8_t* out = output + headerLength();
    if (clearLength > 0) {
        std::memcpy(out, input, clearLength);
        out += clearLength;
    }
    int updated = 0;
    int finished = 0;
    // CBC padding adds 1 to 16 bytes: with inputLength 100 and clearLength 20, the 80 remaining
    // bytes become 96, while ChaCha20 keeps them at 80. The output buffer needs room for that
    // growth and the header.
    if (EVP_EncryptUpdate(context_.get(), out, &updated, input + clearLength,
                          static_cast<int>(inputLength - clearLength)) != 1 ||
        EVP_EncryptFinal_ex(context_.get(), out + updated, &finished) != 1) {
        return 0;
    }
    return headerLength() + clearLength + static_cast<std::uint64_t>(updated) + static_cast<std::uint64_t>(finished);
}

std::uint64_t Transformer::decrypt(const std::uint8_t* input, std::uint64_t inputLength, std::uint64_t clearLength,
                                   std::uint8_t* output) {
    const std::size_t header = headerLength();
    // Padding makes CBC ciphertext at least one block long, and a block is as long as the IV;
    // ChaCha20 ciphertext may be empty. The check also ensures that the header bytes read below
    // exist.
    const std::uint64_t minimum = clearLength + header + (mode_ == kAes256Cbc ? kIvLength : 0);
    if (inputLength < minimum) {
        return 0;
    }
    const std::uint8_t* iv = input;
    if (hasIvPool()) {
        const std::uint64_t offset = (static_cast<std::uint64_t>(input[0]) << 8) | input[1];
        // The offset comes from the message, so it can lie outside the pool: 2000 for a pool of
        // 1000 bytes is refused here and the result is 0.
        if (!copyFromIvPool(ivBuffer_, pool_, offset, kIvLength, poolLength_)) {
            return 0;
        }
        iv = ivBuffer_;
    }
    if (EVP_DecryptInit_ex(context_.get(), nullptr, nullptr, nullptr, iv) != 1) {
        return 0;
    }
    if (clearLength > 0) {
        std::memcpy(output, input + header, clearLength);
    }
    std::uint8_t* out = output + clearLength;
    int updated = 0;
    int finished = 0;
    if (EVP_DecryptUpdate(context_.get(), out, &updated, input + header + clearLength,
                          static_cast<int>(inputLength - header - clearLength)) != 1 ||
        EVP_DecryptFinal_ex(context_.get(), out + updated, &finished) != 1) {
        return 0;
    }
    return clearLength + static_cast<std::uint64_t>(updated) + static_cast<std::uint64_t>(finished);
}

std::uint64_t Transformer::encryptSources(const Source* sources, std::size_t count, std::uint8_t* output) {
    if (direction_ != kEncrypt) {
        LOGF(kTag, "encryptSources called but this is a decryptor!");
        return 0;
    }
    if ((sources == nullptr && count > 0) || output == nullptr) {
        return 0;
    }
    // Every source is checked before output is touched, so a bad one leaves no partial message.
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (sources[i].length < 0 || (sources[i].data == nullptr && sources[i].length > 0)) {
            return 0;
        }
        total += static_cast<std::uint64_t>(sources[i].length);
    }
    if (total >= kMaxCipherLength) {
        LOGE(kTag, "refusing to encrypt %llu bytes: at most %llu", static_cast<unsigned long long>(total),
             static_cast<unsigned long long>(kMaxCipherLength - 1));
        return 0;
    }

    const std::uint8_t* iv = makeIv(output);
    if (iv == nullptr || EVP_EncryptInit_ex(context_.get(), nullptr, nullptr, nullptr, iv) != 1) {
        return 0;
    }
    std::uint64_t produced = headerLength();
    for (std::size_t i = 0; i < count; ++i) {
        int written = 0;
        if (EVP_EncryptUpdate(context_.get(), output + produced, &written,
                              static_cast<const unsigned char*>(sources[i].data), sources[i].length) != 1) {
            return 0;
        }
        // Advances by what came out, not by the source's length: CBC holds back incomplete blocks,
        // so two sources of 10 bytes yield 0, then 16, and the final call adds the last 16.
        produced += static_cast<std::uint64_t>(written);
    }
    int finished = 0;
    if (EVP_EncryptFinal_ex(context_.get(), output + produced, &finished) != 1) {
        return 0;
    }
    return produced + static_cast<std::uint64_t>(finished);
}

}  // namespace Crypto

std::unique_ptr<Crypto::Transformer> newTransformer(std::int32_t direction, std::int32_t mode, const std::uint8_t* key,
                                                    std::uint64_t keyBits) {
    return Crypto::Transformer::create(direction, mode, key, keyBits);
}

std::unique_ptr<Crypto::Transformer> newEncryptor(std::int32_t mode, const std::uint8_t* key, std::uint64_t keyBits) {
    return newTransformer(Crypto::Transformer::kEncrypt, mode, key, keyBits);
}

std::unique_ptr<Crypto::Transformer> newDecryptor(std::int32_t mode, const std::uint8_t* key, std::uint64_t keyBits) {
    return newTransformer(Crypto::Transformer::kDecrypt, mode, key, keyBits);
}

// Reads the pool as a ring. From a pool of 100 bytes, offset 90 and count 16 take 10 bytes at 90
// and 6 from the start; an offset of 100 takes all 16 from the start. Since count may not exceed
// poolLength, one wrap is enough.
bool copyFromIvPool(std::uint8_t* destination, const std::uint8_t* pool, std::uint64_t offset, std::uint64_t count,
                    std::uint64_t poolLength) {
    if (destination == nullptr || pool == nullptr || offset > poolLength || count > poolLength) {
        return false;
    }
    const std::uint64_t fromOffset = poolLength - offset;
    if (count <= fromOffset) {
        std::memcpy(destination, pool + offset, count);
        return true;
    }
    if (fromOffset > 0) {
        std::memcpy(destination, pool + offset, fromOffset);
    }
    std::memcpy(destination + fromOffset, pool, count - fromOffset);
    return true;
}
