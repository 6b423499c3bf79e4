/*
 * Fills buffers and integers from OpenSSL's generator. The integer functions share randomValue,
 * which logs a failure and returns the zero that randomBytes leaves behind, so their callers
 * cannot tell a failure from a drawn 0.
 */
#include "crypto/CryptoRandom.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

#include "crypto/CryptoErrors.h"
#include "foundation/Logger.h"

namespace {

template <typename T>
T randomValue() {
    T value = 0;
    if (randomBytes(&value, sizeof(value)) != 1) {
        LOGE("Crypto", "RAND_bytes() failed");
        logCryptoError(ERR_peek_last_error());
    }
    return value;
}

}  // namespace

int randomBytes(void* buffer, std::size_t count) {
    if (count == 0) {
        return 1;
    }
    if (buffer == nullptr) {
        return 0;
    }
    // RAND_bytes takes an int, so a larger count fails without calling it instead of being cut
    // short by the cast.
    const int result = count <= static_cast<std::size_t>(INT_MAX)
                           ? RAND_bytes(static_cast<unsigned char*>(buffer), static_cast<int>(count))
                           : 0;
    if (result != 1) {
        std::memset(buffer, 0, count);
        return 0;
    }
    return 1;
}

std::uint16_t randomUint16() {
    return randomValue<std::uint16_t>();
}
std::uint32_t randomUint32() {
    return randomValue<std::uint32_t>();
}
std::uint64_t randomUint64() {
    return randomValue<std::uint64_t>();
}
