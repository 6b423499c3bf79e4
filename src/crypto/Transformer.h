// Symmetric sealing of one buffer at a time: AES-256-CBC (PKCS#7 padding) or
// ChaCha20 under a 256-bit key, with the IV written in front of the
// ciphertext.
//
// Sealed buffer layout, n being the bytes encrypted:
//   header        16 bytes: the IV; or, with an IV pool, 2 bytes: the pool
//                 offset of the IV, unsigned 16-bit big-endian
//   clear prefix  the first `clearLength` input bytes, unencrypted
//   ciphertext    AES-256-CBC: 16 x (floor(n / 16) + 1) bytes; ChaCha20: n
// The IV is the cipher's whole 16-byte IV (for ChaCha20 OpenSSL's 32-bit
// little-endian block counter followed by the 96-bit nonce). With a pool it is
// the 16 pool bytes from the offset on, wrapping once to the pool's start.
//
// A transformer keeps its key schedule for its whole life: each call only
// sets a new IV, so sealing a packet builds no context and allocates nothing.
// Its cipher context changes on every call, so one thread uses a transformer
// at a time; separate transformers may run in parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/OpenSslHandles.h"

namespace Crypto {

class Transformer {
public:
    enum Direction : std::int32_t { kUnusable = 0, kEncrypt = 1, kDecrypt = 2 };
    enum Mode : std::int32_t { kAes256Cbc = 1, kChaCha20 = 2 };

    static constexpr std::size_t kIvLength = 16;
    static constexpr std::size_t kPoolOffsetLength = 2;
    static constexpr std::size_t kKeyLength = 32;
    // Output room beyond the input length that process() needs.
    static constexpr std::size_t kEncryptOverhead = 32;
    static constexpr std::size_t kDecryptOverhead = 16;
    // Bytes to encrypt or decrypt per call must stay below this (2^31).
    static constexpr std::uint64_t kMaxCipherLength = std::uint64_t{1} << 31;

    // One piece of the plaintext for encryptSources().
    struct Source {
        const void* data;
        std::int32_t length;
    };

    // What newTransformer() does (below).
    static std::unique_ptr<Transformer> create(std::int32_t direction, std::int32_t mode, const std::uint8_t* key,
                                               std::uint64_t keyBits);

    ~Transformer();
    Transformer(const Transformer&) = delete;
    Transformer& operator=(const Transformer&) = delete;

    // kUnusable when the cipher could not be set up: every call then fails.
    Direction direction() const { return direction_; }
    std::int32_t mode() const { return mode_; }

    // Uses `length` bytes at `pool` as the source of IVs from now on (null
    // and 0 return to random IVs). The pool is not copied: it must stay alive
    // and unchanged while the transformer uses it. False, and the previous
    // setting kept, for a pool shorter than kIvLength or a null pool with a
    // length.
    bool setIvPool(const std::uint8_t* pool, std::uint64_t length);
    bool hasIvPool() const { return pool_ != nullptr && poolLength_ > 0; }

    // Encrypts (into a sealed buffer) or decrypts (a sealed buffer) `input`
    // according to the direction; the first `clearLength` bytes of the
    // plaintext travel unencrypted. Returns the bytes written to `output`,
    // 0 on any failure: a truncated buffer, a pool offset outside the pool, a
    // CBC padding that does not check out (a damaged buffer or a wrong key),
    // or more than kMaxCipherLength bytes. A wrong ChaCha20 key is not
    // detected. `output` holds at least inputLength + kEncryptOverhead bytes
    // when encrypting, inputLength + kDecryptOverhead when decrypting, and
    // does not overlap `input`. Each call is a message of its own.
    std::uint64_t process(const std::uint8_t* input, std::uint64_t inputLength, std::uint64_t clearLength,
                          std::uint8_t* output);

    // Encrypts the concatenation of `count` sources into one sealed buffer
    // (no clear prefix). Returns the bytes written, 0 on failure (a
    // decryptor, a negative length, a total of kMaxCipherLength or more).
    // `output` holds the total length + kEncryptOverhead bytes.
    std::uint64_t encryptSources(const Source* sources, std::size_t count, std::uint8_t* output);

private:
    explicit Transformer(std::int32_t mode) : mode_(mode) {}
    void setUp(std::int32_t direction, const std::uint8_t* key, std::uint64_t keyBits);
    // Chooses the IV (or pool offset) for one encryption from the calling
    // thread's generator (crypto/PacketRandom.h) and writes the header at `output`.
    // Returns the IV (inside `output` or ivBuffer_), null on failure.
    const std::uint8_t* makeIv(std::uint8_t* output);
    std::size_t headerLength() const { return hasIvPool() ? kPoolOffsetLength : kIvLength; }
    std::uint64_t encrypt(const std::uint8_t* input, std::uint64_t inputLength, std::uint64_t clearLength,
                          std::uint8_t* output);
    std::uint64_t decrypt(const std::uint8_t* input, std::uint64_t inputLength, std::uint64_t clearLength,
                          std::uint8_t* output);

    Direction direction_ = kUnusable;
    const std::int32_t mode_;
    EvpCipherCtxPtr context_;
    const std::uint8_t* pool_ = nullptr;
    std::uint64_t poolLength_ = 0;
    std::uint8_t ivBuffer_[kIvLength] = {};
};

}  // namespace Crypto

// A transformer for `direction` (1 encrypt, 2 decrypt) and cipher `mode`
// (1 AES-256-CBC, 2 ChaCha20) under `key`, which holds `keyBits` / 8 bytes.
// Null only when memory runs out. When the cipher cannot be set up (another
// direction or mode, a key other than 256 bits, an OpenSSL failure, logged
// under "Crypto") the transformer is still returned, with direction
// kUnusable.
std::unique_ptr<Crypto::Transformer> newTransformer(std::int32_t direction, std::int32_t mode, const std::uint8_t* key,
                                                    std::uint64_t keyBits);
std::unique_ptr<Crypto::Transformer> newEncryptor(std::int32_t mode, const std::uint8_t* key, std::uint64_t keyBits);
std::unique_ptr<Crypto::Transformer> newDecryptor(std::int32_t mode, const std::uint8_t* key, std::uint64_t keyBits);

// Copies `count` bytes of the `poolLength`-byte `pool` from `offset` on into
// `destination`, continuing once at the pool's start when the end is
// reached. An offset equal to the pool length takes every byte from the
// start. False, copying nothing, when the offset is past the pool length or
// `count` exceeds the pool (one wrap could not supply it).
bool copyFromIvPool(std::uint8_t* destination, const std::uint8_t* pool, std::uint64_t offset, std::uint64_t count,
                    std::uint64_t poolLength);
