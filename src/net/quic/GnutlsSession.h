// GnutlsSession: the TLS side of one QUIC client connection, a GnuTLS client
// session with its certificate credentials, set up from an OpenSSL client
// context. OpenSSL stays the source of the client's certificate, chain and
// key (handed over in memory, the key text wiped) and of the trust store,
// on which the server's chain is checked when the context verifies peers.
//
// Private to the QUIC connection (src/net): the GnuTLS header stays out of
// the widely included ones. Used under the connection's mutex.
#pragma once

#include <gnutls/gnutls.h>
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

class GnutlsSession {
public:
    GnutlsSession() = default;
    ~GnutlsSession();
    GnutlsSession(const GnutlsSession&) = delete;
    GnutlsSession& operator=(const GnutlsSession&) = delete;

    // Makes the session and its credentials for QUIC's TLS 1.3 and takes the
    // context's verify mode and store. `pointer` becomes the session's
    // pointer, through which ngtcp2's crypto callbacks find the connection;
    // GnuTLS calls `verifyFunction` with the server's chain, and it answers
    // with verifyPeer. False (texts queued) when any step failed.
    bool make(SSL_CTX* context, const std::string& verifyHost, void* pointer,
              gnutls_certificate_verify_function* verifyFunction);
    // Hands the context's certificate, chain and key over; none is fine.
    bool takeCertificate(SSL_CTX* context);
    bool setAlpn(const char* protocol);
    // Sends `sni` unless it is empty or an address.
    bool setServerName(const std::string& sni);

    // Keeps the server's leaf certificate and, when the context verifies
    // peers, checks the chain on its store; the name is checked when given.
    // False with verifyError set when the server is refused.
    bool verifyPeer();
    // Keeps the server's leaf certificate when verifyPeer did not run.
    void capturePeer();
    bool hasChosen(const char* protocol);
    bool exportKeyingMaterial(const char* label, std::uint8_t* out, std::size_t size);

    gnutls_session_t handle() const { return session_; }
    X509* peer() const { return peer_; }
    // Why verifyPeer refused the server; empty when it did not.
    const std::string& verifyError() const { return verifyError_; }

private:
    gnutls_session_t session_ = nullptr;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    bool verify_ = false;
    std::string verifyHost_;
    X509_STORE* store_ = nullptr;  // a reference on the context's store
    std::string verifyError_;
    X509* peer_ = nullptr;
};
