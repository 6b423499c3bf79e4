/*
 * Runs a byte stream over a QuicSession on a connected UDP socket, with blocking waits kept apart
 * from the transfers. open creates socket and session, handshake drives the session until it is
 * done, and read and write then move bytes without waiting; waitForIo does the waiting. The
 * session advances when it is pumped, which transfers, waits and handleEvents all do. mutex_
 * guards the session and socketMutex_ the descriptor, while shut_ is an atomic flag that open does
 * not clear, so a shut-down object stays shut down.
 */
#include "net/QuicStreamConnection.h"

#include <openssl/ssl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "crypto/CryptoModule.h"
#include "net/quic/QuicErrors.h"
#include "net/quic/QuicSession.h"
#include "platform/Sockets.h"

namespace {

// The longest single wait of a handshake, so keepGoing is asked often enough.
constexpr int kHandshakeStepMs = 50;

// A steady clock, so that setting the system time neither shortens nor stretches the handshake
// limit.
std::uint64_t nowMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// One read takes an eventfd's whole count, so several signals are spent together. The descriptors
// are non-blocking, so a read with no signal pending returns at once.
void drain(int descriptor) {
    std::uint64_t count = 0;
    const ssize_t got = ::read(descriptor, &count, sizeof(count));
    (void)got;  // nothing to take is fine
}

}  // namespace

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
    // The session was given the reader and writer descriptors, so it has to be gone before they
    // are closed.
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
    // Ends a former connection before anything can fail, so a refused open leaves no old session
    // in use.
    close();
    if (!isAvailable()) {
        QuicErrors::raise("QUIC is not available in FIPS mode");
        return OpenStep::unavailable;
    }
    // The constructor cannot report a failed eventfd, so it shows up here. The original errno was
    // not kept, and EMFILE is given in its place.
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
        // From here on socket_ holds the descriptor, and each failure path below has to call
        // closeSocket.
        std::lock_guard<std::mutex> lock(socketMutex_);
        socket_ = created;
    }
    const bool ipv4 = family == platform::kFamilyIpv4;
    // The chain stops at the first option that fails, so the error read below belongs to that
    // option. A negative ttl or tos leaves the system's default in place.
    const bool optionsSet =
        platform::setReuseAddress(created, true) == 0 &&
        (settings.ttl < 0 ||
         (ipv4 ? platform::setIpv4Ttl(created, settings.ttl) : platform::setIpv6UnicastHops(created, settings.ttl)) ==
             0) &&
        (settings.tos < 0 || (ipv4 ? platform::setIpv4TypeOfService(created, settings.tos)
                                   : platform::setIpv6TrafficClass(created, settings.tos)) == 0) &&
        platform::setNonBlocking(created, true) == 0;
    if (!optionsSet) {
        // Read before closeSocket, whose own system call could overwrite it.
        errnoValue = platform::lastSocketError();
        closeSocket();
        return OpenStep::socketFailed;
    }
    // Connecting a datagram socket sends nothing. It fixes the peer, so datagrams from other
    // addresses are not delivered, and success does not show that the server is reachable.
    if (platform::connectSocket(created, address) != 0) {
        errnoValue = platform::lastSocketError();
        closeSocket();
        return OpenStep::connectFailed;
    }

    // Built in a local variable and stored in session_ only after it has opened, so another thread
    // finds either no session or an opened one. On failure it is destroyed before the socket it
    // uses.
    auto session = std::make_unique<QuicSession>(created, readerWake_, writerWake_);
    const OpenStep step = session->open(context, address, settings, errnoValue);
    if (step != OpenStep::ok) {
        session.reset();
        closeSocket();
        return step;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    session_ = std::move(session);
    return OpenStep::ok;
}

// Repeats four steps: ask whether to go on, pump the session, judge its state, wait briefly. rc
// and sslError follow the convention of SSL_connect and SSL_get_error: 1 for success, -1 with an
// error code for failure or time-out. A stop requested by the caller leaves both at 0.
QuicStreamConnection::HandshakeResult QuicStreamConnection::handshake(const std::function<bool()>& keepGoing, int& rc,
                                                                      int& sslError, std::string& errorText) {
    rc = 0;
    sslError = 0;
    errorText.clear();
    std::uint64_t limit = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (session_ != nullptr) {
            limit = session_->handshakeTimeoutMs();
        } else {
            rc = -1;
            sslError = SSL_ERROR_SSL;
            errorText = "no QUIC connection opened";
            return HandshakeResult::failed;
        }
    }
    const std::uint64_t start = nowMs();
    for (;;) {
        // keepGoing is called without mutex_ held, so it may use methods of this object that lock
        // it.
        if (shut_.load(std::memory_order_acquire) || !keepGoing()) {
            return HandshakeResult::stopped;
        }
        {
            // The lock is taken anew in each round and released before the wait. close must not
            // run during a handshake, because the session found above is used here without another
            // null test.
            std::lock_guard<std::mutex> lock(mutex_);
            QuicSession& session = *session_;
            session.pump();
            // A session that timed out is over as well, so this case has to be told apart before
            // the general one.
            if (session.isOver() && session.handshakeTimedOut()) {
                // The thread was held up past the handshake's own limit (a
                // busy machine), so the transport's later one went first.
                rc = -1;
                sslError = SSL_ERROR_WANT_READ;
                errorText = QuicErrors::takeText();
                return HandshakeResult::timedOut;
            }
            if (session.isOver()) {
                rc = -1;
                sslError = SSL_ERROR_SSL;
                // A session that failed has an error of its own; only an orderly close by the
                // server needs a text made up for it.
                if (!session.hasFailed()) {
                    QuicErrors::raise("the QUIC server closed the connection during the handshake");
                }
                errorText = QuicErrors::takeText();
                return HandshakeResult::failed;
            }
            if (session.handshakeDone()) {
                if (!session.acceptHandshake()) {
                    rc = -1;
                    sslError = SSL_ERROR_SSL;
                    errorText = QuicErrors::takeText();
                    return HandshakeResult::failed;
                }
                rc = 1;
                return HandshakeResult::done;
            }
        }
        const std::uint64_t elapsed = nowMs() - start;
        // This test also keeps limit - elapsed below from wrapping.
        if (elapsed >= limit) {
            rc = -1;
            sslError = SSL_ERROR_WANT_READ;
            errorText = QuicErrors::takeText();
            return HandshakeResult::timedOut;
        }
        // With a limit of 120 ms and 100 ms gone, the step is 20 ms instead of 50, so the wait
        // does not overrun the limit.
        const int step = static_cast<int>(std::min<std::uint64_t>(kHandshakeStepMs, limit - elapsed));
        // Results 0 and 1 both lead to another round, since the pump there finds out what changed.
        if (waitForIo(false, step) < 0) {
            return shut_.load(std::memory_order_acquire) ? HandshakeResult::stopped : HandshakeResult::failed;
        }
    }
}

X509* QuicStreamConnection::peerCertificate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_ != nullptr ? session_->tls().peer() : nullptr;
}

// close destroys the session, so the way a connection ended has to be asked for before calling it.
QuicStreamConnection::End QuicStreamConnection::end() {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_ != nullptr ? session_->end() : End{};
}

// May be called repeatedly: a session already gone and a socket already closed are both passed
// over.
void QuicStreamConnection::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (session_ != nullptr) {
            // An orderly end: the server learns at once instead of at its idle time-out.
            session_->close();
            session_.reset();
        }
    }
    // The session goes first because it works on this descriptor.
    closeSocket();
}

void QuicStreamConnection::closeSocket() {
    std::lock_guard<std::mutex> lock(socketMutex_);
    // Closing and marking happen under one lock, so two callers cannot close the same number
    // twice, which could hit a descriptor opened elsewhere in between.
    if (socket_ != -1) {
        platform::closeSocket(socket_);
        socket_ = -1;
    }
}

// ---------------------------------------------------------------------------
// I/O: owner and writer threads

StreamConnection::IoResult QuicStreamConnection::read(void* data, std::size_t size) {
    return transfer(false, static_cast<std::uint8_t*>(data), nullptr, size);
}

StreamConnection::IoResult QuicStreamConnection::write(const void* data, std::size_t size) {
    return transfer(true, nullptr, static_cast<const std::uint8_t*>(data), size);
}

// Shared path of read and write; only the pointer for the chosen direction is used. After shutdown
// or without a session the result is a default IoResult.
StreamConnection::IoResult QuicStreamConnection::transfer(bool writing, std::uint8_t* into, const std::uint8_t* from,
                                                          std::size_t size) {
    IoResult io;
    if (shut_.load(std::memory_order_acquire)) {
        return io;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_ == nullptr) {
        return io;
    }
    // Pumped first, so that datagrams which have already arrived count for this very call.
    session_->pump();
    std::size_t moved = 0;
    // Session results are translated into the codes SSL_get_error would give. Nothing waits here:
    // "later" is handed back, and the caller goes to waitForIo, which does not hold mutex_ while
    // it sleeps.
    switch (writing ? session_->write(from, size, moved) : session_->read(into, size, moved)) {
        case QuicSession::Transfer::moved:
            io.status = Io::done;
            io.bytes = moved;
            break;
        case QuicSession::Transfer::later:
            // Every "later" of a write is wantWrite: waitForIo(true) is the
            // writer's wait, woken by the confirmation and by acknowledgements.
            io.status = writing ? Io::wantWrite : Io::wantRead;
            io.sslError = writing ? SSL_ERROR_WANT_WRITE : SSL_ERROR_WANT_READ;
            break;
        case QuicSession::Transfer::ended:
            io.status = Io::closed;
            io.sslError = SSL_ERROR_ZERO_RETURN;
            break;
        case QuicSession::Transfer::failed:
            io.status = Io::failed;
            io.sslError = SSL_ERROR_SYSCALL;
            break;
        case QuicSession::Transfer::tlsFailed:
            io.status = Io::tlsError;
            io.sslError = SSL_ERROR_SSL;
            break;
    }
    return io;
}

std::size_t QuicStreamConnection::pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_ != nullptr ? session_->pending() : 0;
}

bool QuicStreamConnection::isHandshakeFinished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_ != nullptr && session_->handshakeDone();
}

void QuicStreamConnection::handleEvents() {
    if (shut_.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_ != nullptr) {
        session_->pump();
    }
}

// As waitForIo reads it, 0 means the timer is due now and a negative value that there is none.
int QuicStreamConnection::eventTimeoutMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_ != nullptr ? session_->eventTimeoutMs() : -1;
}

// Returns 1 when the next transfer has something to report, 0 when nothing is ready, and a
// negative value after shutdown, without a connection or when the wait itself fails. A negative
// timeoutMs sets no limit of its own.
int QuicStreamConnection::waitForIo(bool writable, int timeoutMs) {
    if (shut_.load(std::memory_order_acquire)) {
        return -1;
    }
    // Reader and writer have separate descriptors, so neither can drain a signal meant for the
    // other.
    const int ownWake = writable ? writerWake_ : readerWake_;
    bool wantWritable = false;
    int waitMs = timeoutMs;
    bool timerLimited = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (session_ == nullptr) {
            return -1;
        }
        QuicSession& session = *session_;
        // A signal from before is spent: the state is looked at now, and any
        // change after this point signals again.
        drain(ownWake);
        // A timer already due would make the wait below end at once, so its work is done before
        // the state is examined.
        if (session.eventTimeoutMs() == 0) {
            session.pump();
        }
        // Something to report already: the next I/O call reports it.
        if (writable ? session.writerReady() : session.readerReady()) {
            return 1;
        }
        const int timer = session.eventTimeoutMs();
        // With a timeout of 500 ms and a timer due in 30, the wait is 30 ms and timerLimited
        // records why it was cut.
        if (timer >= 0 && (waitMs < 0 || timer < waitMs)) {
            waitMs = timer;
            timerLimited = true;
        }
        // Writability is asked for only when the session holds something back. A UDP socket is
        // writable nearly all the time, so asking for it otherwise would end each wait
        // immediately.
        wantWritable = session.holdsBack();
    }
    platform::SocketWait waits[3];
    waits[0].socket = socket();
    waits[0].wanted = platform::kSocketReadable | (wantWritable ? platform::kSocketWritable : 0);
    waits[1].socket = ownWake;
    waits[1].wanted = platform::kSocketReadable;
    waits[2].socket = wake_;
    waits[2].wanted = platform::kSocketReadable;
    // The lock was released above, so close may have taken the socket away in the meantime.
    if (waits[0].socket == -1) {
        return -1;
    }
    int ready = platform::waitForSockets(waits, 3, waitMs);
    // Tested before the count is used, because the wake-up descriptor also counts as ready.
    if (shut_.load(std::memory_order_acquire)) {
        return -1;
    }
    if (ready == 0 && timerLimited) {
        // The engine's timer is due: run it here, so a caller that only
        // waits keeps the connection alive.
        std::lock_guard<std::mutex> lock(mutex_);
        if (session_ != nullptr) {
            session_->pump();
            ready = (writable ? session_->writerReady() : session_->readerReady()) ? 1 : 0;
        }
    }
    // The number of ready descriptors is reduced to 1. A 0 can come before timeoutMs has passed,
    // when the session's timer cut the wait short, so a caller with a deadline keeps its own
    // clock, as handshake does.
    return ready < 0 ? ready : ready > 0 ? 1 : 0;
}

bool QuicStreamConnection::exportKeyingMaterial(const char* label, std::uint8_t* out, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The exported bytes derive from the secrets of the finished handshake, so an earlier request
    // is refused.
    if (session_ == nullptr || !session_->handshakeDone()) {
        QuicErrors::raise("no finished QUIC handshake to export keying material from");
        return false;
    }
    return session_->tls().exportKeyingMaterial(label, out, size);
}

// Takes no mutex, so it can interrupt a thread that is busy in a transfer or a wait. The flag is
// set before the descriptor is written, so a thread woken by it finds the flag set. Session and
// socket stay open until close.
void QuicStreamConnection::shutdown() {
    shut_.store(true, std::memory_order_release);
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        const ssize_t written = ::write(wake_, &one, sizeof(one));
        (void)written;  // a full counter is awake already
    }
}

// Gives a copy of the number; the lock does not keep the descriptor open after the return.
int QuicStreamConnection::socket() const {
    std::lock_guard<std::mutex> lock(socketMutex_);
    return socket_;
}

// 0 stands both for no socket and for an address that cannot be read.
int QuicStreamConnection::localPort() const {
    const int s = socket();
    if (s == -1) {
        return 0;
    }
    sockaddr_storage address;
    std::size_t length = 0;
    return platform::localAddress(s, address, length) == 0 ? platform::portOf(address) : 0;
}
