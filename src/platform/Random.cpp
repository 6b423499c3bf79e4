/*
 * Wraps OpenSSL's RAND_bytes so that a failed request leaves zeroes, not partly random bytes.
 */
#include "platform/Random.h"

#include <openssl/rand.h>

#include <climits>
#include <cstring>

namespace platform {

bool randomBytes(void* out, std::size_t count) noexcept {
    if (count == 0) {
        return true;
    }
    // The INT_MAX check comes first because RAND_bytes takes an int count.
    if (out == nullptr || count > static_cast<std::size_t>(INT_MAX) ||
        RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(count)) != 1) {
        if (out != nullptr) {
            std::memset(out, 0, count);
        }
        return false;
    }
    return true;
}

}  // namespace platform
