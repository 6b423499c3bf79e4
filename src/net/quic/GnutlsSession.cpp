/*
 * Runs TLS 1.3 for a QUIC client in GnuTLS while the certificate, key and trust come from an
 * OpenSSL context. make must come first, since it allocates the session and credentials that the
 * other calls use; takeCertificate, setAlpn and setServerName then fill them before the handshake.
 * During the handshake GnuTLS calls the function given to make, which answers with verifyPeer: the
 * server's chain is parsed again with OpenSSL and checked on the context's store. Setup failures
 * go to QuicErrors, while a refused server leaves its reason in verifyError_.
 */
#include "net/quic/GnutlsSession.h"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "foundation/SocketAddress.h"
#include "net/quic/QuicErrors.h"

namespace {

// The TLS 1.3 suites and groups QUIC can use.
constexpr const char* kPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:"
    "+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

// True for an IP literal. It decides between the IP and the DNS name checks in verifyPeer and
// keeps addresses out of the SNI.
bool isAddress(const std::string& host) {
    return Utils::addressFamilyOf(host) > 0;
}

// A memory BIO in OpenSSL's secure heap: its buffer is cleansed when it is
// freed or grown.
struct SecureText {
    SecureText() : bio(BIO_new(BIO_s_secmem())) {}
    ~SecureText() { BIO_free(bio); }
    SecureText(const SecureText&) = delete;
    SecureText& operator=(const SecureText&) = delete;
    // Borrows the BIO's buffer without copying, so the result holds only until the BIO is written
    // to again or freed. Without a buffer it is null with size 0.
    gnutls_datum_t datum() const {
        BUF_MEM* memory = nullptr;
        BIO_get_mem_ptr(bio, &memory);
        gnutls_datum_t d;
        d.data = memory != nullptr ? reinterpret_cast<unsigned char*>(memory->data) : nullptr;
        d.size = memory != nullptr ? static_cast<unsigned>(memory->length) : 0;
        return d;
    }
    BIO* bio;
};

int writeNoKeyLog(gnutls_session_t, const char*, const gnutls_datum_t*) {
    return 0;
}

}  // namespace

// The session goes before the credentials because it keeps a pointer to them rather than a copy.
// After a make that failed halfway, members not yet set are null and are passed over.
GnutlsSession::~GnutlsSession() {
    if (session_ != nullptr) {
        gnutls_deinit(session_);
    }
    if (credentials_ != nullptr) {
        gnutls_certificate_free_credentials(credentials_);
    }
    if (store_ != nullptr) {
        X509_STORE_free(store_);
    }
    X509_free(peer_);
}

bool GnutlsSession::make(SSL_CTX* context, const std::string& verifyHost, void* pointer,
                         gnutls_certificate_verify_function* verifyFunction) {
    if (gnutls_certificate_allocate_credentials(&credentials_) < 0 ||
        gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) < 0) {
        QuicErrors::raise("the QUIC TLS session could not be made");
        return false;
    }
    // No secret of this session reaches a key-log file.
    gnutls_session_set_keylog_function(session_, writeNoKeyLog);
    const char* where = nullptr;
    if (gnutls_priority_set_direct(session_, kPriorities, &where) < 0 ||
        ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) {
        QuicErrors::raise("the QUIC TLS session could not be configured");
        return false;
    }
    gnutls_session_set_ptr(session_, pointer);
    verify_ = (SSL_CTX_get_verify_mode(context) & SSL_VERIFY_PEER) != 0;
    verifyHost_ = verifyHost;
    if (verify_) {
        // The context lends its store without a reference, so one is taken here to let the store
        // outlive the context. If that fails, store_ goes back to null, or the destructor would
        // release a reference never taken.
        store_ = SSL_CTX_get_cert_store(context);
        if (store_ == nullptr || X509_STORE_up_ref(store_) != 1) {
            store_ = nullptr;
            QuicErrors::raise("the context has no certificate store");
            return false;
        }
    }
    gnutls_certificate_set_verify_function(credentials_, verifyFunction);
    if (gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_) < 0) {
        QuicErrors::raise("the QUIC TLS credentials could not be set");
        return false;
    }
    return true;
}

bool GnutlsSession::takeCertificate(SSL_CTX* context) {
    X509* certificate = SSL_CTX_get0_certificate(context);
    EVP_PKEY* key = SSL_CTX_get0_privatekey(context);
    if (certificate == nullptr || key == nullptr) {
        return true;  // presents none
    }
    SecureText chain;
    SecureText keyText;
    STACK_OF(X509)* extra = nullptr;
    // The context-wide extra chain is preferred; the chain attached to the certificate itself
    // serves when that one is empty. Both lists are borrowed and must not be freed.
    SSL_CTX_get_extra_chain_certs(context, &extra);
    if (extra == nullptr || sk_X509_num(extra) == 0) {
        SSL_CTX_get0_chain_certs(context, &extra);
    }
    // The leaf is written first and its issuers after it, the order in which GnuTLS expects a PEM
    // chain.
    bool ok = chain.bio != nullptr && keyText.bio != nullptr && PEM_write_bio_X509(chain.bio, certificate) == 1;
    for (int i = 0; ok && extra != nullptr && i < sk_X509_num(extra); ++i) {
        ok = PEM_write_bio_X509(chain.bio, sk_X509_value(extra, i)) == 1;
    }
    ok = ok && PEM_write_bio_PrivateKey(keyText.bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (!ok) {
        QuicErrors::raise("the client certificate or key could not be written for the QUIC session");
        return false;
    }
    // Both datums point into the BIOs, which therefore have to live past the call below.
    const gnutls_datum_t chainDatum = chain.datum();
    const gnutls_datum_t keyDatum = keyText.datum();
    const int rc = gnutls_certificate_set_x509_key_mem2(credentials_, &chainDatum, &keyDatum, GNUTLS_X509_FMT_PEM,
                                                        nullptr, 0);
    if (rc < 0) {
        QuicErrors::raise(std::string("gnutls_certificate_set_x509_key_mem2: ") + gnutls_strerror(rc));
        return false;
    }
    return true;
}

bool GnutlsSession::setAlpn(const char* protocol) {
    gnutls_datum_t datum;
    datum.data = reinterpret_cast<unsigned char*>(const_cast<char*>(protocol));
    datum.size = static_cast<unsigned>(std::strlen(protocol));
    const int rc = gnutls_alpn_set_protocols(session_, &datum, 1, GNUTLS_ALPN_MANDATORY);
    if (rc < 0) {
        QuicErrors::raise(std::string("gnutls_alpn_set_protocols: ") + gnutls_strerror(rc));
        return false;
    }
    return true;
}

bool GnutlsSession::setServerName(const std::string& sni) {
    // SNI can carry DNS names but no IP literals, so leaving it out counts as success.
    if (sni.empty() || isAddress(sni)) {
        return true;
    }
    const int rc = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, sni.data(), sni.size());
    if (rc < 0) {
        QuicErrors::raise(std::string("gnutls_server_name_set: ") + gnutls_strerror(rc));
        return false;
    }
    return true;
}

bool GnutlsSession::verifyPeer() {
    unsigned count = 0;
    const gnutls_datum_t* list = gnutls_certificate_get_peers(session_, &count);
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    X509* leaf = nullptr;
    for (unsigned i = 0; i < count && untrusted != nullptr; ++i) {
        const unsigned char* bytes = list[i].data;
        X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(list[i].size));
        if (certificate == nullptr) {
            continue;
        }
        if (leaf == nullptr) {
            leaf = certificate;
        } else {
            sk_X509_push(untrusted, certificate);
        }
    }
    X509_free(peer_);
    peer_ = leaf;
    bool ok = true;
    if (leaf == nullptr) {
        ok = !verify_;
        if (!ok) {
            verifyError_ = "the server presented no certificate";
        }
    } else if (verify_) {
        X509_STORE_CTX* check = X509_STORE_CTX_new();
        // The server's other certificates go in as untrusted: they can help build a path, but it
        // must end at something store_ trusts. The "ssl_server" defaults also demand that the
        // certificate may be used for a server.
        ok = check != nullptr && X509_STORE_CTX_init(check, store_, leaf, untrusted) == 1 &&
             X509_STORE_CTX_set_default(check, "ssl_server") == 1;
        if (ok) {
            X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(check);
            if (!verifyHost_.empty()) {
                if (isAddress(verifyHost_)) {
                    X509_VERIFY_PARAM_set1_ip_asc(param, verifyHost_.c_str());
                } else {
                    X509_VERIFY_PARAM_set1_host(param, verifyHost_.c_str(), 0);
                }
            }
            ok = X509_verify_cert(check) == 1;
            if (!ok) {
                verifyError_ = std::string("server certificate: ") +
                               X509_verify_cert_error_string(X509_STORE_CTX_get_error(check));
            }
        } else {
            verifyError_ = "certificate verification could not be set up";
        }
        X509_STORE_CTX_free(check);
    }
    // The name is checked whatever the chain check found, as on TLS.
    if (ok && leaf != nullptr && !verifyHost_.empty()) {
        // With verify_ false the chain check is skipped and ok is still true here, so a given name
        // is compared even then. After a failed chain check this is passed over and the first
        // error text is kept.
        ok = isAddress(verifyHost_)
                 ? X509_check_ip_asc(leaf, verifyHost_.c_str(), 0) == 1
                 : X509_check_host(leaf, verifyHost_.c_str(), verifyHost_.size(), 0, nullptr) == 1;
        if (!ok) {
            verifyError_ = "server certificate does not match '" + verifyHost_ + "'";
        }
    }
    sk_X509_pop_free(untrusted, X509_free);
    return ok;
}

// Overwrites peer_ without freeing it, so it may be called only while peer() is null, as
// acceptHandshake does. An unparsable certificate leaves it null.
void GnutlsSession::capturePeer() {
    unsigned count = 0;
    const gnutls_datum_t* list = gnutls_certificate_get_peers(session_, &count);
    if (count > 0) {
        const unsigned char* bytes = list[0].data;
        peer_ = d2i_X509(nullptr, &bytes, static_cast<long>(list[0].size));
    }
}

// The length is compared first, so memcmp stays within both strings and a mere prefix does not
// match; GnuTLS returns the name without a terminator.
bool GnutlsSession::hasChosen(const char* protocol) {
    gnutls_datum_t chosen{};
    return gnutls_alpn_get_selected_protocol(session_, &chosen) == 0 && chosen.size == std::strlen(protocol) &&
           std::memcmp(chosen.data, protocol, chosen.size) == 0;
}

// No context value is mixed in, so the bytes depend on the session, the label and the size alone;
// out must have room for size bytes.
bool GnutlsSession::exportKeyingMaterial(const char* label, std::uint8_t* out, std::size_t size) {
    const int rc =
        gnutls_prf_rfc5705(session_, std::strlen(label), label, 0, nullptr, size, reinterpret_cast<char*>(out));
    if (rc < 0) {
        QuicErrors::raise(std::string("gnutls_prf_rfc5705: ") + gnutls_strerror(rc));
        return false;
    }
    return true;
}
