/*
 * Turns OpenSSL error codes into text, either as one escaped log line or as a list that drains the
 * calling thread's error queue.
 */
#include "crypto/CryptoErrors.h"

#include <openssl/err.h>

#include "foundation/Logger.h"
#include "foundation/StringUtils.h"

namespace {

constexpr const char* kTag = "Crypto";
constexpr std::size_t kErrorTextSize = 1024;

}  // namespace

void logCryptoError(unsigned long code) {
    // A buffer on the stack: concurrent callers need no lock.
    char text[kErrorTextSize] = {};
    ERR_error_string_n(code, text, sizeof(text) - 1);
    LOGE(kTag, "%s", Utils::escapedForLog(text, 1024).c_str());
}

std::vector<std::string> getCryptoErrors() {
    std::vector<std::string> errors;
    // ERR_get_error removes the entry it returns and gives 0 on an empty queue, which ends the
    // loop.
    while (const unsigned long code = ERR_get_error()) {
        char text[kErrorTextSize] = {};
        ERR_error_string_n(code, text, sizeof(text) - 1);
        errors.emplace_back(text);
    }
    return errors;
}
