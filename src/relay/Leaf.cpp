// The relay link object: life cycle, the registration monitor, housekeeping,
// the link's events, the stream table and the handling of received frames.
// The connection thread is in LeafConnection.cpp, its read loops in
// LeafReading.cpp.
#include "relay/Leaf.h"

#include <ondrix/ondrix.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <type_traits>
#include <utility>

#include "crypto/CertificateReference.h"
#include "crypto/CryptoRandom.h"
#include "crypto/Signer.h"
#include "foundation/AsyncAddressResolver.h"
#include "foundation/Clock.h"
#include "foundation/Encoding.h"
#include "foundation/CountedPlace.h"
#include "foundation/Environment.h"
#include "foundation/Logger.h"
#include "foundation/NetworkOnline.h"
#include "foundation/RefPtr.h"
#include "foundation/StringUtils.h"
#include "foundation/Uuid.h"
#include "group/ILeafNotifications.h"
#include "net/StreamConnection.h"
#include "platform/Sockets.h"
#include "relay/LeafConnectionSteps.h"
#include "relay/ProtocolUtils.h"
#include "relay/RelayControlMessages.h"
#include "relay/SharedKeyUdpStreamer.h"
#include "relay/SkusKeys.h"

namespace {

constexpr const char* kTag = "Leaf";

// Built once on first use and shared afterwards; sendHello sends the list as it stands.
const std::vector<std::string>& helloCapabilities() {
    static const std::vector<std::string> capabilities = {
        "udpStreaming",           "sharedKeyAes256FullIv",   "sharedKeyAes256IdxIv",
        "sharedKeyChaCha20FullIv", "sharedKeyChaCha20IdxIv", "noMessageSigning"};
    return capabilities;
}

// The ops that answer a request of the link's (ops 1, 3, 10 and 25 in turn).
bool isAnswerOp(std::uint16_t op) {
    // dispatchInbound uses this to tell answers from other frames: an answer that matches no
    // pending request must pass the rate limit in mayParseUnrequested before it is parsed.
    return op == ProtocolUtils::opRegisterStreamResponse || op == ProtocolUtils::opUnregisterStreamResponse ||
           op == ProtocolUtils::opRoundtripResponse || op == ProtocolUtils::opPeerAuthResponse;
}

const char* streamPathText(bool udp) {
    return udp ? "UDP (SKU)" : "TCP (multiplexed forwardStreamMessage)";
}

// The shortest time between two offers of the shared-key UDP path taken.
constexpr std::uint64_t kOfferIntervalMs = 1000;
// How often "leafQ" looks whether the lookup of an offer's address answered,
// and whether the threads of a session it left have ended.
constexpr std::uint64_t kOfferLookupPollMs = 10;
constexpr std::uint64_t kEndingStreamerPollMs = 10;

// Whether an offer's address can name a host at all: 1 to 253 visible ASCII
// characters (names and address literals have no others).
bool mayNameAHost(const std::string& text) {
    // The accepted range is 0x21 to 0x7E. A byte above 0x7F fails either way: it is negative where
    // char is signed and too large where it is not.
    return !text.empty() && text.size() <= 253 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// What "leafUdpPrep" needs to make the keys of an offered session; the
// password copy is wiped when the job goes, run or not.
struct SessionKeysJob {
    std::int32_t cryptoType = 0;
    std::string password;
    std::uint16_t ivPoolBytes = 0;
    std::string tag;
    // abandonOfferWork may destroy the streamer while the job still waits, so this pointer is an
    // identity to print and must not be followed.
    const void* owner = nullptr;  // the streamer they are for, named in the lines
    bool debug = false;
    // Copied from offerHooks_.beforeSessionPreparation; runs on "leafUdpPrep" just before the keys
    // are made. Null means no hook.
    void (*hook)() = nullptr;

    SessionKeysJob() = default;
    // Declaring the moves removes the copy operations, so the job, and the password in it, can be
    // handed on to the preparer's task but not duplicated.
    SessionKeysJob(SessionKeysJob&&) = default;
    SessionKeysJob& operator=(SessionKeysJob&&) = default;
    ~SessionKeysJob() { OPENSSL_cleanse(password.data(), password.size()); }

    std::unique_ptr<SkusKeys> make() const {
        if (hook != nullptr) {
            hook();
        }
        return SkusKeys::make(cryptoType, password, ivPoolBytes, tag.c_str(), owner, debug);
    }
};

// An event's detail as the sink takes it.
LeafDetail wrapped(const ConfigurationObjects::VeskapointConnectionDetail& detail) {
    LeafDetail event;
    detail.writeWrapped(event);
    return event;
}

}  // namespace

// Calls into a stream's sink while holding the slot's mutex. unregisterStream clears the slot
// under the same mutex, so once it has done so no call is running in the sink and no new one
// starts. The mutex is not recursive: a sink must not unregister its own stream from inside such a
// call.
template <typename Call>
void Leaf::tellSink(const StreamInfo& stream, Call&& call) {
    std::lock_guard<std::mutex> lock(stream.sink->mutex);
    if (stream.sink->sink != nullptr) {
        call(*stream.sink->sink);
    }
}

// Starts "leafQ" but no connection; setCluster and start do the rest. The stream table, the offer
// state and the transactions' handlers live on "leafQ", whose tasks run one after another, which
// is why most of that state has no lock.
Leaf::Leaf(ILeafNotifications* sink, void* context, std::string deviceId, std::string nodeId)
    : sink_(sink),
      sinkContext_(context),
      leafId_(Utils::newUuidString()),
      deviceId_(std::move(deviceId)),
      nodeId_(std::move(nodeId)),
      networkOnline_(&NetworkOnline::isOnline),
      messagePool_(std::make_unique<BufferPool>()) {
    executor_.setName("leafQ");
    executor_.start(1);
}

// stop comes first because it still runs a task on "leafQ" and waits for it. The two token maps
// hold plain pointers into streams_ and are emptied before the records they point to are
// destroyed.
Leaf::~Leaf() {
    stop();
    executor_.stop();
    // After "leafQ": nothing starts it again, and the keys it may still be
    // making find "leafQ" closed.
    preparer_.stop();
    streamsByClientToken_.clear();
    streamsByServerToken_.clear();
    streams_.clear();
    trackers_.clear();
}

// Applies the same limits to the pool for the link's messages and to the one for received
// datagrams. The limit of waiting pongs is half of maxActive but at least 1: maxActive 100 gives
// 50, 1 gives 1, and 0 selects kMaxPongsWaiting.
void Leaf::setPoolLimits(std::uint32_t maxPooled, std::uint32_t maxActive) {
    for (BufferPool* pool : {messagePool_.get(), &packetPool_}) {
        pool->setMaxPooled(maxPooled);
        pool->setMaxActive(maxActive);
    }
    maxPongsWaiting_ = maxActive == 0 ? kMaxPongsWaiting : std::max<std::size_t>(maxActive / 2, 1);
}

// Stored without a lock and read on "leafQ", so it has to be set before the link starts.
void Leaf::setUdpStreamingPolicy(const ConfigurationObjects::EngineNetworkingVpUdpStreaming& policy) {
    udpStreamingPolicy_ = policy;
}

// Null brings back the built-in check, so the pointer can be called without a test.
void Leaf::setNetworkOnlineSource(bool (*networkOnline)()) {
    networkOnline_ = networkOnline != nullptr ? networkOnline : &NetworkOnline::isOnline;
}

// The clock is also kept, because prepareSession passes it to each streamer it creates later.
void Leaf::setLogClock(const RateLimitedLog::Clock& clock) {
    logClock_ = clock;
    for (RateLimitedLog& line : frameLines_) {
        line.setClock(clock);
    }
}

// ---------------------------------------------------------------------------
// Cluster

bool Leaf::setCluster(const ConfigurationObjects::VeskapointCluster& cluster) {
    // Held for the whole exchange: getCurrentServerHost, getCurrentServerAddress and
    // connectionDetail follow the tracker pointer under this mutex and must not meet a tracker
    // that is being destroyed.
    std::lock_guard<std::mutex> lock(targetMutex_);
    if (started_.load()) {
        LOGE(kTag, "{%p} cannot change the cluster of a started link", static_cast<void*>(this));
        return false;
    }
    cluster_ = cluster;
    // Clearing the list destroys the tracker that currentTracker_ points to, so the pointer is
    // reset with it. When building the new list fails it stays null, and startTask then refuses to
    // start the link.
    trackers_.clear();
    currentTracker_.store(nullptr);
    if (!buildLeafTrackers(cluster, trackers_)) {
        return false;
    }
    // Relies on buildLeafTrackers leaving at least one tracker in the list when it returns true.
    currentTracker_.store(trackers_.front().get());
    return true;
}

// Compares with the cluster last handed to setCluster, even when no trackers could be built from
// it.
bool Leaf::isSameCluster(const ConfigurationObjects::VeskapointCluster& cluster) const {
    std::lock_guard<std::mutex> lock(targetMutex_);
    return isSameLeafCluster(cluster_, cluster);
}

// An index past the end leaves the current tracker in place, so a selection cannot turn a usable
// target into a null one.
void Leaf::selectTracker(std::size_t index) {
    if (index < trackers_.size()) {
        currentTracker_.store(trackers_[index].get());
    }
}

// Gives the tracker's active host as a copy made under the lock, or an empty string when no
// tracker is selected. getCurrentServerAddress differs in that it reports the configured address
// and port.
std::string Leaf::getCurrentServerHost() {
    std::lock_guard<std::mutex> lock(targetMutex_);
    const VpTracker* tracker = currentTracker();
    return tracker != nullptr ? tracker->activeHost() : std::string();
}

std::string Leaf::getCurrentServerAddress() {
    std::lock_guard<std::mutex> lock(targetMutex_);
    const VpTracker* tracker = currentTracker();
    if (tracker == nullptr) {
        return std::string();
    }
    return tracker->configuration.host.address + ":" + std::to_string(tracker->configuration.host.port);
}

// A missing tracker and a configured value of 0 or less both give ten seconds: 2500 stays 2500,
// while 0 and -1 become 10000. Requests therefore never go out with a zero timeout.
std::uint32_t Leaf::transactionTimeoutMs() const {
    const VpTracker* tracker = currentTracker();
    const std::int32_t ms = tracker != nullptr ? tracker->configuration.transactionTimeoutMs : 0;
    return ms > 0 ? static_cast<std::uint32_t>(ms) : 10000u;
}

// ---------------------------------------------------------------------------
// Start and stop

bool Leaf::start() {
    // Only the owner starts and stops the link: a started link stays so
    // meanwhile, and its "leafQ" may be kept busy by its relay.
    if (started_.load()) {
        return true;
    }
    bool started = false;
    // The task writes to a local variable through a reference, which holds because this call waits
    // for it. If the task does not run, the result stays false.
    executor_.submitAndWait("start", [this, &started] { startTask(started); });
    return started;
}

// Runs on "leafQ" and repeats the check of start, since another start may have been queued ahead
// of it. `started` is set to true as the last step, so the early returns below report failure
// without touching it.
void Leaf::startTask(bool& started) {
    if (started_.load()) {
        started = true;
        return;
    }
    if (currentTracker() == nullptr) {
        LOGE(kTag, "{%p} no usable cluster member - the link does not start", static_cast<void*>(this));
        return;
    }
    // Only the exact text "1.2" selects TLS 1.2; every other value, also a mistyped one, leaves
    // the link at 1.3.
    const std::string version = Utils::getEnvString("ONDRIX_TLS_VERSION", "1.3");
    tls12Only_ = version == "1.2";
    if (tls12Only_) {
        LOGI(kTag, "{%p} using TLSv1.2", static_cast<void*>(this));
    } else {
        LOGI(kTag, "{%p} using TLSv1.3", static_cast<void*>(this));
    }
    if (TLS_client_method() == nullptr) {
        freeTlsObjects();
        LOGE(kTag, "{%p} TLS_client_method() failed", static_cast<void*>(this));
        return;
    }

    LOGD(kTag, "{%p} starting", static_cast<void*>(this));
    // Cleared before the threads exist. Left set from an earlier stop, it would make
    // submitDispatch's tasks drop the frames of the new connection.
    stopping_.store(false);
    // The connection thread starts from the first member, also after an
    // earlier run rolled over.
    selectTracker(0);
    connected_.store(false);
    established_.store(false);
    // The signals of an earlier run are reset before the thread is made; a stale "stopped" signal
    // would let the next stop pass its wait while the thread is still running.
    readerStarted_.reset();
    readerStopped_.reset();
    readerWake_.reset();
    readerRunning_.store(true);
    reader_ = std::thread([this] { readerThread(); });
    // "leafQ" stands still during this wait, so the reader must signal its start before it waits
    // for a task of "leafQ".
    readerStarted_.wait();

    monitorStarted_.reset();
    monitorStopped_.reset();
    registrationWake_.reset();
    monitorRunning_.store(true);
    monitor_ = std::thread([this] { registrationMonitorThread(); });
    monitorStarted_.wait();
    // Set last. Tasks that test started_ and are queued by the two new threads come behind this
    // one on "leafQ", so they find it set.
    started_.store(true);
    started = true;
}

// Ends the link in the order its parts depend on each other: unregistrations are written while the
// connection is up, then the monitor, the connection thread, the writer and the UDP session go,
// and the TLS objects last. It must not be called from "leafQ", because it waits for a task there.
void Leaf::stop() {
    LOGD(kTag, "{%p} stopping...", static_cast<void*>(this));
    if (started_.load()) {
        waitForUnregistrations();
    }
    // The exchange lets one caller per start do the teardown; a repeated stop, such as the
    // destructor's after an explicit one, skips it.
    if (started_.exchange(false)) {
        // Set before the waits below: frames still queued for dispatch are then released without
        // being handled, which shortens the queue that the last task here must wait for.
        stopping_.store(true);
        monitorRunning_.store(false);
        registrationWake_.notify();
        monitorStopped_.wait();
        if (monitor_.joinable()) {
            monitor_.join();
        }

        // The flag is cleared before the wake-ups, so the thread finds it cleared when it wakes. A
        // pause, a probe wait and a blocking read each need their own way out: the two signals and
        // the shutdown of the connection.
        readerRunning_.store(false);
        readerWake_.notify();
        probeWake_.notify();
        dropConnection();
        readerStopped_.wait();
        if (reader_.joinable()) {
            reader_.join();
        }

        // The connection thread has ended by now. It is what brings a link up, and
        // onLinkEstablished starts the writer, so nothing can start the writer again behind this
        // stop.
        writer_.stop();
        // The offer state and streamer_ are changed on "leafQ" alone, so their teardown runs there
        // too. Once this returns, the tasks queued ahead of it have finished as well.
        executor_.submitAndWait("stopUdpStreamer", [this] {
            abandonOfferWork();
            stopUdpStreamer();
        });
        freeTlsObjects();
    }
    LOGD(kTag, "{%p} stopped", static_cast<void*>(this));
}

// Gives stream unregistrations time to leave before the connection is cut. When none is being sent
// the function returns at once, even with other data in the writer. Otherwise it polls every
// millisecond until the tasks are done and the whole writer is empty, or until the deadline
// passes.
void Leaf::waitForUnregistrations() {
    if (unregistrationsOnTheirWay_.load() == 0 && !unregistrationQueued_.load()) {
        return;
    }
    // A precise deadline: whole-millisecond clock reads could cut the wait short.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopUnregistrationWaitMs);
    while (unregistrationsOnTheirWay_.load() != 0 || !writer_.isEmpty()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            LOGW(kTag, "{%p} stop exceeded wait time of %u milliseconds waiting for stream unregistrations to be written",
                 static_cast<void*>(this), static_cast<unsigned>(kStopUnregistrationWaitMs));
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Cleared also after a timeout, so that a later stop does not wait again for unregistrations
    // of this run.
    unregistrationQueued_.store(false);
}

// Turns wake-ups into registration passes on "leafQ"; the thread itself touches no stream. Several
// wake-ups may end in one pass without loss, since sendRegistrations looks at every stream.
void Leaf::registrationMonitorThread() {
    PlatformSetThreadName("leafRegMonitor");
    LOGD(kTag, "{%p} registration monitor started", static_cast<void*>(this));
    monitorStarted_.notify();
    while (monitorRunning_.load()) {
        registrationWake_.wait();
        // stop uses the same signal to end the thread, so the flag is read again before a pass is
        // queued.
        if (monitorRunning_.load()) {
            executor_.submit("registrationMonitorThread", [this] { sendRegistrations(); });
        }
    }
    LOGD(kTag, "{%p} registration monitor stopped", static_cast<void*>(this));
    monitorStopped_.notify();
}

// Does no more than queue the work, so the caller's thread neither waits nor touches the state of
// "leafQ".
void Leaf::performHouseKeeping() {
    executor_.submit("performHouseKeeping", [this] { houseKeepingTask(); });
}

void Leaf::houseKeepingTask() {
    if (!started_.load()) {
        return;
    }
    // With the link up, overdue requests are looked for and the UDP session gets its own upkeep.
    if (connected_.load() && established_.load()) {
        transactions_.sweep();
        if (streamer_ != nullptr) {
            streamer_->performHouseKeeping();
        }
        updateUploadPath();
    } else {
        // Without a connection no answer can come, so pending requests are ended here and do not
        // run into a timeout that would drop the next connection.
        transactions_.cancelAll();
    }
}

// A return of the network cuts short the pause between connection attempts. The two values are
// stored before the signal, so the woken thread sees them. A loss of the network is logged and
// changes nothing here; the connection's own end reports it.
void Leaf::setNetworkConnected(bool connected) {
    LOGD(kTag, "networkConnected: %s", connected ? "connected" : "disconnected");
    if (connected) {
        pauseMs_.store(0);
        networkRestored_.store(true);
        readerWake_.notify();
    }
}

bool Leaf::isOutboundQueueEmpty() {
    // A message counted here is not in either queue yet; once its task has
    // ended it is in one of them, or sent, or dropped.
    if (blobsOnTheirWay_.load() != 0 || unregistrationsOnTheirWay_.load() != 0 || !writer_.isEmpty()) {
        return false;
    }
    // streamer_ and endingStreamers_ are changed on "leafQ" under this mutex, while this method
    // may run on another thread.
    std::lock_guard<std::mutex> lock(streamerMutex_);
    // A session the link left still sends what it had queued as it ends.
    return (streamer_ == nullptr || streamer_->isEmpty()) &&
           std::all_of(endingStreamers_.begin(), endingStreamers_.end(),
                       [](const std::unique_ptr<SharedKeyUdpStreamer>& ending) { return ending->isEmpty(); });
}

// Returns a copy of kKeyingMaterialSize bytes, taken under the connection's lock so that it cannot
// mix the bytes of two connections.
std::vector<std::uint8_t> Leaf::keyingMaterial() const {
    std::lock_guard<std::mutex> lock(connectionMutex_);
    return std::vector<std::uint8_t>(keyingMaterial_, keyingMaterial_ + kKeyingMaterialSize);
}

// Shuts the connection down but leaves connection_ in place. The lock keeps the pointer from
// changing between the test and the call, as callers come from "leafQ" and from the thread that
// stops the link.
void Leaf::dropConnection() {
    std::lock_guard<std::mutex> lock(connectionMutex_);
    if (connection_ != nullptr) {
        connection_->shutdown();
    }
}

// Adds 0 to 1499 ms of chance so that many links do not reconnect in step, then keeps the result
// within 400 to 30000. A pause of 1000 becomes 1000 to 2499, 0 becomes 400 to 1499, and 29500 ends
// at 30000 at most. The sum is made in 64 bits, so a large pause cannot overflow before it is
// limited.
std::int32_t Leaf::withPauseJitter(std::int32_t pauseMs) {
    std::int64_t pause = static_cast<std::int64_t>(pauseMs) + randomUint32() % 1500u;
    if (pause < 400) {
        pause = 400;
    } else if (pause > 30000) {
        pause = 30000;
    }
    return static_cast<std::int32_t>(pause);
}

// Gives 15000 to 44999 ms: the remainder is at most 29999. The limit of 30000 in withPauseJitter
// does not apply here.
std::int32_t Leaf::securityPauseMs() {
    return static_cast<std::int32_t>(randomUint32() % 30000u + 15000u);
}

// ---------------------------------------------------------------------------
// Connection up and down ("leafQ")

void Leaf::onLinkEstablished() {
    // "leafReader" waits for this task: the address is the connection's.
    relayAddress_ = leafsteps::numericAddressText(serverAddress_);
    // The family of the live connection decides which addresses an offer's lookup asks for and
    // which kind of socket the UDP session uses.
    relayFamily_ = serverAddress_.ss_family == AF_INET6 ? platform::kFamilyIpv6 : platform::kFamilyIpv4;
    // A delayed takePendingOffer task remembers the number it was queued under, so one left from
    // an earlier connection finds a different number and does nothing.
    ++connectionNumber_;
    pendingOffer_.reset();
    offerTaskQueued_ = false;
    helloAnswered_ = false;
    // Started before the link is marked as established, because the tasks that test those flags
    // write their frames to this queue.
    writer_.start(connection_.get());
    // Server tokens are valid for one connection. With them cleared, the registration pass after
    // the wake-up below registers every stream again.
    clearServerTokens();
    transactions_.cancelAll();
    connected_.store(true);
    established_.store(true);
    // Queued before the monitor is woken, so the hello stands on "leafQ" ahead of the
    // registrations that this wake-up leads to.
    executor_.submit("sendHello", [this] { sendHello(); });
    registrationWake_.notify();
}

// Tells the sinks and the group that the link is gone and drops what belonged to this connection.
// The stream records stay in streams_, which lets the next onLinkEstablished register them again
// without help from the group.
void Leaf::onLinkLost() {
    transactions_.cancelAll();
    connected_.store(false);
    established_.store(false);
    for (const auto& stream : streams_) {
        tellSink(*stream, [&](IStreamNotifications& sink) {
            sink.onStreamDisconnected(this, stream->clientToken, sdrLinkLost);
        });
    }
    // The network state is asked at this moment, so that the group can tell a missing network from
    // a relay that ended the connection.
    raiseDisconnected(networkOnline() ? cdrStoppingOrEnded : cdrNetworkNotAvailable, false);
    clearServerTokens();
    // An offer still waiting was made for this connection; a task queued to
    // take it finds another connection number and does nothing.
    ++connectionNumber_;
    pendingOffer_.reset();
    offerTaskQueued_ = false;
    relayAddress_.clear();
    // The UDP session was offered over this connection and ends with it; the generation is
    // advanced first, so results still on their way are ignored.
    abandonOfferWork();
    stopUdpStreamer();
}

// Called when a request got no answer in time. The work is queued on "leafQ", since it touches the
// stream table; the return value tells whether the task was accepted.
bool Leaf::onTransactionTimeout(std::uint32_t id, Leaf* leaf) {
    return leaf->executor_.submit("onTransactionTimeout", [leaf, id] {
        // A relay that leaves many requests unanswered times out many at once.
        leaf->frameLine(FrameLine::transactionTimeout)
            .write(ILogger::kError, kTag, "{%p} transaction timeout on txn %u, dropping connection",
                   static_cast<void*>(leaf), static_cast<unsigned>(id));
        // The shutdown makes the connection end. Clearing the tokens stops stream messages at
        // once, since sendStreamMessage drops data for a stream without a server token.
        leaf->dropConnection();
        leaf->clearServerTokens();
    });
}

// ---------------------------------------------------------------------------
// Events

ConfigurationObjects::VeskapointConnectionDetail Leaf::connectionDetail() const {
    // The lock covers all reads through the tracker, so host, port, protocol and path come from
    // the same member. Without a tracker, the internal id and the text "(unknown)" are what the
    // event carries.
    std::lock_guard<std::mutex> lock(targetMutex_);
    const VpTracker* tracker = currentTracker();
    ConfigurationObjects::VeskapointConnectionDetail detail;
    detail.internalId = leafId_;
    if (tracker != nullptr) {
        detail.host = tracker->activeHost();
        detail.port = tracker->activePort();
        detail.protocol = tracker->activeProtocolName();
        detail.path = tracker->activePath();
    } else {
        detail.protocol = "(unknown)";
    }
    return detail;
}

void Leaf::raiseConnecting() {
    if (sink_ != nullptr) {
        sink_->onLeafConnecting(this, sinkContext_, wrapped(connectionDetail()));
    }
}

// Starts from the common detail and adds what this event knows. Each optional field has a flag
// beside it, which must be set along with the value for the field to count.
void Leaf::raisePausing(std::int32_t msToNext, ConnectionDetailReason reason) {
    if (sink_ != nullptr) {
        ConfigurationObjects::VeskapointConnectionDetail detail = connectionDetail();
        detail.withMsToNextConnectionAttempt = true;
        detail.msToNextConnectionAttempt = msToNext;
        detail.withReason = true;
        detail.reason = reason;
        sink_->onLeafPausingConnectionAttempt(this, sinkContext_, wrapped(detail));
    }
}

void Leaf::raiseDisconnected(ConnectionDetailReason reason, bool withMsToNext) {
    if (sink_ != nullptr) {
        ConfigurationObjects::VeskapointConnectionDetail detail = connectionDetail();
        detail.withMsToNextConnectionAttempt = withMsToNext;
        detail.withReason = true;
        detail.reason = reason;
        sink_->onLeafDisconnected(this, sinkContext_, wrapped(detail));
    }
}

void Leaf::raiseConnected(std::uint64_t connectMs) {
    if (sink_ != nullptr) {
        ConfigurationObjects::VeskapointConnectionDetail detail = connectionDetail();
        detail.withConnectMs = true;
        detail.connectMs = connectMs;
        sink_->onLeafConnected(this, sinkContext_, wrapped(detail));
    }
}

// ---------------------------------------------------------------------------
// Streams (the group's thread and "leafQ")

std::uint16_t Leaf::registerStream(const RelayStreamRegistration& registration) {
    void* self = this;
    if (registration.sink == nullptr) {
        LOGE(kTag, "{%p} stream without a sink refused", self);
        return 0;
    }
    // The record is built on the caller's thread and handed to "leafQ" whole. The sink sits in a
    // shared slot of its own, so unregisterStream can cut it off without touching the record.
    auto stream = std::make_unique<StreamInfo>();
    stream->sink = std::make_shared<SinkSlot>();
    stream->sink->sink = registration.sink;
    // The relay groups streams by mission (the key the group registers
    // with) and names each by its group.
    stream->missionId = registration.streamKey;
    stream->streamId = registration.label;
    stream->multicastReflectRxAddress = registration.rxAddress;
    stream->multicastReflectRxPort = static_cast<std::uint16_t>(registration.rxPort);
    stream->multicastReflectTxAddress = registration.txAddress;
    stream->multicastReflectTxPort = static_cast<std::uint16_t>(registration.txPort);
    // Bit 0 of the flags; the other bits are not looked at.
    stream->forwardToUnicastMesh = (registration.flags & 1) != 0;
    stream->securityLevel = registration.securityLevel;
    std::uint16_t token = 0;
    {
        std::lock_guard<std::mutex> lock(registrationsMutex_);
        for (const auto& [taken, known] : registrations_) {
            // Only attached entries count as duplicates. A group that left may therefore register
            // the same stream again at once, while the removal of its old entry is still queued.
            if (known.attached && known.missionId == stream->missionId && known.streamId == stream->streamId) {
                LOGE(kTag, "{%p} stream already registered", self);
                return 0;
            }
        }
        // With 65535 entries all tokens from 1 to 65535 are taken, and the search below would not
        // end.
        if (registrations_.size() >= 0xFFFF) {
            LOGE(kTag, "{%p} no stream token free", self);
            return 0;
        }
        // The counter wraps after 65535 registrations: 0 and tokens still
        // taken are skipped, so a token always names one stream.
        do {
            ++tokenCounter_;
        } while (tokenCounter_ == 0 || registrations_.count(tokenCounter_) != 0);
        token = tokenCounter_;
        // The entry must exist before the task is queued: addStream looks it up and takes a
        // missing one to mean that the group has left.
        registrations_[token] = Registration{stream->missionId, stream->streamId, stream->sink};
    }
    stream->clientToken = token;
    if (!executor_.submit("registerStream",
                          [this, held = std::move(stream)]() mutable { addStream(std::move(held)); })) {
        // The task was refused, so no addStream will follow; the token is given back and 0 reports
        // the failure.
        std::lock_guard<std::mutex> lock(registrationsMutex_);
        registrations_.erase(token);
        return 0;
    }
    return token;
}

void Leaf::addStream(std::unique_ptr<StreamInfo> stream) {
    {
        // A stream its group has left already is never registered with the
        // relay; its removal follows.
        std::lock_guard<std::mutex> lock(registrationsMutex_);
        const auto it = registrations_.find(stream->clientToken);
        if (it == registrations_.end() || !it->second.attached) {
            return;
        }
    }
    StreamInfo* record = stream.get();
    // The vector owns the records through pointers, so their addresses stay the same when it
    // grows. That is what allows the token maps to keep plain pointers to them.
    streams_.push_back(std::move(stream));
    streamsByClientToken_[record->clientToken] = record;
    // Leads to a registration now if the link is up; if it is down, the pass does nothing and
    // onLinkEstablished wakes the monitor later.
    registrationWake_.notify();
}

// Detaches the group's sink before it returns and leaves the rest to "leafQ". The steps are: mark
// the entry, empty the slot, tell the sink for the last time, queue the removal.
void Leaf::unregisterStream(std::uint16_t token) {
    std::shared_ptr<SinkSlot> slot;
    {
        std::lock_guard<std::mutex> lock(registrationsMutex_);
        const auto it = registrations_.find(token);
        if (it == registrations_.end() || !it->second.attached) {
            LOGD(kTag, "{%p} stream not registered", static_cast<void*>(this));
            return;
        }
        // Makes a second call with this token return early and keeps addStream from adding a
        // stream that is still queued. The entry itself stays until removeStream, so the token
        // cannot be given out again while a record may still carry it.
        it->second.attached = false;
        slot = it->second.slot;
    }
    IStreamNotifications* sink = nullptr;
    {
        // Waits for a call into this sink that "leafQ" may be making.
        std::lock_guard<std::mutex> lock(slot->mutex);
        // Not null here: registerStream refuses a null sink, and the mark set above lets one
        // caller through per token.
        sink = std::exchange(slot->sink, nullptr);
    }
    // Made after the mutex is released, on the caller's thread. The slot is already empty, so this
    // is the last call the sink gets for this stream.
    sink->onStreamDisconnected(this, token, sdrUnregistered);
    if (!executor_.submit("unregisterStream",
                          [this, token, counted = CountedPlace::take(unregistrationsOnTheirWay_)] {
                              removeStream(token);
                          })) {
        std::lock_guard<std::mutex> lock(registrationsMutex_);
        registrations_.erase(token);
    }
}

// Removes the record first and frees the token after it, so a new stream with the same token
// cannot meet the old record. Without a record, because addStream skipped it, just the
// registration entry goes. If the relay has not answered the registration yet there is no server
// token to give back; onRegisterStreamResponse unregisters the stream when that answer comes.
void Leaf::removeStream(std::uint16_t clientToken) {
    auto it = streams_.begin();
    while (it != streams_.end() && (*it)->clientToken != clientToken) {
        ++it;
    }
    std::uint16_t serverToken = 0;
    if (it != streams_.end()) {
        serverToken = (*it)->serverToken;
        streamsByClientToken_.erase(clientToken);
        if (serverToken != 0) {
            streamsByServerToken_.erase(serverToken);
        }
        streams_.erase(it);
    }
    {
        std::lock_guard<std::mutex> lock(registrationsMutex_);
        registrations_.erase(clientToken);
    }
    if (serverToken != 0) {
        sendUnregistration(serverToken);
    }
}

void Leaf::sendUnregistration(std::uint16_t serverToken) {
    // On a link that is down there is nothing to take back: server tokens end with their
    // connection.
    if (!started_.load() || !connected_.load() || !established_.load()) {
        return;
    }
    const std::uint32_t timeoutMs = transactionTimeoutMs();
    LOGD(kTag, "{%p} sending stream unregistration, ttms=%d", static_cast<void*>(this), static_cast<int>(timeoutMs));
    ProtocolUtils::OutboundMessage message(messagePool_.get(), &writer_, ProtocolUtils::opUnregisterStream);
    message.set("serverToken", std::uint64_t{serverToken});
    if (sendRequest(message, ProtocolUtils::opUnregisterStream, timeoutMs)) {
        // Set only for a frame that was handed to the writer. It makes stop wait for the writer to
        // empty, after the task's own count is gone.
        unregistrationQueued_.store(true);
    }
}

// Takes a reference before queueing, because the caller may release its own as soon as this
// returns. The task adopts that reference and gives it back when it is done or discarded.
void Leaf::sendStreamBlob(std::uint16_t token, ReferencedBuffer* buffer, bool audio) {
    if (buffer == nullptr) {
        return;
    }
    buffer->addRef();
    // A refused task destroys its captures, which returns both the reference and the counted
    // place.
    executor_.submit("sendStreamBlob",
                     [this, token, held = RefPtr<ReferencedBuffer>::adopt(buffer), audio,
                      counted = CountedPlace::take(blobsOnTheirWay_)] {
                         sendStreamMessage(token, held.get(), audio);
                     });
}

// Sends one message for a stream that the relay has accepted. Data for an unknown or not yet
// registered stream is dropped and not kept for later.
void Leaf::sendStreamMessage(std::uint16_t clientToken, ReferencedBuffer* buffer, bool allowUdp) {
    if (!started_.load()) {
        return;
    }
    const auto it = streamsByClientToken_.find(clientToken);
    if (it != streamsByClientToken_.end() && it->second->serverToken != 0) {
        IReferencedBufferQueue* queue = &writer_;
        // All four conditions must hold for the UDP path: the caller allows it, a session exists,
        // its path is up, and the relay has enabled it. Otherwise the message goes over the
        // connection, so a change of path needs no action by the group.
        if (allowUdp && streamer_ != nullptr && streamer_->isConnected() && serverUdpStreamingEnabled_.load()) {
            queue = streamer_.get();
        }
        ProtocolUtils::OutboundMessage message(messagePool_.get(), queue, ProtocolUtils::opForwardStreamMessage);
        // Transaction id 0 marks a message that expects no answer; dispatchInbound does not look
        // up a transaction for 0 either.
        message.send(0, buffer->data().data(), buffer->data().length(), it->second->serverToken);
    }
    updateUploadPath();
}

// One pass over the stream table, which may be repeated at will: streams that have a server token
// or wait for an answer are skipped, so no registration is sent twice on a connection.
void Leaf::sendRegistrations() {
    if (!connected_.load() || !established_.load()) {
        return;
    }
    for (const auto& stream : streams_) {
        if (stream->serverToken != 0 || stream->registrationPending) {
            continue;
        }
        // From here on the stream counts as asked for; the result of sendRequest decides below
        // whether that stands.
        stream->registrationPending = true;
        const std::uint32_t timeoutMs = transactionTimeoutMs();
        LOGD(kTag, "{%p} sending stream registration for [%s/%s] [%u], ttms=%d", static_cast<void*>(this),
             Utils::escapedForLog(stream->missionId).c_str(), Utils::escapedForLog(stream->streamId).c_str(),
             static_cast<unsigned>(stream->clientToken), static_cast<int>(timeoutMs));
        ProtocolUtils::OutboundMessage message(messagePool_.get(), &writer_, ProtocolUtils::opRegisterStream);
        message.set("leafId", leafId_);
        message.set("deviceId", deviceId_);
        message.set("nodeId", nodeId_);
        message.set("missionId", stream->missionId);
        message.set("streamId", stream->streamId);
        message.set("clientToken", std::uint64_t{stream->clientToken});
        message.set("multicastReflectRxAddress", stream->multicastReflectRxAddress);
        message.set("multicastReflectRxPort", std::uint64_t{stream->multicastReflectRxPort});
        message.set("multicastReflectTxAddress", stream->multicastReflectTxAddress);
        message.set("multicastReflectTxPort", std::uint64_t{stream->multicastReflectTxPort});
        message.set("forwardToUnicastMesh", stream->forwardToUnicastMesh);
        message.set("securityLevel", std::uint64_t{stream->securityLevel});
        // One that could not be written is tried again at the next pass
        // (a stream added, a new connection).
        stream->registrationPending = sendRequest(message, ProtocolUtils::opRegisterStream, timeoutMs);
    }
}

// Matches the relay's answer to a stream by its client token and stores the server token that
// stream data carries from then on. `requested` says whether the answer belongs to a pending
// transaction. It returns false for an unreadable frame; an answer that is ignored still counts as
// handled.
bool Leaf::onRegisterStreamResponse(RefPtr<ReferencedBuffer> frame, bool requested) {
    void* self = this;
    ProtocolUtils::InboundMessage message(std::move(frame));
    if (!message.parse()) {
        frameLine(FrameLine::registerAnswerUnreadable)
            .write(ILogger::kError, kTag, "{%p} handleIncoming_registerStream_Response - cannot parse payload", self);
        return false;
    }
    const RelayControl::RegisterAnswer answer = RelayControl::readRegisterAnswer(message);
    // The escaped text is for log lines; decisions below compare answer.result itself.
    const std::string result = Utils::escapedForLog(answer.result);
    const std::uint16_t clientToken = answer.clientToken;
    const std::uint16_t serverToken = answer.serverToken;
    const bool ok = answer.result == "OK";
    const auto it = streamsByClientToken_.find(clientToken);
    StreamInfo* stream = it != streamsByClientToken_.end() ? it->second : nullptr;
    if (stream == nullptr && requested && ok && serverToken != 0) {
        // The stream's group left while its registration was on its way:
        // the relay has just accepted a stream nobody uses any more.
        LOGD(kTag, "{%p} handleIncoming_registerStream_Response - stream %u left before its answer, unregistering it",
             self, static_cast<unsigned>(clientToken));
        sendUnregistration(serverToken);
        return true;
    }
    if (stream == nullptr) {
        frameLine(FrameLine::registerAnswerUnknownToken)
            .write(ILogger::kDebug, kTag, "{%p} handleIncoming_registerStream_Response cannot find client token %u",
                   self, static_cast<unsigned>(clientToken));
        return true;
    }
    if (!stream->registrationPending && stream->serverToken == 0) {
        // Not asked for on this connection (sent on an earlier one, or never).
        frameLine(FrameLine::registerAnswerNotPending)
            .write(ILogger::kDebug, kTag,
                   "{%p} handleIncoming_registerStream_Response - stream %u is not pending, answer ignored", self,
                   static_cast<unsigned>(clientToken));
        return true;
    }
    if (!ok) {
        // Once per registration sent; refusals that answer none are the
        // relay's to repeat at will.
        std::uint64_t suppressed = 0;
        if (admitAnswerLine(requested, FrameLine::registerAnswerRefusal, suppressed)) {
            RateLimitedLog::writeAdmitted(ILogger::kWarning, kTag, suppressed,
                                          "{%p} handleIncoming_registerStream_Response - %s for token %u", self,
                                          result.c_str(), static_cast<unsigned>(clientToken));
        }
    }
    if (ok) {
        if (serverToken != 0) {
            // A server token must name one stream. If two shared it, received data would reach the
            // wrong sink, and removing one stream would erase the other's entry.
            const auto taken = streamsByServerToken_.find(serverToken);
            if (taken != streamsByServerToken_.end() && taken->second != stream) {
                frameLine(FrameLine::registerAnswerTokenTaken)
                    .write(ILogger::kWarning, kTag,
                           "{%p} handleIncoming_registerStream_Response - server token %u already names stream %u",
                           self, static_cast<unsigned>(serverToken), static_cast<unsigned>(taken->second->clientToken));
                return true;
            }
            // A later answer may bring a new token. If the stream had 7 and now gets 9, entry 7 is
            // erased before 9 is added, so the map holds one entry per registered stream.
            if (stream->serverToken != 0) {
                streamsByServerToken_.erase(stream->serverToken);
            }
            stream->serverToken = serverToken;
            stream->registrationPending = false;
            streamsByServerToken_[serverToken] = stream;
        }
        tellSink(*stream, [&](IStreamNotifications& sink) { sink.onStreamConnected(this, clientToken); });
    } else {
        // A refusal leaves registrationPending as it was. A refused request thus stays marked, and
        // sendRegistrations does not repeat it on this connection; clearServerTokens removes the
        // mark when the link comes up again.
        const std::int32_t reason = answer.result == "NotAllowed" ? sdrNotAllowed : sdrRefused;
        tellSink(*stream,
                 [&](IStreamNotifications& sink) { sink.onStreamDisconnected(this, clientToken, reason); });
    }
    std::uint64_t suppressed = 0;
    if (admitAnswerLine(requested, FrameLine::registerAnswerResult, suppressed)) {
        RateLimitedLog::writeAdmitted(ILogger::kDebug, kTag, suppressed, "{%p} (result=\"%s\")", self, result.c_str());
    }
    return true;
}

// The stream is already gone by the time this answer arrives and dispatchInbound has completed the
// transaction, so what remains is to report whether the frame could be read.
bool Leaf::onUnregisterStreamResponse(RefPtr<ReferencedBuffer> frame) {
    ProtocolUtils::InboundMessage message(std::move(frame));
    if (!message.parse()) {
        frameLine(FrameLine::unregisterAnswerUnreadable)
            .write(ILogger::kError, kTag, "{%p} handleIncoming_unregisterStream_Response - cannot parse payload",
                   static_cast<void*>(this));
        return false;
    }
    return true;
}

// Hands the data of a stream message to the sink of its stream. The first message logs the path it
// came by and later ones log a change, through a rate-limited line, because the relay chooses the
// path of each message.
void Leaf::deliverStreamMessage(RefPtr<ReferencedBuffer> frame, bool viaUdp) {
    void* self = this;
    if (!downloadPathLogged_) {
        downloadPathLogged_ = true;
        LOGI(kTag, "{%p} stream download from vp using %s", self, streamPathText(viaUdp));
    } else if (viaUdp != downloadViaUdp_) {
        frameLine(FrameLine::downloadPathSwitch)
            .write(ILogger::kInfo, kTag, "{%p} stream download from vp switched from %s to %s", self,
                   streamPathText(downloadViaUdp_), streamPathText(viaUdp));
    }
    downloadViaUdp_ = viaUdp;
    const ProtocolUtils::InboundMessage message(std::move(frame));
    // The server token takes the first two bytes. A payload of exactly two is accepted and reaches
    // the sink with a length of 0.
    if (message.payloadSize() < 2) {
        frameLine(FrameLine::streamWithoutToken)
            .write(ILogger::kError, kTag, "{%p} stream message without a stream token - dropped", self);
        return;
    }
    const std::uint8_t* payload = message.payload();
    // High byte first: the bytes 1 and 2 give 258.
    const auto serverToken = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
    const auto it = streamsByServerToken_.find(serverToken);
    if (it == streamsByServerToken_.end()) {
        frameLine(FrameLine::streamNotFound)
            .write(ILogger::kWarning, kTag, "{%p} stream %u not found", self, static_cast<unsigned>(serverToken));
        return;
    }
    // The sink gets a pointer into the frame, which `message` keeps alive until this method
    // returns. A sink that needs the data longer has to copy it.
    tellSink(*it->second,
             [&](IStreamNotifications& sink) { sink.onStreamMessage(payload + 2, message.payloadSize() - 2); });
}

// Takes every stream back to "not registered" and leaves the records in place. The map entry goes
// before the token is zeroed, as the token is the key to find it.
void Leaf::clearServerTokens() {
    for (const auto& stream : streams_) {
        if (stream->serverToken != 0) {
            streamsByServerToken_.erase(stream->serverToken);
        }
        stream->serverToken = 0;
        stream->registrationPending = false;
    }
}

// Works out which path uploads take and logs the first result and each change. The flag kept here
// serves those lines; sendStreamMessage makes the choice itself. It is called wherever one of the
// three conditions may have changed.
void Leaf::updateUploadPath() {
    const bool udp = streamer_ != nullptr && streamer_->isConnected() && serverUdpStreamingEnabled_.load();
    if (!uploadPathLogged_) {
        uploadPathLogged_ = true;
        LOGI(kTag, "{%p} stream upload to vp using %s", static_cast<void*>(this), streamPathText(udp));
    } else if (udp != uploadViaUdp_) {
        // The relay's op 17 and 18 switch it: it could at every frame.
        frameLine(FrameLine::uploadPathSwitch)
            .write(ILogger::kInfo, kTag, "{%p} stream upload to vp switched from %s to %s", static_cast<void*>(this),
                   streamPathText(uploadViaUdp_), streamPathText(udp));
    }
    uploadViaUdp_ = udp;
}

// ---------------------------------------------------------------------------
// Control exchanges ("leafQ")

void Leaf::sendHello() {
    // The link may have gone down between the queueing of this task and its run.
    if (!connected_.load() || !established_.load()) {
        return;
    }
    LOGD(kTag, "{%p} sending hello", static_cast<void*>(this));
    ProtocolUtils::OutboundMessage message(messagePool_.get(), &writer_, ProtocolUtils::opHello);
    message.set("capabilities", helloCapabilities());
    // Sent without a transaction: the relay's hello is recognised by its op, and a relay that
    // sends none does not cause a timeout.
    message.send();
}

// May be called from outside "leafQ": the request is built there because it reads streamer_ and
// begins a transaction.
void Leaf::sendRoundtripRequest() {
    executor_.submit("sendRoundtripRequest", [this] { sendRoundtrip(); });
}

void Leaf::sendRoundtrip() {
    if (!connected_.load() || !established_.load()) {
        return;
    }
    const std::uint64_t now = Utils::monotonicMs();
    const std::uint32_t timeoutMs = transactionTimeoutMs();
    LOGD(kTag, "{%p} sending roundtrip request, ttms=%d", static_cast<void*>(this), static_cast<int>(timeoutMs));
    ProtocolUtils::OutboundMessage message(messagePool_.get(), &writer_, ProtocolUtils::opRoundtrip);
    // A monotonic time, so a change of the system clock does not distort the result;
    // onRoundtripResponse compares it with the same clock.
    message.set("clientTs", now);
    if (streamer_ != nullptr && streamer_->isConnected()) {
        const std::uint64_t keepaliveMs =
            static_cast<std::uint64_t>(std::clamp(udpStreamingPolicy_.keepaliveIntervalSecs, 5, 60)) * 3000u;
        const std::uint64_t lastRx = streamer_->lastRxTs();
        // A time of 0 is not a reception. The second test guards the unsigned subtraction, which
        // would wrap to a huge number if the reader thread had noted a packet after `now` was
        // read. When the last packet is too old, both fields are left out.
        if (lastRx != 0 && now >= lastRx && now - lastRx <= keepaliveMs) {
            message.set("skuUdpRxOk", true);
            message.set("skuUdpLastRxTs", lastRx);
        }
    }
    sendRequest(message, ProtocolUtils::opRoundtrip, timeoutMs);
}

// Sends a message that must be answered within timeoutMs; an unanswered one drops the connection
// through onTransactionTimeout. A false result means that nothing was sent and no transaction is
// left pending, so the caller may try again later.
bool Leaf::sendRequest(ProtocolUtils::OutboundMessage& message, std::uint16_t op, std::uint32_t timeoutMs) {
    // The id is taken before the frame is made, since the frame carries it.
    // Nothing can answer a request that never left, so its transaction ends
    // here: waiting for it would only drop a working connection.
    const std::uint32_t id = transactions_.begin(&Leaf::onTransactionTimeout, this, timeoutMs);
    // send returning 0 stands for a message that was not written.
    if (message.send(id) != 0) {
        return true;
    }
    transactions_.complete(id);
    // A relay's challenges can provoke this once per answer.
    frameLine(FrameLine::requestNotSent)
        .write(ILogger::kError, kTag, "{%p} request op %u could not be written - transaction %u ended unanswered",
               static_cast<void*>(this), static_cast<unsigned>(op), static_cast<unsigned>(id));
    return false;
}

// Turns the relay's answer into a round-trip time and a rating and reports both to the group. The
// `requested` flag affects the log line, not the report.
bool Leaf::onRoundtripResponse(RefPtr<ReferencedBuffer> frame, bool requested) {
    noteFrame(FrameLine::roundtripAnswer, "handleIncoming_roundtrip_Response");
    ProtocolUtils::InboundMessage message(std::move(frame));
    if (!message.parse()) {
        frameLine(FrameLine::roundtripAnswerUnreadable)
            .write(ILogger::kError, kTag, "{%p} handleIncoming_roundtrip_Response - cannot parse payload",
                   static_cast<void*>(this));
        return false;
    }
    const std::uint64_t now = Utils::monotonicMs();
    const RelayControl::RoundtripAnswer answer = RelayControl::readRoundtripAnswer(message);
    RelayControl::RoundtripResult result;
    // Fails when the answer names a client time later than now, from which no duration can be
    // made.
    if (!RelayControl::evaluateRoundtrip(answer, now, result)) {
        frameLine(FrameLine::roundtripAnswerLate)
            .write(ILogger::kError, kTag,
                   "{%p} handleIncoming_roundtrip_Response - now %llu is before clientTs %llu !!",
                   static_cast<void*>(this), static_cast<unsigned long long>(now),
                   static_cast<unsigned long long>(answer.clientTs));
        return false;
    }
    std::uint64_t suppressed = 0;
    if (admitAnswerLine(requested, FrameLine::roundtripResult, suppressed)) {
        RateLimitedLog::writeAdmitted(ILogger::kDebug, kTag, suppressed,
                                      "{%p} roundtrip result: ms=%u, rating=%u, srv=%f", static_cast<void*>(this),
                                      result.ms, result.rating, static_cast<double>(result.serverProcessingMs));
    }
    if (sink_ != nullptr) {
        ConfigurationObjects::VeskapointConnectionDetail detail = connectionDetail();
        detail.withRoundtrip = true;
        detail.rtMs = result.ms;
        detail.rating = result.rating;
        detail.serverProcessingMs = result.serverProcessingMs;
        sink_->onLeafRoundtripReport(this, sinkContext_, wrapped(detail));
    }
    return true;
}

// Proves the link's identity: the relay sends some material, and the link returns its certificate
// with a signature over it. False means that no answer was made; each such case writes its own
// line.
bool Leaf::onPeerAuthRequest(RefPtr<ReferencedBuffer> frame) {
    void* self = this;
    // Every challenge counts, whatever it carries: one without material, or
    // not even JSON, costs the parse all the same. Over the rate, a
    // challenge is dropped before it costs a parse.
    if (!challengesAnswered_.take(Utils::monotonicMs())) {
        frameLine(FrameLine::challengeOverRate)
            .write(ILogger::kWarning, kTag,
                   "{%p} handleIncoming_peerAuth_Request - more than %u challenges a second - dropped", self,
                   static_cast<unsigned>(kChallengesPerSecond));
        return false;
    }
    noteFrame(FrameLine::challenge, "handleIncoming_peerAuth_Request");
    ProtocolUtils::InboundMessage message(std::move(frame));
    if (!message.parse()) {
        frameLine(FrameLine::challengeUnreadable)
            .write(ILogger::kError, kTag, "{%p} handleIncoming_peerAuth_Request - cannot parse payload", self);
        return false;
    }
    const std::string material = RelayControl::readPeerAuthMaterial(message);
    if (material.empty()) {
        frameLine(FrameLine::challengeWithoutMaterial)
            .write(ILogger::kError, kTag, "{%p} handleIncoming_peerAuth_Request - no material found", self);
        return false;
    }
    const VpTracker* tracker = currentTracker();
    if (tracker == nullptr) {
        frameLine(FrameLine::challengeNotSigned).write(ILogger::kError, kTag, "{%p} failed to sign auth message", self);
        return false;
    }
    // The server checks the signature over the very text it sent, so the
    // material is signed as it stands, never decoded.
    const ConfigurationObjects::Veskapoint& member = tracker->configuration;
    std::vector<std::uint8_t> signature;
    std::string error;
    // Uses the certificate and key of the member the link is connected to, since members of a
    // cluster may be configured with different ones.
    if (!signUsingCertificatePem(material.data(), material.size(), member.certificate, member.certificateKey, signature,
                                 error)) {
        frameLine(FrameLine::challengeNotSigned).write(ILogger::kError, kTag, "{%p} failed to sign auth message", self);
        return false;
    }
    // resolveCertificateReference changes its argument in place, so it gets a copy; the tracker's
    // configuration is constant and keeps the text as configured.
    std::string certificate = member.certificate;
    resolveCertificateReference(certificate);
    const std::uint32_t timeoutMs = transactionTimeoutMs();
    frameLine(FrameLine::challengeAnswer)
        .write(ILogger::kDebug, kTag, "{%p} peer auth response, ttms=%d", self, static_cast<int>(timeoutMs));
    ProtocolUtils::OutboundMessage response(messagePool_.get(), &writer_, ProtocolUtils::opPeerAuthResponse);
    response.set("cert", certificate);
    response.set("sig", Utils::bytesToHex(signature.data(), signature.size()));
    // The request's own transaction was completed on arrival; the answer is
    // a request of its own that the server must acknowledge in time.
    sendRequest(response, ProtocolUtils::opPeerAuthResponse, timeoutMs);
    // Also returned when the answer could not be written: sendRequest has logged that and ended
    // the transaction.
    return true;
}

bool Leaf::onPeerAuthVerdict(RefPtr<ReferencedBuffer> frame, bool requested) {
    void* self = this;
    ProtocolUtils::InboundMessage message(std::move(frame));
    if (!message.parse()) {
        frameLine(FrameLine::verdictUnreadable)
            .write(ILogger::kError, kTag, "{%p} handleIncoming_peerAuth_Response - cannot parse payload", self);
        return false;
    }
    // Starts out empty, so an answer without a result field is not "OK" and is logged as a
    // refusal.
    std::string result;
    message.getString("result", result);
    std::uint64_t suppressed = 0;
    if (result == "OK") {
        if (admitAnswerLine(requested, FrameLine::verdictAccepted, suppressed)) {
            RateLimitedLog::writeAdmitted(ILogger::kDebug, kTag, suppressed,
                                          "{%p} handleIncoming_peerAuth_Response (result=\"OK\")", self);
        }
    } else {
        // A refusal is reported and nothing more happens here; the connection is left for the
        // relay to end.
        frameLine(FrameLine::verdictRefused)
            .write(ILogger::kWarning, kTag,
                   "{%p} handleIncoming_peerAuth_Response - peer authentication refused (result=\"%s\")", self,
                   Utils::escapedForLog(result).c_str());
    }
    return true;
}

// Checks an offer of a UDP session and keeps the newest one for takePendingOffer. The tests run
// from cheap to costly: the policy, the rate limit, the parse, completeness. An offer ignored
// because of the policy counts as handled.
bool Leaf::onServerMediaStreamingInfo(RefPtr<ReferencedBuffer> frame) {
    void* self = this;
    if (!udpStreamingPolicy_.enabled) {
        frameLine(FrameLine::offerIgnored)
            .write(ILogger::kDebug, kTag,
                   "{%p} handleIncoming_serverMediaStreamingInfo - ignoring because UDP streaming is disabled", self);
        return true;
    }
    if (!mayParseUnrequested(ProtocolUtils::opServerMediaStreamingInfo)) {
        return false;
    }
    ProtocolUtils::InboundMessage message(std::move(frame));
    if (!message.parse()) {
        frameLine(FrameLine::offerUnreadable)
            .write(ILogger::kError, kTag, "{%p} handleIncoming_serverMediaStreamingInfo - cannot parse payload", self);
        return false;
    }
    RelayControl::MediaStreamingOffer offer = RelayControl::readMediaStreamingOffer(message);
    if (!offer.complete()) {
        frameLine(FrameLine::offerIncomplete)
            .write(ILogger::kError, kTag,
                   "{%p} handleIncoming_serverMediaStreamingInfo - invalid parameters received from far-end", self);
        return false;
    }
    // Each offer taken costs a key derivation, a socket and probes to the
    // address it names, and a relay may send offers at any rate: so the link
    // takes at most one a second. An offer that comes sooner waits, and a
    // newer one replaces it, so that when the second has passed the link
    // takes the relay's latest offer and does not stay on a stale one. Only
    // complete offers wait: one that could never be taken replaces nothing.
    pendingOffer_ = std::move(offer);
    // The task already queued will take whatever is in pendingOffer_ when it runs, so the newer
    // offer needs no task of its own.
    if (offerTaskQueued_) {
        return true;
    }
    const std::uint64_t now = Utils::monotonicMs();
    // offerTaken_ tells a first offer from one that follows; lastOfferTakenMs_ means nothing
    // before that.
    if (!offerTaken_ || now - lastOfferTakenMs_ >= kOfferIntervalMs) {
        takePendingOffer();
        return true;
    }
    offerTaskQueued_ = true;
    const std::uint64_t connection = connectionNumber_;
    // The rest of the second: an offer taken at 5000 and a new one at 5300 leave a delay of 700
    // ms.
    executor_.submitDelayed("takePendingOffer", kOfferIntervalMs - (now - lastOfferTakenMs_), [this, connection] {
        // After a reconnect the flag belongs to the new connection, so an old task must not clear
        // it.
        if (connection == connectionNumber_) {
            offerTaskQueued_ = false;
            takePendingOffer();
        }
    });
    return true;
}

void Leaf::takePendingOffer() {
    // Empty when the offer was dropped with its connection. The link may also have gone down since
    // the task was queued.
    if (!pendingOffer_.has_value() || !connected_.load() || !established_.load()) {
        return;
    }
    RelayControl::MediaStreamingOffer offer = std::move(*pendingOffer_);
    pendingOffer_.reset();
    offerTaken_ = true;
    // Noted before the offer is examined, so one that comes to nothing uses up its second like the
    // others.
    lastOfferTakenMs_ = Utils::monotonicMs();
    // The newest offer wins: what is still under way for an older one is
    // dropped, and so are its results when they come.
    abandonOfferWork();
    if (relayAddress_.empty()) {
        return;
    }
    // An offer without an address means the relay itself, whose numeric address is known from the
    // connection; no lookup is needed.
    if (offer.address.empty()) {
        prepareSession(offer, relayAddress_);
        return;
    }
    // Datagrams go only to the relay the link is connected to: an offer
    // naming another address would make the link send probes wherever a
    // relay pointed it.
    if (!mayNameAHost(offer.address)) {
        // With an empty list the result is always false; the call is made for the line it logs.
        isRelayAddress(offer.address, {});
        return;
    }
    lookUpOfferAddress(std::move(offer));
}

void Leaf::lookUpOfferAddress(RelayControl::MediaStreamingOffer offer) {
    // A name server that never answers must not hold "leafQ": the lookup
    // runs on a thread of its own, and "leafQ" looks at it between its
    // other tasks until it answers or its time is up.
    offerLookup_ = RefPtr<AsyncAddressResolver>::adopt(
        AsyncAddressResolver::start(offer.address, {relayFamily_}, offerHooks_.lookup));
    // Moved after the lookup has been started, because the call above still reads offer.address.
    lookedUpOffer_ = std::move(offer);
    offerLookupDeadlineMs_ = Utils::monotonicMs() + offerHooks_.lookupTimeoutMs;
    // The first look is made at once, so an answer that is there already costs no 10 ms wait.
    onOfferLookupStep(offerGeneration_.load());
}

// One step of the polling: look, and either queue the next step or finish. The generation stops a
// chain of steps whose offer has been abandoned; without it, an old step would go on with the
// lookup of a newer offer.
void Leaf::onOfferLookupStep(std::uint64_t generation) {
    if (generation != offerGeneration_.load() || !offerLookup_) {
        return;
    }
    std::vector<sockaddr_storage> found;
    const std::int32_t state = offerLookup_->poll(&found);
    if (state == AsyncAddressResolver::kResolving && Utils::monotonicMs() < offerLookupDeadlineMs_) {
        executor_.submitDelayed("offerLookup", kOfferLookupPollMs,
                                [this, generation] { onOfferLookupStep(generation); });
        return;
    }
    offerLookup_.reset();
    // The offer is moved out and the member set to a fresh value, as a moved-from object may still
    // hold parts of the old one.
    const RelayControl::MediaStreamingOffer offer = std::move(lookedUpOffer_);
    lookedUpOffer_ = {};
    const int wanted = relayFamily_ == platform::kFamilyIpv6 ? AF_INET6 : AF_INET;
    std::vector<std::string> addresses;
    for (const sockaddr_storage& address : found) {
        // The UDP socket has the family of the connection, so addresses of the other family cannot
        // match and are left out.
        if (address.ss_family == wanted) {
            addresses.push_back(leafsteps::numericAddressText(address));
        }
    }
    // A failed lookup, one that ran out of time and one without a usable address end alike: the
    // offer is dropped and stream data stays on the connection.
    if (state != AsyncAddressResolver::kResolved || addresses.empty()) {
        LOGE(kTag, "{%p} handleIncoming_serverMediaStreamingInfo - resolve \"%s\"", static_cast<void*>(this),
             Utils::escapedForLog(offer.address).c_str());
        return;
    }
    if (isRelayAddress(offer.address, addresses)) {
        prepareSession(offer, relayAddress_);
    }
}

// Compares numeric texts. Both sides come from leafsteps::numericAddressText, so the same address
// is spelled the same way. An empty relay address matches nothing.
bool Leaf::isRelayAddress(const std::string& address, const std::vector<std::string>& addresses) {
    if (!relayAddress_.empty() && std::find(addresses.begin(), addresses.end(), relayAddress_) != addresses.end()) {
        return true;
    }
    LOGE(kTag, "{%p} handleIncoming_serverMediaStreamingInfo - address \"%s\" is not the relay's (%s) - offer dropped",
         static_cast<void*>(this), Utils::escapedForLog(address).c_str(), Utils::escapedForLog(relayAddress_).c_str());
    return false;
}

// Ends the present UDP session and gets the next one ready in two independent parts: the streamer
// here, its keys on another thread. startPreparedSession puts them together when the old session's
// threads have ended as well.
void Leaf::prepareSession(const RelayControl::MediaStreamingOffer& offer, const std::string& peerAddress) {
    SharedKeyUdpStreamer::Settings settings;
    settings.family = relayFamily_;
    settings.cryptoType = offer.cryptoType;
    settings.sessionId = offer.sessionId;
    settings.transmitCounter = static_cast<std::uint32_t>(offer.lastCtr);
    settings.peerAddress = peerAddress;
    settings.keepaliveIntervalSecs = offer.keepaliveSecs();
    settings.peerPort = offer.port;
    settings.password = offer.streamingPwd;
    settings.bytesInIvField = offer.bytesInIvField;
    settings.localPort = udpStreamingPolicy_.port;
    settings.priority = static_cast<std::int32_t>(udpStreamingPolicy_.priority);
    settings.ttl = udpStreamingPolicy_.ttl;

    // The old session ends now rather than when the new one is ready: a
    // relay that offers a new session may have dropped the old one, while
    // the connection always carries stream data. So stream data goes over
    // the connection until the new session's path is up (its op 18 tells
    // the relay, when the old path was up). Its threads end on their own,
    // and the new session starts once they have.
    endUdpStreamer();
    auto streamer = std::make_unique<SharedKeyUdpStreamer>("SKUS:", this, 0);
    streamer->configure(settings);
    streamer->setLogClock(logClock_);
    // Its keys cost a key derivation and, with an IV pool, many times that:
    // made on "leafUdpPrep", so that neither "leafQ" nor the media waits.
    SessionKeysJob job;
    job.cryptoType = settings.cryptoType;
    job.password = settings.password;
    job.ivPoolBytes = settings.bytesInIvField;
    job.tag = streamer->logTag();
    job.owner = streamer.get();
    job.debug = streamer->debugLines();
    job.hook = offerHooks_.beforeSessionPreparation;
    // Started with the first session, so a link that is never offered one does not run this
    // thread. The thread is then kept for later offers.
    if (!preparer_.isRunning()) {
        preparer_.setName("leafUdpPrep");
        preparer_.start();
    }
    // Read here on "leafQ" and compared again before the keys are made and when they arrive,
    // because an offer can be replaced at both points.
    const std::uint64_t generation = offerGeneration_.load();
    preparer_.submit("prepareUdpSession", [this, generation, job = std::move(job)]() mutable {
        // A newer offer that came while this one waited has its own keys made.
        if (generation != offerGeneration_.load()) {
            return;
        }
        std::unique_ptr<SkusKeys> keys = job.make();
        // Goes back to "leafQ", the one place where preparing_ may be touched.
        executor_.submit("onSessionPrepared", [this, generation, keys = std::move(keys)]() mutable {
            onSessionPrepared(generation, std::move(keys));
        });
    });
    // Set after the job was submitted, which is early enough: onSessionPrepared needs "leafQ", and
    // that is busy with this method until it returns.
    preparing_.streamer = std::move(streamer);
    preparing_.peerAddress = peerAddress;
    preparing_.port = offer.port;
    preparing_.sessionId = offer.sessionId;
}

void Leaf::onSessionPrepared(std::uint64_t generation, std::unique_ptr<SkusKeys> keys) {
    // The keys belong to an abandoned offer or there is no streamer to give them to. They are
    // released when this returns.
    if (generation != offerGeneration_.load() || preparing_.streamer == nullptr) {
        return;
    }
    preparing_.keys = std::move(keys);
    // Else reapEndedStreamers starts it.
    if (endingStreamers_.empty()) {
        executor_.submit("startPreparedSession", [this] { startPreparedSession(); });
    }
}

// Starts the session when its three conditions are met: a streamer, its keys, and no old session
// still ending. It is queued both when the keys arrive and when the last old session has gone, so
// whichever comes last starts it; a further run finds preparing_ empty. If no keys could be made,
// the session does not start and stream data stays on the connection.
void Leaf::startPreparedSession() {
    if (preparing_.streamer == nullptr || preparing_.keys == nullptr || !endingStreamers_.empty()) {
        return;
    }
    std::unique_ptr<SharedKeyUdpStreamer> streamer = std::move(preparing_.streamer);
    streamer->setKeys(std::move(preparing_.keys));
    streamer->start();
    {
        // The streamer runs before it becomes visible here, so isOutboundQueueEmpty on another
        // thread does not meet one that is half set up.
        std::lock_guard<std::mutex> lock(streamerMutex_);
        streamer_ = std::move(streamer);
    }
    LOGD(kTag, "UDP streaming setup to %s:%d (session %llu)", Utils::escapedForLog(preparing_.peerAddress).c_str(),
         static_cast<int>(preparing_.port), static_cast<unsigned long long>(preparing_.sessionId));
    // Cleared after the log line, which still reads the address, port and session id from it.
    preparing_ = {};
    updateUploadPath();
}

// Advancing the generation makes the pending lookup steps, key jobs and key results do nothing
// when their turn comes; they need not be found or cancelled. A streamer that was prepared but not
// started is destroyed here.
void Leaf::abandonOfferWork() {
    offerGeneration_.fetch_add(1);
    offerLookup_.reset();
    lookedUpOffer_ = {};
    preparing_ = {};
}

// Ends the present session and those still ending, and waits for them; used when the link is lost
// or stopped. endUdpStreamer is the way that does not wait.
void Leaf::stopUdpStreamer() {
    serverUdpStreamingEnabled_.store(false);
    std::unique_ptr<SharedKeyUdpStreamer> streamer;
    std::vector<std::unique_ptr<SharedKeyUdpStreamer>> ending;
    {
        // The sessions are taken out under the lock and stopped outside it. stop may wait for
        // threads, and isOutboundQueueEmpty needs the same lock meanwhile.
        std::lock_guard<std::mutex> lock(streamerMutex_);
        streamer = std::move(streamer_);
        ending.swap(endingStreamers_);
    }
    if (streamer != nullptr) {
        streamer->stop();
        streamer.reset();
    }
    for (const std::unique_ptr<SharedKeyUdpStreamer>& old : ending) {
        old->stop();
    }
    ending.clear();
    updateUploadPath();
}

// Asks the present session to stop and returns without waiting for its threads, so that "leafQ"
// can go on with media. The session moves to endingStreamers_, where it still counts in
// isOutboundQueueEmpty until it is reaped.
void Leaf::endUdpStreamer() {
    serverUdpStreamingEnabled_.store(false);
    SharedKeyUdpStreamer* ending = nullptr;
    {
        std::lock_guard<std::mutex> lock(streamerMutex_);
        if (streamer_ != nullptr) {
            // The pointer stays valid after the move, because the owner changes and the object
            // does not. Reaping, which destroys it, runs on "leafQ" too and comes later.
            ending = streamer_.get();
            endingStreamers_.push_back(std::move(streamer_));
        }
    }
    if (ending != nullptr) {
        ending->requestStop();
        reapEndedStreamers();
    }
    updateUploadPath();
}

// Collects sessions whose threads have ended and looks again after a short delay while some
// remain. As above, they are moved out under the lock and stopped outside it.
void Leaf::reapEndedStreamers() {
    std::vector<std::unique_ptr<SharedKeyUdpStreamer>> ended;
    {
        std::lock_guard<std::mutex> lock(streamerMutex_);
        for (auto it = endingStreamers_.begin(); it != endingStreamers_.end();) {
            if ((*it)->hasEnded()) {
                ended.push_back(std::move(*it));
                it = endingStreamers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const std::unique_ptr<SharedKeyUdpStreamer>& streamer : ended) {
        streamer->stop();  // its threads have ended: closes its sockets at once
    }
    ended.clear();
    // Read without the lock: the list is changed on "leafQ" alone, and this runs there.
    if (endingStreamers_.empty()) {
        // A task of its own, queued behind what the ended threads queued
        // before they ended (the old path's op 18).
        executor_.submit("startPreparedSession", [this] { startPreparedSession(); });
        return;
    }
    // One delayed look is enough however many sessions are ending. The flag is cleared as that
    // task begins, so it can queue its successor.
    if (!reapQueued_) {
        reapQueued_ = true;
        executor_.submitDelayed("reapEndedStreamers", kEndingStreamerPollMs, [this] {
            reapQueued_ = false;
            reapEndedStreamers();
        });
    }
}

// ---------------------------------------------------------------------------
// Received frames ("leafQ")

bool Leaf::dispatchInbound(RefPtr<ReferencedBuffer> frame, bool viaUdp) {
    // The frame must hold a complete header at this point; for datagrams, onPacketReceived has
    // checked the size.
    const ProtocolUtils::FrameHeader header = ProtocolUtils::FrameHeader::readNetworkOrder(frame->data().data());
    // Whatever its op, a frame with the id of a pending request completes it.
    const bool requested = header.transactionId != 0 && transactions_.complete(header.transactionId);
    // An answer to no pending request may still be meant seriously, for example one that comes
    // after its timeout. It is handled as long as the rate allows and dropped unparsed beyond
    // that.
    if (isAnswerOp(header.op) && !requested && !mayParseUnrequested(header.op)) {
        return false;
    }
    void* self = this;
    switch (header.op) {
        case ProtocolUtils::opRoundtripResponse:
            return onRoundtripResponse(std::move(frame), requested);
        case ProtocolUtils::opRegisterStreamResponse:
            return onRegisterStreamResponse(std::move(frame), requested);
        case ProtocolUtils::opUnregisterStreamResponse:
            return onUnregisterStreamResponse(std::move(frame));
        case ProtocolUtils::opForwardStreamMessage:
            deliverStreamMessage(std::move(frame), viaUdp);
            return true;
        case ProtocolUtils::opPeerAuthRequest:
            return onPeerAuthRequest(std::move(frame));
        case ProtocolUtils::opPeerAuthResponse:
            return onPeerAuthVerdict(std::move(frame), requested);
        case ProtocolUtils::opServerMediaStreamingInfo:
            return onServerMediaStreamingInfo(std::move(frame));
        case ProtocolUtils::opBlockStreamResponse:
            noteFrame(FrameLine::blockStreamAnswer, "handleIncoming_blockStream_Response");
            break;
        case ProtocolUtils::opUnblockStreamResponse:
            noteFrame(FrameLine::unblockStreamAnswer, "handleIncoming_unblockStream_Response");
            break;
        case ProtocolUtils::opEnableUdpStreaming:
            // The relay's consent to uploads over UDP. It has an effect once the session's own
            // path is up, so the two may come in either order.
            serverUdpStreamingEnabled_.store(true);
            noteFrame(FrameLine::enableUdpStreaming, "handleIncoming_enableUdpStreaming");
            updateUploadPath();
            break;
        case ProtocolUtils::opDisableUdpStreaming:
            serverUdpStreamingEnabled_.store(false);
            noteFrame(FrameLine::disableUdpStreaming, "handleIncoming_disableUdpStreaming");
            updateUploadPath();
            break;
        case ProtocolUtils::opHello:
            // The answer to the link's own hello, once per connection.
            if (!helloAnswered_) {
                helloAnswered_ = true;
                LOGD(kTag, "{%p} handleIncoming_hello", self);
            } else {
                noteFrame(FrameLine::hello, "handleIncoming_hello");
            }
            break;
        case ProtocolUtils::opUdpStreamingSenderReport:
            noteFrame(FrameLine::senderReport, "handleIncoming_udpStreamingSenderReport");
            break;
        case ProtocolUtils::opUdpStreamingReceiverReport:
            noteFrame(FrameLine::receiverReport, "handleIncoming_udpStreamingReceiverReport");
            break;
        case ProtocolUtils::opUdpStreamingProbeRequest:
            noteFrame(FrameLine::probeRequest, "handleIncoming_udpStreamingProbe_Request");
            break;
        // An unknown op costs a rate-limited line and nothing else, so a relay that knows more ops
        // than this link can stay connected.
        default:
            frameLine(FrameLine::unsupportedOp)
                .write(ILogger::kError, kTag, "{%p} unsupported op %u", self, static_cast<unsigned>(header.op));
            break;
    }
    return true;
}

// Logs the arrival of a frame at debug level. The relay decides how often frames come, so each
// kind has its own rate limit.
void Leaf::noteFrame(FrameLine kind, const char* text) {
    frameLine(kind).write(ILogger::kDebug, kTag, "{%p} %s", static_cast<void*>(this), text);
}

// One allowance serves both the answers without a request and the offers of a UDP session. True
// uses up one place; false means that the frame is to be dropped before it is parsed.
bool Leaf::mayParseUnrequested(std::uint16_t op) {
    if (unrequestedParsed_.take(Utils::monotonicMs())) {
        return true;
    }
    frameLine(FrameLine::unrequestedOverRate)
        .write(ILogger::kWarning, kTag,
               "{%p} op %u answers no request and more than %u such frames came within the last second - dropped",
               static_cast<void*>(this), static_cast<unsigned>(op), static_cast<unsigned>(kUnrequestedFramesPerSecond));
    return false;
}

// An answer to a request of the link's is always logged, since the link's own requests bound their
// number. Others pass the rate limit of their line, which may also report in `suppressed` how many
// were left out before.
bool Leaf::admitAnswerLine(bool requested, FrameLine kind, std::uint64_t& suppressed) {
    suppressed = 0;
    return requested || frameLine(kind).admit(suppressed);
}

// ---------------------------------------------------------------------------
// The shared-key UDP path's calls (its reader thread)

void Leaf::onPacketReceiverConnected(std::uint64_t) {
    // The streamer's thread calls this, so the work is moved to "leafQ". The relay is told that
    // the path works; uploads switch once the relay has sent its own enable as well.
    executor_.submit("onPacketReceiverConnected", [this] {
        updateUploadPath();
        LOGD(kTag, "{%p} sending enableUdpStreaming in response to packet receiver connected",
             static_cast<void*>(this));
        ProtocolUtils::OutboundMessage(messagePool_.get(), &writer_, ProtocolUtils::opEnableUdpStreaming).send();
    });
}

void Leaf::onPacketReceiverConnectFailed(std::uint64_t) {
    // Tells the relay that the offered path did not come up. No task is needed to move stream
    // data, which stays on the connection while the path is not connected.
    executor_.submit("onPacketReceiverConnectFailed", [this] {
        updateUploadPath();
        LOGD(kTag, "{%p} sending disableUdpStreaming in response to packet receiver connect failure",
             static_cast<void*>(this));
        ProtocolUtils::OutboundMessage(messagePool_.get(), &writer_, ProtocolUtils::opDisableUdpStreaming).send();
    });
}

void Leaf::onPacketReceiverDisconnected(std::uint64_t) {
    // Runs on the streamer's own thread before the task is queued, so a hook that waits here holds
    // back the notice to the relay, and with it the end of that thread.
    if (offerHooks_.whileUdpPathGoesDown != nullptr) {
        offerHooks_.whileUdpPathGoesDown();
    }
    // Queued before the thread ends. reapEndedStreamers relies on this: it queues the start of the
    // next session behind this task, so the relay hears of the old path's end first.
    executor_.submit("onPacketReceiverDisconnected", [this] {
        updateUploadPath();
        LOGD(kTag, "{%p} sending disableUdpStreaming in response to packet receiver disconnect",
             static_cast<void*>(this));
        ProtocolUtils::OutboundMessage(messagePool_.get(), &writer_, ProtocolUtils::opDisableUdpStreaming).send();
    });
}

// Checks a datagram on the streamer's thread and passes it to "leafQ". What fails here is dropped
// before it takes a place in the queue.
void Leaf::onPacketReceived(std::uint64_t, RefPtr<ReferencedBuffer> buffer) {
    if (!buffer) {
        return;
    }
    const std::size_t size = buffer->data().length();
    // Comes before checkDatagramFrame, so that a datagram without a full header is reported by its
    // size.
    if (size < ProtocolUtils::kHeaderSize) {
        frameLine(FrameLine::datagramTooShort)
            .write(ILogger::kError, kTag, "invalid packet size %zu received via UDP - discarding", size);
        return;
    }
    std::string error;
    if (!ProtocolUtils::checkDatagramFrame(buffer->data().data(), size, error)) {
        frameLine(FrameLine::datagramRefused)
            .write(ILogger::kError, kTag, "----------> %s via UDP - discarding", error.c_str());
        return;
    }
    submitDispatch("onPacketReceived", std::move(buffer), true);
}

void Leaf::submitDispatch(const char* taskName, RefPtr<ReferencedBuffer> frame, bool viaUdp) {
    // The reference rides with the task: a task the executor refuses or
    // discards gives it back. A stopping link lets go of the frames still
    // queued unread: its stop waits for this queue, whose length the relay
    // decides.
    auto task = [this, held = std::move(frame), viaUdp]() mutable {
        // Read when the task runs, not when it is queued, so frames that were waiting before the
        // stop are skipped too. Their buffers are released with the task.
        if (!stopping_.load()) {
            dispatchInbound(std::move(held), viaUdp);
        }
    };
    static_assert(
        sizeof(task) <= TaskExecutor::Callable::kInlineSize && std::is_nothrow_move_constructible_v<decltype(task)>,
        "the dispatch task is stored inline");
    executor_.submit(taskName, std::move(task));
}

// Gives the streamer a buffer from the pool for datagrams. It is separate from the pool for the
// link's own messages, so received datagrams do not use up the buffers those need.
ReferencedBuffer* Leaf::allocateBuffer(std::uint64_t, const void* data, std::size_t length) {
    return packetPool_.allocate(data, length);
}
