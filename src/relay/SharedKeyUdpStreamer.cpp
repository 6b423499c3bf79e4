/*
 * Carries frames over a UDP socket, sealed when there are keys, and judges whether that path is
 * alive. The owner thread starts, stops and does the housekeeping; the reader sets up sockets,
 * takes datagrams in and tells the receiver of changes; a sender thread, run by the reader,
 * empties the queue that sealAndQueue() fills. The threads meet in atomics, in three mutexes and
 * in a loopback wake socket that ends the reader's wait. configure() and setKeys() come before
 * start(), which uses what they stored.
 */
#include "relay/SharedKeyUdpStreamer.h"

#include <ondrix/ondrix.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "crypto/Transformer.h"
#include "foundation/Clock.h"
#include "foundation/Environment.h"
#include "foundation/Logger.h"
#include "foundation/RefPtr.h"
#include "foundation/ReferencedBuffer.h"
#include "foundation/SocketAddress.h"
#include "foundation/SocketUtils.h"
#include "foundation/StringUtils.h"
#include "group/IPacketReceiver.h"
#include "platform/Random.h"
#include "platform/Sockets.h"
#include "relay/ProtocolUtils.h"
#include "relay/SkusDatagram.h"
#include "relay/SkusKeys.h"

namespace {

// Pauses are slept in steps of this length, so a stop is noticed within about one step instead of
// after the whole pause.
constexpr std::int64_t kPauseStepMs = 100;
// Back-off after failed sockets grows by this much each time: 1500, 3000, 4500 ms and so on,
// reaching the 30000 ms cap at the twentieth step.
constexpr std::int64_t kPauseGrowthMs = 1500;
constexpr std::int64_t kMaxPauseMs = 30000;
// An hour, as the wait needs no regular tick: a stop, a failed send or a due liveness check ends
// it through the wake socket.
constexpr int kWaitMs = 3600 * 1000;
constexpr std::size_t kKillPacketBytes = 32;

// A random pause of 100 to 1599 ms: a drawn value of 3200 leaves 200 after the modulo and gives
// 300 ms. It is never 0, because receiveLoop() takes a pause of 0 to mean that the socket did not
// fail.
std::int64_t readLoopPauseMs() {
    std::uint32_t value = 0;
    platform::randomBytes(&value, sizeof(value));
    return 100 + static_cast<std::int64_t>(value % 1500);
}

int socketErrno() {
    return platform::lastSocketError();
}

}  // namespace

// A null `name` logs as "udp.?". `receiver` is kept as a plain pointer and called from the reader
// thread, so it must stay valid until stop() has joined that thread.
SharedKeyUdpStreamer::SharedKeyUdpStreamer(const char* name, IPacketReceiver* receiver, std::uint64_t context)
    : tag_(std::string("udp.") + (name != nullptr ? name : "?")),
      receiver_(receiver),
      context_(context),
      debug_(Utils::getEnvBool("VKL_DEBUG_UDP_STREAMER_IN_RELEASE", false)),
      receiveBuffer_(new std::uint8_t[kReceiveBufferBytes]) {}

SharedKeyUdpStreamer::~SharedKeyUdpStreamer() {
    // Both are tested because requestStop() clears running_ without joining, and destroying a
    // std::thread that is still joinable ends the program.
    if (running_.load() || reader_.joinable()) {
        stop();
    }
    clearCrypto();
    releaseQueued();
    OPENSSL_cleanse(settings_.password.data(), settings_.password.size());
}

void SharedKeyUdpStreamer::configure(const Settings& settings) {
    // Wiped before the assignment, which may free or shorten the old text and leave the former
    // password in memory.
    OPENSSL_cleanse(settings_.password.data(), settings_.password.size());
    settings_ = settings;
    // The last counter used, not the next: advanceCounter() steps on before it hands one out, so
    // the first sealed datagram carries the successor of this value.
    txCounter_.store(settings.transmitCounter);
}

void SharedKeyUdpStreamer::setLogClock(const RateLimitedLog::Clock& clock) {
    for (RateLimitedLog& l : lines_) {
        l.setClock(clock);
    }
}

void SharedKeyUdpStreamer::setKeys(std::unique_ptr<SkusKeys> keys) {
    // Good for one start: start() moves the keys out, and a later start() without a new call here
    // makes its own from the password. With an empty password they are not used at all.
    givenKeys_ = std::move(keys);
}

void SharedKeyUdpStreamer::clearCrypto() {
    // The lock keeps the keys alive for a sealing under way. The reader uses keys_ without it, so
    // this must not run while the reader does; stop() joins first.
    std::lock_guard<std::mutex> lock(sealMutex_);
    keys_.reset();
}

// ---------------------------------------------------------------------------
// Owner thread: start and stop

bool SharedKeyUdpStreamer::start() {
    // A second start changes nothing: settings given meanwhile take effect only after a stop() and
    // a new start().
    if (running_.load(std::memory_order_acquire)) {
        return true;
    }
    void* const self = this;
    LOGD(logTag(), "starting rx=???????:%d, tx=%s:%d", settings_.localPort,
         Utils::escapedForLog(settings_.peerAddress).c_str(), settings_.peerPort);
    lastRxTs_.store(0);
    const char* failure = nullptr;
    peerLength_ = 0;
    // A missing address or port is no failure here. peerLength_ then stays 0, which means that the
    // socket is not connected, no sender thread runs and isPeer() refuses each datagram.
    if (!settings_.peerAddress.empty() && settings_.peerPort > 0) {
        const int length =
            Utils::makeSocketAddress(settings_.peerAddress.c_str(), settings_.peerPort, &peer_, settings_.family);
        if (length < 1) {
            failure = "invalid target ip address";
        } else {
            peerLength_ = static_cast<std::size_t>(length);
        }
    }
    if (failure == nullptr) {
        // The reader waits on this socket beside the real one. It is bound to loopback with port
        // 0, so the system picks a free port, and localAddress() reads back the address that
        // sendWakePacket() must aim at.
        wakeSocket_.reset(platform::createDatagramSocket(platform::kFamilyIpv4));
        if (!wakeSocket_.isValid()) {
            LOGE(logTag(), "cannot create wakeup socket - errno=%d", socketErrno());
            failure = "cannot create wakeup socket";
        } else {
            const unsigned char loopback[4] = {127, 0, 0, 1};
            sockaddr_storage bindAddress;
            platform::makeAddress(platform::kFamilyIpv4, loopback, 0, bindAddress);
            std::size_t length = 0;
            if (platform::bindSocket(wakeSocket_.get(), bindAddress) != 0) {
                failure = "bind() failed for wakeup socket";
            } else if (platform::localAddress(wakeSocket_.get(), wakeAddress_, length) != 0) {
                failure = "getsockname() failed for wakeup socket";
            }
        }
    }
    // Without a password keys_ stays null, and datagrams are then written unencrypted with counter
    // 0.
    if (failure == nullptr && !settings_.password.empty()) {
        std::unique_ptr<SkusKeys> keys = std::move(givenKeys_);
        if (keys == nullptr) {
            keys = SkusKeys::make(settings_.cryptoType, settings_.password, settings_.bytesInIvField, logTag(), self,
                                  debug_);
        }
        if (keys->failure() != nullptr) {
            failure = keys->failure();
        } else {
            // The lock is needed although no reader runs yet, since sealAndQueue() looks at keys_
            // under it from other threads.
            std::lock_guard<std::mutex> lock(sealMutex_);
            keys_ = std::move(keys);
        }
    }
    // Each failure above ends here, before a thread exists, so closing the wake socket and
    // dropping the keys undoes the whole attempt.
    if (failure != nullptr) {
        wakeSocket_.close();
        LOGF(logTag(), "exception encountered in start() [%s]", failure);
        clearCrypto();
        running_.store(false);
        return false;
    }
    // From here down to probeOwed_ the state is mostly the reader's own, which it uses without
    // locks. That works because it is reset before the thread is created. The probe ledger has a
    // lock, as the owner's keepalives write to it too.
    rxWindow_ = Skus::CounterWindow{};
    anchorTakes_.store(0);
    {
        std::lock_guard<std::mutex> lock(probesMutex_);
        probes_.clear();
    }
    heldCounter_ = 0;
    lastDisplacedMs_ = 0;
    lastJumpProbeMs_ = 0;
    probeOwed_ = false;
    sendFailed_.store(false);
    givenUp_.store(false, std::memory_order_release);
    readerEnded_.store(false, std::memory_order_release);
    // Must be set before the thread starts: receiveLoop() tests it at once and would end if it
    // were still false.
    running_.store(true, std::memory_order_release);
    // Both signals are rearmed before the thread exists; done later, this could erase the reader's
    // notification and leave a waiter hanging.
    readerStarted_.reset();
    readerStopped_.reset();
    // The previous reader must have been joined by stop(), as assigning to a std::thread that is
    // still joinable ends the program.
    reader_ = std::thread(&SharedKeyUdpStreamer::receiveLoop, this);
    // Returns once the reader has cleared connected_, not once the path works. Socket failures
    // after this point reach the owner through the receiver or the state, not through the result
    // of start().
    readerStarted_.wait();
    return true;
}

bool SharedKeyUdpStreamer::stop() {
    // Never started, or stopped already. A reader that requestStop() has told to end is still
    // joinable and goes through the full path below.
    if (!running_.load(std::memory_order_acquire) && !reader_.joinable()) {
        wakeSocket_.close();
        return true;
    }
    // The reader must not call stop(), not even from within a receiver callback: it would wait for
    // its own end. requestStop() does not wait and suits that case.
    requestStop();
    if (reader_.joinable()) {
        readerStopped_.wait();
        reader_.join();
    }
    // The reader has ended: its socket is the owner's now.
    socket_.close();
    wakeSocket_.close();
    // Only after the join, since the reader decrypts with these keys without taking sealMutex_.
    clearCrypto();
    releaseQueued();
    return true;
}

void SharedKeyUdpStreamer::requestStop() {
    // The exchange lets one caller through, so repeated or simultaneous requests send a single
    // wake packet. The flag falls before the packet leaves, so the woken reader finds it cleared.
    if (!running_.exchange(false, std::memory_order_acq_rel)) {
        return;
    }
    if (wakeSocket_.isValid()) {
        if (sendWakePacket()) {
            LOGD(logTag(), "sent kill packet");
        } else {
            LOGE(logTag(), "sendto failed for wakeup socket");
            platform::shutdownSocket(wakeSocket_.get());
        }
    }
}

bool SharedKeyUdpStreamer::hasEnded() const {
    // True before the first start and after a join as well. Once true, stop() has no long wait
    // left in it.
    return !reader_.joinable() || readerEnded_.load(std::memory_order_acquire);
}

// Ends the reader's wait. The content does not matter, as drainWakeSocket() throws it away; what
// the reader acts on are flags, so a caller sets its flag first and calls this afterwards. Each
// call uses a socket of its own, which lets several threads call it at once.
bool SharedKeyUdpStreamer::sendWakePacket() const {
    unsigned char packet[kKillPacketBytes];
    std::memset(packet, 'A', sizeof(packet));
    SocketHandle sender(platform::createDatagramSocket(platform::kFamilyIpv4));
    if (!sender.isValid()) {
        LOGE(logTag(), "cannot create socket for wakeup sendto");
        return false;
    }
    return platform::sendDatagram(sender.get(), packet, sizeof(packet), wakeAddress_) ==
           static_cast<long>(sizeof(packet));
}

// ---------------------------------------------------------------------------
// Sending (owner and reader threads)

void SharedKeyUdpStreamer::enqueue(ReferencedBuffer* buffer) {
    // Without a header given, sealAndQueue() writes the datagram header itself. The bytes are
    // copied, so the caller keeps its own reference to `buffer`.
    send(buffer, nullptr, 0);
}

bool SharedKeyUdpStreamer::isEmpty() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // A datagram taken off the queue but not yet handed to the socket still counts, which an empty
    // queue alone would not show.
    return queue_.empty() && !sending_;
}

std::uint32_t SharedKeyUdpStreamer::advanceCounter() {
    std::uint32_t current = txCounter_.load(std::memory_order_relaxed);
    // A failed exchange reloads `current` and tries again, so two threads never get the same step.
    // On success `current` still holds the old value, which is why the return works out the
    // successor once more.
    while (!txCounter_.compare_exchange_weak(current, Skus::nextCounter(current), std::memory_order_relaxed)) {
    }
    return Skus::nextCounter(current);
}

void SharedKeyUdpStreamer::send(ReferencedBuffer* buffer, const std::uint8_t* header, std::size_t headerLength) {
    sealAndQueue(buffer, header, headerLength, Skus::kOpMedia);
}

// Builds one datagram from an optional header and the buffer's bytes, seals it if there are keys,
// and queues it. Nothing is reported back: when the streamer is not running the data is dropped
// silently, and on a failed sealing or allocation it is dropped with a log line.
void SharedKeyUdpStreamer::sealAndQueue(ReferencedBuffer* buffer, const std::uint8_t* header, std::size_t headerLength,
                                        std::uint8_t op) {
    if (!running_.load(std::memory_order_acquire)) {
        return;
    }
    void* const self = this;
    const std::uint8_t* payload = nullptr;
    std::size_t payloadLength = 0;
    if (buffer != nullptr) {
        payload = buffer->data().data();
        payloadLength = static_cast<std::size_t>(buffer->data().length());
    }
    // Frames reach the queue with their header in host order; inside
    // datagrams it travels in network order, like on the TLS stream.
    std::uint8_t frameHeader[ProtocolUtils::kHeaderSize];
    const bool ownHeaderNeeded = header == nullptr;
    // Only a media payload long enough to hold a frame header is converted. The conversion works
    // on a local copy, because the buffer belongs to the caller and may be in use elsewhere in
    // host order.
    const bool convert = ownHeaderNeeded && op == Skus::kOpMedia && payloadLength >= ProtocolUtils::kHeaderSize;
    if (convert) {
        std::memcpy(frameHeader, payload, sizeof(frameHeader));
        ProtocolUtils::FrameHeader::toNetworkOrder(frameHeader);
    }

    ReferencedBuffer* datagram = nullptr;
    {
        // Counter, sealing and queueing in one step: datagrams leave in the
        // order of their counters, which the peer's window relies on.
        std::lock_guard<std::mutex> lock(sealMutex_);
        Crypto::Transformer* const encryptor = keys_ != nullptr ? keys_->encryptor() : nullptr;
        const bool encrypted = encryptor != nullptr;
        std::uint8_t ownHeader[Skus::kEncryptedHeaderSize];
        if (ownHeaderNeeded) {
            // A header passed in by the caller goes out as it stands and uses up no counter. The
            // lock is held from here until the datagram is queued.
            headerLength = Skus::writeHeader(ownHeader, op, settings_.sessionId, encrypted,
                                             encrypted ? advanceCounter() : 0);
            header = ownHeader;
        }
        // With conversion, a frame of 110 bytes goes out as datagram header, 10 converted bytes
        // and the 100 bytes behind them. Without it the second piece is the whole payload and the
        // third is empty.
        Crypto::Transformer::Source sources[3] = {
            {header, static_cast<std::int32_t>(headerLength)},
            {convert ? frameHeader : payload, static_cast<std::int32_t>(convert ? sizeof(frameHeader) : payloadLength)},
            {convert ? payload + sizeof(frameHeader) : nullptr,
             static_cast<std::int32_t>(convert ? payloadLength - sizeof(frameHeader) : 0)}};
        if (encrypted) {
            // Headroom for what sealing adds. The scratch buffer only grows and is shared by the
            // sending threads, which sealMutex_ allows.
            const std::size_t room = headerLength + payloadLength + Skus::kSealOverhead;
            if (sealScratch_.size() < room) {
                sealScratch_.resize(room);
            }
            const std::uint64_t sealed = encryptor->encryptSources(sources, 3, sealScratch_.data());
            // A length of 0 means that sealing failed. The counter drawn for the header stays
            // used, so the peer sees a gap rather than a counter twice.
            if (sealed == 0) {
                line(DatagramLine::encryptionFailed)
                    .write(ILogger::kWarning, logTag(), "{%p} encryption failure - discarding a packet", self);
                return;
            }
            datagram = pool_.allocate(sealScratch_.data(), sealed);
        } else {
            // Allocated without source data, then filled piece by piece; the empty pieces are
            // skipped because their pointer may be null.
            datagram = pool_.allocate(nullptr, headerLength + payloadLength);
            if (datagram != nullptr) {
                std::uint8_t* out = datagram->data().data();
                for (const auto& source : sources) {
                    if (source.length > 0) {
                        std::memcpy(out, source.data, static_cast<std::size_t>(source.length));
                        out += source.length;
                    }
                }
            }
        }
        if (datagram != nullptr) {
            // queueMutex_ is taken inside sealMutex_ here. Code that holds queueMutex_ must
            // therefore not go on to take sealMutex_, or two threads could block each other.
            queueDatagram(datagram);
            return;
        }
        line(DatagramLine::outboundAllocationFailed)
            .write(ILogger::kWarning, logTag(), "{%p} outbound buffer allocation failure - discarding a packet", self);
    }
}

// Takes over the caller's reference to `datagram`. When the queue is over its limit the oldest
// entry goes, not the new one, so a stalled sender holds recent data and a bounded amount of
// memory.
void SharedKeyUdpStreamer::queueDatagram(ReferencedBuffer* datagram) {
    ReferencedBuffer* dropped = nullptr;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.pushBack(std::move(datagram));
        if (queue_.size() > kMaxQueuedDatagrams) {
            dropped = queue_.front();
            queue_.popFront();
        }
    }
    if (dropped != nullptr) {
        line(DatagramLine::queueOverflow)
            .write(ILogger::kWarning, logTag(), "{%p} queue overflowing - discarding a packet",
                   static_cast<void*>(this));
        // Logged and released outside the lock, which the sender needs for each datagram it takes.
        dropped->release();
    }
    sender_.wake();
}

ReferencedBuffer* SharedKeyUdpStreamer::takeQueued() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Asking for the next datagram says that the previous one is done. Clearing, popping and
    // setting the flag again happen under one lock, so isEmpty() cannot catch a moment where a
    // taken datagram is in neither place.
    sending_ = false;
    if (queue_.empty()) {
        return nullptr;
    }
    ReferencedBuffer* datagram = queue_.front();
    queue_.popFront();
    sending_ = true;
    return datagram;
}

// Uses up the reference to `datagram` whether or not the send works. False tells senderMain() to
// stop using this socket.
bool SharedKeyUdpStreamer::sendTaken(ReferencedBuffer* datagram) {
    void* const self = this;
    const auto size = static_cast<std::size_t>(datagram->data().length());
    const long sent = platform::sendDatagram(socket_.get(), datagram->data().data(), size, peer_);
    // Fetched right after the send, before logging or releasing can overwrite the thread's last
    // error.
    const int error = sent < 0 ? socketErrno() : 0;
    if (debug_) {
        LOGD(logTag(), "{%p} internalSend(ReferencedBuffer sizeToSend=%zd, bytesSent=%zd, err=%d)", self,
             static_cast<ssize_t>(size), static_cast<ssize_t>(sent), error);
    }
    datagram->release();
    // A partial send counts as a failure too, since a datagram cannot be continued with a second
    // call.
    if (sent == static_cast<long>(size)) {
        return true;
    }
    LOGD(logTag(), "{%p} internalSend[ReferencedBuffer-2] failed", self);
    LOGD(logTag(), "{%p} internalSenderThread caught exception, draining queue", self);
    // The socket's error was taken by this send: the reader's wait would not
    // see it, so the reader is told to end the socket and set up a new one.
    sendFailed_.store(true);
    sendWakePacket();
    return false;
}

void SharedKeyUdpStreamer::releaseQueued() {
    RingDeque<ReferencedBuffer*> left;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // Swapped out under the lock and released after it, so other threads wait for the swap
        // alone.
        left.swap(queue_);
    }
    for (std::size_t i = 0; i < left.size(); ++i) {
        left.at(i)->release();
    }
}

void SharedKeyUdpStreamer::sendKeepaliveProbe() {
    sendProbe(true);
}

// `scheduled` marks a regular keepalive. Other probes leave lastKeepaliveSent_ alone, so an extra
// question sent by probeAtOnce() does not put off the next regular one.
void SharedKeyUdpStreamer::sendProbe(bool scheduled) {
    // Without a sender thread nothing would take the probe off the queue, and the ledger would
    // await a reply to a question never asked.
    if (!sender_.running()) {
        return;
    }
    const std::uint64_t now = Utils::monotonicMs();
    std::uint64_t time = 0;
    {
        // Each probe carries a time of its own, so no reply answers two.
        std::lock_guard<std::mutex> lock(probesMutex_);
        // Uses the published copy of the count, because rxWindow_ itself belongs to the reader and
        // this may run on the owner's thread.
        time = probes_.sent(now, anchorTakes_.load(std::memory_order_acquire));
    }
    if (debug_) {
        LOGD(logTag(), "sending keepalive probe (ts=%llu)", static_cast<unsigned long long>(time));
    }
    // The prober's own byte order: only the prober reads it back.
    ReferencedBuffer* probe = pool_.allocate(&time, sizeof(time));
    if (probe == nullptr) {
        LOGW(logTag(), "{%p} keepalive buffer allocation failed", static_cast<void*>(this));
        return;
    }
    sealAndQueue(probe, nullptr, 0, Skus::kOpProbe);
    // sealAndQueue() has copied the bytes, so the reference from the pool ends here.
    probe->release();
    if (scheduled) {
        lastKeepaliveSent_.store(now);
    }
}

void SharedKeyUdpStreamer::performHouseKeeping() {
    const std::uint64_t intervalMs = std::uint64_t{settings_.keepaliveIntervalSecs} * 1000u;
    // An interval of 0 switches off both the regular probes and the liveness check.
    if (intervalMs == 0) {
        return;
    }
    const std::uint64_t now = Utils::monotonicMs();
    const std::uint64_t lastRx = lastRxTs_.load();
    const std::uint64_t lastAnchorRx = lastAnchorRxTs_.load();
    const std::uint64_t lastProbe = lastKeepaliveSent_.load();
    if (debug_) {
        LOGD(logTag(), "performHouseKeeping: now=%llu, _lastRxTs=%llu, _lastKeepaliveSent=%llu, _txPacketCtr=%u",
             static_cast<unsigned long long>(now), static_cast<unsigned long long>(lastRx),
             static_cast<unsigned long long>(lastProbe), txCounter_.load());
    }
    // Fresh reception spares the probe only while the path counts as alive:
    // once liveness is lost, only a probe's reply restores it, so media
    // still arriving must not stop the probing.
    const bool alive = connected_.load();
    // With a 15 s interval no probe goes out within 15 s of the last regular one, nor, on a live
    // path, within 15 s of a datagram on the relay's own counter track. Other accepted datagrams
    // do not spare the probe.
    if (now - lastProbe < intervalMs || (alive && now - lastAnchorRx < intervalMs)) {
        return;
    }
    if (alive && now - lastRx > livenessGraceMs()) {
        // The reader owns the path's state and tells the receiver of every
        // change, in order; it looks again, since a datagram may come
        // meanwhile.
        livenessCheckDue_.store(true, std::memory_order_release);
        // The flag is already set, so the reader finds it when this packet wakes it; without the
        // packet it could sleep for up to an hour.
        if (!sendWakePacket()) {
            LOGE(logTag(), "sendto failed for wakeup socket");
        }
    }
    sendKeepaliveProbe();
}

std::uint64_t SharedKeyUdpStreamer::livenessGraceMs() const {
    // One and a quarter intervals in milliseconds: 15 s gives 18750 ms, which leaves a probe sent
    // after 15 s of silence another 3.75 s to be answered.
    return std::uint64_t{settings_.keepaliveIntervalSecs} * 1250u;
}

void SharedKeyUdpStreamer::checkLiveness() {
    const std::uint64_t now = Utils::monotonicMs();
    const std::uint64_t lastRx = lastRxTs_.load();
    const std::uint64_t graceMs = livenessGraceMs();
    // Reader thread only. With a grace of 18750 ms and the last datagram at 100000, the path is
    // lost once the clock passes 118750.
    if (!connected_.load() || lastRx + graceMs >= now) {
        return;
    }
    LOGW(logTag(), "no RX for %llu ms (>%llu ms incl. grace); clearing internal liveness, sending probe",
         static_cast<unsigned long long>(now - lastRx), static_cast<unsigned long long>(graceMs));
    // The socket and the sender stay as they are, so probes still go out and handleDatagram() can
    // restore the path. The flag changes before the callback, so the receiver is called with the
    // new state in place.
    connected_.store(false, std::memory_order_release);
    // The owner stops using the path now, and tells its far end so.
    receiver_->onPacketReceiverDisconnected(context_);
}

// ---------------------------------------------------------------------------
// Reader thread "skus"

void SharedKeyUdpStreamer::receiveLoop() {
    PlatformSetThreadName("skus");
    void* const self = this;
    LOGD(logTag(), "{%p} starting reader", self);
    connected_.store(false);
    // Comes after connected_ is cleared, so start() never returns with the state of an earlier
    // run.
    readerStarted_.notify();

    auto disconnect = [this] {
        // The exchange makes the receiver hear of a loss once, although checkLiveness() or
        // noteDisplaced() may have reported it already.
        if (connected_.exchange(false)) {
            receiver_->onPacketReceiverDisconnected(context_);
        }
    };
    std::int64_t pauseMs = 0;
    std::int64_t backOffMs = 0;
    // Sockets that failed one after the other without a valid datagram.
    int failedSockets = 0;
    // One pass is the life of one socket: clean up the last, pause if it failed, set up a new one
    // and read until it fails or a stop comes. A `pauseMs` above 0 after readLoop() is the sign of
    // failure.
    while (running_.load(std::memory_order_acquire)) {
        // Zero means that nothing valid came on this socket yet; takeDatagram() and the failure
        // count below both rely on it.
        lastRxTs_.store(0);
        lastAnchorRxTs_.store(0);
        // The sender goes first because it sends on socket_. sendFailed_ is cleared only after
        // that, or a late failure on the old socket would end the new one.
        sender_.stop();
        socket_.close();
        sendFailed_.store(false);
        livenessCheckDue_.store(false);
        if (pauseMs > 0) {
            LOGD(logTag(), "{%p} pause for %ld before connection", self, static_cast<long>(pauseMs));
            for (std::int64_t left = pauseMs; left > 0 && running_.load(); left -= kPauseStepMs) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kPauseStepMs));
            }
            if (!running_.load(std::memory_order_acquire)) {
                break;
            }
        }
        LOGD(logTag(), "{%p} trying connection", self);
        if (!setUpSocket()) {
            // Set-up failures have a back-off of their own, growing until a socket is set up, and
            // do not count in failedSockets.
            backOffMs = std::min(backOffMs + kPauseGrowthMs, kMaxPauseMs);
            if (connected_.exchange(false)) {
                receiver_->onPacketReceiverConnectFailed(context_);
            }
            pauseMs = backOffMs;
            continue;
        }
        backOffMs = 0;
        pauseMs = 0;
        // Started only for a known peer. The probes give the relay something to answer at once,
        // and the first datagram accepted on the socket makes takeDatagram() report the path as
        // connected.
        if (peerLength_ > 0) {
            sender_.start([this] { senderMain(); });
            for (int i = 0; i < kStartupProbes; ++i) {
                sendKeepaliveProbe();
            }
        }
        readLoop(pauseMs);
        // Stopped before the receiver hears of the loss, so what is still queued gets its chance
        // to leave on this socket first.
        sender_.stop();
        // Read before the next pass sets the time back to 0.
        const bool heard = lastRxTs_.load() != 0;
        disconnect();
        if (pauseMs <= 0 || !running_.load(std::memory_order_acquire)) {
            continue;
        }
        // The socket failed. One that brought a valid datagram starts the
        // count anew; a relay port that stays closed fails every new socket
        // at its first probes.
        failedSockets = heard ? 1 : failedSockets + 1;
        if (failedSockets >= kSocketFailuresBeforeGivingUp) {
            LOGW(logTag(),
                 "{%p} UDP path given up: %d sockets in a row failed before a valid datagram came - stream data "
                 "stays on the stream until the relay offers the UDP path again",
                 self, failedSockets);
            // Set before the callback, so a receiver that asks from within it already sees that
            // the path was given up.
            givenUp_.store(true, std::memory_order_release);
            receiver_->onPacketReceiverConnectFailed(context_);
            // The thread stays until it is told to stop, so running_ and readerEnded_ keep their
            // meaning: the reader ends after a stop, not on its own.
            idleUntilStopped();
            break;
        }
        if (failedSockets > 1) {
            // A count of 2 makes the pause at least 1500 ms and a count of 3 at least 3000 ms. The
            // random pause from readLoop() stands only where it is longer.
            pauseMs = std::max(pauseMs, std::min((failedSockets - 1) * kPauseGrowthMs, kMaxPauseMs));
        }
    }
    sender_.stop();
    disconnect();
    // Set before the notification, so whoever waited finds hasEnded() true. The log line below
    // still uses this object, which is why stop() joins after its wait.
    readerEnded_.store(true, std::memory_order_release);
    readerStopped_.notify();
    LOGD(logTag(), "{%p} done", self);
}

// Makes, binds and connects a new socket. On failure the half-made socket stays in socket_, and
// the next pass of receiveLoop() closes it.
bool SharedKeyUdpStreamer::setUpSocket() {
    void* const self = this;
    const int family = Utils::addressFamilyOf(settings_.peerAddress);
    if (family == -1) {
        LOGE(logTag(), "{%p} invalid ip address family '%s'", self,
             Utils::escapedForLog(settings_.peerAddress).c_str());
        return false;
    }
    socket_.reset(platform::createDatagramSocket(family));
    if (!socket_.isValid()) {
        LOGE(logTag(), "{%p} socket(RX) failed, errno=%d", self, socketErrno());
        return false;
    }
    // Failing here only costs the option, so set-up goes on; the bind below decides whether the
    // port can be had.
    if (!Utils::setReuseAddress(socket_.get(), true)) {
        LOGW(logTag(), "{%p} setsockopt(SO_REUSEADDR) failed, errno=%d", self, socketErrno());
    }
    Utils::setSocketTtl(socket_.get(), settings_.ttl);
    const unsigned char any[16] = {};
    sockaddr_storage local{};
    // A negative local port is treated as 0, with which the system picks a free one.
    platform::makeAddress(family, any, static_cast<std::uint16_t>(std::max(settings_.localPort, 0)), local);
    if (platform::bindSocket(socket_.get(), local) != 0) {
        LOGW(logTag(), "{%p} bind(RX) failed, errno=%d", self, socketErrno());
        return false;
    }
    // Connecting a UDP socket sends nothing. It makes the system filter by sender and report a
    // closed peer port as an error on the socket, which is how such a port shows up in readLoop().
    if (peerLength_ > 0 && platform::connectSocket(socket_.get(), peer_) != 0) {
        LOGE(logTag(), "{%p} connect failed, errno=%d", self, socketErrno());
        return false;
    }
    std::uint32_t flowId = 0;
    if (Utils::setSocketTransmitPriority(socket_.get(), settings_.priority, nullptr, &flowId,
                                         peerLength_ > 0 ? &peer_ : nullptr) < 0) {
        LOGE(logTag(), "{%p} setSocketTransmitPriority failed, errno=%d", self, socketErrno());
        return false;
    }
    return true;
}

// Runs until a stop, leaving `pauseMs` as it was, or until the socket fails, setting it to a
// random pause. Datagrams that are refused or malformed do not end the loop.
void SharedKeyUdpStreamer::readLoop(std::int64_t& pauseMs) {
    void* const self = this;
    while (running_.load(std::memory_order_acquire)) {
        platform::SocketWait waits[2];
        waits[0].socket = socket_.get();
        waits[0].wanted = platform::kSocketReadable;
        waits[1].socket = wakeSocket_.get();
        waits[1].wanted = platform::kSocketReadable;
        const int ready = platform::waitForSockets(waits, 2, owedProbeWaitMs());
        if (!running_.load(std::memory_order_acquire)) {
            LOGD(logTag(), "{%p} not running - exiting read loop", self);
            return;
        }
        // Looked at after each wait, timeouts included, since a due probe is what shortens the
        // wait. A path that is back needs no probe and the debt is dropped; otherwise
        // probeAtOnce() checks the interval again and keeps the debt if it is too soon.
        if (probeOwed_ && connected_.load()) {
            probeOwed_ = false;
        } else if (probeOwed_) {
            probeAtOnce(true);
        }
        if (ready < 0) {
            LOGD(logTag(), "{%p} select() failed - exiting read loop, errno=%lu", self,
                 static_cast<unsigned long>(socketErrno()));
            pauseMs = readLoopPauseMs();
            return;
        }
        if (ready == 0) {
            LOGD(logTag(), "select() timeout");
            continue;
        }
        if ((waits[0].ready & platform::kSocketError) != 0) {
            LOGD(logTag(), "{%p} socket exception - exiting read loop", self);
            pauseMs = readLoopPauseMs();
            return;
        }
        // Drained before the flags are read. The other way round, a packet sent for a flag set in
        // between would be thrown away and its flag left unseen until the next wake.
        if ((waits[1].ready & platform::kSocketReadable) != 0) {
            drainWakeSocket();
        }
        if (livenessCheckDue_.exchange(false, std::memory_order_acq_rel)) {
            checkLiveness();
        }
        if (sendFailed_.load()) {
            LOGD(logTag(), "{%p} send failed - exiting read loop", self);
            pauseMs = readLoopPauseMs();
            return;
        }
        // Only the wake socket was ready; reading the other one now could block.
        if ((waits[0].ready & platform::kSocketReadable) == 0) {
            continue;
        }
        sockaddr_storage sender{};
        // With MSG_TRUNC the result is the datagram's real length even when it exceeds the buffer,
        // which lets the size check below notice a cut one.
        const long received = platform::receiveWithDestination(socket_.get(), receiveBuffer_.get(),
                                                               kReceiveBufferBytes, MSG_TRUNC, &sender, nullptr);
        // An empty datagram is legal in UDP and, unlike a 0 from a TCP read, does not mean that
        // the peer closed.
        if (received == 0) {
            line(DatagramLine::zeroLength).write(ILogger::kDebug, logTag(), "{%p} ignoring zero-length datagram", self);
            continue;
        }
        if (received < 0) {
            const int error = platform::lastSocketError();
            if (platform::isWouldBlock(error) || platform::isInterrupted(error)) {
                continue;
            }
            LOGD(logTag(), "{%p} recv failed bytesRead=%zd err=%d", self, static_cast<ssize_t>(received), error);
            pauseMs = readLoopPauseMs();
            return;
        }
        // Needed although the socket is connected: a datagram from another sender can arrive
        // between bind and connect and be waiting here.
        if (!isPeer(sender)) {
            line(DatagramLine::unexpectedPeer)
                .write(ILogger::kDebug, logTag(),
                       "{%p} ignoring datagram from unexpected peer (expected configured destination)", self);
            continue;
        }
        if (static_cast<std::size_t>(received) > kReceiveBufferBytes) {
            line(DatagramLine::tooLarge)
                .write(ILogger::kError, logTag(), "{%p} dropped a datagram of %ld bytes (more than %zu)", self,
                       received, kReceiveBufferBytes);
            continue;
        }
        if (debug_) {
            LOGD(logTag(), "{%p} read %zd bytes", self, static_cast<ssize_t>(received));
        }
        handleDatagram(static_cast<std::size_t>(received), sender);
    }
}

void SharedKeyUdpStreamer::drainWakeSocket() {
    unsigned char scratch[64];
    // Reads until nothing is left, so several wake packets cost one round of the loop.
    // MSG_DONTWAIT turns the empty socket into a negative result instead of a wait.
    while (platform::receiveWithDestination(wakeSocket_.get(), scratch, sizeof(scratch), MSG_DONTWAIT, nullptr,
                                            nullptr) >= 0) {
    }
}

void SharedKeyUdpStreamer::idleUntilStopped() {
    // Waits on the wake socket alone and rechecks the flag after each wake, since packets sent for
    // other reasons arrive there too.
    while (running_.load(std::memory_order_acquire)) {
        platform::SocketWait wake;
        wake.socket = wakeSocket_.get();
        wake.wanted = platform::kSocketReadable;
        if (platform::waitForSockets(&wake, 1, kWaitMs) > 0) {
            drainWakeSocket();
        }
    }
}

bool SharedKeyUdpStreamer::isPeer(const sockaddr_storage& sender) const {
    if (peerLength_ == 0) {
        return false;
    }
    unsigned char a[16];
    unsigned char b[16];
    const int family = platform::addressBytes(sender, a);
    // Compares the parts that name a host rather than the whole structures, which hold other
    // fields as well. IPv4 fills 4 bytes, so only those are compared.
    if (family == 0 || family != platform::addressBytes(peer_, b) || platform::portOf(sender) != platform::portOf(peer_)) {
        return false;
    }
    if (family == platform::kFamilyIpv4) {
        return std::memcmp(a, b, 4) == 0;
    }
    // The scope id belongs to the identity, because the same link-local IPv6 address can exist on
    // two interfaces and mean two hosts.
    return std::memcmp(a, b, 16) == 0 && reinterpret_cast<const sockaddr_in6&>(sender).sin6_scope_id ==
                                             reinterpret_cast<const sockaddr_in6&>(peer_).sin6_scope_id;
}

void SharedKeyUdpStreamer::handleDatagram(std::size_t received, const sockaddr_storage& sender) {
    const ssize_t bytesRead = static_cast<ssize_t>(received);
    Skus::Datagram datagram;
    // Both values are taken before readDatagram(), which may move the window: the log lines name
    // the counter before this datagram, and the probe ledger compares against the earlier count.
    const std::uint32_t lastCounter = rxWindow_.last();
    const std::uint64_t anchorTakes = rxWindow_.anchorTakes();
    Crypto::Transformer* const decryptor = keys_ != nullptr ? keys_->decryptor() : nullptr;
    const Skus::Verdict verdict = Skus::readDatagram(receiveBuffer_.get(), received, decryptor, openScratch_,
                                                     settings_.sessionId, rxWindow_, datagram);
    // Published for sendProbe(), which may run on the owner's thread and cannot read the window
    // itself.
    anchorTakes_.store(rxWindow_.anchorTakes(), std::memory_order_release);
    // Whatever the window made of it, the first datagram with an awaited
    // probe's time answers it; what it moves depends on the verdict.
    const Skus::ProbeLedger::Outcome probes = readForProbes(datagram, verdict, anchorTakes);
    switch (verdict) {
    case Skus::Verdict::kTooShort:
        line(DatagramLine::tooShort).write(ILogger::kError, logTag(), "bytesRead=%zd but not sufficient", bytesRead);
        return;
    case Skus::Verdict::kDecryptFailed:
        line(DatagramLine::decryptFailed).write(ILogger::kError, logTag(), "decryption failure");
        return;
    case Skus::Verdict::kBadVersion:
        line(DatagramLine::badVersion)
            .write(ILogger::kError, logTag(), "bytesRead=%zd but unsupported version %d", bytesRead, datagram.version);
        return;
    case Skus::Verdict::kCounterRefused:
        line(DatagramLine::counterRefused)
            .write(ILogger::kError, logTag(), "bytesRead=%zd duplicate/replayed or late packet ctr=%u lastCtr=%u",
                   bytesRead, datagram.counter, lastCounter);
        if (datagram.displaced) {
            noteDisplaced(datagram.counter);
        } else if (probes.answered && !connected_.load()) {
            // The relay's reply, refused: it brings nothing back, so ask
            // again, as for a displaced one.
            probeAtOnce(true);
        }
        return;
    case Skus::Verdict::kSessionMismatch:
        line(DatagramLine::sessionMismatch)
            .write(ILogger::kError, logTag(), "received session %llu does not match active session %llu",
                   static_cast<unsigned long long>(datagram.session),
                   static_cast<unsigned long long>(settings_.sessionId));
        return;
    case Skus::Verdict::kHeld:
        // Returns without touching lastRxTs_: a held datagram is no sign of life until another
        // confirms it.
        holdDatagram(datagram, lastCounter, received, probes.answered && !connected_.load());
        return;
    case Skus::Verdict::kAccepted:
        break;
    }
    const std::uint64_t now = Utils::monotonicMs();
    if (probes.anchorOn != 0) {
        // The relay's own reply, taken where the relay sent it, its old
        // track quiet since the probe went: the relay's track from now on
        // (after a real jump, the new one).
        rxWindow_.anchorOn(probes.anchorOn);
        anchorTakes_.store(rxWindow_.anchorTakes(), std::memory_order_release);
    }
    // performHouseKeeping() lets this time spare a probe, so it moves for the relay's own track
    // and not for each accepted datagram.
    if (datagram.onAnchor || probes.anchorOn != 0) {
        lastAnchorRxTs_.store(now);
    }
    if (datagram.check == Skus::CounterWindow::Check::kConfirm) {
        line(DatagramLine::counterResync)
            .write(ILogger::kWarning, logTag(),
                   "SKU UDP ctr resync bytesRead=%zd lastCtr=%u newCtr=%u (gap loss or spoof)", bytesRead, lastCounter,
                   datagram.held);
        // The held datagram came first: it is taken first.
        if (heldCounter_ == datagram.held) {
            heldCounter_ = 0;
            takeDatagram(heldOp_, heldPayload_.data(), heldPayload_.size(), sender, now);
        }
    }
    takeDatagram(datagram.op, datagram.payload, datagram.payloadLength, sender, now);
    // takeDatagram() may just have reported the path as connected; testing connected_ again keeps
    // the receiver from hearing it twice.
    if (probes.restores && !connected_.load()) {
        LOGD(logTag(), "keepalive probe OK; restoring internal connected state");
        // Back on the path, forged datagrams must take two of the relay's
        // counters anew before it is left again.
        lastDisplacedMs_ = 0;
        probeOwed_ = false;
        connected_.store(true, std::memory_order_release);
        receiver_->onPacketReceiverConnected(context_);
    }
}

void SharedKeyUdpStreamer::noteDisplaced(std::uint32_t counter) {
    if (!connected_.load()) {
        // Off the path the relay sends little but probe replies, so this was
        // most likely the reply that would bring the path back: ask again
        // rather than wait for the next keepalive (once the budget allows).
        // What happens off the path does not count towards leaving it once
        // it is back.
        probeAtOnce(true);
        return;
    }
    const std::uint64_t now = Utils::monotonicMs();
    // Two events count as a pair when they are close: with the 30 s of the log text, 10 s and 35 s
    // make one. 10 s and 45 s do not, but 45 s then becomes the start for the next. Zero stands
    // for no earlier event.
    const bool again = lastDisplacedMs_ != 0 && now - lastDisplacedMs_ <= kDisplacedWindowMs;
    lastDisplacedMs_ = now;
    if (!again) {
        return;
    }
    // The pair is used up, so leaving the path again takes two new events.
    lastDisplacedMs_ = 0;
    line(DatagramLine::counterTaken)
        .write(ILogger::kWarning, logTag(),
               "SKU UDP ctr=%u of the relay's was taken before, the second such within 30 s (forged datagrams "
               "take them); leaving the UDP path until a keepalive reply",
               counter);
    connected_.store(false, std::memory_order_release);
    // As when liveness is lost: the owner stops using the path and tells
    // its far end so; a probe's reply brings it back.
    receiver_->onPacketReceiverDisconnected(context_);
}

Skus::ProbeLedger::Outcome SharedKeyUdpStreamer::readForProbes(const Skus::Datagram& datagram, Skus::Verdict verdict,
                                                               std::uint64_t anchorTakesBefore) {
    // The ledger is shared: the owner's housekeeping records probes while the reader matches
    // replies.
    std::lock_guard<std::mutex> lock(probesMutex_);
    return probes_.read(datagram, verdict, settings_.sessionId, anchorTakesBefore);
}

// Sends a probe outside the regular schedule, at most one per kJumpProbeIntervalMs, so a run of
// odd datagrams cannot cause a run of probes. When it is too soon, `owe` decides whether the probe
// is made up for later or dropped.
void SharedKeyUdpStreamer::probeAtOnce(bool owe) {
    const std::uint64_t now = Utils::monotonicMs();
    if (lastJumpProbeMs_ == 0 || now - lastJumpProbeMs_ >= kJumpProbeIntervalMs) {
        lastJumpProbeMs_ = now;
        probeOwed_ = false;
        sendProbe(false);
        return;
    }
    // A caller that does not insist must not cancel a debt noted earlier, hence the "or".
    probeOwed_ = probeOwed_ || owe;
}

int SharedKeyUdpStreamer::owedProbeWaitMs() const {
    if (!probeOwed_) {
        return kWaitMs;
    }
    // Only what is left of the interval is waited: 400 ms after the last such probe, the interval
    // less 400. A probe already due gives 0, so the wait returns at once and readLoop() sends it.
    const std::uint64_t since = Utils::monotonicMs() - lastJumpProbeMs_;
    return since >= kJumpProbeIntervalMs ? 0 : static_cast<int>(kJumpProbeIntervalMs - since);
}

void SharedKeyUdpStreamer::holdDatagram(const Skus::Datagram& datagram, std::uint32_t lastCounter, std::size_t received,
                                        bool owe) {
    heldOp_ = datagram.op;
    // Copied, because the next datagram is read into the same buffers. There is one slot, so a
    // newer held datagram replaces an older one that was never confirmed.
    heldPayload_.assign(datagram.payload, datagram.payload + datagram.payloadLength);
    heldCounter_ = datagram.counter;
    line(DatagramLine::counterJumpHeld)
        .write(ILogger::kWarning, logTag(),
               "SKU UDP ctr jump held bytesRead=%zd lastCtr=%u newCtr=%u until the next datagram confirms it (gap "
               "loss or spoof)",
               static_cast<ssize_t>(received), lastCounter, datagram.counter);
    // A relay whose counter truly jumped confirms it with its next datagram;
    // a quiet one sends that only when asked.
    probeAtOnce(owe);
}

void SharedKeyUdpStreamer::takeDatagram(std::uint8_t op, const std::uint8_t* payload, std::size_t length,
                                        const sockaddr_storage& sender, std::uint64_t now) {
    void* const self = this;
    // Any first datagram on a new socket connects the path. After a loss on the same socket
    // lastRxTs_ is no longer 0, so media alone does not restore it and handleDatagram() waits for
    // a probe's reply.
    if (lastRxTs_.load() == 0 && !connected_.load()) {
        connected_.store(true);
        receiver_->onPacketReceiverConnected(context_);
    }
    // Set before the payload is looked at, so a failed allocation or an unknown op below still
    // counts as a sign of life.
    lastRxTs_.store(now);
    if (op == Skus::kOpMedia) {
        RefPtr<ReferencedBuffer> buffer =
            RefPtr<ReferencedBuffer>::adopt(receiver_->allocateBuffer(context_, payload, length));
        if (!buffer) {
            line(DatagramLine::allocationFailed)
                .write(ILogger::kError, logTag(), "{%p} onPacketReceiverAllocateReferencedBuffer failed", self);
            return;
        }
        buffer->peerAddress().assign(reinterpret_cast<const unsigned char*>(&sender), sizeof(sockaddr_storage));
        receiver_->onPacketReceived(context_, std::move(buffer));
        return;
    }
    if (op == Skus::kOpReply) {
        if (length != sizeof(std::uint64_t)) {
            return;
        }
        std::uint64_t probeTs = 0;
        // Copied because the payload may not be aligned for a 64-bit read. The bytes are in the
        // order in which sendProbe() wrote them, and the time is from this side's monotonic clock:
        // sent at 5000 and answered at 5042 logs 42 ms.
        std::memcpy(&probeTs, payload, sizeof(probeTs));
        // What it answers and brings back the caller has from the probes'
        // ledger: a copy of an earlier reply, moved anywhere, brings nothing.
        line(DatagramLine::keepaliveReply)
            .write(ILogger::kDebug, logTag(), "keepalive response RTT ~%lld ms", static_cast<long long>(now - probeTs));
        return;
    }
    line(DatagramLine::invalidOp)
        .write(ILogger::kError, logTag(), "invalid op %d from session=%llu", op,
               static_cast<unsigned long long>(settings_.sessionId));
}

// ---------------------------------------------------------------------------
// Sender thread "udpSocketSender", started and joined by the reader

void SharedKeyUdpStreamer::senderMain() {
    PlatformSetThreadName("udpSocketSender");
    void* const self = this;
    LOGD(logTag(), "{%p} starting sender", self);
    sender_.signalStarted();
    // Two reasons to stop: the whole streamer ends, or the reader stops this sender to change
    // sockets.
    auto keepSending = [this] {
        return running_.load(std::memory_order_acquire) && sender_.running();
    };
    bool failed = false;
    // Sends queued datagrams while `more` holds, until the queue is empty or
    // the socket refuses one.
    auto sendQueued = [&](const auto& more) {
        while (!failed && more()) {
            ReferencedBuffer* datagram = takeQueued();
            if (datagram == nullptr) {
                return;
            }
            // After a failure nothing more is taken, neither here nor in the final round below,
            // since the socket has refused and the reader is about to replace it.
            failed = !sendTaken(datagram);
        }
    };
    while (keepSending() && !failed) {
        sender_.waitForWake();
        sendQueued(keepSending);
    }
    // Stopped: what was queued before still leaves. The owner moves to a
    // new session by stopping this one right after handing it datagrams,
    // which would otherwise fall between the two paths.
    sendQueued([] { return true; });
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // A failed send leaves the loop without another takeQueued(), so the flag would stay set
        // and isEmpty() would go on reporting a datagram in flight.
        sending_ = false;
    }
    // After a failure this drops what is left instead of carrying it over to the next socket;
    // after a normal stop the queue was already emptied above.
    releaseQueued();
    sender_.signalStopped();
    LOGD(logTag(), "{%p} sender ended", self);
}
