// StreamConnection: one client stream connection to a server, as the relay
// link's reader and writer and the HTTP client use it.
//
// StreamConnection is the call set every transport offers (TLS over TCP
// here, QUIC later). TlsStreamConnection is TLS over TCP, or plain TCP when
// no TLS was attached.
//
// Threads: one owner thread connects, attaches TLS, shakes hands, reads and
// finally closes. A second thread (a writer) may call write, waitForIo,
// isHandshakeFinished, handleEvents and pending concurrently with the owner's
// reads. Every TLS library call on one connection is made under its own TLS
// mutex on a non-blocking socket and never waits there; waiting for the
// socket happens outside the mutex. shutdown comes from any thread and wakes
// every wait; only the owner closes the socket (close), after its other users
// have stopped.
#pragma once

#include <openssl/types.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class StreamConnection {
public:
    enum class Io { done, wantRead, wantWrite, closed, tlsError, failed };
    // bytes: moved by a `done` call. sslError: the TLS library's error code of
    // a TLS call that did not succeed. socketError: errno of a failed plain
    // socket call.
    struct IoResult {
        Io status = Io::failed;
        std::size_t bytes = 0;
        int sslError = 0;
        int socketError = 0;
    };

    virtual ~StreamConnection() = default;

    // Non-blocking, each under the connection's own TLS mutex; never waits.
    // `closed`: the peer ended the stream in order. After shutdown both fail.
    virtual IoResult read(void* data, std::size_t size) = 0;
    virtual IoResult write(const void* data, std::size_t size) = 0;
    // Bytes the TLS layer holds already decrypted (readable without waiting).
    virtual std::size_t pending() = 0;
    virtual bool isHandshakeFinished() = 0;
    // QUIC: processes timers and packets; TLS: nothing.
    virtual void handleEvents() {}
    // QUIC: milliseconds to the next timer; TLS: none (-1).
    virtual int eventTimeoutMs() { return -1; }
    // Waits (outside the mutex) until readable / writable or timeoutMs
    // (negative: no limit): >0 ready (an error condition on the socket counts
    // as ready, so the next I/O call reports it), 0 time-out, <0 shut down or
    // the wait itself failed.
    virtual int waitForIo(bool writable, int timeoutMs) = 0;
    // Keying material exported from the TLS session (no context).
    virtual bool exportKeyingMaterial(const char* label, std::uint8_t* out, std::size_t size) = 0;
    // Any thread: wakes every wait and fails further I/O. Lasts for the life of
    // the object: a connection once shut down stays so.
    virtual void shutdown() = 0;
    // The socket, -1 when none.
    virtual int socket() const = 0;
};

class TlsStreamConnection final : public StreamConnection {
public:
    struct SocketOptions {
        std::int32_t ttl = -1;  // IPv4 TTL / IPv6 unicast hops; negative: system default
        std::int32_t tos = -1;  // IPv4 TOS / IPv6 traffic class; negative: system default
        bool reuseAddress = true;
        // Small writes leave at once instead of waiting for the peer to
        // acknowledge the data before them (Nagle's algorithm meeting a
        // delayed acknowledgement costs tens of milliseconds). Every user
        // writes whole messages, which the relay writer already gathers into
        // one write per batch.
        bool noDelay = true;
    };

    TlsStreamConnection() = default;
    ~TlsStreamConnection() override;  // close
    TlsStreamConnection(const TlsStreamConnection&) = delete;
    TlsStreamConnection& operator=(const TlsStreamConnection&) = delete;

    enum class ConnectResult {
        connected,
        socketFailed,  // socket() or an option failed: failedCall() names it
        timedOut,
        exception,  // the connection was refused or the socket reported an error
        stopped,    // keepGoing() turned false, or shutdown came
        noPeer,     // connected but getpeername failed (errnoValue)
    };
    // Owner thread. Creates the socket (family of `address`), sets the
    // options, connects non-blocking and waits in steps of at most stepMs
    // while keepGoing() holds, for at most timeoutMs; on success asks
    // getpeername. connectMs = time from connect() to the end of the wait.
    // errnoValue for noPeer and exception. Any socket left from an earlier
    // attempt is closed first; on every result but `connected` the socket is
    // closed again.
    ConnectResult connect(const sockaddr_storage& address, const SocketOptions& options, std::uint32_t timeoutMs,
                          const std::function<bool()>& keepGoing, std::uint64_t& connectMs, int& errnoValue,
                          int stepMs = 100);
    // The call that failed for socketFailed ("socket()", "setsockopt(SO_REUSEADDR)", ...), as the log line
    // should name it: "socket() failed", "setsockopt(SO_REUSEADDR) failed", "failed to set non-blocking mode".
    const char* failedCall() const { return failedCall_; }

    enum class TlsStep { ok, sslNewFailed, sniFailed, verifyHostFailed, setFdFailed };
    // Owner thread, after connect. SSL_new on ctx; SNI when sni is not empty
    // and not an address (server name indication carries names only); when
    // verifyHost is not empty the certificate must match it (SSL_set1_host,
    // or the IP SAN when it is an address), checked again on the finished
    // handshake whatever a verify callback decided; SSL_set_fd. errorText
    // holds the line to log on failure ("SSL_new() failed", ...).
    TlsStep attachTls(SSL_CTX* ctx, const std::string& sni, const std::string& verifyHost, std::string& errorText);
    // The TLS library's error code of the last TLS call that failed.
    int lastSslError() const { return lastSslError_.load(std::memory_order_relaxed); }

    enum class HandshakeResult { done, timedOut, failed, stopped };
    // Owner thread. Non-blocking SSL_connect under the mutex, waiting for the
    // socket outside it in steps of at most 100 ms, until timeoutMs or
    // !keepGoing() (or shutdown). On `failed` rc and sslError are
    // SSL_connect's result and error code, and errorText holds the TLS
    // library's queued error texts, one per line ("none" when it queued
    // none), or why the certificate does not match the host.
    HandshakeResult handshake(std::uint32_t timeoutMs, const std::function<bool()>& keepGoing, int& rc,
                              int& sslError, std::string& errorText);

    // The server's certificate, borrowed from the TLS object; may be null.
    X509* peerCertificate();
    // The TLS object (null before attachTls): for set-up such as ex data
    // before the handshake, and otherwise only under tlsMutex().
    SSL* tls() const { return tls_; }
    bool hasTls() const { return tls_ != nullptr; }

    // Owner thread: tells the server the session ends (one close_notify
    // alert, sent without waiting for the server's) on a finished handshake.
    void sendCloseNotify();
    // Owner thread only, after every other user stopped: frees the TLS object
    // and closes the socket. The object can connect again afterwards.
    void close();
    std::mutex& tlsMutex() { return tlsMutex_; }

    IoResult read(void* data, std::size_t size) override;
    IoResult write(const void* data, std::size_t size) override;
    std::size_t pending() override;
    bool isHandshakeFinished() override;
    int waitForIo(bool writable, int timeoutMs) override;
    bool exportKeyingMaterial(const char* label, std::uint8_t* out, std::size_t size) override;
    void shutdown() override;
    int socket() const override;

private:
    void closeSocket();
    IoResult tlsResult(int result);
    IoResult transfer(void* into, const void* from, std::size_t size);
    bool peerMatchesHost(std::string& errorText);

    std::mutex tlsMutex_;
    SSL* tls_ = nullptr;  // created and freed by the owner; used under tlsMutex_
    std::string verifyHost_;
    std::atomic<int> lastSslError_{0};
    const char* failedCall_ = "";

    // The socket value is written by the owner and read by shutdown under
    // socketMutex_, so a shutdown never reaches a descriptor already closed.
    mutable std::mutex socketMutex_;
    int socket_ = -1;
    std::atomic<bool> shut_{false};
};
