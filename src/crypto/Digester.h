// Incremental SHA-256 with the digest as bytes and as upper-case hexadecimal
// text.
//
// Call order: init, any number of update, finish; a new digest needs reset
// (or init) again. A plain value used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/OpenSslHandles.h"

namespace Crypto {

class Digester {
public:
    static constexpr std::uint32_t kDigestLength = 32;

    Digester() = default;
    ~Digester() = default;
    Digester(const Digester&) = delete;
    Digester& operator=(const Digester&) = delete;

    // Starts a SHA-256 digest, dropping any earlier one. OpenSSL failures in
    // init, update and finish are logged under "Crypto" and give false.
    bool init();
    // False also before init.
    bool update(const void* bytes, std::size_t length);
    // Computes the digest into getDigest() and getDigestHex(). False also
    // before init.
    bool finish();

    // The digest bytes, null until finish succeeded.
    const std::uint8_t* getDigest() const { return length_ > 0 ? digest_.data() : nullptr; }
    // 32 after a successful finish, else 0.
    std::uint32_t getDigestLength() const { return length_; }
    // 64 upper-case hexadecimal digits after a successful finish; keeps its
    // last value across reset.
    const char* getDigestHex() const { return hex_.c_str(); }

    // Frees the digest context and forgets the digest bytes.
    void reset();

private:
    EvpMdCtxPtr context_;
    std::array<std::uint8_t, kDigestLength> digest_ = {};
    std::uint32_t length_ = 0;
    std::string hex_;
};

}  // namespace Crypto
