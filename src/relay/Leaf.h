// Leaf: the engine's relay link to one Veskapoint cluster (an ordered list of
// relay servers, index 0 preferred), shared by every group whose cluster is
// the same.
//
// Life cycle, driven by the owner (the engine: on "engineMainQ", but stop,
// a start behind a stop and the destructor on a thread it keeps for the
// link, so that no wait of a stop holds the engine):
//   construct (the executor "leafQ" starts at once, priority 1),
//   configure: setCluster, the setters,
//   start: starts the connection thread "leafReader" and the registration
//     monitor "leafRegMonitor" (refused while no cluster member is set),
//   stop: ends both threads and the connection; may be started again,
//   destroy (stops first).
//
// Threads:
//   - "leafQ" owns the link state: streams, the connected/established flags
//     as protocol code sees them, transactions, the selected member. Every
//     received frame is handled there (dispatchInbound).
//   - "leafReader" owns the connection: it picks the member, waits out pauses
//     and network outages, connects (TLS over TCP, optionally with a WebSocket
//     upgrade, or QUIC), reads frames and hands them to "leafQ" as "readerThread"
//     tasks. It alone creates and closes the connection; other threads only
//     shut it down (stop, a transaction time-out, a failback), which wakes
//     every wait of the connection thread at once.
//   - "leafProbe" (failback): on a member other than the first, when a probe
//     cycle falls due, the read loop starts this thread, which probes the
//     members before the current one, each on a socket of its own, while the
//     connection goes on reading and writing. Its result goes to "leafQ" as a
//     task. The read loop's end (and so a stop) ends it within one 100 ms
//     wait step and joins it before the connection is torn down.
//   - "tcpSslWriter" (TcpSslSocketWriter) writes frames, started on "leafQ"
//     once a connection is established and stopped when it ends.
//   - "leafRegMonitor" turns registration wake-ups into "leafQ" tasks.
//   - "leafUdpPrep" makes the keys of a session the relay offers for the
//     shared-key UDP path (a key derivation, an IV pool), away from "leafQ"
//     and the media it carries; the keys go to "leafQ" as a task. The lookup
//     of the address an offer names runs on a resolver thread of its own,
//     polled by "leafQ" tasks. The threads of a session the link leaves for
//     a new offer end on their own: "leafQ", which carries the uploads,
//     never waits for them, and deletes the session once they have ended.
// Nothing the owner or a group calls waits for "leafQ" while a relay can keep
// it busy: stream registration and unregistration are posted (the tokens and
// the sinks are handed out and detached under mutexes of their own), and
// start returns at once on a started link. Stop first waits, within
// kStopUnregistrationWaitMs, for the unregistrations handed to the link to be
// written, then ends the connection and waits for the tasks already queued
// on "leafQ"; the received frames among them are let go unread, so the wait
// does not grow with what a relay sent.
// Events go to the ILeafNotifications sink from "leafReader" and "leafQ".
// Log tag "Leaf"; object lines begin with "{%p}". Lines a relay can provoke
// with every frame it sends are written at most once per 30 s per kind (see
// FrameLine), and texts the relay sent appear with their control characters
// escaped.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <openssl/types.h>

#include "config/EnginePolicyNetworking.h"
#include "config/Veskapoint.h"
#include "config/VeskapointConnectionDetail.h"
#include "foundation/AsyncAddressResolver.h"
#include "foundation/BufferPool.h"
#include "foundation/OndrixSemaphore.h"
#include "foundation/RateLimitedLog.h"
#include "foundation/RateWindow.h"
#include "foundation/RefPtr.h"
#include "foundation/TaskExecutor.h"
#include "group/ILeafNotifications.h"
#include "group/IPacketReceiver.h"
#include "group/IRelayLink.h"
#include "relay/RelayConnector.h"
#include "relay/RelayControlMessages.h"
#include "relay/TcpSslSocketWriter.h"
#include "relay/TransactionManager.h"
#include "relay/VpTracker.h"

class ILeafNotifications;
class SharedKeyUdpStreamer;
class SkusKeys;
class StreamConnection;
class TlsStreamConnection;
class WebSocketFrameReader;
namespace ProtocolUtils {
class OutboundMessage;
}

class Leaf final : public IRelayLink, public IPacketReceiver {
public:
    using VpTracker = LeafVpTracker;
    using ConnectionTarget = LeafConnectionTarget;

    // Reasons carried by connection events (their "reason").
    using ConnectionDetailReason = ConfigurationObjects::ConnectionDetailReason;
    using enum ConfigurationObjects::ConnectionDetailReason;

    // Why a stream's sink hears onStreamDisconnected.
    enum StreamDisconnectReason : std::int32_t {
        sdrLinkLost = 1,
        sdrUnregistered = 2,
        sdrNotAllowed = 3,
        sdrRefused = 4,
    };

    // The size of the keying material exported from every relay session.
    static constexpr std::size_t kKeyingMaterialSize = RelayConnector::kKeyingMaterialSize;
    // WebSocket Pongs that may wait to be sent while the received-frame pool
    // has no limit; with one, half of it.
    static constexpr std::size_t kMaxPongsWaiting = 4096;

    // `sink` (not owned) receives the link's events with `context`.
    Leaf(ILeafNotifications* sink, void* context, std::string deviceId, std::string nodeId);
    // Stops, then frees the streams, the trackers and the executor.
    ~Leaf() override;
    Leaf(const Leaf&) = delete;
    Leaf& operator=(const Leaf&) = delete;

    // Owner's thread, before start.
    void setIpResolutionPolicy(std::int32_t policy) { ipResolutionPolicy_.store(policy); }
    // Limits of both buffer pools (outbound frames, received frames); 0: none.
    void setPoolLimits(std::uint32_t maxPooled, std::uint32_t maxActive);
    void setUdpStreamingPolicy(const ConfigurationObjects::EngineNetworkingVpUdpStreaming& policy);
    // Where the link reads the platform's network state; null: the
    // process-wide flag (foundation/NetworkOnline.h).
    void setNetworkOnlineSource(bool (*networkOnline)());
    // FIPS crypto is active: QUIC members are not available (the QUIC
    // engine's own cryptography would bypass the FIPS module).
    void setFipsMode(bool fips) { fipsMode_.store(fips); }
    // How the link treats a relay's UDP offer, for tests: the lookup of the
    // host an offer names and the longest wait for its answer (by default
    // the system's resolver and 2500 ms), a call made on the thread that
    // prepares an offered session, before its keys are derived, and one made
    // on the UDP path's reader thread when it tells the link that the path
    // went down (a session's end included), before the link hears it (none
    // by default). Before start.
    struct OfferHooks {
        AsyncAddressResolver::Lookup lookup = nullptr;
        std::uint32_t lookupTimeoutMs = 2500;
        void (*beforeSessionPreparation)() = nullptr;
        void (*whileUdpPathGoesDown)() = nullptr;
    };
    void setOfferHooks(const OfferHooks& hooks) { offerHooks_ = hooks; }
    // The time source (monotonic ms) of the rate-limited frame lines, the
    // shared-key UDP path's included; empty: the process clock. Before start.
    void setLogClock(const RateLimitedLog::Clock& clock);

    // The longest a stop waits, before it ends the connection, for the
    // unregistrations handed to the link to be written (their op 3 queued on
    // "leafQ" and written by the writer), so that a relay sees the op 3 of
    // every stream whose group left, also when that group was the link's last
    // user. A relay that does not read, or keeps "leafQ" busy, holds the
    // stop no longer; the wait that runs out is logged. The engine stops its
    // links off its own thread and all at once, so this bounds how long a
    // shutdown waits for its links, whatever their number.
    static constexpr std::uint32_t kStopUnregistrationWaitMs = 500;

    // IRelayLink, management.
    bool setCluster(const ConfigurationObjects::VeskapointCluster& cluster) override;
    bool isSameCluster(const ConfigurationObjects::VeskapointCluster& cluster) const override;
    bool start() override;
    void stop() override;
    void performHouseKeeping() override;
    void sendRoundtripRequest() override;
    void setNetworkConnected(bool connected) override;

    // IRelayLink, streams. Neither waits for "leafQ": registerStream hands
    // out the token at once and posts the stream's record; unregisterStream
    // detaches the sink (waiting only for a call into that very sink in
    // progress), tells it reason 2 on the caller's thread and posts the
    // record's removal.
    std::uint16_t registerStream(const RelayStreamRegistration& registration) override;
    void unregisterStream(std::uint16_t token) override;
    void sendStreamBlob(std::uint16_t token, ReferencedBuffer* buffer, bool audio) override;
    // Any thread. True when nothing handed to the link for sending waits
    // any more: no stream message and no unregistration is still on its way
    // to "leafQ", and neither the TLS writer nor the shared-key UDP path
    // holds a frame. So a group that waits for it before unregistering sends
    // its last datagrams ahead of the op 3, and one that waits for it after
    // unregistering knows its op 3 written.
    bool isOutboundQueueEmpty() override;
    std::string getCurrentServerAddress() override;
    std::string getCurrentServerHost() override;

    // IPacketReceiver: the shared-key UDP path's reader thread.
    void onPacketReceiverConnected(std::uint64_t context) override;
    void onPacketReceiverConnectFailed(std::uint64_t context) override;
    void onPacketReceiverDisconnected(std::uint64_t context) override;
    // Checks a datagram's frame and hands it to "leafQ" (task
    // "onPacketReceived"); a refused frame is let go with an error line.
    void onPacketReceived(std::uint64_t context, RefPtr<ReferencedBuffer> buffer) override;
    ReferencedBuffer* allocateBuffer(std::uint64_t context, const void* data, std::size_t length) override;

    const std::string& getLeafId() const { return leafId_; }

    // Challenges (op 24) read in any 1000 ms, at most, counted as they
    // arrive whatever they carry (a sliding window: the next one is read
    // once the oldest of the last four lies 1000 ms back); the rest are
    // dropped unread and unanswered.
    static constexpr std::size_t kChallengesPerSecond = 4;
    // JSON frames that answer no request pending on the connection (ops 2,
    // 4, 11 and 25 without one) and offers of the UDP path (op 16) parsed in
    // any 1000 ms, at most, all together (a sliding window, as for the
    // challenges); the rest are dropped unread.
    // Answers to the link's own requests are parsed whatever their number:
    // the link decides how many it asks.
    static constexpr std::size_t kUnrequestedFramesPerSecond = 8;

    // The pause the connection thread will wait before its next attempt, ms.
    std::int32_t pauseMs() const { return pauseMs_.load(); }
    // The keying material of the last established connection (32 bytes).
    std::vector<std::uint8_t> keyingMaterial() const;

    // The pause arithmetic of the connection thread: pause + a random jitter
    // below 1500 ms, clamped to 400 .. 30000 ms.
    static std::int32_t withPauseJitter(std::int32_t pauseMs);
    // The pause after a security failure: 15000 .. 44999 ms.
    static std::int32_t securityPauseMs();

    // Failback schedule for the rollover time R (ms): the first probe cycle
    // comes failbackInterval(R) after a connection to a lower-priority
    // member; each fruitless cycle doubles the interval up to
    // failbackBackoffCap(R).
    static std::uint64_t failbackInterval(std::uint64_t rolloverMs);
    static std::uint64_t failbackBackoffCap(std::uint64_t rolloverMs);
    static std::uint64_t nextFailbackInterval(std::uint64_t intervalMs, std::uint64_t rolloverMs);

private:
    // A stream's sink as the link's threads reach it. Every call into the
    // sink is made under `mutex` and only while `sink` is set;
    // unregisterStream clears it under the same mutex, so once that returns
    // no call reaches the sink, whose group may be gone by then.
    struct SinkSlot {
        std::mutex mutex;
        IStreamNotifications* sink = nullptr;
    };

    // A stream as the callers' threads see it (registrations_).
    struct Registration {
        std::string missionId;
        std::string streamId;
        std::shared_ptr<SinkSlot> slot;
        // False from unregisterStream on: the ids are free again, the token
        // not until "leafQ" has removed the record.
        bool attached = true;
    };

    struct StreamInfo {
        std::shared_ptr<SinkSlot> sink;
        std::uint16_t clientToken = 0;
        std::string missionId;
        std::string streamId;
        std::uint16_t serverToken = 0;
        bool registrationPending = false;
        bool forwardToUnicastMesh = false;
        std::string multicastReflectRxAddress;
        std::uint16_t multicastReflectRxPort = 0;
        std::string multicastReflectTxAddress;
        std::uint16_t multicastReflectTxPort = 0;
        std::uint32_t securityLevel = 0;
    };

    // How a connection attempt ended.
    enum class Attempt { established, failed, nextPass };

    // The kinds of line a relay can provoke with every frame it sends, each
    // written at most once per RateLimitedLog::kDefaultIntervalMs with the
    // number held back, so a relay that floods the link cannot set the size
    // of the log. Each kind is written by one thread only, as marked.
    enum class FrameLine : std::size_t {
        // "leafReader"
        inboundAllocation,
        pongAllocation,
        pongBacklog,
        pongQueued,
        pongReceived,
        webSocketOpcode,
        shortBinaryMessage,
        badBinaryMessage,
        // "leafQ"
        streamNotFound,
        streamWithoutToken,
        unsupportedOp,
        registerAnswerUnreadable,
        registerAnswerUnknownToken,
        registerAnswerNotPending,
        registerAnswerTokenTaken,
        registerAnswerRefusal,
        unrequestedOverRate,
        registerAnswerResult,
        unregisterAnswerUnreadable,
        roundtripAnswer,
        roundtripAnswerUnreadable,
        roundtripAnswerLate,
        roundtripResult,
        challenge,
        challengeUnreadable,
        challengeWithoutMaterial,
        challengeOverRate,
        challengeNotSigned,
        challengeAnswer,
        transactionTimeout,
        requestNotSent,
        verdictUnreadable,
        verdictAccepted,
        verdictRefused,
        offerIgnored,
        offerUnreadable,
        offerIncomplete,
        blockStreamAnswer,
        unblockStreamAnswer,
        enableUdpStreaming,
        disableUdpStreaming,
        hello,
        senderReport,
        receiverReport,
        probeRequest,
        uploadPathSwitch,
        downloadPathSwitch,
        // the shared-key UDP path's reader thread
        datagramTooShort,
        datagramRefused,
        count
    };

    // --- "leafQ" ---
    void startTask(bool& started);
    void houseKeepingTask();
    void onLinkEstablished();
    void onLinkLost();
    void addStream(std::unique_ptr<StreamInfo> stream);
    // Removes the record and frees its token; the sink was detached and told
    // by unregisterStream.
    void removeStream(std::uint16_t clientToken);
    // Sends op 3 for `serverToken` while the connection is up.
    void sendUnregistration(std::uint16_t serverToken);
    // Calls `call` with the stream's sink unless its group has detached it.
    template <typename Call>
    void tellSink(const StreamInfo& stream, Call&& call);
    void sendRegistrations();
    // The handlers of received frames (header in network order) each take
    // the frame's reference and let it go when they return. `requested`:
    // the frame answers a request of the link's still pending on this
    // connection; the lines about other answers are rate-limited.
    bool onRegisterStreamResponse(RefPtr<ReferencedBuffer> frame, bool requested);
    bool onUnregisterStreamResponse(RefPtr<ReferencedBuffer> frame);
    // Sends one stream message if the stream is accepted on this connection;
    // the caller keeps its reference on `buffer`.
    void sendStreamMessage(std::uint16_t clientToken, ReferencedBuffer* buffer, bool allowUdp);
    // Hands a received stream message (op 9) to the stream of its server
    // token.
    void deliverStreamMessage(RefPtr<ReferencedBuffer> frame, bool viaUdp);
    void clearServerTokens();
    void updateUploadPath();
    void sendHello();
    void sendRoundtrip();
    // Sends `message` (op `op`) as a request: a new transaction that times
    // out after `timeoutMs`. A request that could not be written (no buffer,
    // a body over the frame bound) ends its transaction at once with a line,
    // so that it never times out into a dropped connection; false then.
    bool sendRequest(ProtocolUtils::OutboundMessage& message, std::uint16_t op, std::uint32_t timeoutMs);
    bool onRoundtripResponse(RefPtr<ReferencedBuffer> frame, bool requested);
    // Signs the server's challenge with the current member's certificate key
    // and answers with the certificate and the signature, at most
    // kChallengesPerSecond times in any second: each answer costs a
    // signature and opens a transaction, and a relay may challenge at any
    // rate.
    bool onPeerAuthRequest(RefPtr<ReferencedBuffer> frame);
    // The relay's verdict on our answer to its challenge. Its transaction was
    // completed on arrival; "OK" needs no more, any other result is the
    // relay's refusal, which it acts on itself (the link keeps the
    // connection until the relay ends it).
    bool onPeerAuthVerdict(RefPtr<ReferencedBuffer> frame, bool requested);
    // The server's offer of the shared-key UDP path (only when the UDP policy
    // is enabled, and parsed within kUnrequestedFramesPerSecond): a complete
    // offer becomes the pending one and is taken at once or, within a second
    // of the last one taken, when that second ends.
    bool onServerMediaStreamingInfo(RefPtr<ReferencedBuffer> frame);
    // Takes the pending offer, if any, on the connection it came on, in
    // steps that never wait on "leafQ": the lookup of the address it names
    // (lookUpOfferAddress), the check that it is the relay's, the end of the
    // old session and the new session's keys made on "leafUdpPrep"
    // (prepareSession), then its streamer (onSessionPrepared). Taking an
    // offer drops what is left of the work on the one before.
    void takePendingOffer();
    // Starts the lookup of the host `offer` names; onOfferLookupStep polls it.
    void lookUpOfferAddress(RelayControl::MediaStreamingOffer offer);
    void onOfferLookupStep(std::uint64_t generation);
    // Whether `addresses` (those the offer's `address` resolved to) hold the
    // relay's own; when not, after the line that names the address.
    bool isRelayAddress(const std::string& address, const std::vector<std::string>& addresses);
    // Ends the old session (uploads go over the connection from now on) and
    // has the keys of the offered one made off "leafQ".
    void prepareSession(const RelayControl::MediaStreamingOffer& offer, const std::string& peerAddress);
    // The keys of the session prepared for the offer numbered `generation`:
    // its streamer starts once the old sessions' threads have ended, unless
    // a newer offer or the connection's end came first.
    void onSessionPrepared(std::uint64_t generation, std::unique_ptr<SkusKeys> keys);
    // Starts the prepared session's streamer, when its keys are made and no
    // old session's threads are left. A task of its own, queued once the
    // keys are made or the last old session ended: so it comes after
    // everything the old sessions' threads queued (their op 18).
    void startPreparedSession();
    // Clears the server's UDP flag and has the streamer end without waiting
    // for its threads (ending streamers, reaped by reapEndedStreamers), then
    // re-chooses the upload path. "leafQ" carries every upload: it never
    // waits for the threads of a session it leaves, which a loaded machine
    // or the pause between two sockets may hold up.
    void endUdpStreamer();
    // Deletes the ending streamers whose threads have ended, and looks again
    // a little later while any is left; once none is, has the prepared
    // session started, so that an old path's op 18 goes before anything of
    // the new.
    void reapEndedStreamers();
    // Drops the lookup and the preparation of the offer taken last, so that
    // their results, when they come, are dropped too.
    void abandonOfferWork();
    // Clears the server's UDP flag, stops and deletes the streamer and the
    // ending ones, waiting for their threads, and re-chooses the upload
    // path. "leafQ" only: the streamer's own threads call into the link, so
    // they must never be the ones joining it.
    void stopUdpStreamer();
    // Hands the frame on to the handler of its op; the frames of the ops the
    // link only takes note of are let go here, and so are the answers to no
    // pending request beyond kUnrequestedFramesPerSecond.
    bool dispatchInbound(RefPtr<ReferencedBuffer> frame, bool viaUdp);
    // Whether a JSON frame of `op` that answers no pending request may be
    // parsed now, within kUnrequestedFramesPerSecond; when not, after the
    // rate-limited line. Parsing one such frame may cost milliseconds, and a
    // relay may send them at any rate.
    bool mayParseUnrequested(std::uint16_t op);
    // Whether a line about an answer goes out: always for one to a request
    // of the link's own, else when `kind` admits it (`suppressed` then
    // holding the number held back).
    bool admitAnswerLine(bool requested, FrameLine kind, std::uint64_t& suppressed);
    // A debug line noting a frame the link only takes note of.
    void noteFrame(FrameLine kind, const char* text);
    // Any thread: hands a received frame (header in network order) and its
    // reference to "leafQ" for dispatchInbound.
    void submitDispatch(const char* taskName, RefPtr<ReferencedBuffer> frame, bool viaUdp);
    void selectTracker(std::size_t index);
    static bool onTransactionTimeout(std::uint32_t id, Leaf* leaf);
    std::uint32_t transactionTimeoutMs() const;

    // --- any thread ---
    RateLimitedLog& frameLine(FrameLine kind) { return frameLines_[static_cast<std::size_t>(kind)]; }
    // Shuts the connection down (never closes it): its owner, the connection
    // thread, sees the end and tears it down.
    void dropConnection();
    bool networkOnline() const { return networkOnline_(); }
    bool readerRunning() const { return readerRunning_.load(); }
    VpTracker* currentTracker() const { return currentTracker_.load(); }
    // The five keys every event carries, from the current member's active
    // target.
    ConfigurationObjects::VeskapointConnectionDetail connectionDetail() const;
    void raiseConnecting();
    void raisePausing(std::int32_t msToNext, ConnectionDetailReason reason);
    void raiseDisconnected(ConnectionDetailReason reason, bool withMsToNext);
    void raiseConnected(std::uint64_t connectMs);

    // --- the owner's thread ---
    // Stop's bounded wait for the unregistrations handed to the link.
    void waitForUnregistrations();

    // --- "leafReader" ---
    void readerThread();
    void registrationMonitorThread();
    // A wait of the connection thread that stop and a network restoration
    // end early; false when the link stopped meanwhile.
    bool readerPause(std::uint32_t ms);
    void resetTransport();
    // Closes and forgets the connection (shut down first).
    void closeConnection();
    void freeTlsObjects();
    void addPauseJitter();
    void maybeAddPauseJitter(bool a, bool b);
    Attempt attemptConnection(std::uint64_t& connectMs);
    // The TLS context of an attempt (pinned to TLS 1.2 when so set) or, with
    // `quic`, the QUIC context of an attempt on a QUIC member (never pinned);
    // false after its error line, with the security error raised.
    bool setUpContext(bool quic);
    // The values of the attempt's lines: the current member's active target.
    RelayConnector::LineValues attemptLineValues() const;
    // What the attempt does with each step of its connection: the step's
    // line, and the link state it sets. A TCP failure raises its
    // disconnected event, a TLS failure clears the server tokens, adds a
    // jitter step and raises its event; a QUIC failure raises none. A
    // redirect switches the member to the redirect's target. False ends the
    // attempt.
    bool attemptStep(const RelayConnector::Outcome& outcome, StreamConnection* connection,
                     RelayConnector::LineValues& values);
    void followRedirect(const std::string& location);
    void readRelayFrames();
    void readWebSocketFrames();
    // Handles the whole frames `reader` holds; false when the connection
    // must end.
    bool handleWebSocketFrames(WebSocketFrameReader& reader);
    bool takeBinaryFrame(const std::uint8_t* payload, std::size_t size);
    // The read loops' wait for data: 1000 ms (200 ms on QUIC, whose timers
    // the reader's wait also runs), shorter when a failback probe falls due
    // sooner.
    std::uint32_t readWaitMs() const;
    // One step of a read loop: waits for data unless TLS already holds some,
    // then reads up to `size` bytes into `into` (`bytes`: how many landed).
    // again: nothing came, try again; stopped: the link is stopping or
    // offline; ended, tlsError: the connection is over.
    enum class ReadStep { data, again, stopped, ended, tlsError };
    ReadStep readSome(std::uint8_t* into, std::size_t size, std::size_t& bytes);
    // How the relay ended the connection when readSome last returned ended:
    // "closed" (TLS close_notify, or QUIC's close), "reset" (a TCP reset),
    // else null (the link's own shutdown, other errors). "leafReader".
    const char* readEndedBy_ = nullptr;
    void pauseForBadHeader(const std::string& error);
    void logQueuedTlsErrors(int where);
    // A QUIC connection that the relay or the transport ended (its close,
    // a stateless reset, the idle time-out, the stream's end): one line
    // naming the cause, at warning level for an orderly close, else error.
    void logQuicEnd();
    void endReadLoop();
    void submitFrame(const std::uint8_t* data, std::size_t size);
    // Failback (with strategy rollover-with-failback on a member other than
    // the first). "leafReader": starts the schedule after a connection or a
    // failback switch.
    void armFailbackProbe(std::uint64_t now);
    // "leafReader", the read loops' check: when a probe cycle is due and none
    // runs, starts one on "leafProbe" over the members before the current
    // one. `path` names the read loop in the log. Never waits for a probe.
    void startDueFailbackProbe(const char* path);
    // "leafReader": ends the running probe cycle, if any (within one wait
    // step), and joins its thread; its result task is then queued on "leafQ".
    void endFailbackProbe();
    // Whether a probe cycle found a member to fail back to: the read loop
    // ends the connection then.
    bool failbackFound() const { return pendingFailbackIndex_.load() >= 0; }
    // "leafProbe": one cycle over members 0 .. count-1, then its result to
    // "leafQ".
    void failbackProbeThread(std::size_t count);
    // "leafQ": the result of a cycle. A reachable member becomes the pending
    // failback and the connection is shut down so that the read loop ends at
    // once; none backs the schedule off.
    void onFailbackProbeResult(std::int64_t reached);
    // "leafProbe": probes members 0 .. count-1 in order; the first reachable
    // index or -1.
    std::int64_t probeHigherPriorityMembers(std::size_t count);
    // One throw-away connection to `member`'s active target on a socket and
    // TLS object of its own, from the link's current TLS context: TLS
    // handshake and keying material, or for a WebSocket member the upgrade
    // (a redirect is not reachable). Never touches the link's connection.
    bool probeTls(const VpTracker* member);
    // The same over QUIC, from a context of its own built from the member's
    // certificate, key and CAs: handshake and keying material.
    bool probeQuic(const VpTracker* member);
    // "Connect, then close" to `member`'s `target` with `context`.
    bool probeMember(const VpTracker& member, const ConnectionTarget& target, const char* protocol, SSL_CTX* context);
    RelayConnector::LineValues probeLineValues(const VpTracker& member, const ConnectionTarget& target,
                                               const char* protocol) const;
    bool quicAvailable() const;
    std::uint64_t rolloverMs() const;
    bool keepConnecting() const { return readerRunning() && networkOnline(); }
    // A probe goes on while the link runs, the network is up and the read
    // loop that started it has not ended it.
    bool keepProbing() const { return keepConnecting() && !probeEnding_.load(); }
    // A wait of a probe that stop and the end of its cycle cut short; false
    // when the probe must end.
    bool probePause(std::uint32_t ms);

    ILeafNotifications* const sink_;
    void* const sinkContext_;
    const std::string leafId_;
    const std::string deviceId_;
    const std::string nodeId_;

    TaskExecutor executor_;
    std::atomic<std::int32_t> ipResolutionPolicy_{64};
    std::atomic<bool> fipsMode_{false};
    ConfigurationObjects::EngineNetworkingVpUdpStreaming udpStreamingPolicy_;
    bool (*networkOnline_)();

    // "leafQ" state.
    std::atomic<bool> started_{false};
    // From a stop of the started link to the next start: received frames
    // still queued on "leafQ" are let go unread.
    std::atomic<bool> stopping_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> established_{false};
    std::atomic<bool> serverUdpStreamingEnabled_{false};
    // Replaced on "leafQ" under streamerMutex_, which isOutboundQueueEmpty
    // holds while it looks into the streamers' queues; stopped and deleted
    // on "leafQ" outside it. The same for the streamers of sessions the link
    // left, whose threads are ending (endUdpStreamer), and whether a look
    // for their end is queued.
    std::unique_ptr<SharedKeyUdpStreamer> streamer_;
    std::vector<std::unique_ptr<SharedKeyUdpStreamer>> endingStreamers_;
    bool reapQueued_ = false;
    std::mutex streamerMutex_;
    // Stream messages handed to sendStreamBlob whose task has not ended.
    std::atomic<std::uint32_t> blobsOnTheirWay_{0};
    // Unregistrations posted by unregisterStream whose task has not ended,
    // and whether one went to the writer since the last stop.
    std::atomic<std::uint32_t> unregistrationsOnTheirWay_{0};
    std::atomic<bool> unregistrationQueued_{false};
    // The connected relay's numeric address and platform family, taken when
    // the connection is established; the connection's number, counted up when
    // one is established and when it ends.
    std::string relayAddress_;
    std::int32_t relayFamily_ = 0;
    std::uint64_t connectionNumber_ = 0;
    // The newest complete offer not taken yet, whether a task will take it,
    // and when the last one was taken (at most one a second, see
    // onServerMediaStreamingInfo).
    std::optional<RelayControl::MediaStreamingOffer> pendingOffer_;
    bool offerTaskQueued_ = false;
    // Whether the answer to this connection's hello came.
    bool helloAnswered_ = false;
    bool offerTaken_ = false;
    std::uint64_t lastOfferTakenMs_ = 0;
    // The work on the offer taken last. offerGeneration_ numbers it: counted
    // up on "leafQ" with each offer taken and when the work is dropped (the
    // connection's end, stop), and read by "leafUdpPrep", so that the result
    // of an older offer's lookup or keys, coming late, is dropped. The lookup
    // of the offer's address, with the offer and the time it gives up; the
    // streamer made for the offer while its keys are made, with the values
    // of its set-up line.
    std::atomic<std::uint64_t> offerGeneration_{0};
    RefPtr<AsyncAddressResolver> offerLookup_;
    RelayControl::MediaStreamingOffer lookedUpOffer_;
    std::uint64_t offerLookupDeadlineMs_ = 0;
    struct PreparedSession {
        std::unique_ptr<SharedKeyUdpStreamer> streamer;
        // Made, while old sessions' threads end.
        std::unique_ptr<SkusKeys> keys;
        std::string peerAddress;
        std::uint16_t port = 0;
        std::uint64_t sessionId = 0;
    };
    PreparedSession preparing_;
    // Makes the keys of offered sessions ("leafUdpPrep"), one at a time;
    // started by "leafQ" with the first, stopped by the destructor.
    TaskExecutor preparer_;
    bool uploadPathLogged_ = false;
    bool uploadViaUdp_ = false;
    bool downloadPathLogged_ = false;
    bool downloadViaUdp_ = false;
    TransactionManager transactions_;
    // The challenges answered and the unrequested frames parsed lately.
    RateWindow<kChallengesPerSecond> challengesAnswered_;
    RateWindow<kUnrequestedFramesPerSecond> unrequestedParsed_;
    std::list<std::unique_ptr<StreamInfo>> streams_;
    std::unordered_map<std::uint16_t, StreamInfo*> streamsByClientToken_;
    std::unordered_map<std::uint16_t, StreamInfo*> streamsByServerToken_;

    // The streams' tokens and ids, under registrationsMutex_ (any thread):
    // registerStream refuses a second stream of the same ids and hands out
    // tokens here without waiting for "leafQ". A token stays taken until its
    // record is removed on "leafQ", so one token never names two streams.
    std::mutex registrationsMutex_;
    std::uint16_t tokenCounter_ = 0;
    std::unordered_map<std::uint16_t, Registration> registrations_;

    // The cluster, its trackers (built before start, never resized while
    // started) and the member in use. The targets of a tracker change on
    // "leafReader" (redirects) under targetMutex_, which readers on other
    // threads take too.
    ConfigurationObjects::VeskapointCluster cluster_;
    std::vector<std::unique_ptr<VpTracker>> trackers_;
    std::atomic<VpTracker*> currentTracker_{nullptr};
    mutable std::mutex targetMutex_;

    // Connection thread state.
    std::thread reader_;
    std::atomic<bool> readerRunning_{false};
    OndrixSemaphore readerStarted_;
    OndrixSemaphore readerStopped_;
    OndrixSemaphore readerWake_;
    std::atomic<std::int32_t> pauseMs_{0};
    std::atomic<bool> networkRestored_{false};
    std::atomic<bool> securityError_{false};
    bool tls12Only_ = false;
    SSL_CTX* tlsContext_ = nullptr;
    // Made per attempt on a QUIC member; freed with tlsContext_.
    SSL_CTX* quicContext_ = nullptr;
    // Created and closed by "leafReader" only; other threads take
    // connectionMutex_ to shut it down. A TlsStreamConnection, or a
    // QuicStreamConnection when overQuic_.
    std::unique_ptr<StreamConnection> connection_;
    bool overQuic_ = false;
    mutable std::mutex connectionMutex_;
    sockaddr_storage serverAddress_{};
    std::uint8_t keyingMaterial_[kKeyingMaterialSize] = {};
    // Bytes that arrived behind the upgrade answer: the first WebSocket frames.
    std::vector<std::uint8_t> upgradeLeftover_;
    std::size_t memberIndex_ = 0;
    std::uint64_t rolloverTimeMs_ = 10000;
    // The failback schedule and its finding: armed by "leafReader" while no
    // probe cycle runs, advanced by "leafQ" with a cycle's result, read by
    // the read loops.
    std::atomic<std::int64_t> pendingFailbackIndex_{-1};
    std::atomic<std::uint64_t> nextFailbackProbeMs_{static_cast<std::uint64_t>(-1)};
    std::atomic<std::uint64_t> failbackIntervalMs_{5000};

    // Failback probe thread: started and joined by "leafReader" only.
    std::thread prober_;
    std::atomic<bool> probeEnding_{false};
    OndrixSemaphore probeWake_;

    // Registration monitor.
    std::thread monitor_;
    std::atomic<bool> monitorRunning_{false};
    OndrixSemaphore registrationWake_;
    OndrixSemaphore monitorStarted_;
    OndrixSemaphore monitorStopped_;

    // Outbound frames (messagePool_) and received frames (packetPool_); both
    // outlive the writer and every task that holds their buffers.
    std::unique_ptr<BufferPool> messagePool_;
    BufferPool packetPool_;
    // Pongs may wait for the writer in at most half of packetPool_'s buffers,
    // the rest are for received frames ("leafReader").
    std::size_t maxPongsWaiting_ = kMaxPongsWaiting;
    TcpSslSocketWriter writer_;
    std::string lastError_;

    std::array<RateLimitedLog, static_cast<std::size_t>(FrameLine::count)> frameLines_;
    // The clock of frameLines_, given to every streamer for its own lines.
    RateLimitedLog::Clock logClock_;
    OfferHooks offerHooks_;
};
