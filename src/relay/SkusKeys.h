// SkusKeys: the ciphers of one shared-key UDP session, made from the
// streaming password a relay sent: the encrypting and decrypting
// transformers under the 32-byte key derived from the password and, when
// the session indexes its IVs, the IV pool generated from that key.
//
// Making them is the costly step of a session's set-up (the key alone is a
// PBKDF2 of 15000 rounds, the pool some 270,000 HMAC rounds more), so the
// relay link makes them on a thread of its own, away from the path that
// carries media, and hands them to the streamer that will use them.
//
// Made on any thread, then owned by one thread at a time. The key lives in
// the transformers alone; the transformers point into the pool, so the three
// stay together, and the pool is wiped when the keys go.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Crypto {
class Transformer;
}

class SkusKeys {
public:
    // Makes the keys of a session with `cryptoType` (1 to 4), the hex
    // `password` and an IV pool of `ivPoolBytes` (0: a full IV in every
    // datagram). A failure writes its line under `tag` as the streamer
    // `owner` (which only names the line) and is named by failure();
    // `debug` adds the line that tells the password's length and the pool's.
    static std::unique_ptr<SkusKeys> make(std::int32_t cryptoType, const std::string& password,
                                          std::uint16_t ivPoolBytes, const char* tag, const void* owner, bool debug);

    ~SkusKeys();
    SkusKeys(const SkusKeys&) = delete;
    SkusKeys& operator=(const SkusKeys&) = delete;

    // Null for usable keys; otherwise the reason the session cannot start
    // ("crypto type invalid", "PBKDF2 algorithm failed", ...).
    const char* failure() const { return failure_; }
    // Usable keys only.
    Crypto::Transformer* encryptor() const { return encryptor_.get(); }
    Crypto::Transformer* decryptor() const { return decryptor_.get(); }

private:
    SkusKeys() = default;

    const char* failure_ = nullptr;
    std::vector<std::uint8_t> ivPool_;
    std::unique_ptr<Crypto::Transformer> encryptor_;
    std::unique_ptr<Crypto::Transformer> decryptor_;
};
