/*
 * Runs one UDP connection with a reader thread that builds the sockets, reads datagrams and
 * rebuilds the sockets after an error, and a sender thread that the reader starts when a target
 * address is set. start checks the addresses and launches the reader; stop clears running_, wakes
 * the reader through a loopback socket and joins it before touching the sockets. Outbound items
 * pass through a bounded queue under queueMutex_ to senderMain. Repeated send failures set
 * restartRequested_ and wake the reader, which then leaves readLoop and sets up afresh. Received
 * datagrams go through the checks of handleDatagram before they reach the receiver as referenced
 * buffers.
 */
#include "net/UdpSocketConnection.h"

#include <ondrix/ondrix.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/Clock.h"
#include "foundation/Logger.h"
#include "foundation/NetworkInterface.h"
#include "foundation/RefPtr.h"
#include "foundation/ReferencedBuffer.h"
#include "foundation/SocketAddress.h"
#include "foundation/SocketUtils.h"
#include "foundation/StringUtils.h"
#include "group/IPooledPacket.h"
#include "group/IPacketReceiver.h"
#include "platform/NetworkInterfaces.h"
#include "platform/Random.h"
#include "platform/Sockets.h"

namespace {

// Compared as text with the configured addresses. A match turns on SO_BROADCAST for that socket
// and, on the RX side, also selects the any-address for the bind.
constexpr const char* kBroadcastAddress = "255.255.255.255";
// The rebuild pause is slept in slices of this length, with running_ checked between them, so stop
// waits for about one slice and not for the whole pause.
constexpr std::int64_t kPauseStepMs = 100;
// Added for each set-up that fails in a row. Starting from 0 the pauses are 1500, 3000, 4500 ms
// and so on, reaching kMaxPauseMs at the 20th failure.
constexpr std::int64_t kPauseGrowthMs = 1500;
constexpr std::int64_t kMaxPauseMs = 30000;
// The content is never looked at, as the arrival alone wakes the reader. The size must stay within
// the scratch buffer of drainWakeSocket only if someone wants to read it whole; a longer one would
// be cut and still consumed.
constexpr std::size_t kKillPacketBytes = 32;
constexpr unsigned char kKillPacketByte = 0x41;

// Used only to spread timings, so the slight bias of the modulo that callers apply does not
// matter.
std::uint32_t random32() {
    std::uint32_t value = 0;
    platform::randomBytes(&value, sizeof(value));
    return value;
}

// The pause before rebuilding the sockets after a broken read loop.
std::int64_t readLoopPauseMs() {
    // Gives 100 to 1599 ms. The random part keeps connections that broke at the same moment from
    // all rebuilding at the same moment.
    return 100 + static_cast<std::int64_t>(random32() % 1500);
}

// Reads the last error, so it must be called before another system call can overwrite it. The cast
// fits the %lu of the log lines.
unsigned long socketErrno() {
    return static_cast<unsigned long>(platform::lastSocketError());
}

// Same address bytes and port.
bool sameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
    unsigned char bytesA[16];
    unsigned char bytesB[16];
    const int family = platform::addressBytes(a, bytesA);
    // Family 0 means that no address bytes were extracted, so two such addresses never count as
    // equal.
    if (family == 0 || family != platform::addressBytes(b, bytesB)) {
        return false;
    }
    // An IPv4 address fills 4 of the 16 bytes and the rest of the arrays is uninitialised, so the
    // comparison must stop there. The ports are compared as stored, without byte swapping.
    const std::size_t n = family == platform::kFamilyIpv4 ? 4 : 16;
    return std::memcmp(bytesA, bytesB, n) == 0 && platform::portOf(a) == platform::portOf(b);
}

// "192.0.2.1:5000" or "[2001:db8::1]:5000".
std::string endpointText(const sockaddr_storage& address) {
    char text[64] = {};
    if (!platform::addressText(address, text, sizeof(text))) {
        return "(unknown)";
    }
    const unsigned port = ntohs(platform::portOf(address));
    char endpoint[80];
    // The brackets keep the colons of an IPv6 address apart from the one before the port. The
    // longest result, 63 characters of text plus brackets, colon, five digits and the terminator,
    // takes 71 of the 80 bytes.
    std::snprintf(endpoint, sizeof(endpoint), platform::familyOf(address) == platform::kFamilyIpv6 ? "[%s]:%u" : "%s:%u",
                  text, port);
    return endpoint;
}

bool isIpv6LinkLocal(const unsigned char* bytes) {
    // Tests the ten leading bits of fe80::/10: fe80 and febf match, while fec0 does not, because
    // 0xc0 & 0xc0 is 0xc0.
    return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

}  // namespace

// Opens no socket and starts no thread. The receive buffer is allocated once here and reused for
// each datagram, so it belongs to the reader thread while that runs.
UdpSocketConnection::UdpSocketConnection(const char* name, std::int32_t itemKind, IPacketReceiver* receiver,
                                         std::uint64_t context)
    : IDatagramSocketConnection(name, itemKind, receiver, context),
      receiveBuffer_(new std::uint8_t[kReceiveBufferBytes]) {
    setLogTagPrefix("udp.");
}

UdpSocketConnection::~UdpSocketConnection() {
    // An owner that forgot stop would otherwise end the process when the
    // thread objects are destroyed.
    if (reader_.joinable() || running_.load()) {
        stop();
    }
    // Covers an item that an enqueue added after stop had emptied the queue, having passed its
    // running_ check earlier.
    releaseQueuedItems();
}

// ---------------------------------------------------------------------------
// Owner thread: start and stop

bool UdpSocketConnection::start() {
    // True means that the reader thread is running, not that the sockets are bound: set-up happens
    // on that thread and is reported through onPacketReceiverConnected or
    // onPacketReceiverConnectFailed. A second start on a running connection changes nothing.
    ONDRIX_DCHECK_ON_THREAD(owner_);
    if (running_.load(std::memory_order_acquire)) {
        return true;
    }
    // A request left over from an earlier run would make the new reader leave its first readLoop
    // at once.
    restartRequested_.store(false);
    sendFailures_ = 0;
    LOGD(logTag(), "starting rx=%s:%d, tx=%s:%d", Utils::escapedForLog(rxAddress_).c_str(), rxPort_,
         Utils::escapedForLog(txAddress_).c_str(), txPort_);
    // Must be true before the reader thread exists, since readerMain runs its loop only while it
    // holds. The failure path below takes it back.
    running_.store(true, std::memory_order_release);

    const char* failure = nullptr;
    // The RX address decides the family for the whole connection. Both sockets are created with
    // it, so the target and the additional destinations must resolve to the same family.
    family_ = Utils::addressFamilyOf(rxAddress_);
    if (family_ != platform::kFamilyIpv4 && family_ != platform::kFamilyIpv6) {
        failure = "invalid ip address family";
    }
    txSocketAddressLength_ = 0;

    if (failure == nullptr) {
        std::lock_guard<std::mutex> lock(destinationsMutex_);
        for (DestinationRecord& record : destinations_) {
            // Length 0 marks a record without a usable address, and sendToAll passes over such
            // records.
            record.addressLength = 0;
            if (record.destination.address.empty() || record.destination.port < 1) {
                failure = "invalid additional TX address and/or port";
                break;
            }
            if (Utils::classifyAddress(record.destination.address) == 0) {
                failure = "invalid additional TX address";
                break;
            }
            record.addressLength = Utils::makeSocketAddress(record.destination.address.c_str(), record.destination.port,
                                                            &record.address, family_);
            // A destination of the other family cannot be reached through
            // this connection's socket.
            if (record.addressLength < 1 || platform::familyOf(record.address) != family_) {
                record.addressLength = 0;
                failure = "invalid additional TX address";
                break;
            }
        }
        if (failure == nullptr) {
            // The sender thread walks this copy without destinationsMutex_, which works because it
            // is filled here, before the reader and through it the sender are started.
            sendDestinations_ = destinations_;
        }
    }

    // Without a target address or port the connection only receives: the length stays 0, no sender
    // thread is started, and queued items wait until overflow or stop releases them.
    if (failure == nullptr && !txAddress_.empty() && txPort_ > 0) {
        txSocketAddressLength_ = Utils::makeSocketAddress(txAddress_.c_str(), txPort_, &txSocketAddress_, family_);
        if (txSocketAddressLength_ < 1 || platform::familyOf(txSocketAddress_) != family_) {
            txSocketAddressLength_ = 0;
            failure = "invalid target ip address";
        }
        // No traffic-shaping service exists here: the DSCP marking of the
        // TX socket (set-up) is all there is, and nothing is missing.
    }

    if (failure == nullptr) {
        rxClass_ = Utils::classifyAddress(rxAddress_);
        txClass_ = Utils::classifyAddress(txAddress_);
        // IPv4 whatever the family of the connection, because the wake packet travels only over
        // loopback within this host.
        wakeSocket_.reset(platform::createDatagramSocket(platform::kFamilyIpv4));
        if (!wakeSocket_.isValid()) {
            LOGE(logTag(), "cannot create wakeup socket - errno=%lu", socketErrno());
            failure = "cannot create wakeup socket";
        } else {
            const unsigned char loopback[4] = {127, 0, 0, 1};
            sockaddr_storage bindAddress;
            // Port 0 lets the system pick a free port. localAddress then reads the choice back
            // into wakeAddress_, which is where sendWakePacket sends.
            platform::makeAddress(platform::kFamilyIpv4, loopback, 0, bindAddress);
            std::size_t length = 0;
            if (platform::bindSocket(wakeSocket_.get(), bindAddress) != 0) {
                failure = "bind() failed for wakeup socket";
            } else if (platform::localAddress(wakeSocket_.get(), wakeAddress_, length) != 0) {
                failure = "getsockname() failed for wakeup socket";
            }
        }
    }

    if (failure != nullptr) {
        // No thread has been started at this point, so closing the wake socket and clearing
        // running_ undoes the whole start.
        wakeSocket_.close();
        LOGF(logTag(), "exception encountered in start() [%s]", failure);
        running_.store(false, std::memory_order_release);
        return false;
    }

    // Both events are reset before the thread is created. Later, the reset could wipe out the new
    // reader's signal, and without it a signal from the previous run would satisfy the wait.
    readerStarted_.reset();
    readerStopped_.reset();
    reader_ = std::thread(&UdpSocketConnection::readerMain, this);
    // The reader signals before it sets up its sockets, so the owner does not wait here for
    // lookups, binds or rebuild pauses.
    readerStarted_.wait();
    return true;
}

// Order matters throughout: clear the flag, wake the reader, wait for its end, and only then leave
// the group, close the sockets and release the queue.
bool UdpSocketConnection::stop() {
    // A repeated stop, or one after a failed start, has no thread to end.
    if (!running_.load(std::memory_order_acquire)) {
        wakeSocket_.close();
        return true;
    }
    ONDRIX_DCHECK_ON_THREAD(owner_);
    // Cleared before the wake packet goes out, because the reader looks at the flag right after
    // waking. The other way round it could wake, still see true and wait again for the full select
    // time.
    running_.store(false, std::memory_order_release);

    if (wakeSocket_.isValid()) {
        if (sendWakePacket()) {
            LOGD(logTag(), "sent kill packet");
        } else {
            LOGE(logTag(), "sendto failed for wakeup socket");
            // Without a loopback route the packet cannot go; shutting the
            // socket down wakes the reader's wait just the same.
            platform::shutdownSocket(wakeSocket_.get());
        }
    }

    if (reader_.joinable()) {
        // The reader stops the sender before it gives this signal, so after the join the owner is
        // alone with the sockets.
        readerStopped_.wait();
        reader_.join();
    }

    // The reader has ended: its sockets are the owner's now.
    if (isMulticastClass(rxClass_) && rxSocket_.isValid()) {
        // The result is not needed: the socket is closed next, and the system ends its memberships
        // with it.
        internalLeaveMcGroup();
    }
    rxSocket_.close();
    txSocket_.close();
    wakeSocket_.close();

    // Items queued while no sender ran (no TX) are released here.
    releaseQueuedItems();
    return true;
}

// ---------------------------------------------------------------------------
// Owner thread: the outbound queue

void UdpSocketConnection::enqueue(ReferencedBuffer* buffer) {
    // An item refused here costs the caller nothing, since no reference has been taken yet.
    if (!running_.load(std::memory_order_acquire) || buffer == nullptr || !txEnabled_.load()) {
        return;
    }
    // The queue holds its own reference and the caller keeps theirs. It is given back by
    // internalSend after sending, or by releaseItem when the item is dropped.
    buffer->addRef();
    enqueueItem(QueueItem{buffer, nullptr});
}

// Unlike enqueue, this takes over the caller's packet without adding a reference, so the caller
// must not use it after the call, whether it was queued or not.
void UdpSocketConnection::enqueuePacket(IPooledPacket* packet) {
    if (packet == nullptr) {
        return;
    }
    if (!running_.load(std::memory_order_acquire) || !txEnabled_.load() || packet->size() == 0) {
        // A pooled packet has one owner, and the caller handed it over: one
        // that is not queued goes back to its pool rather than being lost.
        packet->release();
        return;
    }
    enqueueItem(QueueItem{nullptr, packet});
}

// Each item carries either a buffer or a packet and the other pointer is null. At the limit one
// item leaves as one enters, so the newest traffic is kept and the queue length stays at
// kMaxQueuedItems.
void UdpSocketConnection::enqueueItem(QueueItem item) {
    QueueItem dropped;
    bool overflow = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // The oldest goes before the new item comes, so the ring never needs
        // more than kMaxQueuedItems slots.
        if (queue_.size() >= kMaxQueuedItems) {
            dropped = queue_.front();
            queue_.popFront();
            overflow = true;
        }
        queue_.pushBack(std::move(item));
    }
    if (overflow) {
        LOGE(logTag(), "{%p} queue overflowing - discarding a packet", static_cast<void*>(this));
        // Released after the mutex is let go, so whatever release does cannot hold up the sender
        // or other callers of enqueue.
        releaseItem(dropped);
    }
    // Woken after the push, so the sender finds the item when it looks.
    sender_.wake();
}

bool UdpSocketConnection::isQueueEmpty() {
    // A connection that is not running reports empty even if items are still waiting for release,
    // so a caller waiting for the queue to drain does not hang on it.
    if (!running_.load(std::memory_order_acquire)) {
        return true;
    }
    std::lock_guard<std::mutex> lock(queueMutex_);
    return queue_.empty();
}

void UdpSocketConnection::releaseQueuedItems() {
    // The swap empties the queue in one step under the mutex, and the releases run outside it.
    // Since each item moves to exactly one local list, calls from the owner and the sender cannot
    // release it twice.
    RingDeque<QueueItem> left;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        left.swap(queue_);
    }
    for (std::size_t i = 0; i < left.size(); ++i) {
        releaseItem(left.at(i));
    }
}

void UdpSocketConnection::releaseItem(const QueueItem& item) {
    if (item.buffer != nullptr) {
        item.buffer->release();
    }
    if (item.packet != nullptr) {
        item.packet->release();
    }
}

// ---------------------------------------------------------------------------
// Reader thread

void UdpSocketConnection::readerMain() {
    // Each pass of the loop below is one lifetime of the sockets: stop the sender, close, pause if
    // asked, set up, tell the receiver, start the sender, read until something ends the loop.
    // pauseMs carries the wait from one pass to the next.
    PlatformSetThreadName("udpSocketReader");
    void* const self = this;
    LOGD(logTag(), "{%p} starting reader", self);
    readerStarted_.notify();

    // A receiver that throws costs it the current sockets, never the thread.
    auto tellReceiver = [this, self](auto call) {
        try {
            call();
        } catch (...) {
            LOGE(logTag(), "{%p} packet receiver failed", self);
        }
    };

    std::int64_t pauseMs = 0;
    while (running_.load(std::memory_order_acquire)) {
        // The sender uses txSocket_, so it has to be stopped before the descriptor is closed; a
        // closed number can be reused by the system for an unrelated socket.
        sender_.stop();
        closeSocketsOfReader();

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
        if (!setUpSockets()) {
            // Adds to whatever pause is already set. After a read loop that ended with 700 ms, a
            // failed set-up makes it 2200 ms, the next one 3700 ms.
            pauseMs = std::min(pauseMs + kPauseGrowthMs, kMaxPauseMs);
            tellReceiver([this] { receiver_->onPacketReceiverConnectFailed(context_); });
            continue;
        }
        // A working set-up ends the growth. The value stays 0 unless readLoop sets one, so a
        // requested restart rebuilds without delay.
        pauseMs = 0;
        const int selectSecs = chooseSelectSecs();

        try {
            // Told before the sender starts, so the receiver knows of the new sockets before a
            // send on them can fail. If it throws, neither the sender nor the read loop starts in
            // this pass.
            receiver_->onPacketReceiverConnected(context_);
            if (txSocketAddressLength_ > 0) {
                sender_.start([this] { senderMain(); });
            }
            // Stays here for as long as the sockets are usable. On return pauseMs holds the wait
            // that the reason for leaving calls for.
            readLoop(pauseMs, selectSecs);
        } catch (...) {
            LOGE(logTag(), "{%p} packet receiver failed - exiting read loop", self);
        }
        sender_.stop();
        tellReceiver([this] { receiver_->onPacketReceiverDisconnected(context_); });
    }

    sender_.stop();
    // Told once more as the thread ends, which also covers a stop during a pause or after failed
    // set-ups. A receiver must therefore accept it without a connect before it, and twice in a
    // row.
    tellReceiver([this] { receiver_->onPacketReceiverDisconnected(context_); });
    readerStopped_.notify();
    LOGD(logTag(), "{%p} done", self);
}

void UdpSocketConnection::closeSocketsOfReader() {
    rxSocket_.close();
    txSocket_.close();
}

bool UdpSocketConnection::setUpSockets() {
    // Stops at the first step that fails and leaves the sockets as they are; the next pass closes
    // them in closeSocketsOfReader, or stop does. The order is fixed by the options: reuse before
    // bind, multicast interface before connect, bind before join.
    void* const self = this;
    const bool ipv4 = family_ == platform::kFamilyIpv4;

    rxSocket_.reset(platform::createDatagramSocket(family_));
    if (!rxSocket_.isValid()) {
        LOGE(logTag(), "{%p} socket(RX) failed, errno=%lu", self, socketErrno());
        return false;
    }
    txSocket_.reset(platform::createDatagramSocket(family_));
    if (!txSocket_.isValid()) {
        LOGE(logTag(), "{%p} socket(TX) failed, errno=%lu", self, socketErrno());
        return false;
    }
    const int rx = rxSocket_.get();
    const int tx = txSocket_.get();

    if (ipv4 && rxAddress_ == kBroadcastAddress && platform::setBroadcast(rx, true) != 0) {
        LOGE(logTag(), "{%p} setsockopt(SO_BROADCAST(rx)) failed, errno=%lu", self, socketErrno());
        return false;
    }
    // Without SO_BROADCAST the system refuses to send to the broadcast address. IPv6 has no
    // broadcast, hence the family test.
    if (ipv4 && txAddress_ == kBroadcastAddress && platform::setBroadcast(tx, true) != 0) {
        LOGE(logTag(), "{%p} setsockopt(SO_BROADCAST(tx)) failed, errno=%lu", self, socketErrno());
        return false;
    }
    // Has to come before the bind, which is where the system consults it. It lets several
    // listeners on this host share one group port.
    if (!Utils::setReuseAddress(rx, true)) {
        LOGE(logTag(), "{%p} setsockopt(SO_REUSEADDR) failed, errno=%lu", self, socketErrno());
        return false;
    }
    // Zero or a negative value leaves the system default. Multicast and unicast hops are separate
    // socket options, so the class of the target decides which one takes effect.
    if (txTtl_ > 0) {
        if (isMulticastClass(txClass_)) {
            LOGD(logTag(), "{%p} setsockopt(IP_MULTICAST_TTL %d)", self, txTtl_);
            if (Utils::setSocketMulticastTtl(tx, txTtl_) != 0) {
                LOGE(logTag(), "{%p} setsockopt(IP_MULTICAST_TTL) failed, errno=%lu", self, socketErrno());
                return false;
            }
        } else {
            LOGD(logTag(), "{%p} setsockopt(IP_TTL %d)", self, txTtl_);
            if (Utils::setSocketTtl(tx, txTtl_) != 0) {
                LOGE(logTag(), "{%p} setsockopt(IP_TTL) failed, errno=%lu", self, socketErrno());
                return false;
            }
        }
    }

    std::string interfaceText;
    // Looked up again at each set-up, so a rebuild picks up an address that the interface got in
    // the meantime.
    if (!Utils::getFirstIpForNicByName(nicName_, family_, interfaceText)) {
        LOGE(logTag(), "{%p} getFirstIpForNicByName('%s', %d) failed, errno=%lu", self,
             Utils::escapedForLog(nicName_).c_str(), family_, socketErrno());
        return false;
    }
    localInterfaceAddress_ = interfaceText;
    std::memset(interfaceBytes_, 0, sizeof(interfaceBytes_));
    platform::parseNumericAddress(family_, interfaceText.c_str(), interfaceBytes_);
    // Port 0 is a placeholder: isOwnTransmission puts the TX port into a copy before it compares.
    platform::makeAddress(family_, interfaceBytes_, 0, ownInterfaceAddress_);
    // The IPv6 multicast calls and the link-local scope name the interface by index, where the
    // IPv4 calls use its address.
    interfaceIndex_ = platform::interfaceIndex(nicName_.c_str());

    // RX binding: the any-address for multicast and broadcast, else the
    // interface's own address (a link-local one needs its interface).
    sockaddr_storage bindAddress;
    const unsigned char any[16] = {};
    // A socket bound to the interface's own address would not be given datagrams sent to a group
    // or to the broadcast address.
    const bool anyAddress = rxClass_ == 2 || rxClass_ == 4 || rxAddress_ == kBroadcastAddress;
    // Checked before the cast to 16 bits, which would turn 65536 into 0 and bind to a random free
    // port. errno is set by hand so the log line shows a reason although no system call failed.
    if (rxPort_ < 0 || rxPort_ > 65535) {
        errno = EINVAL;
        LOGE(logTag(), "{%p} bind(RX) failed, errno=%lu", self, socketErrno());
        return false;
    }
    platform::makeAddress(family_, anyAddress ? any : interfaceBytes_, static_cast<std::uint16_t>(rxPort_),
                          bindAddress);
    if (!anyAddress && !ipv4 && isIpv6LinkLocal(interfaceBytes_)) {
        // A link-local address is valid on one link only, and the system rejects the bind unless
        // the scope says which.
        reinterpret_cast<sockaddr_in6*>(&bindAddress)->sin6_scope_id = interfaceIndex_;
    }
    if (platform::bindSocket(rx, bindAddress) != 0) {
        LOGE(logTag(), "{%p} bind(RX) failed, errno=%lu", self, socketErrno());
        return false;
    }

    const bool multicastRx = isMulticastClass(rxClass_);
    // The outgoing multicast interface is chosen before the TX socket is
    // connected: the connection fixes the source address of what the socket
    // sends, which must be the named interface's.
    if (multicastRx) {
        if (ipv4) {
            if (platform::setIpv4MulticastInterface(rx, interfaceBytes_) != 0) {
                LOGE(logTag(), "{%p} v4 setsockopt(IP_MULTICAST_IF.RX) failed, errno=%lu", self, socketErrno());
                return false;
            }
            if (platform::setIpv4MulticastInterface(tx, interfaceBytes_) != 0) {
                LOGE(logTag(), "{%p} v4 setsockopt(IP_MULTICAST_IF.TX) failed, errno=%lu", self, socketErrno());
                return false;
            }
        } else {
            if (platform::setIpv6MulticastInterface(rx, interfaceIndex_) != 0) {
                LOGE(logTag(), "{%p} v6 setsockopt(IP_MULTICAST_IF.RX) failed, errno=%lu", self, socketErrno());
                return false;
            }
            if (platform::setIpv6MulticastInterface(tx, interfaceIndex_) != 0) {
                LOGE(logTag(), "{%p} v6 setsockopt(IP_MULTICAST_IF.TX) failed, errno=%lu", self, socketErrno());
                return false;
            }
        }
    }

    if (txSocketAddressLength_ > 0) {
        // Connecting a UDP socket sends nothing. It fixes the local address and port, which
        // isOwnTransmission compares with the sender of incoming datagrams.
        platform::connectSocket(tx, txSocketAddress_);
    }

    std::uint32_t flowId = 0;
    // Only a negative result is a failure. A connection without a target passes null for the
    // destination.
    if (Utils::setSocketTransmitPriority(tx, txPriority_, nullptr, &flowId,
                                         txSocketAddressLength_ > 0 ? &txSocketAddress_ : nullptr) < 0) {
        LOGE(logTag(), "{%p} setSocketTransmitPriority failed, errno=%lu", self, socketErrno());
        return false;
    }

    if (multicastRx) {
        // Filled before the join, which reads it, and kept for handleDatagram, which compares it
        // with the destination of each multicast datagram.
        std::memset(groupBytes_, 0, sizeof(groupBytes_));
        platform::parseNumericAddress(family_, rxAddress_.c_str(), groupBytes_);
        if (!internalJoinMcGroup()) {
            LOGE(logTag(), "{%p} internalJoinMcGroup() failed, errno=%lu", self, socketErrno());
            return false;
        }
        // Kept as configured; on this platform the loop switch acts on what
        // a socket sends, so the TX socket keeps it on and other listeners
        // of this host hear the group. The connection's own datagrams are
        // dropped by the own-sender check of the read loop.
        if (platform::setMulticastLoop(rx, family_, false) != 0) {
            LOGE(logTag(), "{%p} %s setsockopt(IP_MULTICAST_LOOP) failed, errno=%lu", self, ipv4 ? "v4" : "v6",
                 socketErrno());
            return false;
        }
        // Makes the system hand over the destination address with each datagram. The socket is
        // bound to the any-address, so handleDatagram needs it to tell this group from others on
        // the same port.
        if (platform::setReceivePacketInfo(rx, family_, true) != 0) {
            LOGE(logTag(), "{%p} %s setsockopt(IP_PKTINFO) failed, errno=%lu", self, ipv4 ? "v4" : "v6", socketErrno());
            return false;
        }
    }
    // Starts the rejoin interval that readLoop measures; a unicast connection never reads it.
    lastJoinMs_ = Utils::monotonicMs();
    return true;
}

// A setting of 0 or 1 becomes 2. With 1, rejoin / 2 in readLoop would be 0 and the modulo a
// division by zero.
int UdpSocketConnection::rejoinSecs() const {
    // The random spread of the rejoin needs at least 2 s to divide.
    return std::max(multicastRejoinSecs_, 2);
}

// Picks how long readLoop waits without traffic, which is also how often it can consider a rejoin.
// Unicast gives 30 to 44 s, a rejoin setting of 60 gives 59 to 87 s, and a setting of 5 or less
// gives 5 or 6 s.
int UdpSocketConnection::chooseSelectSecs() {
    void* const self = this;
    int selectSecs;
    if (!isMulticastClass(rxClass_)) {
        selectSecs = 30;
        LOGD(logTag(), "{%p} connected RX %s:%d TX %s:%d - selectSecs set to %d seconds due to unicast operation", self,
             Utils::escapedForLog(rxAddress_).c_str(), rxPort_, Utils::escapedForLog(txAddress_).c_str(), txPort_,
             selectSecs);
    } else if (rejoinSecs() > 5) {
        selectSecs = rejoinSecs() - 1;
        LOGD(logTag(), "{%p} connected RX %s:%d TX %s:%d - selectSecs set to %d seconds based on multicast rejoin",
             self, Utils::escapedForLog(rxAddress_).c_str(), rxPort_, Utils::escapedForLog(txAddress_).c_str(), txPort_,
             selectSecs);
    } else {
        selectSecs = 5;
        LOGD(logTag(),
             "{%p} connected RX %s:%d TX %s:%d - selectSecs set to %d seconds due to multicast rejoin being too short",
             self, Utils::escapedForLog(rxAddress_).c_str(), rxPort_, Utils::escapedForLog(txAddress_).c_str(), txPort_,
             selectSecs);
    }
    // The base is at least 5, so the divisor is at least 2. The random part keeps connections with
    // equal settings from timing out together.
    selectSecs += static_cast<int>(random32() % static_cast<std::uint32_t>(selectSecs / 2));
    LOGD(logTag(), "{%p} selectSecs finalized to %d seconds", self, selectSecs);
    return selectSecs;
}

void UdpSocketConnection::readLoop(std::int64_t& pauseMs, int selectSecs) {
    // Returns when the sockets should be given up or the connection stops. An error sets pauseMs
    // to a random pause, a restart request sets it to 0, and a stop leaves it alone because no
    // further pass follows.
    void* const self = this;
    const bool multicastRx = isMulticastClass(rxClass_);
    while (true) {
        // Tested at the top because a wake-up from the sender comes back here through the continue
        // below. Clearing the flag keeps the next read loop from ending on the same request.
        if (restartRequested_.load(std::memory_order_acquire)) {
            LOGD(logTag(), "{%p} restart has been requested - exiting read loop", self);
            restartRequested_.store(false, std::memory_order_release);
            pauseMs = 0;
            return;
        }

        platform::SocketWait waits[2];
        waits[0].socket = rxSocket_.get();
        waits[0].wanted = platform::kSocketReadable;
        // The second socket makes the wait interruptible: a packet from stop or from the sender
        // ends it long before selectSecs is over.
        waits[1].socket = wakeSocket_.get();
        waits[1].wanted = platform::kSocketReadable;
        const int ready = platform::waitForSockets(waits, 2, selectSecs * 1000);

        // Looked at before the result of the wait, so that a stop counts as a stop even if the
        // wait ended with an error or a time-out.
        if (!running_.load(std::memory_order_acquire)) {
            LOGD(logTag(), "{%p} not running - exiting read loop", self);
            return;
        }
        if (ready < 0) {
            LOGD(logTag(), "{%p} select() failed - exiting read loop, errno=%lu", self, socketErrno());
            pauseMs = readLoopPauseMs();
            return;
        }
        // Reached only when a full wait brought neither a datagram nor a wake-up, so a group with
        // steady traffic is not rejoined.
        if (ready == 0) {
            if (multicastRx) {
                const int rejoin = rejoinSecs();
                // Drawn anew at each time-out: a setting of 60 gives 60 to 89 s since the last
                // join, a setting of 2 always gives 2 s.
                const std::uint64_t intervalMs =
                    (static_cast<std::uint64_t>(rejoin) + random32() % static_cast<std::uint32_t>(rejoin / 2)) * 1000;
                if (Utils::monotonicMs() - lastJoinMs_ >= intervalMs) {
                    if (!internalRejoinMcGroup()) {
                        LOGW(logTag(), "{%p} internalRejoinMcGroup() failed - exiting read loop, errno=%lu", self,
                             socketErrno());
                        pauseMs = readLoopPauseMs();
                        return;
                    }
                    LOGD(logTag(), "{%p} rejoined multicast group %s", self, Utils::escapedForLog(rxAddress_).c_str());
                    lastJoinMs_ = Utils::monotonicMs();
                }
            }
            continue;
        }
        if ((waits[0].ready & platform::kSocketError) != 0) {
            LOGD(logTag(), "{%p} socket exception - exiting read loop", self);
            pauseMs = readLoopPauseMs();
            return;
        }
        if ((waits[1].ready & (platform::kSocketReadable | platform::kSocketError)) != 0) {
            // A wake-up: the running and restart flags decide. Its datagrams
            // are consumed so the next wait blocks again.
            drainWakeSocket();
        }
        // If only the wake socket was ready, the next round checks for a restart. If both were,
        // the datagram is still read in this round.
        if ((waits[0].ready & platform::kSocketReadable) == 0) {
            continue;
        }

        sockaddr_storage sender{};
        sockaddr_storage destination{};
        // MSG_TRUNC: the result is the datagram's whole length, so one that
        // did not fit is recognised.
        const long received = platform::receiveWithDestination(rxSocket_.get(), receiveBuffer_.get(),
                                                               kReceiveBufferBytes, MSG_TRUNC, &sender, &destination);
        if (received < 0) {
            // A socket reported as readable can still have nothing to read, for example when the
            // system drops a datagram with a bad checksum. That and an interrupted call are no
            // reason to rebuild.
            const int error = platform::lastSocketError();
            if (platform::isWouldBlock(error) || platform::isInterrupted(error)) {
                continue;
            }
            LOGD(logTag(), "{%p} read %zd bytes - exiting read loop", self, static_cast<ssize_t>(received));
            pauseMs = readLoopPauseMs();
            return;
        }
        handleDatagram(received, sender, destination);
    }
}

// The checks run from cheap to costly, and a buffer is requested only for a datagram that will be
// delivered.
void UdpSocketConnection::handleDatagram(long received, const sockaddr_storage& sender,
                                         const sockaddr_storage& destination) {
    void* const self = this;
    // Neither an empty nor an oversized datagram may cost the connection its
    // sockets: both are dropped and reading goes on.
    if (received == 0) {
        LOGD(logTag(), "{%p} dropped an empty datagram", self);
        return;
    }
    if (static_cast<std::size_t>(received) > kReceiveBufferBytes) {
        // Before any decryption: anyone can send these at any rate.
        oversizedLog_.write(ILogger::kWarning, logTag(), "{%p} dropped a datagram of %ld bytes (more than %zu)", self,
                            received, kReceiveBufferBytes);
        return;
    }
    if (isMulticastClass(rxClass_)) {
        // The TX socket loops its multicast back to this host, so the connection's own datagrams
        // arrive here and must not reach the receiver.
        if (isOwnTransmission(sender)) {
            return;
        }
        unsigned char destinationBytes[16] = {};
        const int destinationFamily = platform::addressBytes(destination, destinationBytes);
        // Drops datagrams for other groups or for the host itself that came in through the
        // any-address bind.
        if (destinationFamily != family_ ||
            std::memcmp(destinationBytes, groupBytes_, family_ == platform::kFamilyIpv4 ? 4 : 16) != 0) {
            return;
        }
    }
    // Tested after the read, so a disabled receiver still empties the socket and does not find old
    // datagrams waiting when it is enabled again.
    if (!rxEnabled_.load(std::memory_order_acquire)) {
        return;
    }
    // adopt takes over the reference that allocateBuffer returns, without adding one.
    // receiveBuffer_ is overwritten by the next read, so the new buffer must not go on pointing
    // into it. A null result drops this datagram and reading goes on.
    RefPtr<ReferencedBuffer> buffer = RefPtr<ReferencedBuffer>::adopt(
        receiver_->allocateBuffer(context_, receiveBuffer_.get(), static_cast<std::size_t>(received)));
    if (!buffer) {
        return;
    }
    // The whole sockaddr_storage is stored as bytes, so it can be read back as one whatever the
    // family.
    buffer->peerAddress().assign(reinterpret_cast<const unsigned char*>(&sender), sizeof(sockaddr_storage));
    receiver_->onPacketReceived(context_, std::move(buffer));
}

bool UdpSocketConnection::isOwnTransmission(const sockaddr_storage& sender) {
    // Port 0 means that the TX socket has no local port yet and so cannot have sent anything. Both
    // ports are in network byte order, as the assignment to sin_port below requires.
    const std::uint16_t txPort = txSocket_.localPort();
    if (txPort == 0 || platform::portOf(sender) != txPort) {
        return false;
    }
    // The TX socket's own source address (fixed when it was connected), or
    // the interface address it sends from.
    sockaddr_storage txLocal{};
    std::size_t length = 0;
    if (platform::localAddress(txSocket_.get(), txLocal, length) == 0 && sameEndpoint(sender, txLocal)) {
        return true;
    }
    sockaddr_storage own = ownInterfaceAddress_;
    if (family_ == platform::kFamilyIpv4) {
        reinterpret_cast<sockaddr_in*>(&own)->sin_port = txPort;
    } else {
        reinterpret_cast<sockaddr_in6*>(&own)->sin6_port = txPort;
    }
    return sameEndpoint(sender, own);
}

void UdpSocketConnection::drainWakeSocket() {
    unsigned char scratch[64];
    // MSG_DONTWAIT ends the loop with an error as soon as the socket is empty. Several wake
    // packets are consumed in one go, since the flags and not their number say what to do.
    while (platform::receiveWithDestination(wakeSocket_.get(), scratch, sizeof(scratch), MSG_DONTWAIT, nullptr,
                                            nullptr) >= 0) {
    }
}

// Called by the owner and by the sender thread. Each call uses a socket of its own and reads only
// wakeAddress_, which start sets before the threads exist, so no lock is needed.
bool UdpSocketConnection::sendWakePacket() const {
    unsigned char packet[kKillPacketBytes];
    std::memset(packet, kKillPacketByte, sizeof(packet));
    SocketHandle sender(platform::createDatagramSocket(platform::kFamilyIpv4));
    return sender.isValid() && platform::sendDatagram(sender.get(), packet, sizeof(packet), wakeAddress_) ==
                                   static_cast<long>(sizeof(packet));
}

bool UdpSocketConnection::internalJoinMcGroup() {
    return changeMembership(true, "internalJoinMcGroup");
}

bool UdpSocketConnection::internalLeaveMcGroup() {
    return changeMembership(false, "internalLeaveMcGroup");
}

bool UdpSocketConnection::internalRejoinMcGroup() {
    if (!isMulticastClass(rxClass_)) {
        LOGF(logTag(), "call to internalRejoinMcGroup on non-multicast RX!");
        return false;
    }
    // Leaving first is what makes the system announce the membership again; joining a group the
    // socket is already in fails. The result is ignored because the join should be tried even if
    // the membership was gone.
    internalLeaveMcGroup();
    return internalJoinMcGroup();
}

bool UdpSocketConnection::changeMembership(bool join, const char* operation) {
    // A disabled receiver joins nothing, but this counts as success so that set-up and the read
    // loop carry on.
    if (!rxEnabled_.load(std::memory_order_acquire)) {
        return true;
    }
    if (!isMulticastClass(rxClass_)) {
        LOGF(logTag(), "call to %s on non-multicast RX!", operation);
        return false;
    }
    // IPv4 names the interface by its address, IPv6 by its index; both must be the ones used for
    // the join when leaving.
    if (family_ == platform::kFamilyIpv4) {
        return platform::changeIpv4Membership(rxSocket_.get(), groupBytes_, interfaceBytes_, join) == 0;
    }
    return platform::changeIpv6Membership(rxSocket_.get(), groupBytes_, interfaceIndex_, join) == 0;
}

// ---------------------------------------------------------------------------
// Sender thread

void UdpSocketConnection::senderMain() {
    PlatformSetThreadName("udpSocketSender");
    void* const self = this;
    LOGD(logTag(), "{%p} starting sender", self);
    sendFailures_ = 0;
    sender_.signalStarted();

    // running_ ends with the whole connection, sender_.running() with this set of sockets. Either
    // one stops the sending between two items.
    auto keepSending = [this] {
        return running_.load(std::memory_order_acquire) && sender_.running();
    };
    while (keepSending()) {
        sender_.waitForWake();
        // One wake-up empties the whole queue, because several enqueues may have been merged into
        // a single wake.
        while (keepSending()) {
            QueueItem item;
            {
                // Held only while an item is taken out. The send runs without it, so a slow socket
                // does not block enqueue.
                std::lock_guard<std::mutex> lock(queueMutex_);
                if (queue_.empty()) {
                    break;
                }
                item = queue_.front();
                queue_.popFront();
            }
            if (internalSend(item)) {
                sendFailures_ = 0;
                continue;
            }
            // Counts failures in a row, since a success sets the counter back to 0. One
            // unreachable moment therefore costs single packets and not the sockets.
            if (++sendFailures_ >= kSendFailureLimit) {
                restartLog_.write(ILogger::kWarning, logTag(),
                                  "{%p} send failures exceeded limit - scheduling object restart", self);
                sendFailures_ = 0;
                // Set before the wake packet is sent, so the reader finds the request when it
                // wakes and does not wait again.
                restartRequested_.store(true, std::memory_order_release);
                // The reader rebuilds the sockets as soon as it wakes.
                sendWakePacket();
                break;
            }
        }
    }

    // What is still queued when the sender ends, also before a rebuild, is discarded and not sent
    // late through the next sockets.
    releaseQueuedItems();
    sender_.signalStopped();
    LOGD(logTag(), "{%p} sender ended", self);
}

// Gives up the queue's reference to the item on each path. A failed item is reported but not
// queued again.
bool UdpSocketConnection::internalSend(const QueueItem& item) {
    const sockaddr_storage* failedTo = nullptr;
    int error = 0;
    bool attempted = true;
    if (item.packet != nullptr) {
        failedTo = sendToAll(item.packet->data(), static_cast<std::size_t>(item.packet->size()), error);
        item.packet->release();
    } else {
        const SmartBuffer<unsigned char>& data = item.buffer->data();
        // An offset equal to the length sends an empty datagram. One beyond it, such as 12 into 10
        // bytes, would point past the data; nothing is sent, and attempted tells this from
        // success, as failedTo is null in both cases.
        if (txPayloadOffset_ <= data.length()) {
            failedTo = sendToAll(data.data() + txPayloadOffset_,
                                 static_cast<std::size_t>(data.length() - txPayloadOffset_), error);
        } else {
            attempted = false;
            error = EINVAL;
        }
        // Released only now because sendToAll sends straight from the buffer's memory.
        item.buffer->release();
    }
    if (failedTo == nullptr && attempted) {
        return true;
    }
    // The item is gone by now, but failedTo points into the connection's own address members and
    // stays valid.
    reportSendFailure(failedTo, error);
    return false;
}

void UdpSocketConnection::reportSendFailure(const sockaddr_storage* destination, int error) {
    // The line first: a receiver told of the failure finds it written.
    std::uint64_t suppressed = 0;
    // Limits only the log line; the receiver is told of each failure. The number of lines held
    // back goes into suppressed and is passed on with the next one written.
    if (sendFailureLog_.admit(suppressed)) {
        sockaddr_storage local{};
        std::size_t localLength = 0;
        const std::string from = platform::localAddress(txSocket_.get(), local, localLength) == 0
                                     ? endpointText(local)
                                     : std::string("(unbound)");
        // Without a failed destination, as after a bad payload offset, the line names the main
        // target.
        const std::string to = destination != nullptr ? endpointText(*destination) : endpointText(txSocketAddress_);
        RateLimitedLog::writeAdmitted(ILogger::kWarning, logTag(), suppressed,
                                      "{%p} send from %s to %s failed: %s (errno %d)", static_cast<void*>(this),
                                      from.c_str(), to.c_str(), std::strerror(error), error);
    }
    try {
        // Runs on the sender thread. An exception that left the thread's function would end the
        // process, so it is caught here.
        receiver_->onPacketSendFailed(context_);
    } catch (...) {
        LOGE(logTag(), "{%p} packet receiver failed", static_cast<void*>(this));
    }
}

// Sends to the main target first, then to the additional destinations, and stops at the first
// failure, so later destinations miss this packet. Returns the address that failed or null when
// all sends succeeded; error is set only on failure.
const sockaddr_storage* UdpSocketConnection::sendToAll(const std::uint8_t* bytes, std::size_t length, int& error) {
    const long expected = static_cast<long>(length);
    auto sendTo = [&](const sockaddr_storage& address) {
        const long sent = platform::sendDatagram(txSocket_.get(), bytes, length, address);
        if (sent == expected) {
            return true;
        }
        // A short datagram is not one the peer can use.
        error = sent < 0 ? platform::lastSocketError() : EMSGSIZE;
        return false;
    };
    if (!sendTo(txSocketAddress_)) {
        return &txSocketAddress_;
    }
    for (const DestinationRecord& record : sendDestinations_) {
        if (record.addressLength > 0 && !sendTo(record.address)) {
            return &record.address;
        }
    }
    return nullptr;
}
