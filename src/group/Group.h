// Group: one communication channel of the engine: an audio group (type 1,
// push-to-talk speech), a presence group (type 2, presence descriptors) or a
// raw group (type 3, opaque payloads).
//
// Life cycle: the engine constructs a group, configures it once (configure),
// then joins and leaves it any number of times, reconfigures its devices,
// and drops its reference when it deletes it. Posted tasks, registered
// timers and callbacks each hold a reference of their own, so the group
// lives until the last of them has run.
//
// What a group does, by file:
//   Group.cpp                    configuration, crypto, transports, small operations
//   GroupConnection.cpp          join, leave, failover, transport callbacks, housekeeping
//   GroupTransmit.cpp            transmissions, RTP, smoothing, the network send
//   GroupBridgeTransmitters.cpp  the transmitters of bridged audio
//   GroupTransmitterOutput.cpp   frame output of those transmitters
//   GroupPayloads.cpp            blobs, raw payloads, application RTP
//   GroupPresence.cpp            the presence descriptor and the node map
//   GroupReceive.cpp             the packet entry, its dispatch, the talkers'
//                                receive processors and their reports
//   GroupControls.cpp            mutes, volume, tags, rules, reports, bridges
//   GroupTimeline.cpp            the timeline: talk-spurt events, host notes,
//                                queries
//
// Threads: every member is owned by "engineMainQ"; the methods below run
// there unless they say otherwise (checked in debug builds). The transport,
// relay-link, audio-entity and timer callbacks come from other threads: they
// take a reference and post a named task, nothing more. A group's encoder,
// transformers and packets are used on "engineMainQ" only.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "audio/IAudioCapturedNotification.h"
#include "audio/IAudioEntityNotification.h"
#include "config/Group.h"
#include "config/GroupConnectionDetail.h"
#include "config/GroupHealthReport.h"
#include "config/GroupStats.h"
#include "config/GroupTxDetail.h"
#include "config/PresenceDescriptor.h"
#include "config/TransmissionRecords.h"
#include "foundation/IHighResTimerNotification.h"
#include "foundation/RateLimitedLines.h"
#include "foundation/RateLimitedLog.h"
#include "foundation/RefPtr.h"
#include "foundation/ReferenceCountedObject.h"
#include "foundation/RingDeque.h"
#include "foundation/SmartBuffer.h"
#include "foundation/UniqueFunction.h"
#include "group/GroupTransmitter.h"
#include "group/IInboundRtpOwner.h"
#include "group/IPacketReceiver.h"
#include "group/IRelayLink.h"
#include "group/ReceiveBudget.h"
#include "group/RtpHeaderExtension.h"
#include "group/TalkerTable.h"
#include "group/TransportImpairment.h"

class AudioInput;
class IGroupNotifications;
class AudioOutput;
class IDatagramSocketConnection;
class IGroupEngine;
class IPooledPacket;
class PCapper;
class InboundRtpProcessor;
class PowerTracker;
class TaskExecutor;
class Timeline;
class TimelineEvent;
struct TalkSpurtInfo;

namespace Crypto {
class Transformer;
}

namespace Rtp {
struct RtpLayout;
}

class Group final : public ReferenceCountedObject,
                    public IPacketReceiver,
                    public IStreamNotifications,
                    public IAudioEntityNotification,
                    public IAudioCapturedNotification,
                    public IInboundRtpOwner,
                    private ReceiveBudget::Member {
public:
    // Kinds of datagram connection, passed as the connection's context.
    enum ConnectionKind : std::uint64_t { ckMain = 0, ckRtcpPresence = 1, ckPriorityTranslation = 2 };
    // Connection mode, active kind and connection state values.
    enum ConnectionMode : std::int32_t { cmDirect = 1, cmRelay = 2 };
    enum ActiveKind : std::int32_t { akNone = 0, akDirect = 1, akRelay = 2 };
    enum ConnectionState : std::int32_t { csDown = 0, csConnected = 2 };

    // Blob payload types the group itself sends or delivers.
    static constexpr std::int32_t kTxStartBlobPayloadType = 42;
    static constexpr std::int32_t kRfc4733BlobPayloadType = 6;
    // A multistream transmitter idle this long is removed (ms), and sooner
    // once it has ended.
    static constexpr std::uint64_t kStaleTransmitterMs = 30000;
    static constexpr std::uint64_t kStaleEndedTransmitterMs = 2000;
    // A begin this long after the last transmission renews the RTP state.
    static constexpr std::uint64_t kRtpIdleResetMs = 30000;
    // A begin without full duplex waits this long after received audio.
    static constexpr std::uint64_t kNonFdxHangMs = 750;
    // Longest wait of a leaving presence group for its datagram connection
    // to send its last descriptor. Relay links are never waited for: each
    // link sends what it was handed in order, and writes the op 3 of a
    // leave before it stops.
    static constexpr std::uint64_t kLeaveFlushWaitMs = 50;
    // Most receive processors one expiry check retires, and most zombies one
    // housekeeping pass deletes; the rest wait for the next one. A flood of
    // talkers that go quiet together is worked off over several tasks
    // instead of holding "engineMainQ" in one.
    static constexpr std::size_t kInboundBatchLimit = 64;
    // Most received datagrams waiting for "engineMainQ" at once: about two
    // seconds of a dozen talkers at 20 ms. Beyond it the newest are dropped
    // and counted (health report "inboundPacketsDroppedBacklog").
    static constexpr std::uint32_t kMaxRxBacklog = 1024;
    // Most nodes a presence group records from the network, besides its own:
    // far above any real group, so a sender naming fresh node ids cannot grow
    // the map (or the host's discoveries) without end. Past it new ids are
    // ignored; known nodes still refresh and depart.
    static constexpr std::size_t kMaxPresenceNodes = 1024;

    // The group `id` of the engine, which numbers it `number`. Members empty;
    // the drop-all-incoming switch from ONDRIX_GROUP_DROP_ALL_INCOMING.
    Group(IGroupEngine& engine, std::string id, std::uint64_t number);
    ~Group() override;

    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    // --- Configuration (Group.cpp) ---

    // Checks and takes `configuration`; `code` receives 0 or the refusal:
    // -6 crypto, -7 microphone (configuration goes on), -8 speaker, -11
    // application transport id. False when refused.
    bool configure(const ConfigurationObjects::Group& configuration, std::int32_t& code);
    // Before configure, for a group made for what a LAN sender announced:
    // the lines its configuration provokes go through `lines`, each kind at
    // most once per interval, instead of as they come. Not owned; it
    // outlives the group.
    void setConfigureLines(RateLimitedLines* lines) { configureLines_ = lines; }
    // New devices from `configuration` (TX audio "enabled", audio "inputId",
    // "outputId"); `code`: 1 success, -4 microphone, -5 speaker, -7
    // transmitting, -8 audio not enabled, -9 not an audio group.
    bool reconfigure(const ConfigurationObjects::Group& configuration, std::int32_t& code);

    // A relay link of the group with its stream key (no stream registered).
    void addLeaf(IRelayLink* link, const std::string& streamKey);
    void getLeaves(std::vector<IRelayLink*>& out) const;
    // Hands every datagram connection to the engine for stopping and
    // deletion and forgets them.
    void releaseTransports();
    // The group's "presenceGroupAffinities" is empty or names `groupId` (any
    // letter case).
    bool hasPresenceGroupAffinity(const std::string& groupId) const;
    // 0-9 '0'-'9', 10 '*', 11 '#', 12-15 'A'-'D', others '?'.
    static char dtmfEventCharacter(std::uint32_t eventCode);

    const std::string& id() const { return id_; }
    std::uint64_t number() const { return number_; }
    ConfigurationObjects::GroupType type() const { return configuration_.type; }
    bool isAudioGroup() const { return configuration_.type == ConfigurationObjects::gtAudio; }
    bool isPresenceGroup() const { return configuration_.type == ConfigurationObjects::gtPresence; }
    bool isRawGroup() const { return configuration_.type == ConfigurationObjects::gtRaw; }
    const ConfigurationObjects::Group& configuration() const { return configuration_; }
    bool hasEncryptor() const { return encryptor_ != nullptr; }
    // The IV pool of the large-block mode (empty without it).
    const std::vector<std::uint8_t>& keyMaterial() const { return keyMaterial_; }
    bool dropsAllIncoming() const { return dropAllIncoming_; }

    // --- Join, leave and failover (GroupConnection.cpp) ---

    // Brings the transport up (relay streams or datagram connections);
    // never fails. A second join repeats only "onGroupJoined".
    bool join();
    // Takes everything down; with `notify` reports "onGroupLeft" and
    // "onGroupDisconnected". Returns 1.
    std::int32_t leave(bool notify);
    // The housekeeping pass: failover, expiry of RTCP names, node ageing,
    // announcements, expired zombie processors, stale transmitters. `nowMs`
    // is monotonic, on the clock of IGroupEngine::monotonicMs.
    void performHousekeeping(std::uint64_t nowMs);
    // The active transport is up.
    bool isConnected() const;
    bool isJoined() const { return joined_; }
    bool isLeaving() const { return leaving_; }
    std::int32_t connectionMode() const { return connectionMode_; }
    std::int32_t activeKind() const { return activeKind_; }
    std::uint64_t failoverDeadlineMs() const { return failoverDeadlineMs_; }
    // Reception has ended when no talker is active any more.
    void reportRxEndedWhenIdle();
    // Moves the next presence announcement earlier (presence groups).
    void bringPresenceForward(std::uint64_t nowMs);

    // --- Transmission (GroupTransmit.cpp) ---

    // beginTxAdvanced with {"flags", "priority"} of the caller, the group's
    // alias and the policy's "muteTxOnTx".
    bool beginTx(std::int32_t priority, std::uint32_t flags);
    // The checks and steps of a transmission's begin; a refusal reports
    // "onGroupTxFailed" and returns false.
    bool beginTxAdvanced(const char* paramsJson, bool reBegin);
    // Ends the transmission with `reason` as the detail's status; false for
    // groups that are not audio groups.
    bool endTx(std::int32_t reason);
    bool isTransmitting() const { return transmitting_; }
    bool isTxActive() const { return txActive_; }
    bool isTxMuted() const { return txMuted_; }

    // The capture side (IAudioCapturedNotification), called by the
    // microphone's pipeline on "engineMainQ". PreEncode: whether the block
    // is to be encoded. The voice-activity result is not used.
    bool onAudioCapturePreEncode(const std::int16_t* pcm, std::uint64_t count, int vad) override;
    void onAudioCaptureProvidedInfo(std::uint16_t rtpPayloadType, std::uint16_t rtpTsMultiplier,
                                    std::uint16_t rtpFramingSize, std::uint16_t blockCount,
                                    double smoothingTxMs) override;
    void onAudioCaptureEncoded(const std::uint8_t* bytes, std::uint64_t length, std::uint64_t pcmSamples,
                               int vad) override;
    // What the microphone's encoder is made with: the resolved encoder id,
    // "framingMs", "blockCount" and "dtx".
    std::uint32_t getEncoderId() override;
    int getFramingMs() override;
    int getBlockCount() override;
    bool getEncoderOption() override;

    // Appends `packet` to the smoothing queue (smoothing on, an interval,
    // `smoothable`) or sends it now. Takes the packet.
    void queueOrSend(IPooledPacket* packet, bool audio, bool smoothable, bool rangersAllowed);
    // Impairment, rangers, counters, capture, then the sending connection or
    // the relay streams. Takes the packet.
    void sendToNetwork(IPooledPacket* packet, bool audio, bool rangersAllowed);
    // Users of the TX smoothing timer.
    void startTxTimer();
    void stopTxTimer();
    // The smoothing tick: one queued packet, then the bridge transmitters.
    void onTxSmoothingTick();
    std::size_t smoothingQueueLength() const { return smoothingQueue_.size(); }
    double smoothingTxMs() const { return smoothingTxMs_; }

    // --- Transmitters of bridged audio (GroupBridgeTransmitters.cpp) ---

    // Bridged audio of talker `ssrc` into this group: a held header
    // extension and/or PCM at the engine's internal format (either may be
    // null). The group takes its own references.
    void queueToTransmitter(std::uint32_t ssrc, ReferencedBuffer* extension, ReferencedBuffer* pcm);
    // Adds `count` 4-byte extensions {flags, priority 0, xtnFlags 0} to the
    // transmitter's held queue (none with "noHdrExt").
    void queueSyntheticBridgedExtensions(GroupTransmitter& transmitter, std::uint16_t flags, std::int32_t count);
    // Framing and format for a bridge encoder (8000 Hz mono), started; the
    // group's bridge timing once. False without encoder or when it does not
    // start.
    bool initializeBridgeTxTiming(IEncoder* encoder);
    std::size_t multistreamTransmitterCount() const { return multistreamTransmitters_.size(); }

    // --- Frame output (GroupTransmitterOutput.cpp) ---

    // One encoded frame of `transmitter` as RTP: `frame` (may be null) holds
    // header-extension bytes, `payload` the audio; `elapsedSamples` (8 kHz)
    // advances the timestamp. True when handed to sendToNetwork.
    bool sendTransmitterFrame(GroupTransmitter& transmitter, ReferencedBuffer* frame, const std::uint8_t* payload,
                              std::size_t length, std::uint64_t elapsedSamples, bool& extensionUsed);
    // Sends (or, with "noHdrExt", drops) the held frames, empties the ring.
    void flushTransmitter(GroupTransmitter& transmitter);
    // Feeds the ring with samples at the internal format (converted to
    // 8000 Hz mono), the oldest overwritten when full.
    void writeTransmitterPcm(GroupTransmitter& transmitter, const std::int16_t* samples, std::uint64_t count);

    // --- Blobs, raw payloads, application RTP (GroupPayloads.cpp) ---

    // Each takes its own copy of what it keeps; true unless the group type
    // refuses the call (see GroupPayloads.cpp). `internal` sends send no
    // notifications.
    bool sendBlob(const std::uint8_t* bytes, std::size_t length, const char* blobInfoJson, bool internal);
    bool sendRaw(const std::uint8_t* bytes, std::size_t length, const char* paramsJson, bool forwarded);
    bool sendRtp(const std::uint8_t* payload, std::size_t length, const char* rtpHeaderJson);
    // Receive side: whether the (decrypted) datagram was a blob, delivered
    // or dropped; whether its payload type is registered (and delivered).
    // `layout` is that of the bytes of an audio group's packet; null for a
    // presence group's.
    bool processAsBlob(const std::uint8_t* bytes, std::size_t length, const Rtp::RtpLayout* layout);
    bool deliverRtpPayload(const std::uint8_t* bytes, const Rtp::RtpLayout& layout);

    // --- Presence (GroupPresence.cpp) ---

    // Sends the own descriptor now (presence groups, joined and connected,
    // not listen-only).
    void sendPresenceDescriptor();
    // The application part of the own descriptor; `announce` sends it. False
    // unless a presence group.
    bool updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor& descriptor, bool announce);
    // Records the own descriptor in the node map.
    void announceOwnPresence();
    // An item of the own descriptor's group aliases, replaced or appended;
    // and its removal by group id.
    void updatePresenceGroupItem(const ConfigurationObjects::PresenceDescriptorGroupItem& item);
    void removePresenceGroupItem(const std::string& groupId);
    // A received descriptor text (not NUL-terminated); false when it does
    // not parse.
    bool processPresenceDescriptor(const std::uint8_t* bytes, std::size_t length, std::uint64_t nowMs);
    const ConfigurationObjects::PresenceDescriptor& ownPresenceDescriptor() const { return presence_; }
    std::size_t knownNodeCount() const { return nodes_.size(); }
    std::uint64_t nextPresenceAnnouncementMs() const { return nextAnnounceMs_; }

    // --- Controls, reports, bridges (GroupControls.cpp) ---

    bool muteRx();
    bool unmuteRx();
    bool muteTx();
    bool unmuteTx();
    bool setRxTag(std::uint16_t tag);
    bool setRxVolume(std::int32_t left, std::int32_t right);
    bool registerPayloadId(std::uint16_t payloadType);
    bool unregisterPayloadId(std::uint16_t payloadType);
    bool setRules(const char* rulesJson);
    bool setInboundPcmPowerTracking(bool on);
    bool setOutboundPcmPowerTracking(bool on);
    bool tracksPcmPower() const;
    double getInboundPcmPowerLevel() const;
    double getOutboundPcmPowerLevel() const;
    bool isRxMuted() const { return configuration_.audio.outputMuted; }
    void requestHealthReport();
    // Notifications of this group that never reached the host, counted in
    // the health report.
    void countHostNotificationsDropped(std::uint64_t count);
    void requestStatsReport();
    void notifyInboundRtpProcessorDrained(std::uint32_t ssrc);
    // The compact talkers text last reported (empty when nobody talks).
    const std::string& lastTalkersText() const { return lastTalkersText_; }
    // Bridges: `peer` is fed by this group; clear forgets every peer.
    void addBridgedGroup(Group* peer);
    void clearBridgedGroups();
    const std::vector<Group*>& bridgedGroups() const { return bridgedGroups_; }
    // What this membership sent; its errors count the packets that never
    // left (encryption failed, or the transport's send failed).
    ConfigurationObjects::TrafficCounter txTraffic() const;
    const ConfigurationObjects::TrafficCounter& rxTraffic() const { return rxTraffic_; }

    // Report-once flags of the engine's event relay ("engineMainQ").
    bool joinReported = false;
    bool txReported = false;

    // --- Timeline (GroupTimeline.cpp) ---

    // The group's timeline; null when it keeps none.
    Timeline* timeline() const { return timeline_.get(); }
    // Queues the query on the timeline's executor ("slowIo"); its report
    // comes as "onGroupTimelineReport" from there, or at once as
    // "onGroupTimelineReportFailed" without a timeline or when the executor
    // takes no more work.
    void requestTimelineReport(const char* queryJson);
    // A host note (its JSON text and optional bytes) on the timeline, ended
    // as it is added and written on the timeline's executor; nothing without
    // a timeline.
    void addTimelineEvent(std::string eventJson, std::vector<std::uint8_t> bytes);
    // Not supported: an error line.
    void updateTimelineEvent();
    void deleteTimelineEvent();
    // Ends the transmission's and every talker's event and lets the timeline
    // go; nothing is recorded afterwards. The engine calls it before it
    // removes the group's timeline, so no event outlives the timeline
    // manager.
    void releaseTimeline();

    // --- Receive processors (GroupReceive.cpp) ---

    // The talker's processor, or null.
    InboundRtpProcessor* findInboundProcessor(std::uint32_t ssrc) { return talkers_.find(ssrc); }
    // How the group receives a talker that reached it from `sourceKind`.
    InboundRtpProcessor::Config talkerConfig(std::uint64_t sourceKind, std::uint32_t ssrc) const;
    // Revives the SSRC's zombie or creates a processor, within the engine's
    // receive budget; null when refused.
    InboundRtpProcessor* addInboundProcessor(std::uint32_t ssrc, const InboundRtpProcessor::Config& config);
    // Deletes every processor, active and zombie, once the speaker no longer
    // polls them.
    void forgetTalkers();
    // Retires the processor to the zombies, then reports what changed.
    void cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(InboundRtpProcessor* processor);
    // Deletes zombies expired at `nowMs` (all for 0), at most `limit` of
    // them; a line counts the expired ones left for later.
    void removeZombieInbounds(std::uint64_t nowMs, std::size_t limit = SIZE_MAX);
    void setInboundsSilenceBasedOnPriority();
    // Notifies "onGroupRxSpeakersChanged" when the talkers' text changed.
    void reportTalkersIfChanged();
    // A talker's information changed: the list is built and reported once,
    // by a task posted behind the packets already queued, however many
    // talkers change before it runs.
    void markTalkersChanged();
    std::size_t activeInboundCount() const { return talkers_.activeCount(); }
    std::size_t zombieInboundCount() const { return talkers_.zombieCount(); }
    // Talkers named by RTCP and not yet expired.
    std::size_t rtcpNameCount() const { return rtcpNames_.size(); }

    // IInboundRtpOwner (see there for the threads).
    std::uint64_t nowMs() const override;
    std::uint32_t internalSamplesPerMs() const override;
    std::uint64_t systemFlags() const override;
    std::uint8_t translatePayloadType(std::uint8_t payloadType) const override;
    bool isSourceIgnored(const Rtp::ParsedHeaderExtension& info) const override;
    std::unique_ptr<IDecoder> createDecoder(std::uint8_t payloadType, std::uint16_t& rtpTsPerMs) override;
    RtpPacket* allocateRtpPacket() override;
    void onTalkerDecoded(std::uint32_t ssrc, const std::int16_t* samples, std::size_t count) override;
    void onTalkerExtension(std::uint32_t ssrc, const std::uint8_t* data, std::size_t length) override;
    void onTalkerAudio(std::uint32_t ssrc, const std::int16_t* samples, std::size_t count) override;
    bool talkerTraits(std::uint32_t ssrc, const std::uint8_t* alias, const std::uint8_t* nodeId, bool& muted,
                      int& leftPercent, int& rightPercent, int& gainPercent) const override;
    void groupTraits(bool& muted, int& leftPercent, int& rightPercent, int& gainPercent) const override;
    void onProcessorDrained(std::uint32_t ssrc) override;
    RefPtr<TimelineEvent> beginReceivedTalkSpurt(const TalkSpurtInfo& talker) override;
    RateLimitedLog& talkerLineLog(TalkerLine line) override;

    // --- Callbacks from other threads ---

    // IPacketReceiver: the transport's reader thread.
    void onPacketReceiverConnected(std::uint64_t context) override;
    void onPacketReceiverConnectFailed(std::uint64_t context) override;
    void onPacketReceiverDisconnected(std::uint64_t context) override;
    void onPacketReceived(std::uint64_t context, RefPtr<ReferencedBuffer> buffer) override;
    ReferencedBuffer* allocateBuffer(std::uint64_t context, const void* data, std::size_t length) override;
    // The transport's sender thread.
    void onPacketSendFailed(std::uint64_t context) override;
    // IStreamNotifications: the relay link's threads.
    void onStreamConnected(IRelayLink* link, std::uint16_t token) override;
    void onStreamDisconnected(IRelayLink* link, std::uint16_t token, std::int32_t reason) override;
    void onStreamMessage(const std::uint8_t* data, std::size_t length) override;
    // IAudioEntityNotification: the file input's thread.
    void onAudioEntityNotification(AudioEntity* entity, Event event) override;

private:
    // The core-timer registrants; each forwards its references to the group.
    class TimerNotification : public IHighResTimerNotification {
    public:
        using Tick = void (Group::*)();
        TimerNotification(Group& group, Tick tick) : group_(group), tick_(tick) {}
        void onHighResTimerPreTick(std::uint64_t, std::uint64_t) override {}
        void onHighResTimerTick(std::uint64_t, std::uint64_t) override { (group_.*tick_)(); }
        void onHighResTimerPostTick(std::uint64_t, std::uint64_t) override {}
        std::int32_t addRef() override { return group_.addRef(); }
        void releaseRef() override { group_.release(); }

    private:
        Group& group_;
        Tick tick_;
    };

    // A relay link of the group and its stream.
    struct LeafEntry {
        IRelayLink* link = nullptr;
        std::string streamKey;
        std::uint16_t token = 0;
    };

    // A node of a presence group: when it goes stale and what it sent last.
    struct PresenceNode {
        std::uint64_t staleMs = 0;
        std::string descriptor;
    };

    // A talker's audio traits of the rules.
    struct AudioTraits {
        bool muted = false;
        std::int32_t left = 100;
        std::int32_t right = 100;
        std::int32_t gain = 0;
    };

    // Group.cpp
    bool setUpEncryption();
    void createDatagramConnections();
    void resetTransmitterRtp(GroupTransmitter& transmitter);
    void prepareMixedStreamExtension();
    void releaseDevices();
    // Posts `body` as task `name` to "engineMainQ"; the task holds a
    // reference on the group until it has run or been discarded. The
    // executor's answer. The reference and `body` make one closure, so a
    // body of up to five pointers' size stays inside the task: posting a
    // received packet allocates nothing. `body` is destroyed before the
    // reference is given back, so what it holds may still use the group.
    template <typename Body>
    bool postTask(const char* name, Body&& body) {
        struct Task {
            RefPtr<Group> reference;
            std::decay_t<Body> body;
            void operator()() { body(); }
        };
        return submitTask(name, Task{RefPtr<Group>(this), std::forward<Body>(body)});
    }
    bool submitTask(const char* name, UniqueFunction<void()> task);
    // The health record as reported, stamped with the id and the counts
    // kept outside it. "engineMainQ".
    std::string healthReportText();
    void checkOnEngineThread(const char* function) const;
    ConfigurationObjects::GroupConnectionDetail connectionDetail(std::int32_t type) const;

    // GroupConnection.cpp
    void onDirectConnected();
    void onDirectConnectFailed();
    void onDirectDisconnected();
    void onRelayConnected(const std::string& serverAddress);
    void onRelayDisconnected(const std::string& serverAddress, std::int32_t reason);
    void onAudioEntityEvent(Event event, std::uint64_t generation);
    void announceAfterConnect(std::uint64_t nowMs);
    // Waits, at most kLeaveFlushWaitMs, for the datagram connection's queue.
    void waitForOutboundFlush();
    void resetPresenceTiming();
    void startPacketCapture();
    void stopPacketCapture();
    void removeStaleTransmitters(std::uint64_t nowMs);

    // GroupTransmit.cpp
    bool failBegin(std::int32_t status, const char* message, bool error);
    void buildTxExtensions();
    void renewRtpForBegin(std::uint64_t nowMs);
    void sendTxBeginNotifications();
    void sendTrailingHeaders();
    void flushSmoothingQueue();
    void releaseFileInput();
    void reportTxMuted();
    bool othersWillBeActive(std::uint8_t priority) const;
    bool encryptPacket(IPooledPacket* packet);
    // A payload send's last step: seals `packet` and hands it to
    // sendToNetwork, reporting `sent`, or `failed` when it cannot be sealed
    // (reports only when `notify`).
    using PayloadEvent = void (IGroupNotifications::*)(const char* id, const char* extraJson);
    void sealAndSend(IPooledPacket* packet, bool notify, const std::string& params, PayloadEvent sent,
                     PayloadEvent failed, bool audio, bool rangersAllowed);
    void sendRangers();
    std::uint64_t timestampIncrement(std::uint64_t pcmSamples) const;
    ConfigurationObjects::GroupTxDetail txDetail(std::int32_t status) const;

    // GroupBridgeTransmitters.cpp
    void serveBridgeTransmitters();
    // The 100 ms tick of a bridged group.
    void onBridgingTick();
    void serveMultistreamTransmitters(std::uint64_t samplesNeeded, std::uint64_t nowMs);
    void serveMixedTransmitters(std::uint64_t samplesNeeded);
    std::uint64_t bridgeSamplesPerTick() const;

    // GroupTimeline.cpp
    void acquireTimeline();
    // A line about the configuration, through configureLines_ when set.
    void configureLine(std::int32_t level, const char* format, ...) ONDRIX_PRINTF_FORMAT(3, 4);
    TalkSpurtInfo withRecordingSettings(TalkSpurtInfo info) const;
    // A new event for the transmission that begins (its predecessor, still
    // open, is dropped), and its end.
    void beginTxTimelineEvent();
    void endTxTimelineEvent();

    // GroupPayloads.cpp
    bool sendBlobInfo(const std::uint8_t* bytes, std::size_t length, const ConfigurationObjects::BlobInfo& info,
                      const std::string& paramsText, bool internal);
    bool packetEventsEnabled() const { return !configuration_.disablePacketEvents; }
    // The error line of a blob (or an RTP payload) whose "pt" is not 0 to
    // 127: "failed to send blob on group '<id>' - invalid payload type <pt>"
    // and what the value should be.
    std::string invalidPayloadType(bool blob, std::int32_t pt) const;

    // GroupPresence.cpp
    void forgetNodes(bool report);
    // The recorded nodes other than the own one.
    std::size_t peerNodeCount() const;
    void ageNodes(std::uint64_t nowMs);

    // GroupReceive.cpp
    void processInboundPacket(std::uint64_t sourceKind, ReferencedBuffer* buffer);
    bool isTxStartNotification(const std::uint8_t* bytes, const Rtp::RtpLayout& layout) const;
    // Result codes of the packet task (0 handled; see GroupReceive.cpp).
    std::int32_t processAudioPacket(std::uint64_t sourceKind, const std::uint8_t*& bytes, std::size_t& length,
                                    std::uint64_t nowMs, bool& forward);
    void processRtcp(const std::uint8_t* bytes, std::size_t length, std::uint64_t nowMs);
    void deliverRfc4733(const std::uint8_t* bytes, const Rtp::RtpLayout& layout);
    std::int32_t processTalkerAudio(std::uint64_t sourceKind, const std::uint8_t* bytes, std::size_t length,
                                    const Rtp::RtpLayout& layout, std::uint64_t nowMs);
    void usurpIfOutranked(const InboundRtpProcessor& processor, const Rtp::RtpLayout& layout);
    void accountResult(std::int32_t result, std::size_t length, std::uint64_t nowMs);
    void checkForExpiredInbounds();
    // Moves the processor to the zombies without the reports that follow a
    // retirement (the caller makes them once for a whole batch).
    void retireInbound(InboundRtpProcessor* processor);
    // ReceiveBudget::Member. A group gives up a zombie if it has one, else a
    // live processor that is not playing (InboundRtpProcessor::isPlaying);
    // among either, a talker heard only once before the others, then the
    // one heard least recently. A live one leaves the speaker's sources and
    // the talker list; either is deleted at once, one per new SSRC.
    std::size_t heldReceiveProcessors() const override { return talkers_.activeCount() + talkers_.zombieCount(); }
    bool yieldReceiveProcessor() override;
    ReceiveBudget& receiveBudget();
    // Before the group's processors go for good ("engineMainQ").
    void withdrawFromReceiveBudget();
    // Forgets RTCP names not refreshed within the profile's
    // "rtcpPresenceTimeoutMs"; their talkers lose the name.
    void expireRtcpNames(std::uint64_t nowMs);
    void onExpiryTick();
    void stopExpiryTimer();

    IGroupEngine& engine_;
    TaskExecutor* const executor_;
    const std::string id_;
    const std::uint64_t number_;
    ConfigurationObjects::Group configuration_;
    bool dropAllIncoming_ = false;
    bool failoverEnabled_ = false;

    // Connection state.
    bool joined_ = false;
    bool leaving_ = false;
    std::int32_t connectionMode_ = cmDirect;
    std::int32_t activeKind_ = akNone;
    std::int32_t directState_ = csDown;
    std::int32_t relayState_ = csDown;
    std::uint64_t failoverDeadlineMs_ = 0;

    // Transports.
    IDatagramSocketConnection* mainConnection_ = nullptr;
    IDatagramSocketConnection* rtcpConnection_ = nullptr;
    IDatagramSocketConnection* priorityConnection_ = nullptr;
    IDatagramSocketConnection* sendingConnection_ = nullptr;
    std::vector<LeafEntry> leaves_;

    // Crypto.
    std::unique_ptr<Crypto::Transformer> encryptor_;
    std::unique_ptr<Crypto::Transformer> decryptor_;
    std::vector<std::uint8_t> keyMaterial_;
    SmartBuffer<std::uint8_t> cryptoScratch_;

    // Audio devices (the engine's, one use each).
    AudioInput* microphone_ = nullptr;
    AudioInput* fileInput_ = nullptr;
    // Counts file inputs made and let go of; an entity event carries the
    // value of its moment (read on the reporting thread, changed on
    // "engineMainQ").
    std::atomic<std::uint64_t> fileInputGeneration_{0};
    AudioOutput* speaker_ = nullptr;

    // The own transmitter.
    GroupTransmitter own_;
    bool resetRtpPending_ = false;
    ConfigurationObjects::AdvancedTxParams txParams_;
    std::uint8_t xtnFlags_ = 0;
    std::uint8_t aliasField_[Rtp::kAliasLength] = {};
    std::uint8_t extension_[Rtp::kHeaderExtensionBufferSize] = {};
    std::size_t extensionLength_ = 0;
    std::uint8_t startExtension_[Rtp::kHeaderExtensionBufferSize] = {};
    std::size_t startExtensionLength_ = 0;
    std::int32_t initialHeadersLeft_ = 0;
    std::int32_t trailingHeadersLeft_ = 0;
    std::int32_t extensionCountdown_ = 0;
    std::uint64_t txStartMs_ = 0;
    std::uint64_t lastTxEndMs_ = 0;
    std::int32_t rtpPayloadType_ = 0;
    std::uint16_t rtpTsMultiplier_ = 8;
    std::uint16_t rtpFramingSize_ = 0;
    std::uint16_t blockCount_ = 0;
    double smoothingTxMs_ = 0;
    // The encoder counts its packets' samples at the internal format (PCM,
    // MELPe) rather than at its own 8 kHz clock.
    bool encoderCountsInternalSamples_ = false;
    std::uint64_t pcmSamplesNeededForTransmission_ = 0;
    bool captureInfoReceived_ = false;
    bool transmitting_ = false;
    bool txActive_ = false;
    bool txMuted_ = false;
    RingDeque<IPooledPacket*> smoothingQueue_;
    std::int32_t txTimerUsers_ = 0;
    std::uint64_t txTimerIntervalNs_ = 0;
    std::uint64_t lastSendMs_ = 0;
    TimerNotification txSmoothingTimer_;

    // Bridged audio.
    std::map<std::uint32_t, std::unique_ptr<GroupTransmitter>> multistreamTransmitters_;
    GroupTransmitter mixingTransmitter_;
    std::uint8_t mixedExtension_[Rtp::kHeaderExtensionBufferSize] = {};
    std::size_t mixedExtensionLength_ = 0;
    std::int32_t mixedExtensionCountdown_ = 0;
    std::uint64_t bridgePcmSamplesNeededForTransmission_ = 0;
    bool bridgeTimingInitialized_ = false;
    std::vector<Group*> bridgedGroups_;
    bool bridgingTimerRegistered_ = false;
    TimerNotification bridgingTimer_;

    // Reception as the transmit side reads it.
    std::uint64_t lastRxAudioMs_ = 0;
    std::uint8_t highestRxPriority_ = 0;
    std::uint32_t rxTransactionId_ = 0;
    std::uint64_t rxTransactionIdMs_ = 0;
    bool receiving_ = false;
    std::set<std::uint16_t> rtpPayloadIds_;
    std::uint16_t rxTag_ = 0;
    SmartBuffer<std::uint8_t> rxScratch_;
    // Lines any talker can provoke at will, at most once per interval each:
    // the error line with its health report, the specializer-mute notices,
    // and the complaints of the talkers' decoders about their payloads.
    RateLimitedLog errorReportLog_;
    RateLimitedLog specializerMuteLog_;
    RateLimitedLog specializerMutedLog_;
    RateLimitedLog decoderPayloadLog_;
    RateLimitedLog processorRefusalLog_;
    RateLimitedLog processorEvictionLog_;
    RateLimitedLog queueOverflowLog_;
    RateLimitedLog codecSwitchLog_;
    RateLimitedLog concealmentLog_;
    // Guards what the packet entry shares between reader threads: the
    // impairment, the capture file and backlogDropLog_.
    std::mutex rxEntryMutex_;
    RateLimitedLog backlogDropLog_;
    // Received datagrams posted to "engineMainQ" and not yet processed (or
    // discarded). Beyond kMaxRxBacklog a datagram is dropped on the reader's
    // thread and counted, so a flooding sender cannot make the engine's
    // queue, its memory or its latency grow without bound.
    std::atomic<std::uint32_t> rxBacklog_{0};
    std::atomic<std::uint64_t> rxBacklogDrops_{0};
    // Packets of the main connection whose send failed (its sender thread
    // counts, "engineMainQ" reads them into txTraffic's errors).
    std::atomic<std::uint64_t> txSendFailures_{0};

    // Presence.
    ConfigurationObjects::PresenceDescriptor presence_;
    std::map<std::string, PresenceNode> nodes_;
    RateLimitedLog nodeCapLog_;
    RateLimitedLines* configureLines_ = nullptr;
    std::uint64_t lastAnnounceMs_ = 0;
    std::uint64_t nextAnnounceMs_ = 0;
    bool announceOnReceivePending_ = true;

    // The talkers' receive processors.
    TalkerTable talkers_{*this};
    // The budget the processors count against: the engine's, or one of the
    // group's own when the engine keeps none. Set on the first request;
    // enrolled_ while the group is one of its members.
    ReceiveBudget* budget_ = nullptr;
    std::unique_ptr<ReceiveBudget> ownBudget_;
    bool enrolled_ = false;
    struct RtcpName {
        std::uint64_t lastReportMs = 0;
        char cname[17] = {};
    };
    std::map<std::uint32_t, RtcpName> rtcpNames_;
    std::string lastTalkersText_;
    // A change not yet reported, and whether the task that reports it is
    // queued.
    bool talkersChanged_ = false;
    bool talkersReportQueued_ = false;
    // The packet a TX-start notification stands for.
    std::vector<std::uint8_t> rxSynthetic_;
    std::uint8_t rxPayloadTypeForLog_ = 0;
    bool lostTie_ = false;
    bool expiryTimerRunning_ = false;
    std::uint64_t expiryIntervalNs_ = 0;
    std::uint64_t lastStatsLogMs_ = 0;
    TimerNotification expiryTimer_;
    // What the mixing thread reads of the group.
    std::atomic<bool> rxMutedForMix_{false};
    std::atomic<bool> transmittingWithoutFdx_{false};
    std::atomic<std::int32_t> rxLeftForMix_{100};
    std::atomic<std::int32_t> rxRightForMix_{100};
    std::atomic<std::int32_t> rxGainForMix_{0};
    SmartBuffer<std::int16_t> bridgePullScratch_;

    // Controls and reports. The rules are read on the mixing thread: a
    // snapshot that setRules replaces whole, under rulesMutex_.
    struct RulesSnapshot {
        std::map<std::string, AudioTraits> byAlias;
        std::map<std::string, AudioTraits> byNodeId;
        std::map<std::uint32_t, AudioTraits> bySsrc;
    };
    std::shared_ptr<const RulesSnapshot> rules_;
    mutable std::mutex rulesMutex_;
    std::unique_ptr<PowerTracker> inboundPower_;
    std::unique_ptr<PowerTracker> outboundPower_;
    ConfigurationObjects::GroupHealthReport health_;
    ConfigurationObjects::TrafficCounter rxTraffic_;
    ConfigurationObjects::TrafficCounter txTraffic_;
    std::unique_ptr<PCapper> rxCapture_;
    std::unique_ptr<PCapper> txCapture_;
    // The timeline and the event of the transmission in progress.
    RefPtr<Timeline> timeline_;
    RefPtr<TimelineEvent> txEvent_;
    // Each used by one thread: the transport's reader, "engineMainQ".
    TransportImpairment rxImpairment_;
    TransportImpairment txImpairment_;
};
