/*
 * Releases each OpenSSL type behind the owning pointers with that type's own free function. With
 * the bodies here, the header needs only the forward declarations in openssl/types.h.
 */
#include "crypto/OpenSslHandles.h"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>

namespace Crypto {

void OpenSslDeleter::operator()(BIO* p) const noexcept {
    BIO_free(p);
}
void OpenSslDeleter::operator()(X509* p) const noexcept {
    X509_free(p);
}
// Keys are reference counted, so this gives up one reference and the key lives on while another
// holder remains.
void OpenSslDeleter::operator()(EVP_PKEY* p) const noexcept {
    EVP_PKEY_free(p);
}
void OpenSslDeleter::operator()(EVP_MD_CTX* p) const noexcept {
    EVP_MD_CTX_free(p);
}
void OpenSslDeleter::operator()(EVP_CIPHER_CTX* p) const noexcept {
    EVP_CIPHER_CTX_free(p);
}
void OpenSslDeleter::operator()(EVP_CIPHER* p) const noexcept {
    EVP_CIPHER_free(p);
}
void OpenSslDeleter::operator()(EVP_KDF* p) const noexcept {
    EVP_KDF_free(p);
}
void OpenSslDeleter::operator()(EVP_KDF_CTX* p) const noexcept {
    EVP_KDF_CTX_free(p);
}
void OpenSslDeleter::operator()(OSSL_ENCODER_CTX* p) const noexcept {
    OSSL_ENCODER_CTX_free(p);
}

}  // namespace Crypto
