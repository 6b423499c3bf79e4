/*
 * Hashes one complete block of memory with OpenSSL's EVP_Digest and reports failure as null,
 * taking null data as valid input when the length is zero.
 */
#include "crypto/Sha1.h"

#include <openssl/evp.h>

namespace {
unsigned char gSharedDigest[kSha1DigestLength];
}

unsigned char* computeSha1(const void* data, std::size_t length, unsigned char* out) {
    unsigned char* target = out != nullptr ? out : gSharedDigest;
    if (data == nullptr && length > 0) {
        return nullptr;
    }
    unsigned int written = 0;
    if (EVP_Digest(data, length, target, &written, EVP_sha1(), nullptr) != 1 || written != kSha1DigestLength) {
        return nullptr;
    }
    return target;
}
