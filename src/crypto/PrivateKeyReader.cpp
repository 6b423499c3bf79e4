#include "crypto/PrivateKeyReader.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <climits>
#include <cstring>

namespace Crypto {
namespace {

std::atomic<std::uint64_t> decodes{0};

// The algorithm whose own structure `encoding` is, as OpenSSL names it.
const char* ownStructureType(PrivateKeyEncoding encoding) {
    switch (encoding) {
        case PrivateKeyEncoding::kRsa:
            return "RSA";
        case PrivateKeyEncoding::kDsa:
            return "DSA";
        case PrivateKeyEncoding::kEc:
            return "EC";
        case PrivateKeyEncoding::kSm2:
            return "SM2";
        case PrivateKeyEncoding::kPkcs8:
            break;
    }
    return nullptr;
}

EvpPkeyPtr decodePkcs8(const std::uint8_t* der, std::size_t size) {
    const unsigned char* in = der;
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &in, static_cast<long>(size));
    if (info == nullptr) {
        return nullptr;
    }
    // The algorithm is the one the checked encoding names.
    EvpPkeyPtr key(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    return key;
}

EvpPkeyPtr decodeOwnStructure(const char* type, const std::uint8_t* der, std::size_t size) {
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* context = OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", type,
                                                              OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
    if (context == nullptr) {
        return nullptr;
    }
    const unsigned char* in = der;
    std::size_t left = size;
    const bool decoded = OSSL_DECODER_from_data(context, &in, &left) == 1;
    OSSL_DECODER_CTX_free(context);
    EvpPkeyPtr owned(key);
    return decoded ? std::move(owned) : nullptr;
}

// A key on a named curve spelled out by its parameters is given the curve's
// name (OpenSSL found the curve while decoding, and checkPrivateKeyShape let
// no other curve through): it is then that curve's key in every respect,
// and written back with the name.
void nameTheCurve(EVP_PKEY* key) {
    if (!EVP_PKEY_is_a(key, "EC") && !EVP_PKEY_is_a(key, "SM2")) {
        return;
    }
    char encoding[32] = {};
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, encoding, sizeof(encoding), nullptr) == 1 &&
        std::strcmp(encoding, OSSL_PKEY_EC_ENCODING_EXPLICIT) == 0) {
        EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, OSSL_PKEY_EC_ENCODING_GROUP);
    }
}

}  // namespace

EvpPkeyPtr decodePrivateKey(PrivateKeyEncoding encoding, const std::uint8_t* der, std::size_t size,
                            std::string& error) {
    if (size > static_cast<std::size_t>(LONG_MAX)) {
        error = kKeyDoesNotRead;
        return nullptr;
    }
    if (!checkPrivateKeyShape(encoding, der, size, error)) {
        return nullptr;
    }
    decodes.fetch_add(1, std::memory_order_relaxed);
    const char* type = ownStructureType(encoding);
    EvpPkeyPtr key = type != nullptr ? decodeOwnStructure(type, der, size) : decodePkcs8(der, size);
    if (key != nullptr) {
        nameTheCurve(key.get());
    }
    ERR_clear_error();
    return key;
}

EvpPkeyPtr readPemPrivateKey(std::string_view pemText, std::string& error) {
    EvpPkeyPtr found;
    visitPemPrivateKeys(pemText, [&](const PemPrivateKey& candidate) {
        std::string reason;
        found = decodePrivateKey(candidate.encoding, candidate.der, candidate.size, reason);
        if (found != nullptr) {
            return false;
        }
        // One that does not read is passed over, as OpenSSL passes it over.
        if (!reason.empty() && reason != kKeyDoesNotRead) {
            error = reason;
            return false;
        }
        return true;
    });
    return found;
}

std::uint64_t privateKeyDecodeCount() {
    return decodes.load(std::memory_order_relaxed);
}

}  // namespace Crypto
