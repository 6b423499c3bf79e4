// Group: join, leave and failover, the transport and relay-stream callbacks
// and their tasks, the events of a file input, and housekeeping.
#include <chrono>
#include <thread>

#include "audio/AudioOutput.h"
#include "config/EnginePolicy.h"
#include "crypto/CryptoRandom.h"
#include "foundation/Clock.h"
#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "foundation/RefPtr.h"
#include "foundation/ReferencedBuffer.h"
#include "foundation/StringUtils.h"
#include "group/Group.h"
#include "group/GroupTag.h"
#include "group/IDatagramSocketConnection.h"
#include "group/IGroupEngine.h"
#include "group/IGroupNotifications.h"
#include "group/IPooledPacket.h"
#include "group/InboundRtpProcessor.h"
#include "group/PCapper.h"

namespace {

// Gives the host a word for the relay's reason number. A number outside 0 to 4 becomes an empty
// text, so a new reason does no harm beyond being unnamed.
const char* relayReasonText(std::int32_t reason) {
    switch (reason) {
        case 0:
            return "NoReason";
        case 1:
            return "NoLink";
        case 2:
            return "Unregistered";
        case 3:
            return "NotAllowed";
        case 4:
            return "GeneralDenial";
        default:
            return "";
    }
}

// Used to print a context with %p; the pointer is never followed. The step through uintptr_t keeps
// the cast valid where pointers are narrower than 64 bits.
void* contextPointer(std::uint64_t context) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(context));
}

}  // namespace

// Only the path in use counts. After a datagram connection drops, activeKind_ still says akDirect,
// and it is directState_ that makes the answer false.
bool Group::isConnected() const {
    return (activeKind_ == akDirect && directState_ == csConnected) ||
           (activeKind_ == akRelay && relayState_ == csConnected);
}

// Runs on "engineMainQ".
bool Group::join() {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    IGroupNotifications& events = engine_.groupNotifications();
    // A repeated join only confirms the membership to the host. It must not run the resets below,
    // which would wipe the state of live connections.
    if (joined_) {
        events.onGroupJoined(id_.c_str(), nullptr);
        return true;
    }
    // Everything left from an earlier membership is reset before a transport opens, so no callback
    // can act on old states, deadlines or counters.
    joined_ = true;
    leaving_ = false;
    directState_ = csDown;
    relayState_ = csDown;
    activeKind_ = akNone;
    failoverDeadlineMs_ = 0;
    resetPresenceTiming();
    receiving_ = false;
    rxTransactionId_ = 0;
    rxTransactionIdMs_ = 0;
    health_ = ConfigurationObjects::GroupHealthReport();
    rxBacklogDrops_.store(0);
    txSendFailures_.store(0);
    rxTraffic_ = ConfigurationObjects::TrafficCounter();
    txTraffic_ = ConfigurationObjects::TrafficCounter();
    // Capture opens before any transport can deliver a packet to it.
    startPacketCapture();

    // Groups with relay leaves register a stream on each link and open no datagram connection yet;
    // the others go straight to datagrams. Each link acquired here is released once in leave.
    if (!leaves_.empty()) {
        connectionMode_ = cmRelay;
        for (LeafEntry& entry : leaves_) {
            engine_.acquireUnicastLeaf(entry.link);
            RelayStreamRegistration registration;
            // From registration on, the link calls this group from its own threads, until leave
            // unregisters the token.
            registration.sink = this;
            registration.streamKey = entry.streamKey;
            registration.label = id_;
            registration.rxAddress = configuration_.rx.address;
            registration.rxPort = configuration_.rx.port;
            registration.txAddress = configuration_.tx.address;
            registration.txPort = configuration_.tx.port;
            registration.flags = 1;
            registration.securityLevel = configuration_.securityLevel;
            entry.token = entry.link->registerStream(registration);
        }
        // Gives the relay a set time to connect: 10 seconds make a deadline 10000 ms from now.
        // onRelayConnected clears it; if it passes, performHousekeeping opens the multicast
        // connections.
        if (failoverEnabled_) {
            const std::uint64_t delayMs = static_cast<std::uint64_t>(configuration_.multicastFailoverSecs) * 1000;
            failoverDeadlineMs_ = Utils::monotonicMs() + delayMs;
            LOGD(kGroupTag, "{%p} join - multicast failover scheduled in %llu ms", static_cast<void*>(this),
                 static_cast<unsigned long long>(delayMs));
        }
    } else {
        connectionMode_ = cmDirect;
        createDatagramConnections();
    }

    activeKind_ = akNone;
    // Connection reports reach the group as posted tasks, so the host hears that it joined before
    // it hears of a connection.
    events.onGroupJoined(id_.c_str(), nullptr);
    engine_.updatePresenceForGroup(id_);
    if (!configuration_.blockAdvertising) {
        engine_.advertiseGroup(id_, configuration_.type, configuration_.rx.address, configuration_.rx.port,
                               configuration_.tx.address, configuration_.tx.port);
    }
    return true;
}

// Runs on "engineMainQ".
std::int32_t Group::leave(bool notify) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    IGroupNotifications& events = engine_.groupNotifications();
    // Set first, so that a relay disconnect handled from here on does not schedule a failover for
    // a group on its way out.
    leaving_ = true;
    stopTxTimer();
    engine_.unadvertiseGroup(id_);
    // A group that never joined still has its timer stopped and its advertisement withdrawn above.
    // The host is told it left, if it asked, but gets no disconnect, and the result is 1 as in the
    // normal case.
    if (!joined_) {
        if (notify) {
            events.onGroupLeft(id_.c_str(), nullptr);
        }
        engine_.updatePresenceForGroup(id_);
        return 1;
    }

    // The goodbye has to go out while the transports still exist: audio groups end their
    // transmission, and presence groups send a last descriptor and wait for it to leave the queue.
    if (isAudioGroup()) {
        endTx(ConfigurationObjects::GroupTxDetail::kEnded);
    } else if (isPresenceGroup()) {
        sendPresenceDescriptor();
        waitForOutboundFlush();
    }

    // Cleared before the transports go, because the tasks their last reports post test joined_ and
    // then do nothing.
    joined_ = false;
    directState_ = csDown;
    relayState_ = csDown;
    releaseTransports();
    // Each link writes the stream's op 3 on its own threads, on the
    // connection behind what the group sent there, and before it stops when
    // this group was its last user: the leave waits for none of it, so many
    // leaves through a relay that stopped reading cost the engine thread
    // nothing.
    for (LeafEntry& entry : leaves_) {
        // A token of 0 means no stream is registered. The link is released either way, since join
        // acquired it whatever the registration returned, and only after the unregister that still
        // needs it.
        if (entry.token != 0) {
            entry.link->unregisterStream(entry.token);
            entry.token = 0;
        }
        engine_.releaseUnicastLeaf(entry.link);
    }
    if (isPresenceGroup()) {
        forgetNodes(true);
    }
    // Talkers of this membership are forgotten with it.
    stopExpiryTimer();
    forgetTalkers();
    withdrawFromReceiveBudget();
    rtcpNames_.clear();
    lastTalkersText_.clear();
    if (notify) {
        events.onGroupLeft(id_.c_str(), nullptr);
        events.onGroupDisconnected(id_.c_str(), nullptr);
    }
    engine_.updatePresenceForGroup(id_);
    // Packets still waiting for smoothing each hold a reference, which has to be given back here
    // as no tick will send them any more.
    while (!smoothingQueue_.empty()) {
        IPooledPacket* packet = smoothingQueue_.front();
        smoothingQueue_.popFront();
        packet->release();
    }
    // Closed after the transports are released, the reverse of join, so that the goodbye traffic
    // can still be captured.
    stopPacketCapture();
    return 1;
}

// Blocks the engine thread, looking at the queue once a millisecond until it is empty or
// kLeaveFlushWaitMs is over. On a timeout the leave goes ahead, and whatever is still queued may
// be lost.
void Group::waitForOutboundFlush() {
    // A precise deadline: whole-millisecond clock reads could cut the wait short by up to 1 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLeaveFlushWaitMs);
    while (true) {
        // A group without a datagram connection has nothing queued there.
        if (mainConnection_ == nullptr || mainConnection_->isQueueEmpty()) {
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            LOGW(kGroupTag, "{%p} leave exceeded wait time of %llu milliseconds waiting for outbound flush",
                 static_cast<void*>(this), static_cast<unsigned long long>(kLeaveFlushWaitMs));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A next time of 0 is already due, so the first housekeeping pass with a connection announces at
// once. A last time of 0 stands for no announcement yet, which lifts the minimum interval in
// bringPresenceForward.
void Group::resetPresenceTiming() {
    lastAnnounceMs_ = 0;
    nextAnnounceMs_ = 0;
    announceOnReceivePending_ = true;
}

// --- Transport callbacks (the connection's reader thread) ---

void Group::onPacketReceiverConnected(std::uint64_t context) {
    LOGD(kGroupTag, "{%p} packet receiver is connected, ctx=%p", static_cast<void*>(this), contextPointer(context));
    // Only the main connection decides the group's state; others are just logged. The work is
    // posted because connection state may be touched on the engine thread alone.
    if (context == ckMain) {
        postTask("onPacketReceiverConnected", [this] { onDirectConnected(); });
    }
}

void Group::onPacketReceiverConnectFailed(std::uint64_t context) {
    LOGW(kGroupTag, "{%p} packet receiver connection failed, ctx=%p", static_cast<void*>(this),
         contextPointer(context));
    if (context == ckMain) {
        postTask("onPacketReceiverConnectFailed", [this] { onDirectConnectFailed(); });
    }
}

void Group::onPacketReceiverDisconnected(std::uint64_t context) {
    LOGD(kGroupTag, "{%p} packet receiver disconnected, ctx=%p", static_cast<void*>(this), contextPointer(context));
    if (context == ckMain) {
        postTask("onPacketReceiverDisconnected", [this] { onDirectDisconnected(); });
    }
}

ReferencedBuffer* Group::allocateBuffer(std::uint64_t /*context*/, const void* data, std::size_t length) {
    return engine_.allocatePacketBuffer(data, length);
}

void Group::onPacketSendFailed(std::uint64_t context) {
    // Only the main connection carries the group's own traffic.
    if (context == ckMain) {
        // Relaxed is enough for a bare count that orders no other data. join sets it back to 0.
        txSendFailures_.fetch_add(1, std::memory_order_relaxed);
    }
}

// The tasks act only while the group is joined with a datagram connection:
// a connection's last reports arrive after leave or failover released it.

void Group::onDirectConnected() {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    if (!joined_ || mainConnection_ == nullptr) {
        return;
    }
    // The relay goes first: if its stream is already up when the multicast connection reports in,
    // that connection is closed again and the host is told nothing.
    if (failoverEnabled_ && relayState_ == csConnected) {
        releaseTransports();
        return;
    }
    // Both fields change before the notifications, so that isConnected already answers true for
    // whatever the presence update or the announcement asks.
    directState_ = csConnected;
    activeKind_ = akDirect;
    const std::string detail = connectionDetail(ConfigurationObjects::gctDirect).serializeWrapped(-1);
    engine_.groupNotifications().onGroupConnected(id_.c_str(), detail.c_str());
    engine_.updatePresenceForGroup(id_);
    announceAfterConnect(Utils::monotonicMs());
}

void Group::onDirectConnectFailed() {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    if (!joined_ || mainConnection_ == nullptr) {
        return;
    }
    // activeKind_ is not touched: a connection that never came up was not the active path. The
    // host gets a connect failure here, not a disconnect.
    directState_ = csDown;
    const std::string detail = connectionDetail(ConfigurationObjects::gctDirect).serializeWrapped(-1);
    engine_.groupNotifications().onGroupConnectFailed(id_.c_str(), detail.c_str());
    engine_.updatePresenceForGroup(id_);
}

void Group::onDirectDisconnected() {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    if (!joined_ || mainConnection_ == nullptr) {
        return;
    }
    directState_ = csDown;
    // Only onDirectConnected makes the datagram path active, so the host hears of a disconnect
    // only after it heard of the connection.
    if (activeKind_ == akDirect) {
        const std::string detail = connectionDetail(ConfigurationObjects::gctDirect).serializeWrapped(-1);
        engine_.groupNotifications().onGroupDisconnected(id_.c_str(), detail.c_str());
    }
    engine_.updatePresenceForGroup(id_);
    // Makes the next announcement due at once, so the peers learn of this node right after it
    // reconnects.
    resetPresenceTiming();
}

// Presence groups only. With reduceImmediacy the announcement is moved to a random time soon
// after; without it, it goes out now. When the timing has just been reset, bringPresenceForward
// changes nothing and the next housekeeping pass sends it.
void Group::announceAfterConnect(std::uint64_t nowMs) {
    if (!isPresenceGroup()) {
        return;
    }
    if (configuration_.presence.reduceImmediacy) {
        bringPresenceForward(nowMs);
    } else {
        sendPresenceDescriptor();
    }
}

// --- Relay streams (the link's threads) ---

void Group::onStreamConnected(IRelayLink* link, std::uint16_t token) {
    LOGD(kGroupTag, "{%p} onStreamConnected %u", static_cast<void*>(this), static_cast<unsigned>(token));
    // The address is read here, on the link's thread, and travels with the task by value. The task
    // keeps no link pointer, so it does not matter whether the link still exists when it runs.
    std::string server = link != nullptr ? link->getCurrentServerAddress() : std::string();
    postTask("onStreamConnected", [this, server = std::move(server)] { onRelayConnected(server); });
}

void Group::onStreamDisconnected(IRelayLink* link, std::uint16_t token, std::int32_t reason) {
    LOGD(kGroupTag, "{%p} onStreamDisconnected %u - reason %d", static_cast<void*>(this),
         static_cast<unsigned>(token), reason);
    std::string server = link != nullptr ? link->getCurrentServerAddress() : std::string();
    postTask("onStreamDisconnected",
             [this, server = std::move(server), reason] { onRelayDisconnected(server, reason); });
}

// Relay messages join the same receive path as datagrams, under the main context. adopt takes over
// the allocation's reference without adding one, and a message for which no buffer can be had is
// dropped.
void Group::onStreamMessage(const std::uint8_t* data, std::size_t length) {
    RefPtr<ReferencedBuffer> buffer = RefPtr<ReferencedBuffer>::adopt(engine_.allocatePacketBuffer(data, length));
    if (buffer) {
        onPacketReceived(ckMain, std::move(buffer));
    }
}

void Group::onRelayConnected(const std::string& serverAddress) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    if (!joined_) {
        return;
    }
    IGroupNotifications& events = engine_.groupNotifications();
    relayState_ = csConnected;
    // The relay arrived in time, so a failover still pending is called off.
    failoverDeadlineMs_ = 0;
    // When the relay takes over from multicast, the host first gets the disconnect of the old path
    // and then the connect of the new one, so it never counts two connections at once.
    if (activeKind_ == akDirect) {
        const std::string detail = connectionDetail(ConfigurationObjects::gctDirect).serializeWrapped(-1);
        events.onGroupDisconnected(id_.c_str(), detail.c_str());
    }
    activeKind_ = akRelay;
    releaseTransports();
    directState_ = csDown;
    ConfigurationObjects::GroupConnectionDetail detail = connectionDetail(ConfigurationObjects::gctRelay);
    detail.peer = serverAddress;
    const std::string text = detail.serializeWrapped(-1);
    events.onGroupConnected(id_.c_str(), text.c_str());
    engine_.updatePresenceForGroup(id_);
    announceAfterConnect(Utils::monotonicMs());
}

void Group::onRelayDisconnected(const std::string& serverAddress, std::int32_t reason) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    relayState_ = csDown;
    // Every loss of the relay starts the full delay afresh, provided the group is joined and not
    // leaving. Otherwise a leftover deadline is cleared, or housekeeping would open connections
    // nobody wants.
    if (failoverEnabled_ && joined_ && !leaving_) {
        const std::uint64_t delayMs = static_cast<std::uint64_t>(configuration_.multicastFailoverSecs) * 1000;
        failoverDeadlineMs_ = Utils::monotonicMs() + delayMs;
        LOGD(kGroupTag, "{%p} onStreamDisconnected - multicast failover scheduled in %llu ms",
             static_cast<void*>(this), static_cast<unsigned long long>(delayMs));
    } else {
        failoverDeadlineMs_ = 0;
    }
    // After a failover the active path is the datagram one, and the loss of a relay stream in the
    // background is not reported to the host.
    if (activeKind_ == akRelay) {
        ConfigurationObjects::GroupConnectionDetail detail = connectionDetail(ConfigurationObjects::gctRelay);
        detail.peer = serverAddress;
        detail.reason = relayReasonText(reason);
        const std::string text = detail.serializeWrapped(-1);
        engine_.groupNotifications().onGroupDisconnected(id_.c_str(), text.c_str());
    }
    engine_.updatePresenceForGroup(id_);
    resetPresenceTiming();
}

// --- File input events (the file input's thread) ---

void Group::onAudioEntityNotification(AudioEntity* /*entity*/, Event event) {
    // The generation is read when the event happens, not when the task runs. If the file input is
    // replaced in between, the numbers differ and the event is ignored.
    const std::uint64_t generation = fileInputGeneration_.load(std::memory_order_relaxed);
    postTask("onAudioEntityNotification", [this, event, generation] { onAudioEntityEvent(event, generation); });
}

void Group::onAudioEntityEvent(Event event, std::uint64_t generation) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    // An event of a file input the group has let go of (its own stop, or one
    // before the current input) must not end a later transmission.
    if (fileInput_ == nullptr || generation != fileInputGeneration_.load(std::memory_order_relaxed)) {
        LOGD(kGroupTag, "onAudioEntityNotification: event %d of a released audio file ignored",
             static_cast<int>(event));
        return;
    }
    // Started and neNone are only logged. The other three end the transmission, and a failed start
    // carries its own reason so the host can tell it from a normal end.
    switch (event) {
        case neNone:
            LOGD(kGroupTag, "onAudioEntityNotification: neNone");
            break;
        case neStarted:
            LOGD(kGroupTag, "onAudioEntityNotification: neStarted");
            break;
        case neStartFailed:
            LOGE(kGroupTag, "onAudioEntityNotification: neStartFailed - cannot subscribe to audio uri");
            endTx(ConfigurationObjects::GroupTxDetail::kAudioSourceFailedToStart);
            break;
        case neStopped:
            LOGD(kGroupTag, "onAudioEntityNotification: neStopped");
            endTx(ConfigurationObjects::GroupTxDetail::kEnded);
            break;
        case nePlaybackCompleted:
            LOGD(kGroupTag, "onAudioEntityNotification: nePlaybackCompleted");
            endTx(ConfigurationObjects::GroupTxDetail::kEnded);
            break;
    }
}

// --- Housekeeping ---

// Runs on "engineMainQ".
void Group::performHousekeeping(std::uint64_t nowMs) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    // A deadline of 0 means no failover is planned. It is cleared before the connections are
    // created, so one expiry opens them once. The relay streams stay registered, and one that
    // connects later takes over again through onRelayConnected.
    if (failoverDeadlineMs_ != 0 && nowMs >= failoverDeadlineMs_) {
        LOGD(kGroupTag, "{%p} %s failing over to multicast operation", static_cast<void*>(this),
             Utils::escapedForLog(id_).c_str());
        failoverDeadlineMs_ = 0;
        createDatagramConnections();
    }
    if (isAudioGroup()) {
        expireRtcpNames(nowMs);
    }
    if (isPresenceGroup()) {
        ageNodes(nowMs);
        // A next time of 0, as left by resetPresenceTiming, passes this test at once. A
        // listen-only group never announces from here.
        if (joined_ && isConnected() && !configuration_.presence.listenOnly && nowMs >= nextAnnounceMs_) {
            sendPresenceDescriptor();
        }
    }
    // Zombies stop counting toward the engine's processor limit only once
    // deleted; a batch per pass keeps a flood from holding the executor.
    removeZombieInbounds(nowMs, kInboundBatchLimit);
    removeStaleTransmitters(nowMs);
}

// Reception ends for the group as a whole, not per talker: a single talker that may still be going
// keeps it open.
void Group::reportRxEndedWhenIdle() {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    if (!receiving_) {
        return;
    }
    const std::uint64_t now = nowMs();
    for (const auto& [ssrc, processor] : talkers_.active()) {
        // An announced talker has to have ended and gone quiet; one that was never announced only
        // has to be quiet. So an announced talker that merely pauses does not end the reception.
        if ((processor->isAnnounced() && !processor->isTxEnded()) || !processor->isInactive(now)) {
            return;
        }
    }
    // The host learns the last list before reception ends.
    if (talkersChanged_) {
        reportTalkersIfChanged();
    }
    // Cleared before the notification, so the end is reported once for each reception.
    receiving_ = false;
    engine_.groupNotifications().onGroupRxEnded(id_.c_str(), nullptr);
}

// Moves the next announcement earlier, never later, and holds to the minimum interval on both
// sides. With 5 seconds set, nothing changes if the last one went out 3 seconds ago or the next is
// due in 4.
void Group::bringPresenceForward(std::uint64_t nowMs) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    const std::uint64_t minimumMs = static_cast<std::uint64_t>(std::max(configuration_.presence.minIntervalSecs, 0)) *
                                    1000;
    const bool tooSoonAfterLast = lastAnnounceMs_ != 0 && nowMs - lastAnnounceMs_ <= minimumMs;
    // A time already past is left to housekeeping. Testing it first also keeps the unsigned
    // subtraction from wrapping to a huge value.
    const bool nextTooClose = nextAnnounceMs_ <= nowMs || nextAnnounceMs_ - nowMs <= minimumMs;
    if (tooSoonAfterLast || nextTooClose) {
        return;
    }
    // Random delay of 0 to 4999 ms plus one second for each full 50 known nodes, so that a large
    // group does not answer all at once. With 120 nodes that is 2000 to 6999 ms from now.
    const std::uint64_t candidate = nowMs + randomUint64() % 5000 + (nodes_.size() / 50) * 1000;
    if (candidate < nextAnnounceMs_) {
        nextAnnounceMs_ = candidate;
        // Housekeeping sends what is due, and here its next pass would come after the chosen time.
        // Instead of running late, the descriptor goes out now.
        if (candidate < engine_.getNextHousekeepingTimeMs()) {
            sendPresenceDescriptor();
        }
    }
}

// --- Packet capture ---

void Group::startPacketCapture() {
    const auto& rx = configuration_.rxCapture;
    const auto& tx = configuration_.txCapture;
    if (!rx.enabled && !tx.enabled) {
        return;
    }
    // The id becomes a folder name below, so one that could point elsewhere, for example through a
    // path separator, turns capture off. The join itself goes on without it.
    if (!Utils::isSafePathComponent(id_)) {
        LOGE(kGroupTag, "cannot capture packets of group '%s' - its id cannot name a folder",
             Utils::escapedForLog(id_).c_str());
        return;
    }
    // Reached without following a symbolic link: nothing planted in the
    // data folder redirects what the group captures.
    const Utils::OwnFolder folder = engine_.openDataFolder().child("capture", true).child(id_, true);
    if (!folder.ok()) {
        LOGE(kGroupTag, "cannot capture packets of group '%s' - the folder '%s' %s", Utils::escapedForLog(id_).c_str(),
             Utils::escapedForLog(folder.path(), 4096).c_str(), folder.problem().c_str());
        return;
    }
    // Opens one direction. The capturer is handed to its member only after the file has opened, so
    // a null member means that direction is not captured.
    auto open = [&](const ConfigurationObjects::PacketCapturer& settings, const char* suffix,
                    std::unique_ptr<PCapper>& capturer, const char* direction) {
        if (!settings.enabled) {
            return;
        }
        // An empty prefix is allowed and leaves the plain name: with "lab-" the file is
        // "lab-rx.pcap", without a prefix "rx.pcap". Any other prefix has to pass the same check
        // as the id.
        if (!settings.filePrefix.empty() && !Utils::isSafePathComponent(settings.filePrefix)) {
            LOGE(kGroupTag, "cannot capture %s packets - file prefix '%s' cannot name a file", direction,
                 Utils::escapedForLog(settings.filePrefix).c_str());
            return;
        }
        const std::string name = settings.filePrefix + suffix;
        // This full path is for the log lines only. The file itself is opened through the folder
        // object, which keeps the guarantee about symbolic links.
        const std::string file = folder.path() + "/" + name;
        auto candidate = std::make_unique<PCapper>();
        if (candidate->open(folder.openFile(name, "wb"), settings.maxMb)) {
            LOGI(kGroupTag, "{%p} capturing %s to '%s'", static_cast<void*>(this), direction,
                 Utils::escapedForLog(file, 4096).c_str());
            capturer = std::move(candidate);
        } else {
            LOGE(kGroupTag, "cannot open %s packet capture file '%s'", direction,
                 Utils::escapedForLog(file, 4096).c_str());
        }
    };
    // The directions are independent: a bad prefix or a failed open on one still lets the other
    // capture.
    open(rx, "rx.pcap", rxCapture_, "rx");
    open(tx, "tx.pcap", txCapture_, "tx");
}

// Destroys both capturers. For a direction that was never opened the pointer is null and the reset
// does nothing.
void Group::stopPacketCapture() {
    rxCapture_.reset();
    txCapture_.reset();
}
