#include "net/QuicStreamConnection.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "crypto/CryptoErrors.h"
#include "crypto/CryptoModule.h"
#include "crypto/CryptoRandom.h"
#include "foundation/SocketAddress.h"
#include "platform/Sockets.h"

namespace {

// The longest single wait of a handshake, so keepGoing is asked often enough.
constexpr int kHandshakeStepMs = 50;
// Stream bytes the server may send ahead of the reader, and on the whole
// connection; credit comes back as the reader consumes.
constexpr std::uint64_t kStreamWindow = 256 * 1024;
constexpr std::uint64_t kConnectionWindow = 1024 * 1024;
// Bytes written but not yet acknowledged; a write beyond waits for acknowledgements.
constexpr std::uint64_t kMaxUnacknowledged = 1024 * 1024;
// The send buffer is kept in blocks the engine may point into until they are
// acknowledged.
constexpr std::size_t kBlockSize = 16 * 1024;
constexpr std::size_t kMaxDatagram = 1500;
constexpr std::size_t kReceiveBufferSize = 65536;
// The TLS 1.3 suites and groups QUIC can use.
constexpr const char* kPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:"
    "+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp now() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::uint64_t nowMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

bool isAddress(const std::string& host) {
    return Utils::addressFamilyOf(host) > 0;
}

// ---------------------------------------------------------------------------
// Texts on OpenSSL's error queue
//
// OpenSSL prints a queued error as its library's and its reason's registered
// texts, so each distinct text gets a reason code of a library "QUIC" of its
// own, registered on first use and kept for the process. The texts come from
// a small fixed set (the engine's and GnuTLS' static texts, alert names,
// verification results); past kMaxReasons distinct texts a general one is
// used.

constexpr int kMaxReasons = 512;

class QuicErrorTexts {
public:
    static QuicErrorTexts& instance() {
        static QuicErrorTexts texts;
        return texts;
    }

    void raise(const std::string& text) {
        int reason = 1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reason = reasonOf(text);
        }
        ERR_new();
        ERR_set_debug(OPENSSL_FILE, OPENSSL_LINE, "QUIC");
        ERR_set_error(library_, reason, nullptr);
    }

private:
    QuicErrorTexts() : library_(ERR_get_next_error_library()) {
        entries_.push_back(Entry{"QUIC", {}});
        load(entries_.back(), 0);  // the library's own name
        reasonOf("QUIC connection failed");
    }

    struct Entry {
        std::string text;
        ERR_STRING_DATA data[2];
    };

    // Under mutex_.
    int reasonOf(const std::string& text) {
        for (std::size_t i = 1; i < entries_.size(); ++i) {
            if (entries_[i].text == text) {
                return static_cast<int>(i);
            }
        }
        if (static_cast<int>(entries_.size()) >= kMaxReasons) {
            return 1;
        }
        entries_.push_back(Entry{text, {}});
        const int reason = static_cast<int>(entries_.size() - 1);
        load(entries_.back(), reason);
        return reason;
    }

    // Reason 0 names the library; its code must be complete here, as a zero
    // code ends the list.
    void load(Entry& entry, int reason) {
        entry.data[0].error = reason == 0 ? ERR_PACK(library_, 0, 0) : ERR_PACK(0, 0, reason);
        entry.data[0].string = entry.text.c_str();
        entry.data[1].error = 0;
        entry.data[1].string = nullptr;
        ERR_load_strings(library_, entry.data);
    }

    std::mutex mutex_;
    const int library_;
    std::deque<Entry> entries_;  // stable addresses: OpenSSL keeps pointers into them
};

void raiseError(const std::string& text) {
    QuicErrorTexts::instance().raise(text);
}

// The calling thread's queued OpenSSL errors, one per line; "none" when empty.
std::string takeErrorText() {
    const std::vector<std::string> errors = getCryptoErrors();
    if (errors.empty()) {
        return "none";
    }
    std::string text;
    for (const std::string& error : errors) {
        text += text.empty() ? error : "\n" + error;
    }
    return text;
}

// A memory BIO in OpenSSL's secure heap: its buffer is cleansed when it is
// freed or grown.
struct SecureText {
    SecureText() : bio(BIO_new(BIO_s_secmem())) {}
    ~SecureText() { BIO_free(bio); }
    SecureText(const SecureText&) = delete;
    SecureText& operator=(const SecureText&) = delete;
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

// ---------------------------------------------------------------------------
// The engine: one ngtcp2 client connection with its GnuTLS session

struct QuicStreamConnection::Engine {
    ~Engine() {
        if (conn != nullptr) {
            ngtcp2_conn_del(conn);
        }
        if (session != nullptr) {
            gnutls_deinit(session);
        }
        if (credentials != nullptr) {
            gnutls_certificate_free_credentials(credentials);
        }
        if (store != nullptr) {
            X509_STORE_free(store);
        }
        X509_free(peer);
    }

    // Setup ---------------------------------------------------------------

    bool takeCertificate(SSL_CTX* context) {
        X509* certificate = SSL_CTX_get0_certificate(context);
        EVP_PKEY* key = SSL_CTX_get0_privatekey(context);
        if (certificate == nullptr || key == nullptr) {
            return true;  // presents none
        }
        SecureText chain;
        SecureText keyText;
        STACK_OF(X509)* extra = nullptr;
        SSL_CTX_get_extra_chain_certs(context, &extra);
        if (extra == nullptr || sk_X509_num(extra) == 0) {
            SSL_CTX_get0_chain_certs(context, &extra);
        }
        bool ok = chain.bio != nullptr && keyText.bio != nullptr && PEM_write_bio_X509(chain.bio, certificate) == 1;
        for (int i = 0; ok && extra != nullptr && i < sk_X509_num(extra); ++i) {
            ok = PEM_write_bio_X509(chain.bio, sk_X509_value(extra, i)) == 1;
        }
        ok = ok && PEM_write_bio_PrivateKey(keyText.bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (!ok) {
            raiseError("the client certificate or key could not be written for the QUIC session");
            return false;
        }
        const gnutls_datum_t chainDatum = chain.datum();
        const gnutls_datum_t keyDatum = keyText.datum();
        const int rc = gnutls_certificate_set_x509_key_mem2(credentials, &chainDatum, &keyDatum, GNUTLS_X509_FMT_PEM,
                                                            nullptr, 0);
        if (rc < 0) {
            raiseError(std::string("gnutls_certificate_set_x509_key_mem2: ") + gnutls_strerror(rc));
            return false;
        }
        return true;
    }

    // GnuTLS asks this during the handshake, with the server's chain.
    static int verifyPeerCallback(gnutls_session_t session) {
        auto* reference = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
        auto* engine = static_cast<Engine*>(reference->user_data);
        return engine->verifyPeer() ? 0 : -1;
    }

    bool verifyPeer() {
        unsigned count = 0;
        const gnutls_datum_t* list = gnutls_certificate_get_peers(session, &count);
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
        X509_free(peer);
        peer = leaf;
        bool ok = true;
        if (leaf == nullptr) {
            ok = !verify;
            if (!ok) {
                verifyError = "the server presented no certificate";
            }
        } else if (verify) {
            X509_STORE_CTX* check = X509_STORE_CTX_new();
            ok = check != nullptr && X509_STORE_CTX_init(check, store, leaf, untrusted) == 1 &&
                 X509_STORE_CTX_set_default(check, "ssl_server") == 1;
            if (ok) {
                X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(check);
                if (!verifyHost.empty()) {
                    if (isAddress(verifyHost)) {
                        X509_VERIFY_PARAM_set1_ip_asc(param, verifyHost.c_str());
                    } else {
                        X509_VERIFY_PARAM_set1_host(param, verifyHost.c_str(), 0);
                    }
                }
                ok = X509_verify_cert(check) == 1;
                if (!ok) {
                    verifyError = std::string("server certificate: ") +
                                  X509_verify_cert_error_string(X509_STORE_CTX_get_error(check));
                }
            } else {
                verifyError = "certificate verification could not be set up";
            }
            X509_STORE_CTX_free(check);
        }
        // The name is checked whatever the chain check found, as on TLS.
        if (ok && leaf != nullptr && !verifyHost.empty()) {
            ok = isAddress(verifyHost)
                     ? X509_check_ip_asc(leaf, verifyHost.c_str(), 0) == 1
                     : X509_check_host(leaf, verifyHost.c_str(), verifyHost.size(), 0, nullptr) == 1;
            if (!ok) {
                verifyError = "server certificate does not match '" + verifyHost + "'";
            }
        }
        sk_X509_pop_free(untrusted, X509_free);
        return ok;
    }

    static ngtcp2_conn* connectionOf(ngtcp2_crypto_conn_ref* reference) {
        return static_cast<Engine*>(reference->user_data)->conn;
    }

    bool makeSession(SSL_CTX* context, const Settings& settings) {
        if (gnutls_certificate_allocate_credentials(&credentials) < 0 ||
            gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) < 0) {
            raiseError("the QUIC TLS session could not be made");
            return false;
        }
        // No secret of this session reaches a key-log file.
        gnutls_session_set_keylog_function(session, writeNoKeyLog);
        const char* where = nullptr;
        if (gnutls_priority_set_direct(session, kPriorities, &where) < 0 ||
            ngtcp2_crypto_gnutls_configure_client_session(session) != 0) {
            raiseError("the QUIC TLS session could not be configured");
            return false;
        }
        reference.get_conn = connectionOf;
        reference.user_data = this;
        gnutls_session_set_ptr(session, &reference);
        verify = (SSL_CTX_get_verify_mode(context) & SSL_VERIFY_PEER) != 0;
        verifyHost = settings.verifyHost;
        if (verify) {
            store = SSL_CTX_get_cert_store(context);
            if (store == nullptr || X509_STORE_up_ref(store) != 1) {
                store = nullptr;
                raiseError("the context has no certificate store");
                return false;
            }
        }
        gnutls_certificate_set_verify_function(credentials, verifyPeerCallback);
        if (gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) < 0) {
            raiseError("the QUIC TLS credentials could not be set");
            return false;
        }
        return true;
    }

    bool setAlpn() {
        gnutls_datum_t protocol;
        protocol.data = reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn));
        protocol.size = static_cast<unsigned>(std::strlen(kAlpn));
        const int rc = gnutls_alpn_set_protocols(session, &protocol, 1, GNUTLS_ALPN_MANDATORY);
        if (rc < 0) {
            raiseError(std::string("gnutls_alpn_set_protocols: ") + gnutls_strerror(rc));
            return false;
        }
        return true;
    }

    bool setServerName(const std::string& sni) {
        if (sni.empty() || isAddress(sni)) {
            return true;
        }
        const int rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, sni.data(), sni.size());
        if (rc < 0) {
            raiseError(std::string("gnutls_server_name_set: ") + gnutls_strerror(rc));
            return false;
        }
        return true;
    }

    bool makeConnection(const Settings& settings) {
        ngtcp2_callbacks callbacks{};
        callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
        callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
        callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
        callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
        callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
        callbacks.update_key = ngtcp2_crypto_update_key_cb;
        callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        callbacks.rand = [](std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
            randomBytes(dest, size);
        };
        callbacks.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t size,
                                             void*) {
            std::uint8_t bytes[NGTCP2_MAX_CIDLEN];
            if (randomBytes(bytes, size) != 1 || randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN) != 1) {
                return static_cast<int>(NGTCP2_ERR_CALLBACK_FAILURE);
            }
            ngtcp2_cid_init(cid, bytes, size);
            return 0;
        };
        callbacks.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t stream, std::uint64_t,
                                        const std::uint8_t* data, std::size_t size, void* user, void*) {
            static_cast<Engine*>(user)->received(flags, stream, data, size);
            return 0;
        };
        callbacks.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t stream, std::uint64_t offset,
                                                std::uint64_t size, void* user, void*) {
            static_cast<Engine*>(user)->acknowledged(stream, offset + size);
            return 0;
        };
        callbacks.recv_stateless_reset = [](ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
            static_cast<Engine*>(user)->statelessReset = true;
            return 0;
        };
        callbacks.handshake_confirmed = [](ngtcp2_conn*, void* user) {
            static_cast<Engine*>(user)->confirmed = true;
            return 0;
        };
        callbacks.stream_open = [](ngtcp2_conn*, std::int64_t stream, void* user) {
            static_cast<Engine*>(user)->refusedStreams.push_back(stream);
            return 0;
        };
        callbacks.stream_close = [](ngtcp2_conn*, std::uint32_t, std::int64_t stream, std::uint64_t code, void* user,
                                    void*) {
            static_cast<Engine*>(user)->streamClosed(stream, code);
            return 0;
        };
        callbacks.stream_reset = [](ngtcp2_conn*, std::int64_t stream, std::uint64_t, std::uint64_t code, void* user,
                                    void*) {
            static_cast<Engine*>(user)->streamClosed(stream, code == 0 ? 1 : code);
            return 0;
        };

        ngtcp2_settings engineSettings;
        ngtcp2_settings_default(&engineSettings);
        engineSettings.initial_ts = now();
        engineSettings.handshake_timeout =
            (static_cast<ngtcp2_duration>(settings.handshakeTimeoutMs) + 1000) * NGTCP2_MILLISECONDS;
        engineSettings.max_stream_window = kStreamWindow;
        engineSettings.max_window = kConnectionWindow;

        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        // The server may open no stream; the one stream is the client's.
        params.initial_max_streams_bidi = 0;
        params.initial_max_streams_uni = 0;
        params.initial_max_stream_data_bidi_local = kStreamWindow;
        params.initial_max_stream_data_bidi_remote = 0;
        params.initial_max_stream_data_uni = 0;
        params.initial_max_data = kConnectionWindow;
        params.max_idle_timeout = static_cast<ngtcp2_duration>(kIdleTimeoutMs) * NGTCP2_MILLISECONDS;
        params.max_datagram_frame_size = 0;
        params.disable_active_migration = 1;

        std::uint8_t destination[18];
        std::uint8_t source[16];
        if (randomBytes(destination, sizeof(destination)) != 1 || randomBytes(source, sizeof(source)) != 1) {
            raiseError("no random connection ids");
            return false;
        }
        ngtcp2_cid dcid;
        ngtcp2_cid scid;
        ngtcp2_cid_init(&dcid, destination, sizeof(destination));
        ngtcp2_cid_init(&scid, source, sizeof(source));
        const int rc = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                              &engineSettings, &params, nullptr, this);
        if (rc != 0) {
            conn = nullptr;
            raiseError(std::string("ngtcp2_conn_client_new: ") + ngtcp2_strerror(rc));
            return false;
        }
        ngtcp2_conn_set_tls_native_handle(conn, session);
        ngtcp2_conn_set_keep_alive_timeout(conn, static_cast<ngtcp2_duration>(kKeepAliveMs) * NGTCP2_MILLISECONDS);
        return true;
    }

    // Callbacks (inside engine calls, under the connection's mutex) -------

    void received(std::uint32_t flags, std::int64_t stream, const std::uint8_t* data, std::size_t size) {
        if (stream != streamId) {
            return;
        }
        inbound.insert(inbound.end(), data, data + size);
        if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) {
            finished = true;
        }
    }

    void acknowledged(std::int64_t stream, std::uint64_t upTo) {
        if (stream != streamId || upTo <= acknowledgedOffset) {
            return;
        }
        acknowledgedOffset = upTo;
        while (!blocks.empty() && blocksStart + kBlockSize <= acknowledgedOffset) {
            blocks.pop_front();
            blocksStart += kBlockSize;
        }
    }

    void streamClosed(std::int64_t stream, std::uint64_t code) {
        if (stream == streamId && code != 0 && !finished) {
            streamReset = true;
        }
    }

    // Failure ---------------------------------------------------------------

    enum class Failure { none, tls, transport };

    // Ends the connection after an engine error: CONNECTION_CLOSE goes out
    // unless the connection is already closing, draining or idle.
    void fail(int rc) {
        if (failure != Failure::none) {
            return;
        }
        if (rc == NGTCP2_ERR_DRAINING) {
            peerClosed();
            return;
        }
        failure = rc == NGTCP2_ERR_CRYPTO ? Failure::tls : Failure::transport;
        if (!verifyError.empty()) {
            failureText = verifyError;
        } else if (rc == NGTCP2_ERR_CRYPTO && ngtcp2_conn_get_tls_error(conn) != 0) {
            failureText = std::string("QUIC TLS: ") + gnutls_strerror(ngtcp2_conn_get_tls_error(conn));
        } else if (rc == NGTCP2_ERR_IDLE_CLOSE) {
            failureText = "QUIC connection idle time-out";
        } else if (rc == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            failureText = "QUIC handshake time-out";
            handshakeTimedOut = true;
        } else {
            failureText = std::string("QUIC: ") + ngtcp2_strerror(rc);
        }
        if (rc != NGTCP2_ERR_IDLE_CLOSE && rc != NGTCP2_ERR_HANDSHAKE_TIMEOUT && rc != NGTCP2_ERR_CLOSING) {
            ngtcp2_connection_close_error error;
            ngtcp2_connection_close_error_default(&error);
            if (rc == NGTCP2_ERR_CRYPTO && ngtcp2_conn_get_tls_alert(conn) != 0) {
                ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, ngtcp2_conn_get_tls_alert(conn),
                                                                            nullptr, 0);
            } else {
                ngtcp2_connection_close_error_set_transport_error_liberr(&error, rc, nullptr, 0);
            }
            sendClose(error);
        }
        raiseFailure();
        wakeBoth();
    }

    // The server sent CONNECTION_CLOSE: orderly with no error, else a failure.
    void peerClosed() {
        ngtcp2_connection_close_error error;
        ngtcp2_conn_get_connection_close_error(conn, &error);
        closedByPeer = true;
        if (statelessReset) {
            // The server lost the connection's state: not an orderly end.
            failure = Failure::transport;
            failureText = "the QUIC server reset the connection";
            raiseFailure();
            wakeBoth();
            return;
        }
        if (error.error_code == 0) {
            wakeBoth();
            return;
        }
        char text[160];
        if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && error.error_code >= 0x100 &&
            error.error_code <= 0x1ff) {
            const char* alert = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(error.error_code & 0xff));
            std::snprintf(text, sizeof(text), "the QUIC server ended the handshake with TLS alert %s",
                          alert != nullptr ? alert : "unknown");
            failure = Failure::tls;
        } else {
            std::snprintf(text, sizeof(text), "the QUIC server closed the connection with %s error 0x%" PRIx64,
                          error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? "application"
                                                                                             : "transport",
                          error.error_code);
            failure = Failure::transport;
        }
        failureText = text;
        raiseFailure();
        wakeBoth();
    }

    void wakeBoth() const {
        signal(readerWake);
        signal(writerWake);
    }

    void raiseFailure() {
        if (failure == Failure::tls) {
            ERR_raise(ERR_LIB_SSL, verifyError.empty() ? SSL_R_SSL_HANDSHAKE_FAILURE : SSL_R_CERTIFICATE_VERIFY_FAILED);
        }
        raiseError(failureText);
    }

    bool isOver() const { return failure != Failure::none || closedByPeer; }

    // Packets ---------------------------------------------------------------

    // Sends a datagram; false when the socket cannot take it now (kept for
    // later) or failed (the connection fails).
    bool send(const std::uint8_t* data, std::size_t size) {
        const long sent = platform::sendStream(socket, data, size);
        if (sent >= 0) {
            return true;
        }
        const int error = platform::lastSocketError();
        if (platform::isWouldBlock(error) || platform::isInterrupted(error) || error == ENOBUFS) {
            heldBack.assign(data, data + size);
            return false;
        }
        if (error == ECONNREFUSED) {
            return true;  // a port-unreachable answer; the engine's timers decide
        }
        failure = Failure::transport;
        failureText = std::string("QUIC send failed: ") + std::strerror(error);
        raiseError(failureText);
        wakeBoth();
        return false;
    }

    void sendClose(const ngtcp2_connection_close_error& error) {
        if (conn == nullptr || ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) {
            return;
        }
        std::uint8_t packet[kMaxDatagram];
        ngtcp2_path_storage storage;
        ngtcp2_path_storage_zero(&storage);
        ngtcp2_pkt_info info{};
        const ngtcp2_ssize n =
            ngtcp2_conn_write_connection_close(conn, &storage.path, &info, packet, sizeof(packet), &error, now());
        if (n > 0) {
            platform::sendStream(socket, packet, static_cast<std::size_t>(n));
        }
    }

    void receive() {
        std::uint8_t buffer[kReceiveBufferSize];
        while (!isOver()) {
            const long n = platform::receiveStream(socket, buffer, sizeof(buffer));
            if (n < 0) {
                const int error = platform::lastSocketError();
                if (error == ECONNREFUSED || platform::isInterrupted(error)) {
                    continue;
                }
                return;  // would block, or the socket was shut down
            }
            ngtcp2_pkt_info info{};
            const int rc = ngtcp2_conn_read_pkt(conn, &path, &info, buffer, static_cast<std::size_t>(n), now());
            if (rc != 0) {
                fail(rc);
                return;
            }
        }
    }

    void runTimers() {
        if (isOver()) {
            return;
        }
        const ngtcp2_tstamp time = now();
        if (ngtcp2_conn_get_expiry(conn) <= time) {
            const int rc = ngtcp2_conn_handle_expiry(conn, time);
            if (rc != 0) {
                fail(rc);
            }
        }
    }

    // Sends what the engine has: held-back datagram, stream data within the
    // flow-control and congestion limits, acknowledgements, control frames.
    void flush() {
        if (isOver()) {
            return;
        }
        if (!heldBack.empty()) {
            std::vector<std::uint8_t> packet;
            packet.swap(heldBack);
            if (!send(packet.data(), packet.size())) {
                return;
            }
        }
        for (const std::int64_t stream : refusedStreams) {
            ngtcp2_conn_shutdown_stream(conn, stream, 0);
        }
        refusedStreams.clear();
        std::uint8_t packet[kMaxDatagram];
        ngtcp2_path_storage storage;
        ngtcp2_path_storage_zero(&storage);
        ngtcp2_pkt_info info{};
        const ngtcp2_tstamp time = now();
        bool streamBlocked = false;
        for (;;) {
            std::int64_t stream = -1;
            const std::uint8_t* data = nullptr;
            std::size_t size = 0;
            if (streamId >= 0 && !streamBlocked && sentOffset < writtenOffset) {
                const std::size_t block = static_cast<std::size_t>((sentOffset - blocksStart) / kBlockSize);
                const std::size_t at = static_cast<std::size_t>((sentOffset - blocksStart) % kBlockSize);
                stream = streamId;
                data = blocks[block].get() + at;
                size = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize - at, writtenOffset - sentOffset));
            }
            ngtcp2_ssize consumed = -1;
            const ngtcp2_ssize n = ngtcp2_conn_write_stream(conn, &storage.path, &info, packet, sizeof(packet),
                                                            &consumed, NGTCP2_WRITE_STREAM_FLAG_NONE, stream, data,
                                                            size, time);
            if (n < 0) {
                if (stream >= 0 && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR)) {
                    streamBlocked = true;
                    continue;
                }
                fail(static_cast<int>(n));
                return;
            }
            if (consumed > 0) {
                sentOffset += static_cast<std::uint64_t>(consumed);
            }
            if (n == 0) {
                break;
            }
            if (!send(packet, static_cast<std::size_t>(n))) {
                break;
            }
        }
        // The pacer spaces packets at the congestion window over the
        // smoothed RTT, which before the first RTT sample is the 333 ms
        // initial estimate: paced on that, the client's Initial alone would
        // hold its certificate and Finished for ~25 ms, whatever the path's
        // real RTT. So pacing starts with the first sample; the bytes sent
        // before it count toward the first interval.
        if (hasRttSample()) {
            ngtcp2_conn_update_pkt_tx_time(conn, time);
        }
    }

    bool hasRttSample() const {
        ngtcp2_conn_stat stat;
        ngtcp2_conn_get_conn_stat(conn, &stat);
        return stat.min_rtt != UINT64_MAX;
    }

    // Everything that is due: datagrams in, timers, packets out. Whichever
    // thread pumps, the other one's wait is woken when its condition came:
    // stream bytes or the end for the reader, acknowledgements (room to
    // write), the confirmed handshake or the end for the writer.
    void pump() {
        const std::size_t inboundBefore = inbound.size();
        const std::uint64_t acknowledgedBefore = acknowledgedOffset;
        const bool confirmedBefore = confirmed;
        const bool overBefore = isOver();
        receive();
        runTimers();
        flush();
        const bool ended = isOver() && !overBefore;
        if (inbound.size() > inboundBefore || ended) {
            signal(readerWake);
        }
        if (acknowledgedOffset > acknowledgedBefore || confirmed != confirmedBefore || ended) {
            signal(writerWake);
        }
    }

    static void signal(int descriptor) {
        const std::uint64_t one = 1;
        const ssize_t written = ::write(descriptor, &one, sizeof(one));
        (void)written;  // a full counter is signalled already
    }

    static void drain(int descriptor) {
        std::uint64_t count = 0;
        const ssize_t got = ::read(descriptor, &count, sizeof(count));
        (void)got;  // nothing to take is fine
    }

    // Whether the writer can go on without waiting: room in the send buffer
    // of a confirmed connection, or the end to report.
    bool writerReady() const {
        return isOver() || (confirmed && writtenOffset - acknowledgedOffset < kMaxUnacknowledged);
    }

    // Confirmed, not only completed: the server has taken the client's
    // Finished (and its certificate), so a refusal of the client shows as a
    // handshake failure.
    bool handshakeDone() const { return conn != nullptr && confirmed; }

    // Appends to the send buffer; the engine sends from there.
    void append(const std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            const std::size_t at = static_cast<std::size_t>((writtenOffset - blocksStart) % kBlockSize);
            if (at == 0 && writtenOffset - blocksStart == blocks.size() * kBlockSize) {
                blocks.emplace_back(new std::uint8_t[kBlockSize]);
            }
            const std::size_t n = std::min(size, kBlockSize - at);
            std::memcpy(blocks.back().get() + at, data, n);
            writtenOffset += n;
            data += n;
            size -= n;
        }
    }

    int eventTimeoutMs() const {
        if (conn == nullptr || isOver()) {
            return -1;
        }
        const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
        if (expiry == UINT64_MAX) {
            return -1;
        }
        const ngtcp2_tstamp time = now();
        if (expiry <= time) {
            return 0;
        }
        return static_cast<int>(std::min<ngtcp2_tstamp>((expiry - time + NGTCP2_MILLISECONDS - 1) / NGTCP2_MILLISECONDS,
                                                        24 * 3600 * 1000));
    }

    int socket = -1;
    int readerWake = -1;  // eventfds of the connection object
    int writerWake = -1;
    std::uint64_t handshakeTimeoutMs = 0;
    sockaddr_storage local{};
    sockaddr_storage remote{};
    ngtcp2_path path{};
    ngtcp2_crypto_conn_ref reference{};
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;

    bool verify = false;
    std::string verifyHost;
    X509_STORE* store = nullptr;  // a reference on the context's store
    std::string verifyError;
    X509* peer = nullptr;

    bool confirmed = false;
    bool statelessReset = false;
    std::int64_t streamId = -1;
    std::vector<std::int64_t> refusedStreams;

    // Send buffer: stream bytes [acknowledgedOffset, writtenOffset) kept in
    // blocks from blocksStart; sentOffset: the next byte never sent.
    std::deque<std::unique_ptr<std::uint8_t[]>> blocks;
    std::uint64_t blocksStart = 0;
    std::uint64_t acknowledgedOffset = 0;
    std::uint64_t sentOffset = 0;
    std::uint64_t writtenOffset = 0;
    std::vector<std::uint8_t> heldBack;

    // Stream bytes received and not yet read.
    std::deque<std::uint8_t> inbound;
    bool finished = false;
    bool streamReset = false;

    Failure failure = Failure::none;
    bool closedByPeer = false;
    // The transport's handshake limit (the handshake's own plus a second)
    // ended the connection.
    bool handshakeTimedOut = false;
    std::string failureText;
};

// ---------------------------------------------------------------------------

bool QuicStreamConnection::isAvailable() {
    return !isFipsModeActive();
}

// The wake-up descriptor is written once by shutdown and never read, so it
// keeps every later wait awake, as the shut-down state lasts.
QuicStreamConnection::QuicStreamConnection()
    : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      readerWake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      writerWake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

QuicStreamConnection::~QuicStreamConnection() {
    close();
    for (const int descriptor : {wake_, readerWake_, writerWake_}) {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
    }
}

QuicStreamConnection::OpenStep QuicStreamConnection::open(SSL_CTX* context, const sockaddr_storage& address,
                                                          const Settings& settings, int& errnoValue) {
    errnoValue = 0;
    close();
    if (!isAvailable()) {
        raiseError("QUIC is not available in FIPS mode");
        return OpenStep::unavailable;
    }
    if (wake_ < 0 || readerWake_ < 0 || writerWake_ < 0) {
        errnoValue = EMFILE;
        return OpenStep::socketFailed;
    }
    const int family = platform::familyOf(address);
    const int created = platform::createDatagramSocket(family);
    if (created < 0) {
        errnoValue = platform::lastSocketError();
        return OpenStep::socketFailed;
    }
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        socket_ = created;
    }
    const bool ipv4 = family == platform::kFamilyIpv4;
    const bool optionsSet =
        platform::setReuseAddress(created, true) == 0 &&
        (settings.ttl < 0 ||
         (ipv4 ? platform::setIpv4Ttl(created, settings.ttl) : platform::setIpv6UnicastHops(created, settings.ttl)) ==
             0) &&
        (settings.tos < 0 || (ipv4 ? platform::setIpv4TypeOfService(created, settings.tos)
                                   : platform::setIpv6TrafficClass(created, settings.tos)) == 0) &&
        platform::setNonBlocking(created, true) == 0;
    if (!optionsSet) {
        errnoValue = platform::lastSocketError();
        closeSocket();
        return OpenStep::socketFailed;
    }
    if (platform::connectSocket(created, address) != 0) {
        errnoValue = platform::lastSocketError();
        closeSocket();
        return OpenStep::connectFailed;
    }

    auto engine = std::make_unique<Engine>();
    engine->socket = created;
    engine->readerWake = readerWake_;
    engine->writerWake = writerWake_;
    engine->handshakeTimeoutMs = settings.handshakeTimeoutMs;
    engine->remote = address;
    std::size_t localLength = 0;
    if (platform::localAddress(created, engine->local, localLength) != 0) {
        errnoValue = platform::lastSocketError();
        closeSocket();
        return OpenStep::connectFailed;
    }
    const std::size_t length = platform::socketAddressLength(family);
    engine->path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&engine->local);
    engine->path.local.addrlen = static_cast<ngtcp2_socklen>(length);
    engine->path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&engine->remote);
    engine->path.remote.addrlen = static_cast<ngtcp2_socklen>(length);

    OpenStep step = OpenStep::ok;
    if (!engine->makeSession(context, settings)) {
        step = OpenStep::sessionFailed;
    } else if (!engine->takeCertificate(context)) {
        step = OpenStep::certificateFailed;
    } else if (!engine->setAlpn()) {
        step = OpenStep::alpnFailed;
    } else if (!engine->setServerName(settings.sni)) {
        step = OpenStep::sniFailed;
    } else if (!engine->makeConnection(settings)) {
        step = OpenStep::engineFailed;
    }
    if (step != OpenStep::ok) {
        engine.reset();
        closeSocket();
        return step;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    engine_ = std::move(engine);
    return OpenStep::ok;
}

QuicStreamConnection::HandshakeResult QuicStreamConnection::handshake(const std::function<bool()>& keepGoing, int& rc,
                                                                      int& sslError, std::string& errorText) {
    rc = 0;
    sslError = 0;
    errorText.clear();
    std::uint64_t limit = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (engine_ != nullptr) {
            limit = engine_->handshakeTimeoutMs;
        } else {
            rc = -1;
            sslError = SSL_ERROR_SSL;
            errorText = "no QUIC connection opened";
            return HandshakeResult::failed;
        }
    }
    const std::uint64_t start = nowMs();
    for (;;) {
        if (shut_.load(std::memory_order_acquire) || !keepGoing()) {
            return HandshakeResult::stopped;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Engine& engine = *engine_;
            engine.pump();
            if (engine.isOver() && engine.handshakeTimedOut) {
                // The thread was held up past the handshake's own limit (a
                // busy machine), so the transport's later one went first.
                rc = -1;
                sslError = SSL_ERROR_WANT_READ;
                errorText = takeErrorText();
                return HandshakeResult::timedOut;
            }
            if (engine.isOver()) {
                rc = -1;
                sslError = SSL_ERROR_SSL;
                if (engine.failure == Engine::Failure::none) {
                    raiseError("the QUIC server closed the connection during the handshake");
                }
                errorText = takeErrorText();
                return HandshakeResult::failed;
            }
            if (engine.handshakeDone()) {
                const char* problem = nullptr;
                gnutls_datum_t chosen{};
                if (gnutls_alpn_get_selected_protocol(engine.session, &chosen) != 0 ||
                    chosen.size != std::strlen(kAlpn) || std::memcmp(chosen.data, kAlpn, chosen.size) != 0) {
                    problem = "the QUIC server did not choose the ALPN protocol";
                }
                if (problem == nullptr && engine.peer == nullptr) {
                    // Captured here when the callback did not run.
                    unsigned count = 0;
                    const gnutls_datum_t* list = gnutls_certificate_get_peers(engine.session, &count);
                    if (count > 0) {
                        const unsigned char* bytes = list[0].data;
                        engine.peer = d2i_X509(nullptr, &bytes, static_cast<long>(list[0].size));
                    }
                }
                if (problem != nullptr) {
                    raiseError(problem);
                    ngtcp2_connection_close_error error;
                    ngtcp2_connection_close_error_default(&error);
                    ngtcp2_connection_close_error_set_application_error(&error, 1, nullptr, 0);
                    engine.sendClose(error);
                    engine.failure = Engine::Failure::tls;
                    engine.failureText = problem;
                    rc = -1;
                    sslError = SSL_ERROR_SSL;
                    errorText = takeErrorText();
                    return HandshakeResult::failed;
                }
                rc = 1;
                return HandshakeResult::done;
            }
        }
        const std::uint64_t elapsed = nowMs() - start;
        if (elapsed >= limit) {
            rc = -1;
            sslError = SSL_ERROR_WANT_READ;
            errorText = takeErrorText();
            return HandshakeResult::timedOut;
        }
        const int step = static_cast<int>(std::min<std::uint64_t>(kHandshakeStepMs, limit - elapsed));
        if (waitForIo(false, step) < 0) {
            return shut_.load(std::memory_order_acquire) ? HandshakeResult::stopped : HandshakeResult::failed;
        }
    }
}

X509* QuicStreamConnection::peerCertificate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return engine_ != nullptr ? engine_->peer : nullptr;
}

void QuicStreamConnection::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (engine_ != nullptr) {
            Engine& engine = *engine_;
            // An orderly end: the server learns at once instead of at its idle time-out.
            if (!engine.isOver() && engine.conn != nullptr) {
                ngtcp2_connection_close_error error;
                ngtcp2_connection_close_error_default(&error);
                if (engine.handshakeDone()) {
                    ngtcp2_connection_close_error_set_application_error(&error, 0, nullptr, 0);
                }
                engine.sendClose(error);
            }
            engine_.reset();
        }
    }
    closeSocket();
}

void QuicStreamConnection::closeSocket() {
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (socket_ != -1) {
        platform::closeSocket(socket_);
        socket_ = -1;
    }
}

// ---------------------------------------------------------------------------
// I/O: owner and writer threads

StreamConnection::IoResult QuicStreamConnection::read(void* data, std::size_t size) {
    IoResult io;
    if (shut_.load(std::memory_order_acquire)) {
        return io;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (engine_ == nullptr) {
        return io;
    }
    Engine& engine = *engine_;
    engine.pump();
    if (!engine.inbound.empty()) {
        const std::size_t n = std::min(size, engine.inbound.size());
        std::copy_n(engine.inbound.begin(), n, static_cast<std::uint8_t*>(data));
        engine.inbound.erase(engine.inbound.begin(), engine.inbound.begin() + static_cast<std::ptrdiff_t>(n));
        // The credit for what was consumed goes back to the server.
        if (!engine.isOver()) {
            ngtcp2_conn_extend_max_stream_offset(engine.conn, engine.streamId, n);
            ngtcp2_conn_extend_max_offset(engine.conn, n);
            engine.flush();
        }
        io.status = Io::done;
        io.bytes = n;
        return io;
    }
    if (engine.failure != Engine::Failure::none) {
        engine.raiseFailure();
        io.status = engine.failure == Engine::Failure::tls ? Io::tlsError : Io::failed;
        io.sslError = engine.failure == Engine::Failure::tls ? SSL_ERROR_SSL : SSL_ERROR_SYSCALL;
        return io;
    }
    if (engine.finished || engine.closedByPeer) {
        io.status = Io::closed;
        io.sslError = SSL_ERROR_ZERO_RETURN;
        return io;
    }
    if (engine.streamReset) {
        raiseError("the QUIC server reset the stream");
        io.status = Io::failed;
        io.sslError = SSL_ERROR_SYSCALL;
        return io;
    }
    io.status = Io::wantRead;
    io.sslError = SSL_ERROR_WANT_READ;
    return io;
}

StreamConnection::IoResult QuicStreamConnection::write(const void* data, std::size_t size) {
    IoResult io;
    if (shut_.load(std::memory_order_acquire)) {
        return io;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (engine_ == nullptr) {
        return io;
    }
    Engine& engine = *engine_;
    engine.pump();
    if (engine.isOver() || engine.streamReset) {
        if (engine.failure != Engine::Failure::none) {
            engine.raiseFailure();
        } else {
            raiseError("the QUIC connection is closed");
        }
        io.status = engine.failure == Engine::Failure::tls ? Io::tlsError : Io::failed;
        io.sslError = engine.failure == Engine::Failure::tls ? SSL_ERROR_SSL : SSL_ERROR_SYSCALL;
        return io;
    }
    // Every "later" of a write is wantWrite: waitForIo(true) is the writer's
    // wait, woken by the confirmation and by acknowledgements.
    if (!engine.handshakeDone()) {
        io.status = Io::wantWrite;
        io.sslError = SSL_ERROR_WANT_WRITE;
        return io;
    }
    if (engine.streamId < 0) {
        std::int64_t stream = -1;
        const int rc = ngtcp2_conn_open_bidi_stream(engine.conn, &stream, nullptr);
        if (rc == NGTCP2_ERR_STREAM_ID_BLOCKED) {
            io.status = Io::wantWrite;
            io.sslError = SSL_ERROR_WANT_WRITE;
            return io;
        }
        if (rc != 0) {
            engine.fail(rc);
            io.status = Io::failed;
            io.sslError = SSL_ERROR_SYSCALL;
            return io;
        }
        engine.streamId = stream;
    }
    const std::uint64_t buffered = engine.writtenOffset - engine.acknowledgedOffset;
    if (buffered >= kMaxUnacknowledged) {
        io.status = Io::wantWrite;
        io.sslError = SSL_ERROR_WANT_WRITE;
        return io;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxUnacknowledged - buffered));
    engine.append(static_cast<const std::uint8_t*>(data), n);
    engine.flush();
    if (engine.failure != Engine::Failure::none) {
        io.status = Io::failed;
        io.sslError = SSL_ERROR_SYSCALL;
        return io;
    }
    io.status = Io::done;
    io.bytes = n;
    return io;
}

std::size_t QuicStreamConnection::pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return engine_ != nullptr ? engine_->inbound.size() : 0;
}

bool QuicStreamConnection::isHandshakeFinished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return engine_ != nullptr && engine_->handshakeDone();
}

void QuicStreamConnection::handleEvents() {
    if (shut_.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (engine_ != nullptr) {
        engine_->pump();
    }
}

int QuicStreamConnection::eventTimeoutMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return engine_ != nullptr ? engine_->eventTimeoutMs() : -1;
}

int QuicStreamConnection::waitForIo(bool writable, int timeoutMs) {
    if (shut_.load(std::memory_order_acquire)) {
        return -1;
    }
    const int ownWake = writable ? writerWake_ : readerWake_;
    bool wantWritable = false;
    int waitMs = timeoutMs;
    bool timerLimited = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (engine_ == nullptr) {
            return -1;
        }
        Engine& engine = *engine_;
        // A signal from before is spent: the state is looked at now, and any
        // change after this point signals again.
        Engine::drain(ownWake);
        if (engine.eventTimeoutMs() == 0) {
            engine.pump();
        }
        // Something to report already: the next I/O call reports it.
        if (writable ? engine.writerReady() : !engine.inbound.empty() || engine.isOver()) {
            return 1;
        }
        const int timer = engine.eventTimeoutMs();
        if (timer >= 0 && (waitMs < 0 || timer < waitMs)) {
            waitMs = timer;
            timerLimited = true;
        }
        wantWritable = !engine.heldBack.empty();
    }
    platform::SocketWait waits[3];
    waits[0].socket = socket();
    waits[0].wanted = platform::kSocketReadable | (wantWritable ? platform::kSocketWritable : 0);
    waits[1].socket = ownWake;
    waits[1].wanted = platform::kSocketReadable;
    waits[2].socket = wake_;
    waits[2].wanted = platform::kSocketReadable;
    if (waits[0].socket == -1) {
        return -1;
    }
    int ready = platform::waitForSockets(waits, 3, waitMs);
    if (shut_.load(std::memory_order_acquire)) {
        return -1;
    }
    if (ready == 0 && timerLimited) {
        // The engine's timer is due: run it here, so a caller that only
        // waits keeps the connection alive.
        std::lock_guard<std::mutex> lock(mutex_);
        if (engine_ != nullptr) {
            engine_->pump();
            ready = (writable ? engine_->writerReady() : !engine_->inbound.empty() || engine_->isOver()) ? 1 : 0;
        }
    }
    return ready < 0 ? ready : ready > 0 ? 1 : 0;
}

bool QuicStreamConnection::exportKeyingMaterial(const char* label, std::uint8_t* out, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (engine_ == nullptr || !engine_->handshakeDone()) {
        raiseError("no finished QUIC handshake to export keying material from");
        return false;
    }
    const int rc = gnutls_prf_rfc5705(engine_->session, std::strlen(label), label, 0, nullptr, size,
                                      reinterpret_cast<char*>(out));
    if (rc < 0) {
        raiseError(std::string("gnutls_prf_rfc5705: ") + gnutls_strerror(rc));
        return false;
    }
    return true;
}

void QuicStreamConnection::shutdown() {
    shut_.store(true, std::memory_order_release);
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        const ssize_t written = ::write(wake_, &one, sizeof(one));
        (void)written;  // a full counter is awake already
    }
}

int QuicStreamConnection::socket() const {
    std::lock_guard<std::mutex> lock(socketMutex_);
    return socket_;
}

int QuicStreamConnection::localPort() const {
    const int s = socket();
    if (s == -1) {
        return 0;
    }
    sockaddr_storage address;
    std::size_t length = 0;
    return platform::localAddress(s, address, length) == 0 ? platform::portOf(address) : 0;
}
