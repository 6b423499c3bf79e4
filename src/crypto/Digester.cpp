/*
 * Feeds bytes through an OpenSSL SHA-256 context and keeps the result as bytes and as text.
 * Whether a context exists decides if update and finish may run, and a nonzero length_ is what
 * makes the stored digest bytes visible to callers.
 */
#include "crypto/Digester.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "crypto/CryptoErrors.h"
#include "foundation/Encoding.h"

namespace Crypto {

bool Digester::init() {
    length_ = 0;
    if (context_ == nullptr) {
        context_.reset(EVP_MD_CTX_new());
    }
    if (context_ == nullptr || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
        logCryptoError(ERR_peek_last_error());
        // Dropping the context makes update and finish refuse until a later init succeeds.
        context_.reset();
        return false;
    }
    return true;
}

bool Digester::update(const void* bytes, std::size_t length) {
    if (context_ == nullptr || (bytes == nullptr && length > 0)) {
        return false;
    }
    if (EVP_DigestUpdate(context_.get(), bytes, length) != 1) {
        logCryptoError(ERR_peek_last_error());
        return false;
    }
    return true;
}

bool Digester::finish() {
    if (context_ == nullptr) {
        return false;
    }
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest_.data(), &written) != 1 || written != kDigestLength) {
        logCryptoError(ERR_peek_last_error());
        length_ = 0;
        return false;
    }
    length_ = written;
    // The text is replaced only here, so a failed finish leaves the previous one in place.
    hex_ = Utils::bytesToHex(digest_.data(), length_);
    return true;
}

void Digester::reset() {
    context_.reset();
    length_ = 0;
}

}  // namespace Crypto
