// Random numbers from OpenSSL's generator (RAND_bytes), safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills `count` bytes of `buffer`; returns RAND_bytes' result, 1 on success.
// On failure (or a count of 2^31 or more) the result is 0 and the buffer is
// zeroed, never left with predictable bytes presented as random.
int randomBytes(void* buffer, std::size_t count);

// A random value of 2, 4 or 8 bytes in the machine's byte order. When the
// generator fails the failure is logged at error level under "Crypto" and
// the value is 0.
std::uint16_t randomUint16();
std::uint32_t randomUint32();
std::uint64_t randomUint64();
