// UdpSocketConnection: the datagram transport over UDP. One RX address and
// one TX address, each unicast, IPv4 broadcast ("255.255.255.255") or
// multicast, IPv4 or IPv6, on one named network interface.
//
// Life cycle, driven by the owner's thread:
//   construct, configure (setters of IDatagramSocketConnection),
//   start -> running -> stop, any number of times; delete after stop.
//
// Threads of a running connection:
//   "udpSocketReader" owns the RX and TX sockets while running. It (re)builds
//     them, joins the multicast group, receives datagrams and makes every
//     IPacketReceiver call. A failed set-up is retried after a pause that
//     grows by 1.5 s up to 30 s; a broken read loop is rebuilt after 0.1 to
//     1.6 s; a multicast group is left and joined again while idle.
//   "udpSocketSender" (only with a TX address and port) drains the outbound
//     queue onto the TX socket. Each failed send is told to the receiver
//     (onPacketSendFailed) and logged with its reason and both addresses, at
//     most once per 30 s. Ten failed sends in a row make the reader rebuild
//     the sockets.
// The outbound queue (at most 1024 items, the oldest dropped beyond) is
// guarded by its own mutex, never held while sending or releasing. The
// running, sender-running and restart flags are atomics. stop wakes the
// reader at once through its loopback wake-up socket, joins both threads and
// then closes the sockets itself: a socket is closed only by the thread that
// owns it, after its last use.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/OndrixSemaphore.h"
#include "foundation/RateLimitedLog.h"
#include "foundation/RingDeque.h"
#include "foundation/SocketHandle.h"
#include "foundation/ThreadOwnership.h"
#include "foundation/WakeableThread.h"
#include "group/IDatagramSocketConnection.h"

class UdpSocketConnection final : public IDatagramSocketConnection {
public:
    static constexpr std::size_t kReceiveBufferBytes = 4096;
    static constexpr std::size_t kMaxQueuedItems = 1024;
    static constexpr int kSendFailureLimit = 10;

    // Null `name` is "?"; the log tag is "udp.<name>". Starts nothing.
    UdpSocketConnection(const char* name, std::int32_t itemKind, IPacketReceiver* receiver, std::uint64_t context);
    // Releases every item still queued. The connection must be stopped.
    ~UdpSocketConnection() override;

    // Checks the addresses, resolves the TX and extra destinations, opens
    // the wake-up socket and starts the reader; false (fatal line "exception
    // encountered in start() [...]") when one of them fails. Owner thread.
    bool start() override;
    // Ends both threads, leaves the group, closes every socket and releases
    // what is still queued. Owner thread, never from an IPacketReceiver
    // call (the reader it joins is the thread making that call); returns
    // promptly (the reader is woken at once).
    bool stop() override;
    // Queue at the back; the sender is woken. Beyond 1024 items the oldest
    // is dropped (error line) and released. A packet that is not queued
    // (stopped, TX off, or empty) goes back to its pool at once. Owner
    // thread; the queue is locked, so other threads may enqueue too, but an
    // item that races stop waits for the next start or the destructor.
    void enqueue(ReferencedBuffer* buffer) override;
    void enqueuePacket(IPooledPacket* packet) override;
    bool isQueueEmpty() override;

    // The time source of the connection's rate-limited lines (monotonic
    // ms); tests stand in their own. Owner thread, before start.
    void setLogClock(const RateLimitedLog::Clock& clock) {
        oversizedLog_.setClock(clock);
        sendFailureLog_.setClock(clock);
        restartLog_.setClock(clock);
    }

    int getRxSocket() const override { return rxSocket_.get(); }
    int getTxSocket() const override { return txSocket_.get(); }

private:
    struct QueueItem {
        ReferencedBuffer* buffer = nullptr;
        IPooledPacket* packet = nullptr;
    };
    // Address class of a text: 0 invalid, 1 IPv4 unicast, 2 IPv4 multicast,
    // 3 IPv6 unicast, 4 IPv6 multicast.
    static bool isMulticastClass(int addressClass) { return addressClass == 2 || addressClass == 4; }

    void enqueueItem(QueueItem item);
    static void releaseItem(const QueueItem& item);
    // Empties the queue, releasing every item (outside the queue mutex).
    void releaseQueuedItems();

    // Reader thread.
    void readerMain();
    bool setUpSockets();
    // Reads until the loop breaks; sets `pauseMs` for the next set-up.
    void readLoop(std::int64_t& pauseMs, int selectSecs);
    void handleDatagram(long received, const sockaddr_storage& sender, const sockaddr_storage& destination);
    bool isOwnTransmission(const sockaddr_storage& sender);
    int chooseSelectSecs();
    void closeSocketsOfReader();
    void drainWakeSocket();

    // Membership of the RX socket (reader thread, and the owner after the
    // reader has ended). With RX off they do nothing and succeed; on a
    // non-multicast RX they fail with a fatal line naming `operation`.
    bool internalJoinMcGroup();
    bool internalLeaveMcGroup();
    bool internalRejoinMcGroup();
    bool changeMembership(bool join, const char* operation);

    // Sender thread.
    void senderMain();
    bool internalSend(const QueueItem& item);
    // Sends to the TX address and every extra destination: null when all
    // went, else the destination that failed, with the reason in `error`.
    const sockaddr_storage* sendToAll(const std::uint8_t* bytes, std::size_t length, int& error);
    void reportSendFailure(const sockaddr_storage* destination, int error);

    // Sends the 32-byte wake-up datagram to the reader's wake-up socket,
    // which ends its wait at once; false when it could not be sent. Any
    // thread.
    bool sendWakePacket() const;

    int rejoinSecs() const;

    // Sockets: RX and TX belong to the reader thread while it runs, to the
    // owner otherwise; the wake-up socket to the owner (the reader only
    // reads it).
    SocketHandle rxSocket_;
    SocketHandle txSocket_;
    SocketHandle wakeSocket_;
    sockaddr_storage wakeAddress_{};

    // Set at start (owner thread) before the reader starts, then read-only.
    int family_ = 0;
    int rxClass_ = 0;
    int txClass_ = 0;
    sockaddr_storage txSocketAddress_{};
    std::int32_t txSocketAddressLength_ = 0;
    // The destinations resolved at start, used by the sender.
    std::vector<DestinationRecord> sendDestinations_;

    // Reader thread: what the interface look-up found and the membership.
    std::string localInterfaceAddress_;
    sockaddr_storage ownInterfaceAddress_{};
    unsigned char groupBytes_[16] = {};
    unsigned char interfaceBytes_[16] = {};
    unsigned interfaceIndex_ = 0;
    std::uint64_t lastJoinMs_ = 0;
    std::unique_ptr<std::uint8_t[]> receiveBuffer_;
    // Datagrams too large for receiveBuffer_ (reader thread).
    RateLimitedLog oversizedLog_;

    // The thread that starts and stops the connection (its owner).
    ThreadChecker owner_;
    std::atomic<bool> running_{false};
    std::atomic<bool> restartRequested_{false};
    // Sender thread only (zeroed before it starts).
    int sendFailures_ = 0;
    // Failed sends and the restarts they cause (sender thread): a
    // destination that refuses every datagram fails 50 times a second.
    RateLimitedLog sendFailureLog_;
    RateLimitedLog restartLog_;

    OndrixSemaphore readerStarted_;
    OndrixSemaphore readerStopped_;
    std::thread reader_;
    WakeableThread sender_;  // started and stopped by the reader thread

    std::mutex queueMutex_;
    // A ring reused once it has reached its working size, so a steady
    // stream of sends allocates nothing.
    RingDeque<QueueItem> queue_;  // guarded by queueMutex_
};
