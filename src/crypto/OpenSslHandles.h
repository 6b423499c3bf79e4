// Owning smart pointers for the OpenSSL objects the crypto wrappers hold, so
// every early return frees what was built so far.
#pragma once

#include <openssl/types.h>

#include <memory>

namespace Crypto {

struct OpenSslDeleter {
    void operator()(BIO* p) const noexcept;
    void operator()(X509* p) const noexcept;
    void operator()(EVP_PKEY* p) const noexcept;
    void operator()(EVP_MD_CTX* p) const noexcept;
    void operator()(EVP_CIPHER_CTX* p) const noexcept;
    void operator()(EVP_CIPHER* p) const noexcept;
    void operator()(EVP_KDF* p) const noexcept;
    void operator()(EVP_KDF_CTX* p) const noexcept;
    void operator()(OSSL_ENCODER_CTX* p) const noexcept;
};

using BioPtr = std::unique_ptr<BIO, OpenSslDeleter>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslDeleter>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OpenSslDeleter>;
using EvpCipherPtr = std::unique_ptr<EVP_CIPHER, OpenSslDeleter>;
using EvpKdfPtr = std::unique_ptr<EVP_KDF, OpenSslDeleter>;
using EvpKdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, OpenSslDeleter>;
using EncoderCtxPtr = std::unique_ptr<OSSL_ENCODER_CTX, OpenSslDeleter>;

}  // namespace Crypto
