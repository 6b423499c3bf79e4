/*
 * Carries one client-opened bidirectional stream over QUIC on a UDP socket, with ngtcp2 as the
 * engine and GnutlsSession for TLS. open comes first; after it pump drains the socket, runs the
 * engine's timers and sends what is due, and the engine's callbacks, run inside those calls, fill
 * inbound_ and the state flags. write copies into blocks_, from which flush sends, and read
 * empties inbound_ and returns flow-control credit. Failures and ends are recorded in flags that
 * both directions look at, and two wake descriptors tell the reader and the writer to look again.
 * No lock is taken here.
 */
#include "net/quic/QuicSession.h"

#include <gnutls/gnutls.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

#include "crypto/CryptoRandom.h"
#include "foundation/StringUtils.h"
#include "net/quic/QuicErrors.h"
#include "platform/Sockets.h"

namespace {

// Stream bytes the server may send ahead of the reader, and on the whole
// connection; credit comes back as the reader consumes.
constexpr std::uint64_t kStreamWindow = 256 * 1024;
// Four times the stream window, so with the single stream the 256 KiB limit is reached first.
constexpr std::uint64_t kConnectionWindow = 1024 * 1024;
// Bytes written but not yet acknowledged; a write beyond waits for acknowledgements.
constexpr std::uint64_t kMaxUnacknowledged = 1024 * 1024;
// The send buffer is kept in blocks the engine may point into until they are
// acknowledged.
constexpr std::size_t kBlockSize = 16 * 1024;
constexpr std::size_t kMaxDatagram = 1500;
// The shortest keep-alive interval, whatever the server's idle time-out.
constexpr std::uint64_t kMinKeepAliveMs = 100;
// Larger than any UDP payload, so no datagram is cut short.
constexpr std::size_t kReceiveBufferSize = 65536;

// ngtcp2 takes nanoseconds and needs a clock that does not go back, hence the steady one.
ngtcp2_tstamp now() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Adds 1 to an 8-byte event counter. Signals sent before the other side looks merge into one
// wake-up, so a waiter must check the state and not count signals.
void signal(int descriptor) {
    const std::uint64_t one = 1;
    const ssize_t written = ::write(descriptor, &one, sizeof(one));
    (void)written;  // a full counter is signalled already
}

}  // namespace

QuicSession::QuicSession(int socket, int readerWake, int writerWake)
    : socket_(socket), readerWake_(readerWake), writerWake_(writerWake) {}

// conn_ is deleted while tls_, whose session it uses, still exists, since members are destroyed
// after this body. Nothing is sent to the server here; close does that.
QuicSession::~QuicSession() {
    if (conn_ != nullptr) {
        ngtcp2_conn_del(conn_);
    }
}

// Setup -------------------------------------------------------------------

QuicStreamConnection::OpenStep QuicSession::open(SSL_CTX* context, const sockaddr_storage& address,
                                                 const QuicStreamConnection::Settings& settings, int& errnoValue) {
    using OpenStep = QuicStreamConnection::OpenStep;
    handshakeTimeoutMs_ = settings.handshakeTimeoutMs;
    remote_ = address;
    std::size_t localLength = 0;
    if (platform::localAddress(socket_, local_, localLength) != 0) {
        errnoValue = platform::lastSocketError();
        return OpenStep::connectFailed;
    }
    const std::size_t length = platform::socketAddressLength(platform::familyOf(address));
    // path_ points at this object's own local_ and remote_, so the object must stay where it is
    // once opened. One length does for both ends, as they share a family.
    path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_);
    path_.local.addrlen = static_cast<ngtcp2_socklen>(length);
    path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_);
    path_.remote.addrlen = static_cast<ngtcp2_socklen>(length);

    // The reference has to be filled before make, which stores its address as the session's
    // pointer; the two TLS callbacks below find this object through it.
    reference_.get_conn = connectionOf;
    reference_.user_data = this;
    // Each step has its own result, so the caller can tell which one failed. The engine comes last
    // because it is handed the finished TLS session.
    if (!tls_.make(context, settings.verifyHost, &reference_, verifyPeerCallback)) {
        return OpenStep::sessionFailed;
    }
    if (!tls_.takeCertificate(context)) {
        return OpenStep::certificateFailed;
    }
    if (!tls_.setAlpn(QuicStreamConnection::kAlpn)) {
        return OpenStep::alpnFailed;
    }
    if (!tls_.setServerName(settings.sni)) {
        return OpenStep::sniFailed;
    }
    if (!makeConnection(settings)) {
        return OpenStep::engineFailed;
    }
    return OpenStep::ok;
}

// GnuTLS asks this during the handshake, with the server's chain.
int QuicSession::verifyPeerCallback(gnutls_session_t session) {
    // Runs inside an engine call, while the server's handshake bytes are read. A -1 makes GnuTLS
    // abort; the engine then reports a crypto error, and fail prefers the text verifyPeer left.
    auto* reference = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* quic = static_cast<QuicSession*>(reference->user_data);
    return quic->tls_.verifyPeer() ? 0 : -1;
}

ngtcp2_conn* QuicSession::connectionOf(ngtcp2_crypto_conn_ref* reference) {
    return static_cast<QuicSession*>(reference->user_data)->conn_;
}

bool QuicSession::makeConnection(const QuicStreamConnection::Settings& settings) {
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
        // Without random bytes the callback fails the engine call instead of issuing an id or
        // reset token that could be guessed.
        if (randomBytes(bytes, size) != 1 || randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN) != 1) {
            return static_cast<int>(NGTCP2_ERR_CALLBACK_FAILURE);
        }
        ngtcp2_cid_init(cid, bytes, size);
        return 0;
    };
    callbacks.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t stream, std::uint64_t,
                                    const std::uint8_t* data, std::size_t size, void* user, void*) {
        static_cast<QuicSession*>(user)->received(flags, stream, data, size);
        return 0;
    };
    callbacks.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t stream, std::uint64_t offset,
                                            std::uint64_t size, void* user, void*) {
        // The engine reports acknowledgements in stream order, so the end of this range is how far
        // all bytes are acknowledged: offset 16384 with size 1000 gives 17384.
        static_cast<QuicSession*>(user)->acknowledged(stream, offset + size);
        return 0;
    };
    callbacks.recv_stateless_reset = [](ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
        // Just a mark: the engine call then returns NGTCP2_ERR_DRAINING, and fail goes on to
        // peerClosed, which reads it.
        static_cast<QuicSession*>(user)->statelessReset_ = true;
        return 0;
    };
    callbacks.handshake_confirmed = [](ngtcp2_conn*, void* user) {
        static_cast<QuicSession*>(user)->confirmed_ = true;
        return 0;
    };
    callbacks.stream_open = [](ngtcp2_conn*, std::int64_t stream, void* user) {
        static_cast<QuicSession*>(user)->refusedStreams_.push_back(stream);
        return 0;
    };
    callbacks.stream_close = [](ngtcp2_conn*, std::uint32_t, std::int64_t stream, std::uint64_t code, void* user,
                                void*) {
        static_cast<QuicSession*>(user)->streamClosed(stream, code);
        return 0;
    };
    callbacks.stream_reset = [](ngtcp2_conn*, std::int64_t stream, std::uint64_t, std::uint64_t code, void* user,
                                void*) {
        static_cast<QuicSession*>(user)->streamReset(stream, code);
        return 0;
    };

    ngtcp2_settings engineSettings;
    ngtcp2_settings_default(&engineSettings);
    engineSettings.initial_ts = now();
    // One second beyond the caller's limit: a setting of 5000 ms lets the engine give up at 6000
    // ms, leaving the shorter limit to whoever enforces it.
    engineSettings.handshake_timeout =
        (static_cast<ngtcp2_duration>(settings.handshakeTimeoutMs) + 1000) * NGTCP2_MILLISECONDS;
    engineSettings.max_stream_window = kStreamWindow;
    engineSettings.max_window = kConnectionWindow;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // The server may open no stream; the one stream is the client's.
    params.initial_max_streams_bidi = 0;
    params.initial_max_streams_uni = 0;
    // Local means opened by this side: this is the credit the server gets on the client's stream.
    // The two kinds the server would open get none, matching the stream limits of 0.
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = 0;
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = kConnectionWindow;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(QuicStreamConnection::kIdleTimeoutMs) * NGTCP2_MILLISECONDS;
    params.max_datagram_frame_size = 0;
    params.disable_active_migration = 1;

    // QUIC wants at least 8 unpredictable bytes in the client's first destination id and allows at
    // most 20.
    std::uint8_t destination[18];
    std::uint8_t source[16];
    if (randomBytes(destination, sizeof(destination)) != 1 || randomBytes(source, sizeof(source)) != 1) {
        QuicErrors::raise("no random connection ids");
        return false;
    }
    ngtcp2_cid dcid;
    ngtcp2_cid scid;
    ngtcp2_cid_init(&dcid, destination, sizeof(destination));
    ngtcp2_cid_init(&scid, source, sizeof(source));
    const int rc = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &callbacks,
                                          &engineSettings, &params, nullptr, this);
    if (rc != 0) {
        conn_ = nullptr;
        QuicErrors::raise(std::string("ngtcp2_conn_client_new: ") + ngtcp2_strerror(rc));
        return false;
    }
    ngtcp2_conn_set_tls_native_handle(conn_, tls_.handle());
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(QuicStreamConnection::kKeepAliveMs) * NGTCP2_MILLISECONDS);
    return true;
}

// Callbacks (inside engine calls) ---------------------------------------

void QuicSession::received(std::uint32_t flags, std::int64_t stream, const std::uint8_t* data, std::size_t size) {
    if (stream != streamId_) {
        return;
    }
    // The data belongs to the engine and is gone after the callback, so it is copied. Credit
    // returns only in read, which caps inbound_ at kStreamWindow when the reader is slow.
    inbound_.insert(inbound_.end(), data, data + size);
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) {
        finished_ = true;
    }
}

void QuicSession::acknowledged(std::int64_t stream, std::uint64_t upTo) {
    if (stream != streamId_ || upTo <= acknowledgedOffset_) {
        return;
    }
    acknowledgedOffset_ = upTo;
    // A block goes when its last byte is acknowledged, because the engine may resend from it until
    // then. With blocksStart_ 0, 20000 acknowledged bytes free the first block (16384) and the
    // second waits for 32768.
    while (!blocks_.empty() && blocksStart_ + kBlockSize <= acknowledgedOffset_) {
        blocks_.pop_front();
        blocksStart_ += kBlockSize;
    }
}

void QuicSession::streamClosed(std::int64_t stream, std::uint64_t code) {
    // A close with code 0 is no reset, and neither is one after the FIN; the first code recorded
    // stays.
    if (stream == streamId_ && code != 0 && !finished_ && !streamReset_) {
        streamReset_ = true;
        streamResetCode_ = code;
    }
}

void QuicSession::streamReset(std::int64_t stream, std::uint64_t code) {
    // Here a code of 0 counts too, since a reset cuts the stream short whatever its code.
    if (stream == streamId_ && !finished_ && !streamReset_) {
        streamReset_ = true;
        streamResetCode_ = code;
    }
}

// Failure -----------------------------------------------------------------

// Ends the connection after an engine error: CONNECTION_CLOSE goes out
// unless the connection is already closing, draining or idle.
void QuicSession::fail(int rc) {
    // The first failure stays, so later errors that follow from it cannot replace its cause.
    if (failure_ != Failure::none) {
        return;
    }
    // Draining means the server has closed: nothing may be sent any more, and the cause is the
    // server's to give.
    if (rc == NGTCP2_ERR_DRAINING) {
        peerClosed();
        return;
    }
    failure_ = rc == NGTCP2_ERR_CRYPTO ? Failure::tls : Failure::transport;
    if (!tls_.verifyError().empty()) {
        failureText_ = tls_.verifyError();
    } else if (rc == NGTCP2_ERR_CRYPTO && ngtcp2_conn_get_tls_error(conn_) != 0) {
        failureText_ = std::string("QUIC TLS: ") + gnutls_strerror(ngtcp2_conn_get_tls_error(conn_));
    } else if (rc == NGTCP2_ERR_IDLE_CLOSE) {
        failureText_ = "QUIC connection idle time-out";
        endCause_ = "idle time-out: nothing came from the server for " + std::to_string(idleTimeoutMs()) + " ms";
    } else if (rc == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        failureText_ = "QUIC handshake time-out";
        handshakeTimedOut_ = true;
    } else {
        failureText_ = std::string("QUIC: ") + ngtcp2_strerror(rc);
    }
    // After a time-out the connection is dropped silently, and in the closing state a close has
    // already gone out; the other errors tell the server why.
    if (rc != NGTCP2_ERR_IDLE_CLOSE && rc != NGTCP2_ERR_HANDSHAKE_TIMEOUT && rc != NGTCP2_ERR_CLOSING) {
        ngtcp2_connection_close_error error;
        ngtcp2_connection_close_error_default(&error);
        // A TLS failure carries its alert to the server, which sees it as 0x100 plus the alert
        // number.
        if (rc == NGTCP2_ERR_CRYPTO && ngtcp2_conn_get_tls_alert(conn_) != 0) {
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, ngtcp2_conn_get_tls_alert(conn_),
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
void QuicSession::peerClosed() {
    ngtcp2_connection_close_error error;
    ngtcp2_conn_get_connection_close_error(conn_, &error);
    closedByPeer_ = true;
    if (statelessReset_) {
        // The server lost the connection's state: not an orderly end.
        failure_ = Failure::transport;
        failureText_ = "the QUIC server reset the connection";
        endCause_ = "the server reset the connection (stateless reset)";
        raiseFailure();
        wakeBoth();
        return;
    }
    const bool application = error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    char cause[96];
    std::snprintf(cause, sizeof(cause), "the server closed the connection (%s CONNECTION_CLOSE, code 0x%" PRIx64,
                  application ? "application" : "transport", error.error_code);
    endCause_ = cause;
    // QUIC packs a TLS alert into transport codes 0x100 to 0x1ff, with the alert in the low byte:
    // 0x12a is alert 0x2a (42), bad certificate.
    if (!application && error.error_code >= 0x100 && error.error_code <= 0x1ff) {
        const char* alert = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(error.error_code & 0xff));
        endCause_ += std::string(", TLS alert ") + (alert != nullptr ? alert : "unknown");
    }
    if (error.reason != nullptr && error.reasonlen > 0) {
        // The server's own text: shown escaped and cut short.
        endCause_ += ", reason \"" +
                     Utils::escapedForLog(std::string_view(reinterpret_cast<const char*>(error.reason), error.reasonlen)) +
                     "\"";
    }
    endCause_ += ")";
    // Code 0 leaves failure_ at none, so read reports a plain end once inbound_ is empty.
    if (error.error_code == 0) {
        orderlyEnd_ = true;
        wakeBoth();
        return;
    }
    char text[160];
    if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && error.error_code >= 0x100 &&
        error.error_code <= 0x1ff) {
        const char* alert = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(error.error_code & 0xff));
        std::snprintf(text, sizeof(text), "the QUIC server ended the handshake with TLS alert %s",
                      alert != nullptr ? alert : "unknown");
        // In TLS 1.3 the server judges the client's certificate after the client has finished, so
        // this can come when the handshake already looked done.
        failure_ = Failure::tls;
    } else {
        std::snprintf(text, sizeof(text), "the QUIC server closed the connection with %s error 0x%" PRIx64,
                      error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? "application"
                                                                                         : "transport",
                      error.error_code);
        failure_ = Failure::transport;
    }
    failureText_ = text;
    raiseFailure();
    wakeBoth();
}

// The idle time-out in force: the lower of the two sides' (a side that
// sets none has none).
std::uint64_t QuicSession::idleTimeoutMs() {
    std::uint64_t ms = QuicStreamConnection::kIdleTimeoutMs;
    // The server's parameters are null until the handshake has brought them; until then this
    // side's own value counts. The engine keeps nanoseconds.
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
    if (remote != nullptr && remote->max_idle_timeout != 0) {
        ms = std::min<std::uint64_t>(ms, remote->max_idle_timeout / NGTCP2_MILLISECONDS);
    }
    return ms;
}

QuicStreamConnection::End QuicSession::end() const {
    QuicStreamConnection::End end;
    end.ended = true;
    // The order sets the precedence: a cause noted when the connection ended, then a failure, then
    // the stream's FIN, its reset and STOP_SENDING. With none of these the connection still runs
    // and ended goes back to false.
    if (!endCause_.empty()) {
        end.orderly = orderlyEnd_;
        end.cause = endCause_;
    } else if (failure_ != Failure::none) {
        end.cause = failureText_;
    } else if (finished_) {
        end.orderly = true;
        end.cause = "the server ended the stream (FIN)";
    } else if (streamReset_) {
        char cause[96];
        std::snprintf(cause, sizeof(cause), "the server reset the stream (RESET_STREAM, code 0x%" PRIx64 ")",
                      streamResetCode_);
        end.cause = cause;
    } else if (stopSending_) {
        end.cause = "the server stopped the stream (STOP_SENDING)";
    } else {
        end.ended = false;
    }
    return end;
}

void QuicSession::wakeBoth() const {
    signal(readerWake_);
    signal(writerWake_);
}

// Queues the failure's texts on the calling thread's error queue, once per
// thread: the pump that found the failure queued them already when the
// read or write that reports it runs on the same thread.
void QuicSession::raiseFailure() {
    const std::thread::id self = std::this_thread::get_id();
    if (std::find(failureRaisedOn_.begin(), failureRaisedOn_.end(), self) != failureRaisedOn_.end()) {
        return;
    }
    failureRaisedOn_.push_back(self);
    if (failure_ == Failure::tls) {
        // The standard SSL reason goes first, so a caller that looks at OpenSSL codes can tell a
        // refused certificate from another handshake failure.
        ERR_raise(ERR_LIB_SSL,
                  tls_.verifyError().empty() ? SSL_R_SSL_HANDSHAKE_FAILURE : SSL_R_CERTIFICATE_VERIFY_FAILED);
    }
    QuicErrors::raise(failureText_);
}

// Packets -----------------------------------------------------------------

// Sends a datagram; false when the socket cannot take it now (kept for
// later) or failed (the connection fails).
bool QuicSession::send(const std::uint8_t* data, std::size_t size) {
    const long sent = platform::sendStream(socket_, data, size);
    if (sent >= 0) {
        return true;
    }
    const int error = platform::lastSocketError();
    if (platform::isWouldBlock(error) || platform::isInterrupted(error) || error == ENOBUFS) {
        // The engine already counts this packet as sent, so its bytes are kept for the next flush.
        // There is room for one, so flush must stop sending after a false.
        heldBack_.assign(data, data + size);
        return false;
    }
    if (error == ECONNREFUSED) {
        return true;  // a port-unreachable answer; the engine's timers decide
    }
    failure_ = Failure::transport;
    failureText_ = std::string("QUIC send failed: ") + std::strerror(error);
    raiseFailure();
    wakeBoth();
    return false;
}

void QuicSession::sendClose(const ngtcp2_connection_close_error& error) {
    if (conn_ == nullptr || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) {
        return;
    }
    std::uint8_t packet[kMaxDatagram];
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &storage.path, &info, packet, sizeof(packet), &error, now());
    if (n > 0) {
        // Goes straight to the socket: a close that cannot be sent is dropped, as send would
        // record a new failure or hold it for a flush that may never run.
        platform::sendStream(socket_, packet, static_cast<std::size_t>(n));
    }
}

void QuicSession::receive() {
    std::uint8_t buffer[kReceiveBufferSize];
    while (!isOver()) {
        const long n = platform::receiveStream(socket_, buffer, sizeof(buffer));
        if (n < 0) {
            const int error = platform::lastSocketError();
            // A refused port is reported once by the socket and then cleared, so the next turn
            // reads on with any waiting datagram.
            if (error == ECONNREFUSED || platform::isInterrupted(error)) {
                continue;
            }
            return;  // would block, or the socket was shut down
        }
        ngtcp2_pkt_info info{};
        const int rc = ngtcp2_conn_read_pkt(conn_, &path_, &info, buffer, static_cast<std::size_t>(n), now());
        if (rc != 0) {
            fail(rc);
            return;
        }
    }
}

void QuicSession::runTimers() {
    if (isOver()) {
        return;
    }
    const ngtcp2_tstamp time = now();
    // Loss detection, keep-alive, idle and handshake time-outs come due here. Handling them may
    // leave packets to send, which is why pump flushes afterwards.
    if (ngtcp2_conn_get_expiry(conn_) <= time) {
        const int rc = ngtcp2_conn_handle_expiry(conn_, time);
        if (rc != 0) {
            fail(rc);
        }
    }
}

// Sends what the engine has: held-back datagram, stream data within the
// flow-control and congestion limits, acknowledgements, control frames.
void QuicSession::flush() {
    if (isOver()) {
        return;
    }
    if (!heldBack_.empty()) {
        std::vector<std::uint8_t> packet;
        // Swapped out first: when send fails again it assigns to heldBack_, which must not be the
        // buffer it copies from.
        packet.swap(heldBack_);
        if (!send(packet.data(), packet.size())) {
            return;
        }
    }
    for (const std::int64_t stream : refusedStreams_) {
        ngtcp2_conn_shutdown_stream(conn_, stream, 0);
    }
    refusedStreams_.clear();
    std::uint8_t packet[kMaxDatagram];
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    const ngtcp2_tstamp time = now();
    bool streamBlocked = false;
    // Each turn asks for one packet. With stream -1 it carries no stream bytes but can still hold
    // handshake data, acknowledgements and window updates.
    for (;;) {
        std::int64_t stream = -1;
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        if (streamId_ >= 0 && !streamBlocked && sentOffset_ < writtenOffset_) {
            // With blocksStart_ 16384 and sentOffset_ 40000 the distance is 23616: block 1, at
            // 7232. The call gets at most the 9152 bytes left in that block, as it is given one
            // contiguous piece.
            const std::size_t block = static_cast<std::size_t>((sentOffset_ - blocksStart_) / kBlockSize);
            const std::size_t at = static_cast<std::size_t>((sentOffset_ - blocksStart_) % kBlockSize);
            stream = streamId_;
            data = blocks_[block].get() + at;
            size = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize - at, writtenOffset_ - sentOffset_));
        }
        ngtcp2_ssize consumed = -1;
        const ngtcp2_ssize n = ngtcp2_conn_write_stream(conn_, &storage.path, &info, packet, sizeof(packet),
                                                        &consumed, NGTCP2_WRITE_STREAM_FLAG_NONE, stream, data,
                                                        size, time);
        if (n < 0) {
            if (stream >= 0 && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR)) {
                // The client never shuts its side of the stream: shut, it
                // was the server's STOP_SENDING (the engine reset the side in
                // answer), and what is written would go nowhere.
                stopSending_ = stopSending_ || n == NGTCP2_ERR_STREAM_SHUT_WR;
                // The next turns go on without stream data, so acknowledgements and control frames
                // still get out.
                streamBlocked = true;
                continue;
            }
            fail(static_cast<int>(n));
            return;
        }
        // consumed is -1 when the packet took no stream bytes. sentOffset_ moves on before send
        // because resending lost bytes is the engine's work, from the same blocks.
        if (consumed > 0) {
            sentOffset_ += static_cast<std::uint64_t>(consumed);
        }
        if (n == 0) {
            break;
        }
        // Another packet now could overwrite the one in heldBack_.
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
        ngtcp2_conn_update_pkt_tx_time(conn_, time);
    }
}

bool QuicSession::hasRttSample() const {
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    // The engine starts min_rtt at UINT64_MAX and lowers it with the first sample.
    return stat.min_rtt != UINT64_MAX;
}

void QuicSession::pump() {
    const std::size_t inboundBefore = inbound_.size();
    const std::uint64_t acknowledgedBefore = acknowledgedOffset_;
    const bool confirmedBefore = confirmed_;
    const bool overBefore = isOver();
    const bool streamEndedBefore = streamEnded();
    // Reading first lets fresh acknowledgements cancel a resend that was due, and flushing last
    // sends the answers to both earlier steps.
    receive();
    runTimers();
    flush();
    const bool ended = (isOver() && !overBefore) || (streamEnded() && !streamEndedBefore);
    if (inbound_.size() > inboundBefore || ended) {
        signal(readerWake_);
    }
    // Acknowledgements make room in the send buffer and confirmation makes writerReady possible,
    // so these wake the writer.
    if (acknowledgedOffset_ > acknowledgedBefore || confirmed_ != confirmedBefore || ended) {
        signal(writerWake_);
    }
}

bool QuicSession::writerReady() const {
    // An ended connection counts as ready too, so that the writer calls write and learns of the
    // end.
    return isOver() || streamReset_ || stopSending_ ||
           (confirmed_ && writtenOffset_ - acknowledgedOffset_ < kMaxUnacknowledged);
}

// Appends to the send buffer; the engine sends from there.
void QuicSession::append(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const std::size_t at = static_cast<std::size_t>((writtenOffset_ - blocksStart_) % kBlockSize);
        // A new block starts when the present ones are full. With 16000 bytes written, 1000 more
        // put 384 into the first block and 616 into a second. Blocks do not move when more are
        // added, so the engine's pointers stay good.
        if (at == 0 && writtenOffset_ - blocksStart_ == blocks_.size() * kBlockSize) {
            blocks_.emplace_back(new std::uint8_t[kBlockSize]);
        }
        const std::size_t n = std::min(size, kBlockSize - at);
        std::memcpy(blocks_.back().get() + at, data, n);
        writtenOffset_ += n;
        data += n;
        size -= n;
    }
}

int QuicSession::eventTimeoutMs() const {
    if (conn_ == nullptr || isOver()) {
        return -1;
    }
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry == UINT64_MAX) {
        return -1;
    }
    const ngtcp2_tstamp time = now();
    if (expiry <= time) {
        return 0;
    }
    // Rounded up, since waking a fraction early would find nothing due and wait again: 1200000 ns
    // gives 2 ms. The cap of a day keeps the value within an int.
    return static_cast<int>(std::min<ngtcp2_tstamp>((expiry - time + NGTCP2_MILLISECONDS - 1) / NGTCP2_MILLISECONDS,
                                                    24 * 3600 * 1000));
}

// The connection's course -------------------------------------------------

bool QuicSession::acceptHandshake() {
    const char* problem = nullptr;
    if (!tls_.hasChosen(QuicStreamConnection::kAlpn)) {
        problem = "the QUIC server did not choose the ALPN protocol";
    }
    if (problem == nullptr && tls_.peer() == nullptr) {
        tls_.capturePeer();  // here when the callback did not run
    }
    if (problem != nullptr) {
        QuicErrors::raise(problem);
        ngtcp2_connection_close_error error;
        ngtcp2_connection_close_error_default(&error);
        ngtcp2_connection_close_error_set_application_error(&error, 1, nullptr, 0);
        sendClose(error);
        failure_ = Failure::tls;
        failureText_ = problem;
        return false;
    }
    // A server whose idle time-out is shorter than twice the keep-alive
    // interval would let a quiet connection lapse between two keep-alives:
    // they come at half its time-out then.
    const std::uint64_t keepAliveMs = std::max<std::uint64_t>(
        kMinKeepAliveMs, std::min<std::uint64_t>(QuicStreamConnection::kKeepAliveMs, idleTimeoutMs() / 2));
    // If idleTimeoutMs gives 150, half is 75 and the floor raises it to 100. The server's value
    // comes with the handshake, which is why the interval from makeConnection is set again.
    ngtcp2_conn_set_keep_alive_timeout(conn_, keepAliveMs * NGTCP2_MILLISECONDS);
    return true;
}

void QuicSession::close() {
    if (!isOver() && conn_ != nullptr) {
        ngtcp2_connection_close_error error;
        ngtcp2_connection_close_error_default(&error);
        // Before the handshake is done the default stands, a transport close without error;
        // afterwards the application code 0 tells the server of an orderly end.
        if (handshakeDone()) {
            ngtcp2_connection_close_error_set_application_error(&error, 0, nullptr, 0);
        }
        sendClose(error);
    }
}

// Stream bytes ------------------------------------------------------------

QuicSession::Transfer QuicSession::read(std::uint8_t* data, std::size_t size, std::size_t& moved) {
    // Bytes that came before a failure or an end are delivered first; the state is looked at once
    // the buffer is empty.
    if (!inbound_.empty()) {
        const std::size_t n = std::min(size, inbound_.size());
        std::copy_n(inbound_.begin(), n, data);
        inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(n));
        // The credit for what was consumed goes back to the server.
        if (!isOver()) {
            // Both the stream's and the connection's limits must grow, or the server would stall
            // at the lower one; the flush sends the new limits without waiting for a pump.
            ngtcp2_conn_extend_max_stream_offset(conn_, streamId_, n);
            ngtcp2_conn_extend_max_offset(conn_, n);
            flush();
        }
        moved = n;
        return Transfer::moved;
    }
    if (failure_ != Failure::none) {
        raiseFailure();
        return failure_ == Failure::tls ? Transfer::tlsFailed : Transfer::failed;
    }
    if (finished_ || closedByPeer_) {
        return Transfer::ended;
    }
    if (streamReset_ || stopSending_) {
        QuicErrors::raise(streamReset_ ? "the QUIC server reset the stream" : "the QUIC server stopped the stream");
        return Transfer::failed;
    }
    return Transfer::later;
}

QuicSession::Transfer QuicSession::write(const std::uint8_t* data, std::size_t size, std::size_t& moved) {
    if (isOver() || streamReset_ || stopSending_) {
        if (failure_ != Failure::none) {
            raiseFailure();
        } else {
            QuicErrors::raise(isOver() ? "the QUIC connection is closed" : "the QUIC server ended the stream");
        }
        return failure_ == Failure::tls ? Transfer::tlsFailed : Transfer::failed;
    }
    if (!handshakeDone()) {
        return Transfer::later;
    }
    // The stream opens with the first write. If the server has not granted a stream yet the writer
    // tries later, with nothing taken from data.
    if (streamId_ < 0) {
        std::int64_t stream = -1;
        const int rc = ngtcp2_conn_open_bidi_stream(conn_, &stream, nullptr);
        if (rc == NGTCP2_ERR_STREAM_ID_BLOCKED) {
            return Transfer::later;
        }
        if (rc != 0) {
            fail(rc);
            return Transfer::failed;
        }
        streamId_ = stream;
    }
    const std::uint64_t buffered = writtenOffset_ - acknowledgedOffset_;
    if (buffered >= kMaxUnacknowledged) {
        return Transfer::later;
    }
    // Takes part of the data when the limit is near: with 1000000 bytes unacknowledged, a write of
    // 100000 moves 48576, and the caller has to offer the rest again.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxUnacknowledged - buffered));
    append(data, n);
    flush();
    if (failure_ != Failure::none) {
        return Transfer::failed;
    }
    moved = n;
    return Transfer::moved;
}
