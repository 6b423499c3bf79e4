// SharedKeyUdpStreamer: the relay link's UDP path for stream data. Relay
// frames travel in datagrams (relay/SkusDatagram.h) to and from the server's
// media port, in plain mode or sealed under a key derived from the streaming
// password the server sent over TLS; keepalive probes keep the path alive
// and tell whether it still works.
//
// Life cycle (owner thread, the link's "leafQ"): construct, configure, start,
// stop, delete; or, for an owner that must not wait for the threads to end,
// requestStop, then stop once hasEnded holds (it then waits for nothing).
// start, requestStop and stop are never called from an IPacketReceiver call.
//
// Threads while running:
//   "skus" owns the media socket: it (re)builds it, sends the five probes of
//     each set-up, reads and checks datagrams, owns the path's state (the
//     connected flag) and makes every IPacketReceiver call, so the receiver
//     hears the changes in the order they were made; it starts and joins
//     the sender.
//   "udpSocketSender" drains the send queue onto the connected socket; when
//     stopped (by stop, or for a new socket) it first sends what is still
//     queued, while the socket takes it, so that an owner that stops the
//     streamer right after handing it datagrams (to move to a new session)
//     loses none of them.
// enqueue, send, sendKeepaliveProbe and performHouseKeeping may come from the
// owner and the reader at once: the transmit counter is atomic and sealing
// is serialised, so no two datagrams carry the same counter. The queue has
// its own mutex, never held while sending or releasing.
//
// The password text is kept only until stop or destruction; the derived key
// lives in the transformers alone. Neither reaches a log line.
//
// Every line a datagram can provoke (a bad one received, or one that cannot
// be sent) is written at most once per RateLimitedLog::kDefaultIntervalMs
// per streamer and kind, with the number held back, so whoever can reach the
// socket cannot set the size of the log.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/BufferPool.h"
#include "foundation/OndrixSemaphore.h"
#include "foundation/RateLimitedLog.h"
#include "foundation/RingDeque.h"
#include "foundation/SocketHandle.h"
#include "foundation/WakeableThread.h"
#include "relay/IReferencedBufferQueue.h"
#include "relay/SkusDatagram.h"

class IPacketReceiver;
class ReferencedBuffer;
class SkusKeys;

class SharedKeyUdpStreamer final : public IReferencedBufferQueue {
public:
    static constexpr std::size_t kMaxQueuedDatagrams = 1024;
    static constexpr std::size_t kReceiveBufferBytes = 4096;
    static constexpr int kStartupProbes = 5;
    // Sockets that may fail one after the other, none of them having brought
    // a valid datagram, before the streamer gives the path up: it then tells
    // its receiver onPacketReceiverConnectFailed and sets up no socket more
    // until it is stopped. The pause before each new socket grows: a read
    // error's pause, then 1.5 s, 3 s, so a relay port closed for up to about
    // 4.5 s is reached again.
    static constexpr int kSocketFailuresBeforeGivingUp = 4;
    // A datagram whose counter jumps is held until the next one confirms it
    // (Skus::CounterWindow); the reader then sends a probe at once, so that a
    // quiet relay's reply confirms a real jump at once, and so it does when
    // a reply is displaced while the path is down; but at most one such
    // probe in this time, whatever a flood of forged datagrams asks.
    static constexpr std::uint64_t kJumpProbeIntervalMs = 1000;
    // How close two datagrams of the relay's refused because forged ones
    // took their counters make the path go down (noteDisplaced).
    static constexpr std::uint64_t kDisplacedWindowMs = 30000;

    // What the link takes from the server's media-streaming information and
    // its own UDP policy.
    struct Settings {
        std::int32_t cryptoType = 0;
        std::string password;  // hex text; empty: plain mode
        std::uint16_t bytesInIvField = 0;
        std::string peerAddress;  // numeric text
        std::int32_t peerPort = 0;
        std::int32_t family = 0;  // of the relay server connection (platform family)
        std::int32_t localPort = -1;
        std::int32_t priority = 3;
        std::int32_t ttl = -1;
        std::uint32_t keepaliveIntervalSecs = 15;
        std::uint64_t sessionId = 0;
        std::uint32_t transmitCounter = 0;  // the last counter the server saw from us
    };

    // Null `name` is "?"; the log tag is "udp.<name>". Starts nothing.
    SharedKeyUdpStreamer(const char* name, IPacketReceiver* receiver, std::uint64_t context);
    ~SharedKeyUdpStreamer() override;
    SharedKeyUdpStreamer(const SharedKeyUdpStreamer&) = delete;
    SharedKeyUdpStreamer& operator=(const SharedKeyUdpStreamer&) = delete;

    // Owner thread, while stopped.
    void configure(const Settings& settings);
    // The session's keys, made ahead from the configured crypto type,
    // password and IV pool (SkusKeys::make, on any thread): start takes them
    // instead of making its own, which costs a key derivation (and the
    // pool's). Owner thread, while stopped.
    void setKeys(std::unique_ptr<SkusKeys> keys);
    // The time source (monotonic ms) of the rate-limited datagram lines;
    // empty: the process clock. Owner thread, while stopped.
    void setLogClock(const RateLimitedLog::Clock& clock);

    // Sets up the wake-up socket and the ciphers (the keys given, or keys it
    // makes) and starts the reader; false (fatal line "exception encountered
    // in start() [...]") on a failure. True at once when running.
    bool start();
    // Ends both threads and closes every socket; returns true.
    bool stop();
    // Asks both threads to end and returns at once: nothing new is sent from
    // here on, what was queued still leaves, and the reader tells the
    // receiver onPacketReceiverDisconnected when the path was up, as at a
    // stop. stop then finishes the end.
    void requestStop();
    // Whether the threads have ended (after requestStop), so that stop
    // waits for nothing. Owner thread.
    bool hasEnded() const;

    // A media datagram carrying a copy of the frame in `buffer` (its header
    // turned to network order in the copy). The caller keeps its reference.
    void enqueue(ReferencedBuffer* buffer) override;
    // True when no datagram is queued or being sent: also while the
    // streamer ends, its sender sending what was queued.
    bool isEmpty() override;
    // Builds and queues one datagram: with `header` (11 or 15 bytes, the
    // probe) as given, otherwise a media header with the next counter.
    // `buffer` may be null (no payload).
    void send(ReferencedBuffer* buffer, const std::uint8_t* header, std::size_t headerLength);
    void sendKeepaliveProbe();
    // The liveness check; owner thread. Probes every keepalive interval
    // while nothing comes on the relay's own track (datagrams taken on
    // tracks of their own, which forged ones may be, do not hold the probe
    // back; the reply is what makes the relay's track the counter window's
    // anchor after a real jump); a path that has received nothing for more than
    // 1.25 intervals at a check (only datagrams the counter window took
    // count: a held or refused one does not) goes down (the reader clears
    // the connected flag and tells the receiver onPacketReceiverDisconnected),
    // and only a probe's reply brings it up again (onPacketReceiverConnected),
    // on the same socket: a reply taken that answers a probe no datagram
    // answered before (Skus::ProbeLedger). The receiver so hears of every
    // change of the path's state: up at the first valid datagram of a
    // socket and at a reply that restores a lost liveness; down when liveness is lost, when
    // forged datagrams keep taking the relay's counters (noteDisplaced) and
    // when a socket that was up is abandoned; onPacketReceiverConnectFailed
    // when a set-up fails while up and when the path is given up.
    void performHouseKeeping();

    bool isConnected() const { return connected_.load(std::memory_order_acquire); }
    bool isRunning() const { return running_.load(std::memory_order_acquire); }
    // Whether the path was given up (kSocketFailuresBeforeGivingUp).
    bool hasGivenUp() const { return givenUp_.load(std::memory_order_acquire); }
    std::uint64_t lastRxTs() const { return lastRxTs_.load(std::memory_order_acquire); }
    const char* logTag() const { return tag_.c_str(); }
    // Whether the extra debug lines are on (VKL_DEBUG_UDP_STREAMER_IN_RELEASE).
    bool debugLines() const { return debug_; }

private:
    // The lines a datagram can provoke. The reader thread writes the
    // received ones; the sending ones are written under sealMutex_.
    enum class DatagramLine : std::size_t {
        // reader thread "skus"
        zeroLength,
        unexpectedPeer,
        tooLarge,
        tooShort,
        decryptFailed,
        badVersion,
        counterRefused,
        counterTaken,
        sessionMismatch,
        counterJumpHeld,
        counterResync,
        allocationFailed,
        keepaliveReply,
        invalidOp,
        // under sealMutex_
        encryptionFailed,
        outboundAllocationFailed,
        queueOverflow,
        count
    };
    RateLimitedLog& line(DatagramLine kind) { return lines_[static_cast<std::size_t>(kind)]; }

    void receiveLoop();
    bool setUpSocket();
    std::uint64_t livenessGraceMs() const;
    // Reader thread: takes the path down when nothing came for more than the
    // grace (housekeeping found so and asked).
    void checkLiveness();
    // Returns when the loop ends; `pauseMs` is set for the next set-up.
    void readLoop(std::int64_t& pauseMs);
    // After the path was given up: waits for stop.
    void idleUntilStopped();
    // Empties the wake-up socket.
    void drainWakeSocket();
    void handleDatagram(std::size_t received, const sockaddr_storage& sender);
    // One probe; a scheduled one (the keepalive's) sets lastKeepaliveSent_,
    // which paces the liveness check, while the one a held jump sends does
    // not: forged jumps must not hold the check back.
    void sendProbe(bool scheduled);
    // Keeps a datagram whose counter jumps until the window confirms or
    // drops it, and asks the relay for the datagram that would confirm it
    // (owing the probe when `owe`: a held answer while the path is down).
    void holdDatagram(const Skus::Datagram& datagram, std::uint32_t lastCounter, std::size_t received, bool owe);
    // A datagram of the relay's was refused because another took its
    // counter (Skus::CounterWindow::displaced). At the second within
    // kDisplacedWindowMs while the path is up, forged datagrams keep taking
    // the relay's counters: the path goes down (the receiver hears
    // onPacketReceiverDisconnected) until a probe's reply brings it back,
    // and the stream carries the data meanwhile; the count starts again
    // when it is back. One alone costs only that datagram. With the path
    // down it was most likely a reply: a probe goes at once (probeAtOnce).
    void noteDisplaced(std::uint32_t counter);
    // What a datagram read for the session does to the awaited probes
    // (Skus::ProbeLedger), with the window's anchor takes before it was
    // read. Reader thread.
    Skus::ProbeLedger::Outcome readForProbes(const Skus::Datagram& datagram, Skus::Verdict verdict,
                                             std::uint64_t anchorTakesBefore);
    // A probe outside the keepalive's pace, at most one per
    // kJumpProbeIntervalMs whatever asks for it; one asked for too soon is
    // sent when the budget allows if `owe` (and the path is still down),
    // else dropped.
    void probeAtOnce(bool owe);
    // How long the reader may wait for its sockets: until an owed probe is
    // due.
    int owedProbeWaitMs() const;
    // An accepted datagram: reception for the liveness, then its op.
    void takeDatagram(std::uint8_t op, const std::uint8_t* payload, std::size_t length, const sockaddr_storage& sender,
                      std::uint64_t now);
    bool isPeer(const sockaddr_storage& sender) const;
    void senderMain();
    // Sender thread: the oldest queued datagram, marked as being sent; null
    // when none.
    ReferencedBuffer* takeQueued();
    // Sender thread: sends and releases `datagram`; false when the socket
    // refused it.
    bool sendTaken(ReferencedBuffer* datagram);
    void releaseQueued();
    void clearCrypto();
    bool sendWakePacket() const;
    // Builds one datagram (with `header` as given, or a header of `op` with
    // the next counter) and queues it; frames of op 0 get their header turned
    // to network order in the copy.
    void sealAndQueue(ReferencedBuffer* buffer, const std::uint8_t* header, std::size_t headerLength,
                      std::uint8_t op);
    // Under sealMutex_.
    void queueDatagram(ReferencedBuffer* datagram);
    // The next transmit counter, advanced in one atomic step.
    std::uint32_t advanceCounter();

    const std::string tag_;
    IPacketReceiver* const receiver_;
    const std::uint64_t context_;
    const bool debug_;

    Settings settings_;
    sockaddr_storage peer_{};
    std::size_t peerLength_ = 0;

    std::atomic<std::uint32_t> txCounter_{0};
    // Reader thread: the window over the relay's counters; the datagram it
    // holds (op, payload, counter; counter 0 when none); when a held jump
    // last sent a probe.
    Skus::CounterWindow rxWindow_;
    std::uint8_t heldOp_ = 0;
    std::vector<std::uint8_t> heldPayload_;
    std::uint32_t heldCounter_ = 0;
    std::uint64_t lastJumpProbeMs_ = 0;
    // A probe asked for while the path is down that the budget held back.
    bool probeOwed_ = false;
    // When a datagram of the relay's was last refused as displaced, 0 none.
    std::uint64_t lastDisplacedMs_ = 0;
    std::atomic<std::uint64_t> lastRxTs_{0};
    // When a datagram was last taken on the counter window's anchor track
    // (the relay's): what paces the keepalive probes.
    std::atomic<std::uint64_t> lastAnchorRxTs_{0};
    std::atomic<std::uint64_t> lastKeepaliveSent_{0};
    // The probes whose replies are awaited, with the anchor's takes as each
    // went; written by whichever thread probes, read by the reader.
    std::mutex probesMutex_;
    Skus::ProbeLedger probes_;  // guarded by probesMutex_
    // The window's anchor takes as the reader last published them (after
    // each datagram), for the probes any thread sends: one published late
    // only makes the anchor stay where it is.
    std::atomic<std::uint64_t> anchorTakes_{0};

    std::atomic<bool> running_{false};
    // Set by the reader as it ends (hasEnded).
    std::atomic<bool> readerEnded_{false};
    std::atomic<bool> connected_{false};
    // Set by the sender when the socket refused a datagram (the error is
    // then its own and the reader's wait does not see it); the reader ends
    // the socket.
    std::atomic<bool> sendFailed_{false};
    std::atomic<bool> givenUp_{false};
    // Set by housekeeping when the path looks dead; the reader checks.
    std::atomic<bool> livenessCheckDue_{false};

    SocketHandle socket_;  // reader thread while running
    SocketHandle wakeSocket_;
    sockaddr_storage wakeAddress_{};

    // Replaced under sealMutex_ while the reader is stopped (absent in plain
    // mode); its encryptor is used under sealMutex_, its decryptor by the
    // reader.
    std::unique_ptr<SkusKeys> keys_;
    std::unique_ptr<SkusKeys> givenKeys_;  // owner thread, until start
    std::mutex sealMutex_;
    std::vector<std::uint8_t> sealScratch_;  // under sealMutex_
    std::vector<std::uint8_t> openScratch_;  // reader thread
    std::unique_ptr<std::uint8_t[]> receiveBuffer_;

    BufferPool pool_;
    std::mutex queueMutex_;
    RingDeque<ReferencedBuffer*> queue_;  // guarded by queueMutex_
    bool sending_ = false;                // the sender holds one taken from it; guarded by queueMutex_

    std::thread reader_;
    WakeableThread sender_;  // started and stopped by the reader
    OndrixSemaphore readerStarted_;
    OndrixSemaphore readerStopped_;

    std::array<RateLimitedLog, static_cast<std::size_t>(DatagramLine::count)> lines_;
};
