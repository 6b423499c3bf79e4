// Cryptographically strong random bytes.
#pragma once

#include <cstddef>

namespace platform {

// Fills `out` with `count` random bytes from OpenSSL's generator. False (and
// the buffer zeroed) when the generator fails.
bool randomBytes(void* out, std::size_t count) noexcept;

}  // namespace platform
