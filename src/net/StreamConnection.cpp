/*
 * Moves a byte stream over a non-blocking stream socket, either plain or through an OpenSSL client
 * session laid on top. The owner thread calls connect, then optionally attachTls and handshake;
 * read and write go through the session when one is attached and straight to the socket otherwise.
 * tlsMutex_ guards the session and socketMutex_ the descriptor; where both are held, tlsMutex_ is
 * taken first. shutdown needs only socketMutex_, so it can wake a wait without queueing behind a
 * TLS call, and the atomic shut_ tells the woken thread why. Waiting for the socket happens
 * outside both mutexes.
 */
#include "net/StreamConnection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crypto/CryptoErrors.h"
#include "foundation/Clock.h"
#include "foundation/SocketAddress.h"
#include "platform/Sockets.h"

namespace {

// The longest single wait of a handshake, so keepGoing is asked often enough.
constexpr int kHandshakeStepMs = 100;

// An address literal is kept out of the server name extension, which carries host names only, and
// is matched against the certificate's IP entries instead of its DNS names.
bool isAddress(const std::string& host) {
    return Utils::addressFamilyOf(host) > 0;
}

// On a non-blocking socket these errors mean the attempt goes on and its outcome comes later
// through the wait; any other error is final.
bool isConnectInProgress(int error) {
    return error == EINPROGRESS || error == EALREADY || platform::isWouldBlock(error);
}

// The calling thread's queued TLS errors, one per line; "none" when empty.
std::string takeTlsErrorText() {
    const std::vector<std::string> errors = getCryptoErrors();
    if (errors.empty()) {
        return "none";
    }
    std::string text;
    for (const std::string& error : errors) {
        // The separator goes before every text but the first, so "a" and "b" give two lines with
        // no trailing newline.
        if (!text.empty()) {
            text += '\n';
        }
        text += error;
    }
    return text;
}

}  // namespace

TlsStreamConnection::~TlsStreamConnection() {
    close();
}

// ---------------------------------------------------------------------------
// Owner thread: connect, TLS set-up, handshake, close

TlsStreamConnection::ConnectResult TlsStreamConnection::connect(const sockaddr_storage& address,
                                                                const SocketOptions& options, std::uint32_t timeoutMs,
                                                                const std::function<bool()>& keepGoing,
                                                                std::uint64_t& connectMs, int& errnoValue,
                                                                int stepMs) {
    // The outputs are reset first, so a return before the clock starts still reports 0 ms and no
    // stale error from an earlier attempt.
    connectMs = 0;
    errnoValue = 0;
    failedCall_ = "";
    close();
    const int family = platform::familyOf(address);
    const int created = platform::createStreamSocket(family);
    if (created < 0) {
        errnoValue = platform::lastSocketError();
        failedCall_ = "socket() failed";
        return ConnectResult::socketFailed;
    }
    {
        // The descriptor is published before the slow steps so that shutdown can reach it. A
        // shutdown that ran earlier found no socket and only set shut_, which the check below
        // picks up; one that runs later shuts this socket down.
        std::lock_guard<std::mutex> lock(socketMutex_);
        socket_ = created;
    }
    if (shut_.load(std::memory_order_acquire)) {
        closeSocket();
        return ConnectResult::stopped;
    }
    const bool ipv4 = family == platform::kFamilyIpv4;
    const char* failed = nullptr;
    // The chain stops at the first failing call, so the error read below belongs to the option
    // named in `failed`. A negative ttl or tos skips its call and keeps the system default, while
    // 0 is set like any other value.
    if (options.reuseAddress && platform::setReuseAddress(created, true) != 0) {
        failed = "setsockopt(SO_REUSEADDR) failed";
    } else if (options.ttl >= 0 && (ipv4 ? platform::setIpv4Ttl(created, options.ttl)
                                         : platform::setIpv6UnicastHops(created, options.ttl)) != 0) {
        failed = ipv4 ? "setsockopt(IP_TTL) failed" : "setsockopt(IPV6_UNICAST_HOPS) failed";
    } else if (options.tos >= 0 && (ipv4 ? platform::setIpv4TypeOfService(created, options.tos)
                                         : platform::setIpv6TrafficClass(created, options.tos)) != 0) {
        failed = ipv4 ? "setsockopt(IP_TOS) failed" : "setsockopt(IPV6_TCLASS) failed";
    } else if (options.noDelay && platform::setTcpNoDelay(created, true) != 0) {
        failed = "setsockopt(TCP_NODELAY) failed";
    } else if (platform::setNonBlocking(created, true) != 0) {
        failed = "failed to set non-blocking mode";
    }
    if (failed != nullptr) {
        // Read before closeSocket, whose own calls could replace the error.
        errnoValue = platform::lastSocketError();
        failedCall_ = failed;
        closeSocket();
        return ConnectResult::socketFailed;
    }

    const std::uint64_t start = Utils::monotonicMs();
    // `connected` also serves as "nothing has gone wrong yet": it keeps the wait loop running, and
    // an attempt that succeeds at once skips the loop with it.
    ConnectResult result = ConnectResult::connected;
    if (platform::connectSocket(created, address) != 0) {
        const int error = platform::lastSocketError();
        if (!isConnectInProgress(error)) {
            errnoValue = error;
            result = ConnectResult::exception;
        }
        while (result == ConnectResult::connected) {
            if (shut_.load(std::memory_order_acquire) || !keepGoing()) {
                result = ConnectResult::stopped;
                break;
            }
            const std::uint64_t elapsed = Utils::monotonicMs() - start;
            if (elapsed >= timeoutMs) {
                result = ConnectResult::timedOut;
                break;
            }
            // The wait is cut to the time left and is at least 1 ms, which keeps a stepMs of 0
            // from spinning. With stepMs 100, timeoutMs 250 and 200 ms elapsed it waits 50 ms; the
            // check above ensures the subtraction cannot wrap.
            const int step = static_cast<int>(std::min<std::uint64_t>(std::max(stepMs, 1), timeoutMs - elapsed));
            platform::SocketWait wait;
            wait.socket = created;
            wait.wanted = platform::kSocketWritable;
            const int ready = platform::waitForSockets(&wait, 1, step);
            // Only the step ran out; the loop goes round to ask keepGoing and the clock again.
            if (ready == 0) {
                continue;
            }
            // A shutdown during the attempt wakes the wait like a finished
            // connection would.
            if (shut_.load(std::memory_order_acquire)) {
                result = ConnectResult::stopped;
                break;
            }
            if (ready < 0) {
                errnoValue = platform::lastSocketError();
                result = ConnectResult::exception;
                break;
            }
            // A refused attempt ends the wait just as a successful one does, so the socket's
            // pending error is looked at before writability counts as success.
            const int pending = platform::takePendingError(created);
            if (pending != 0) {
                errnoValue = pending;
                result = ConnectResult::exception;
                break;
            }
            if ((wait.ready & platform::kSocketWritable) != 0) {
                break;
            }
        }
    }
    connectMs = Utils::monotonicMs() - start;
    // Catches a shutdown that arrived after the loop's last look at the flag, or while an
    // immediate connect was under way.
    if (result == ConnectResult::connected && shut_.load(std::memory_order_acquire)) {
        result = ConnectResult::stopped;
    }
    if (result == ConnectResult::connected) {
        sockaddr_storage peer;
        std::size_t length = 0;
        // A last proof that the socket has a peer; without one the result is noPeer rather than a
        // connection that fails on first use.
        if (platform::peerAddress(created, peer, length) != 0) {
            errnoValue = platform::lastSocketError();
            result = ConnectResult::noPeer;
        }
    }
    if (result != ConnectResult::connected) {
        closeSocket();
    }
    return result;
}

namespace {

// The socket BIO writes with write(2), which raises SIGPIPE in the host
// process when the peer has gone. This BIO is the socket BIO with its write
// made without the signal, so a closed peer is an error return.
int writeWithoutSignal(BIO* bio, const char* data, int length) {
    int socket = -1;
    BIO_get_fd(bio, &socket);
    BIO_clear_retry_flags(bio);
    const long sent = platform::sendStream(socket, data, static_cast<std::size_t>(length));
    // BIO_sock_should_retry judges by errno, so no call that could change errno may come between
    // the send and this test. The retry flag is what makes SSL_get_error answer want-write for a
    // full send buffer instead of a fatal system error.
    if (sent < 0 && BIO_sock_should_retry(-1)) {
        BIO_set_retry_write(bio);
    }
    return static_cast<int>(sent);
}

const BIO_METHOD* socketMethodWithoutSignal() {
    // Built once, on first use, under C++'s thread-safe static initialisation, then shared by
    // every connection and never freed. If the allocation fails the null is kept, and each later
    // attachTls ends in setFdFailed.
    static BIO_METHOD* const method = [] {
        const BIO_METHOD* socket = BIO_s_socket();
        // Keeping the socket type lets OpenSSL functions that search for a descriptor BIO, such as
        // SSL_get_fd, find this one.
        BIO_METHOD* made = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
        if (made != nullptr) {
            BIO_meth_set_write(made, writeWithoutSignal);
            BIO_meth_set_read(made, BIO_meth_get_read(socket));
            BIO_meth_set_puts(made, BIO_meth_get_puts(socket));
            BIO_meth_set_ctrl(made, BIO_meth_get_ctrl(socket));
            // Create, destroy and ctrl are taken from the same stock method because they work on
            // the same per-BIO state.
            BIO_meth_set_create(made, BIO_meth_get_create(socket));
            BIO_meth_set_destroy(made, BIO_meth_get_destroy(socket));
        }
        return made;
    }();
    return method;
}

// SSL_set_fd with the signal-free socket BIO.
bool setSocketWithoutSignal(SSL* tls, int socket) {
    const BIO_METHOD* method = socketMethodWithoutSignal();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        return false;
    }
    // BIO_NOCLOSE leaves the descriptor to closeSocket; otherwise SSL_free would close it too, and
    // a second close could hit a reused number.
    BIO_set_fd(bio, socket, BIO_NOCLOSE);
    // One BIO serves both directions. The session takes over its reference here, so SSL_free
    // releases it and no BIO_free is needed.
    SSL_set_bio(tls, bio, bio);
    return true;
}

}  // namespace

// Builds the session in a local and stores it in tls_ only once every step has succeeded, so other
// threads never meet a half-configured one. A previous session is freed first; on failure tls_
// stays null and the socket stays open.
TlsStreamConnection::TlsStep TlsStreamConnection::attachTls(SSL_CTX* ctx, const std::string& sni,
                                                            const std::string& verifyHost, std::string& errorText) {
    std::lock_guard<std::mutex> lock(tlsMutex_);
    if (tls_ != nullptr) {
        SSL_free(tls_);
        tls_ = nullptr;
    }
    verifyHost_.clear();
    ERR_clear_error();
    SSL* tls = SSL_new(ctx);
    if (tls == nullptr) {
        // Peeking leaves the entry on the queue for the caller. The value stored here is a queue
        // error code, whereas handshake and tlsResult store SSL_get_error results in the same
        // field.
        lastSslError_.store(static_cast<int>(ERR_peek_last_error()), std::memory_order_relaxed);
        errorText = "SSL_new() failed";
        return TlsStep::sslNewFailed;
    }
    // The buffer of a write retried after want-write may have moved (a
    // vector grown in between).
    SSL_set_mode(tls, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    TlsStep step = TlsStep::ok;
    if (!sni.empty() && !isAddress(sni) && SSL_set_tlsext_host_name(tls, sni.c_str()) != 1) {
        errorText = "SSL_set_tlsext_host_name('" + sni + "') failed";
        step = TlsStep::sniFailed;
    } else if (!verifyHost.empty()) {
        // Names and addresses need different calls, since OpenSSL compares them with different
        // kinds of certificate entries. The check set here takes part in chain verification;
        // peerMatchesHost repeats it afterwards.
        const bool set = isAddress(verifyHost)
                             ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), verifyHost.c_str()) == 1
                             : SSL_set1_host(tls, verifyHost.c_str()) == 1;
        if (!set) {
            errorText = "certificate host check for '" + verifyHost + "' could not be set";
            step = TlsStep::verifyHostFailed;
        }
    }
    // socket() locks socketMutex_ while tlsMutex_ is held. Code holding socketMutex_ must
    // therefore not take tlsMutex_, or the two could deadlock.
    if (step == TlsStep::ok && !setSocketWithoutSignal(tls, socket())) {
        errorText = "SSL_set_fd() failed";
        step = TlsStep::setFdFailed;
    }
    if (step != TlsStep::ok) {
        lastSslError_.store(static_cast<int>(ERR_peek_last_error()), std::memory_order_relaxed);
        SSL_free(tls);
        return step;
    }
    verifyHost_ = verifyHost;
    tls_ = tls;
    return TlsStep::ok;
}

// Alternates SSL_connect under tlsMutex_ with waits outside it. On a time-out, rc and sslError
// keep the values of the last attempt, which tell what the handshake was waiting for.
TlsStreamConnection::HandshakeResult TlsStreamConnection::handshake(std::uint32_t timeoutMs,
                                                                    const std::function<bool()>& keepGoing, int& rc,
                                                                    int& sslError, std::string& errorText) {
    rc = 0;
    sslError = 0;
    errorText.clear();
    if (tls_ == nullptr) {
        errorText = "no TLS attached";
        return HandshakeResult::failed;
    }
    const std::uint64_t start = Utils::monotonicMs();
    for (;;) {
        if (shut_.load(std::memory_order_acquire) || !keepGoing()) {
            return HandshakeResult::stopped;
        }
        bool wantWrite = false;
        {
            std::lock_guard<std::mutex> lock(tlsMutex_);
            // SSL_get_error also consults the thread's error queue, so a leftover entry could turn
            // a plain want-read into a fatal error.
            ERR_clear_error();
            rc = SSL_connect(tls_);
            if (rc == 1) {
                sslError = 0;
                // When the name check fails, rc is still 1 and sslError 0; only the returned
                // result and errorText show the failure.
                return peerMatchesHost(errorText) ? HandshakeResult::done : HandshakeResult::failed;
            }
            sslError = SSL_get_error(tls_, rc);
            if (sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) {
                lastSslError_.store(sslError, std::memory_order_relaxed);
                errorText = takeTlsErrorText();
                // A shutdown from another thread fails the call it interrupts.
                return shut_.load(std::memory_order_acquire) ? HandshakeResult::stopped : HandshakeResult::failed;
            }
            wantWrite = sslError == SSL_ERROR_WANT_WRITE;
        }
        const std::uint64_t elapsed = Utils::monotonicMs() - start;
        // Tested after the attempt, so even a timeoutMs of 0 gets one SSL_connect call.
        if (elapsed >= timeoutMs) {
            return HandshakeResult::timedOut;
        }
        const int step = static_cast<int>(std::min<std::uint64_t>(kHandshakeStepMs, timeoutMs - elapsed));
        // Both a ready socket and an expired step lead to another SSL_connect; only a negative
        // result ends the handshake.
        if (waitForIo(wantWrite, step) < 0) {
            return shut_.load(std::memory_order_acquire) ? HandshakeResult::stopped : HandshakeResult::failed;
        }
    }
}

// Under tlsMutex_, on the finished handshake: a verify callback may accept a
// certificate whatever the library found, so the name is checked here too.
bool TlsStreamConnection::peerMatchesHost(std::string& errorText) {
    if (verifyHost_.empty()) {
        return true;
    }
    X509* certificate = SSL_get0_peer_certificate(tls_);
    // A missing certificate counts as a mismatch.
    const bool matches =
        certificate != nullptr &&
        (isAddress(verifyHost_) ? X509_check_ip_asc(certificate, verifyHost_.c_str(), 0) == 1
                                : X509_check_host(certificate, verifyHost_.c_str(), verifyHost_.size(), 0, nullptr) == 1);
    if (!matches) {
        errorText = "server certificate does not match '" + verifyHost_ + "'";
    }
    return matches;
}

// The pointer is borrowed from the session: it must not be freed and dies when close or attachTls
// frees that session.
X509* TlsStreamConnection::peerCertificate() {
    std::lock_guard<std::mutex> lock(tlsMutex_);
    return tls_ != nullptr ? SSL_get0_peer_certificate(tls_) : nullptr;
}

// Must come before close, which frees the session without telling the peer. SSL_shutdown is called
// once and the peer's answer is not awaited. An unfinished handshake is skipped because
// SSL_shutdown would only fail there, and the queue is cleared afterwards so no error shows up in
// a later call.
void TlsStreamConnection::sendCloseNotify() {
    if (shut_.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard<std::mutex> lock(tlsMutex_);
    if (tls_ != nullptr && SSL_is_init_finished(tls_) == 1) {
        ERR_clear_error();
        SSL_shutdown(tls_);
        ERR_clear_error();
    }
}

// Frees the session before the descriptor its BIO uses, and lets go of tlsMutex_ before
// closeSocket takes the other mutex. Calling it again does nothing, as both members are already
// reset.
void TlsStreamConnection::close() {
    {
        std::lock_guard<std::mutex> lock(tlsMutex_);
        if (tls_ != nullptr) {
            SSL_free(tls_);
            tls_ = nullptr;
        }
        verifyHost_.clear();
    }
    closeSocket();
}

void TlsStreamConnection::closeSocket() {
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (socket_ != -1) {
        platform::shutdownSocket(socket_);
        platform::closeSocket(socket_);
        // Reset under the same lock as the close, so a concurrent shutdown cannot act on a number
        // the system has since given to another file.
        socket_ = -1;
    }
}

// ---------------------------------------------------------------------------
// I/O: owner and writer threads

StreamConnection::IoResult TlsStreamConnection::tlsResult(int result) {
    // Call it under tlsMutex_, on the same thread and directly after the SSL call, because
    // SSL_get_error depends on that call's session state and error queue.
    IoResult io;
    if (result > 0) {
        io.status = Io::done;
        io.bytes = static_cast<std::size_t>(result);
        return io;
    }
    io.sslError = SSL_get_error(tls_, result);
    switch (io.sslError) {
        // The wanted direction need not match the call: SSL_write can want a read, for instance.
        // Callers should wait for what the status says.
        case SSL_ERROR_WANT_READ:
            io.status = Io::wantRead;
            break;
        case SSL_ERROR_WANT_WRITE:
            io.status = Io::wantWrite;
            break;
        case SSL_ERROR_ZERO_RETURN:
            // The peer ended the TLS stream with a close_notify.
            io.status = Io::closed;
            break;
        case SSL_ERROR_SYSCALL:
            io.socketError = errno;
            io.status = Io::failed;
            break;
        default:
            io.status = Io::tlsError;
            break;
    }
    // Wants are part of normal non-blocking traffic, so they do not overwrite the last recorded
    // ending or failure.
    if (io.status != Io::wantRead && io.status != Io::wantWrite) {
        lastSslError_.store(io.sslError, std::memory_order_relaxed);
    }
    return io;
}

// Reads into `into`, or writes `from` when `into` is null.
StreamConnection::IoResult TlsStreamConnection::transfer(void* into, const void* from, std::size_t size) {
    // The direction follows from `into` alone, so read must be given a non-null buffer.
    const bool writing = into == nullptr;
    // SSL_read and SSL_write take an int length. A request for 3,000,000,000 bytes is cut to
    // 2,147,483,647, and io.bytes tells the caller how much really moved.
    const int n = static_cast<int>(std::min<std::size_t>(size, 0x7fffffff));
    if (shut_.load(std::memory_order_acquire)) {
        return IoResult{};
    }
    {
        // An SSL object may not be used by two threads at once, so reader and writer take turns
        // here; the non-blocking socket keeps each turn short.
        std::lock_guard<std::mutex> lock(tlsMutex_);
        if (tls_ != nullptr) {
            ERR_clear_error();
            return tlsResult(writing ? SSL_write(tls_, from, n) : SSL_read(tls_, into, n));
        }
    }
    // The plain path runs after tlsMutex_ is released, so a read and a write can proceed side by
    // side.
    IoResult io;
    const long moved = writing ? platform::sendStream(socket(), from, static_cast<std::size_t>(n))
                               : platform::receiveStream(socket(), into, static_cast<std::size_t>(n));
    if (moved > 0) {
        io.status = Io::done;
        io.bytes = static_cast<std::size_t>(moved);
    } else if (moved == 0) {
        // Receiving 0 bytes is the peer's orderly end of stream, whereas a send that moves nothing
        // is treated as a failure.
        io.status = writing ? Io::failed : Io::closed;
    } else {
        io.socketError = platform::lastSocketError();
        const bool retry = platform::isWouldBlock(io.socketError) || platform::isInterrupted(io.socketError);
        // A full or empty buffer and an interrupted call both become a want in the call's own
        // direction, so the caller waits and retries.
        io.status = !retry ? Io::failed : writing ? Io::wantWrite : Io::wantRead;
    }
    return io;
}

StreamConnection::IoResult TlsStreamConnection::read(void* data, std::size_t size) {
    return transfer(data, nullptr, size);
}

StreamConnection::IoResult TlsStreamConnection::write(const void* data, std::size_t size) {
    return transfer(nullptr, data, size);
}

std::size_t TlsStreamConnection::pending() {
    std::lock_guard<std::mutex> lock(tlsMutex_);
    // These bytes are already decrypted inside the session, and a wait on the socket would not
    // report them, so a reader should drain them before waiting. Without TLS unread data stays in
    // the kernel and the answer is 0.
    return tls_ != nullptr ? static_cast<std::size_t>(std::max(SSL_pending(tls_), 0)) : 0;
}

bool TlsStreamConnection::isHandshakeFinished() {
    std::lock_guard<std::mutex> lock(tlsMutex_);
    // With no session there is nothing to negotiate, so an open socket is enough.
    return tls_ != nullptr ? SSL_is_init_finished(tls_) == 1 : socket() != -1;
}

// Returns a positive value when the socket is ready, 0 when the time ran out and a negative one on
// error, after shutdown or without a socket.
int TlsStreamConnection::waitForIo(bool writable, int timeoutMs) {
    if (shut_.load(std::memory_order_acquire)) {
        return -1;
    }
    platform::SocketWait wait;
    wait.socket = socket();
    wait.wanted = writable ? platform::kSocketWritable : platform::kSocketReadable;
    if (wait.socket == -1) {
        return -1;
    }
    const int ready = platform::waitForSockets(&wait, 1, timeoutMs);
    // shutdown wakes the wait by shutting the socket down, which looks like readiness; this second
    // check turns that into -1.
    if (shut_.load(std::memory_order_acquire)) {
        return -1;
    }
    return ready;
}

bool TlsStreamConnection::exportKeyingMaterial(const char* label, std::uint8_t* out, std::size_t size) {
    std::lock_guard<std::mutex> lock(tlsMutex_);
    return tls_ != nullptr &&
           SSL_export_keying_material(tls_, out, size, label, std::strlen(label), nullptr, 0, 0) == 1;
}

// The flag is set before the socket is shut down, so a thread woken by it already sees shut_. The
// descriptor stays open for the owner to close. Nothing here clears the flag again, and while it
// is set connect returns `stopped`.
void TlsStreamConnection::shutdown() {
    std::lock_guard<std::mutex> lock(socketMutex_);
    shut_.store(true, std::memory_order_release);
    if (socket_ != -1) {
        platform::shutdownSocket(socket_);
    }
}

int TlsStreamConnection::socket() const {
    std::lock_guard<std::mutex> lock(socketMutex_);
    return socket_;
}
