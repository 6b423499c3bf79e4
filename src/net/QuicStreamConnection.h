// QuicStreamConnection: the relay link's stream connection over QUIC, one
// client-opened bidirectional stream on a connected UDP socket.
//
// The QUIC engine (ngtcp2 with GnuTLS: QuicSession in net/quic) stays inside
// src/net; this header carries only OpenSSL and standard types. OpenSSL stays
// the source of the client's certificate, chain and key and of the trust
// store: open() takes them from an OpenSSL client context (the one the TLS
// transport would use), hands the certificate and key to the QUIC engine in
// memory and wipes the key text, and, when the context verifies peers
// (SSL_VERIFY_PEER), checks the server's chain on the context's X509_STORE.
//
// Behaviour: ALPN "vkl-veskapoint-v1" is offered and must be chosen; a
// server name is sent only when given (and not an address); the server may
// open no stream of its own (its stream limits are 0); no early data, no
// datagram frames, no migration; idle time-out 30 s (or the server's, when
// shorter) with a keep-alive every 10 s (or at half the server's idle
// time-out, when shorter than 20 s); no TLS secret is ever written to a key-log file, whatever
// SSLKEYLOGFILE says. Failures put their texts on the calling thread's
// OpenSSL error queue (library "QUIC"), so callers report them like TLS
// errors.
//
// Threads: as TlsStreamConnection. One owner thread opens, shakes hands,
// reads and finally closes; one writer thread may call write, handleEvents,
// isHandshakeFinished, waitForIo and pending concurrently with the owner's
// reads. Every engine call is made under the connection's own mutex on a
// non-blocking socket and never waits there; waiting for the socket happens
// outside it. read, write and handleEvents each also take in the datagrams
// that arrived, run the engine's timers and send what the engine has to
// send, so a reader that only waits (waitForIo, bounded by eventTimeoutMs)
// and reads keeps the connection alive. shutdown comes from any thread and
// wakes every wait; only the owner closes (close), after its other users
// have stopped.
#pragma once

#include <openssl/types.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "net/StreamConnection.h"

class QuicSession;

class QuicStreamConnection final : public StreamConnection {
public:
    // The one application protocol offered (its wire form is 0x11 and the text).
    static constexpr const char* kAlpn = "vkl-veskapoint-v1";
    // Idle time-out and keep-alive interval of every connection (a server's
    // shorter idle time-out shortens both).
    static constexpr std::uint32_t kIdleTimeoutMs = 30000;
    static constexpr std::uint32_t kKeepAliveMs = 10000;

    // Whether QUIC can be used: false in FIPS mode, whose module the QUIC
    // engine's own cryptography would bypass.
    static bool isAvailable();

    struct Settings {
        // Server name sent in the handshake; empty (or an address): none.
        std::string sni;
        // Name or address the server's certificate must match; empty: not checked.
        std::string verifyHost;
        // The handshake's own limit. The engine's limit is set a second
        // above it, so handshake() reports the time-out first.
        std::uint32_t handshakeTimeoutMs = 10000;
        std::int32_t ttl = -1;  // IPv4 TTL / IPv6 unicast hops; negative: system default
        std::int32_t tos = -1;  // IPv4 TOS / IPv6 traffic class; negative: system default
    };

    QuicStreamConnection();
    ~QuicStreamConnection() override;  // close
    QuicStreamConnection(const QuicStreamConnection&) = delete;
    QuicStreamConnection& operator=(const QuicStreamConnection&) = delete;

    enum class OpenStep {
        ok,
        unavailable,         // FIPS mode
        socketFailed,        // socket() or one of its options failed (errnoValue)
        connectFailed,       // connect() of the UDP socket failed (errnoValue)
        sessionFailed,       // the TLS session or its credentials could not be made
        certificateFailed,   // the context's certificate or key could not be handed over
        alpnFailed,          // the ALPN list was refused
        sniFailed,           // the server name was refused
        engineFailed,        // the QUIC connection object could not be made
    };
    // Owner thread. Closes what an earlier open left, creates a UDP socket of
    // the address's family (TTL, TOS, SO_REUSEADDR, non-blocking), connects
    // it to `address`, and sets up the TLS session and the QUIC connection
    // from `context` (certificate, key, chain, verify mode, store). Nothing
    // is sent yet. On any step but `ok` everything made is freed again, the
    // texts are on the OpenSSL error queue and errnoValue holds errno for the
    // socket steps.
    OpenStep open(SSL_CTX* context, const sockaddr_storage& address, const Settings& settings, int& errnoValue);

    enum class HandshakeResult { done, timedOut, failed, stopped };
    // Owner thread, after open. Drives the handshake, waiting for the socket
    // outside the mutex in steps of at most 50 ms, until it completes,
    // settings.handshakeTimeoutMs passed, or !keepGoing() (or shutdown). On
    // `failed` and `timedOut`, errorText holds the queued OpenSSL error texts
    // one per line ("none" when none) and rc / sslError mirror SSL_connect
    // (-1 and SSL_ERROR_SSL on failure, SSL_ERROR_WANT_READ on time-out).
    HandshakeResult handshake(const std::function<bool()>& keepGoing, int& rc, int& sslError, std::string& errorText);

    // The server's leaf certificate, owned by the connection (valid until
    // close); null before the handshake or when none was presented.
    X509* peerCertificate();

    // How an established connection ended when the server or the transport
    // ended it: the server's CONNECTION_CLOSE (its kind, code and reason
    // phrase, control characters escaped), a stateless reset, the idle
    // time-out, the server's FIN or RESET_STREAM on the stream, or a failure
    // of the transport. `orderly`: a close with code 0 (NO_ERROR) or a FIN.
    struct End {
        bool ended = false;  // false while up, and after this side's own close or shutdown
        bool orderly = false;
        std::string cause;  // e.g. "the relay closed the connection (application CONNECTION_CLOSE, code 0x0)"
    };
    End end();

    // Owner thread only, after every other user stopped: sends
    // CONNECTION_CLOSE when the connection is still up, frees the engine
    // and the session and closes the socket. The object can open again.
    void close();

    IoResult read(void* data, std::size_t size) override;
    IoResult write(const void* data, std::size_t size) override;
    std::size_t pending() override;
    bool isHandshakeFinished() override;
    void handleEvents() override;
    int eventTimeoutMs() override;
    // Waits at most timeoutMs, shortened to the engine's next timer (which
    // it then runs), for a datagram, for the socket to take one held back,
    // or for the other thread to have taken in what this caller needs.
    // writable=false is the reader's wait (stream bytes or the end);
    // writable=true the writer's (a confirmed handshake and room in the
    // send buffer, or the end): write reports every "later" as wantWrite.
    int waitForIo(bool writable, int timeoutMs) override;
    bool exportKeyingMaterial(const char* label, std::uint8_t* out, std::size_t size) override;
    void shutdown() override;
    int socket() const override;

    // The local UDP port (host order), 0 when not open. For tests and logs.
    int localPort() const;

private:
    void closeSocket();
    // read and write: takes in and sends what is due, then moves stream bytes
    // into `into` (a read) or from `from` (writing).
    IoResult transfer(bool writing, std::uint8_t* into, const std::uint8_t* from, std::size_t size);

    std::mutex mutex_;
    std::unique_ptr<QuicSession> session_;  // made by open, freed by close; used under mutex_

    mutable std::mutex socketMutex_;
    int socket_ = -1;
    // eventfds: wake_ is written by shutdown and watched by every wait;
    // readerWake_ / writerWake_ wake a reader's (waitForIo(false)) or the
    // writer's (waitForIo(true)) wait when the other thread's pump took in
    // what it waits for.
    const int wake_;
    const int readerWake_;
    const int writerWake_;
    std::atomic<bool> shut_{false};
};
