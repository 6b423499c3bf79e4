// Engine: the one object behind the C interface. It owns the engine's two
// executors ("engineMainQ", time-critical, and "slowIo"), the packet and
// buffer pools, the payload manager, the timer manager, the process monitor,
// the core timers, the database, the external codec modules, the policy and
// the identity, and it reports to the C-interface layer's subscribers.
//
// Life cycle, driven by the C-interface layer from its "apiCallQ" thread:
//   construct (both executors running and accepting)
//   performInitialization, setCertStore, the four subscriber setters,
//   storeInitializeArgument, setIdentity, setPolicy
//   start / stop, any number of times
//   performCleanup, then destroy.
// An engine whose performInitialization or latest setPolicy failed is not
// initialised: start refuses it (false) until a later setPolicy succeeds.
//
// Groups and bridges (EngineGroups.cpp) live in tables owned by
// "engineMainQ". Every group operation is a public method that copies its
// arguments and posts a task of its own name there
// (EngineGroupOperations.cpp); groups raise their events through the
// engine's IGroupNotifications, which re-posts each as a task of the event's
// name that applies the relay's rule before it reaches the group subscriber
// (EngineGroupEvents.cpp); groups reach the engine's services through
// IGroupEngine (EngineGroupServices.cpp). The relay links groups share
// live in a RelayLinkRegistry, also on "engineMainQ"; their connection
// events reach the engine as ILeafNotifications on the links' threads and
// go on to the Veskapoint subscriber (EngineRelayLinkEvents.cpp).
//
// Threads: state that changes while the engine runs is touched only on
// "engineMainQ"; slow file, database and command work runs on "slowIo".
// performInitialization, start, stop, performCleanup and the setters are
// called from one owner thread (the first that calls one of them), never
// from "engineMainQ" or "slowIo". setPolicy, setIdentity and setCertStore
// are called while the engine is not started. The IEngineNotifications
// operations and requestDatabaseCleanup may be called from any thread. The
// methods check these rules in debug builds (foundation/ThreadOwnership.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "audio/AudioDeviceControlFunction.h"
#include "audio/IAudioEngine.h"
#include "config/AudioDeviceDescriptor.h"
#include "config/EnginePolicy.h"
#include "config/Identity.h"
#include "discovery/IDiscoveryListener.h"
#include "engine/HostTransportFunction.h"
#include "engine/IEngineNotifications.h"
#include "engine/RelayLinkRegistry.h"
#include "foundation/BufferPool.h"
#include "foundation/ProcessMonitor.h"
#include "foundation/RateLimitedLines.h"
#include "foundation/RateLimitedLog.h"
#include "foundation/RefPtr.h"
#include "foundation/ThreadOwnership.h"
#include "foundation/TimerManager.h"
#include "foundation/UniqueFunction.h"
#include "foundation/IHighResTimerNotification.h"
#include "group/IGroupEngine.h"
#include "group/IGroupNotifications.h"
#include "group/ILeafNotifications.h"
#include "group/IPooledPacket.h"
#include "group/ReceiveBudget.h"
#include "timeline/IGroupTimelineEventNotifier.h"

class AudioDeviceRegistry;
class AudioEntity;
class AudioInput;
class AudioOutput;
class Bridge;
class CertStore;
class DiscoveryManager;
class EngineDatabase;
class Group;
class IAudioCapturedNotification;
class IBridgeNotifications;
class IDatagramSocketConnection;
class IEncoder;
class IPacketReceiver;
class IRelayLink;
class IVeskapointNotifications;
class LoadableModule;
class NetworkDeviceRegistry;
class PacketAllocator;
class RtpPayloadManager;
class TaskExecutor;
class Recording;
class Timeline;
class TimelineManager;

namespace ConfigurationObjects {
class ExternalCodecDescriptor;
class Group;
}
namespace Crypto {
class SigningKey;
}

class Engine : public IGroupNotifications,
               public IPooledPacket::IAllocator,
               public IEngineNotifications,
               public IHighResTimerNotification,
               public IGroupEngine,
               public ILeafNotifications,
               public IDiscoveryListener,
               public IAudioEngine,
               public IGroupTimelineEventNotifier {
public:
    // Called on "engineMainQ" at the end of a stop task that stopped a running
    // engine.
    using StopNotifier = std::function<void()>;
    // Makes the relay link of a group's Veskapoint cluster from what the
    // engine hands every link (itself as the link's event sink, its node id,
    // and the policy's resolution, pool, UDP streaming and FIPS settings);
    // null when relay links cannot be made.
    using RelayLinkFactory = RelayLinkRegistry::Factory;

    // The status a group creation reports when its relay link cannot be had.
    static constexpr std::int32_t kRelayLinkUnavailable = -4;
    // The most groups made for discovered assets at a time; further assets
    // are reported to the host without a group.
    static constexpr std::size_t kMaxDiscoveredAssetGroups = 256;

    // Builds every member empty and starts both executors.
    Engine();
    // Stops the executors and timers if performCleanup did not, then destroys
    // the members.
    ~Engine() override;

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Runs the "performInitialization" task on "engineMainQ" and waits:
    // payload manager, a new node id, every subscriber and bookkeeping value
    // reset. False when the task could not run.
    bool performInitialization();

    // The process-wide certificate store (not owned; may be null).
    void setCertStore(CertStore* certStore);

    // Each posts a task of its own name that stores the subscriber (not
    // owned; it must outlive the engine). The submission's result.
    bool setEngineNotificationSubscriber(IEngineNotifications* subscriber);
    bool setGroupNotificationSubscriber(IGroupNotifications* subscriber);
    bool setBridgeNotificationSubscriber(IBridgeNotifications* subscriber);
    bool setVeskapointNotificationSubscriber(IVeskapointNotifications* subscriber);

    // Called by the C-interface layer's stop path (notifyEngineStopped).
    void setStopNotifier(StopNotifier notifier);

    // Keeps the third text of the initialisation unchanged (null: empty).
    void storeInitializeArgument(const char* text);
    std::string initializeArgument() const;

    // Reads the identity; an unreadable text clears it, a missing or invalid
    // node id keeps the previous one (logged).
    void setIdentity(const char* identityJson);

    // Reads the policy and completes it (pool limits, identity certificate
    // from the certificate store, CA certificates, timeouts, RTP profile
    // limits, audio format, data and timeline folders, database location).
    // False, leaving the engine not initialised, for a text that does not
    // parse or a policy without an identity certificate and key.
    bool setPolicy(const char* policyJson);

    // Null stores "{00000000-0000-0000-0000-000000000000}". Any time.
    void setMissionId(const char* missionId);
    std::string missionId() const;

    // A sample mission (MissionGenerator) for the key phrase, group count,
    // Veskapoint host and mission name, keyed by a certificate and private
    // key: with a certificate-store file name, element `certificateId` of
    // that file (opened with `certStorePassword`; an empty id takes the
    // first element tagged "-enginedefault"), else the policy's identity
    // certificate. The empty text when neither gives both (error line) or
    // the generator refuses. Runs on the caller's thread ("apiCallQ");
    // reads only the policy, so it must not overlap setPolicy. Texts may be
    // null.
    std::string generateMission(const char* keyPhrase, std::int32_t groupCount, const char* relayHost,
                                const char* missionName, const char* certStoreFileName,
                                const char* certStorePassword, const char* certificateId) const;

    // Starts the engine and waits for its start task. True when started, also
    // when it already was; false when the engine is not initialised.
    bool start();

    // The longest a stop waits for the work queued on "slowIo" before it
    // began, counted from when the engine's queue has drained: the saves of
    // outside talkers' spurts, then whatever else is queued there. The
    // host's own events are not bounded by it.
    static constexpr std::chrono::milliseconds kStopWaitBound{3000};

    // Stops housekeeping (and with it the status report) first, so that
    // nothing new reaches "slowIo", and ends a status report command still
    // running (its process group and its own process killed, within
    // Utils::kCancelledCommandReturnMs); posts "leaveAllGroups" and
    // "deleteAllGroups"; then, for an engine that runs, answers a running
    // raw query as stopped (waiting up to a second for its statement) and
    // waits for the timeline saves queued by then (finishTimelineSaves): the
    // host's own events (its notes, its groups' transmissions) are all
    // stored, however long their writes take; outside talkers' spurts
    // within kStopWaitBound. What is still queued on "slowIo" at the bound,
    // but the host's saves, is dropped unrun: a save is reported failed (its
    // end report says so) and nothing of it is kept, no file and no row, a
    // query is answered as not run; the task running then is finished. Then
    // runs the "stop" task and waits for it. Nothing is run when the
    // executors are already closed.
    void stop();

    // Posts "deleteAllGroups" to "engineMainQ" without waiting.
    void deleteAllGroups();

    // Runs the clean-up task (a stop when still started, payload manager and
    // packet pools released), then stops and deletes both executors. Call
    // once, right before destruction.
    void performCleanup();

    // Asks for a database clean-up at the next housekeeping check. Any thread.
    void requestDatabaseCleanup();

    bool isInitialized() const { return initialized_.load(std::memory_order_acquire); }
    bool isStarted() const { return started_.load(std::memory_order_acquire); }

    // The engine's node id text (braced GUID). Not while setIdentity runs.
    const std::string& nodeId() const { return identity_.nodeId; }
    const std::uint8_t* nodeIdBytes() const override { return nodeIdBytes_; }
    // The effective policy. Read while the engine is not being configured.
    const ConfigurationObjects::EnginePolicy& policy() const override { return policy_; }
    const ConfigurationObjects::Identity& identity() const override { return identity_; }
    // Where the database lives: a path, ":memory:" or ":pagedmemory:".
    const std::string& databasePath() const { return databasePath_; }
    // The data folder, open as setPolicy checked it; before, the folder the
    // policy names, opened by its path.
    Utils::OwnFolder openDataFolder() const override;

    // The executors; null after performCleanup.
    TaskExecutor* mainExecutor() const override { return engineMainQ_.get(); }
    TaskExecutor* slowIoExecutor() const { return slowIo_.get(); }

    // Pools, sized by the policy at every start.
    BufferPool& inputAudioBufferPool() { return inputAudioBufferPool_; }
    BufferPool& inboundPacketBufferPool() { return inboundPacketBufferPool_; }
    PacketAllocator& packetAllocator() { return *packetAllocator_; }
    // The payload manager; null before performInitialization and after
    // performCleanup.
    RtpPayloadManager* rtpPayloadManager() const { return rtpPayloadManager_.get(); }

    // Network devices whose datagrams the host carries, in a registry of
    // their own (see NetworkDeviceRegistry). Register: the new device id, or
    // -2 for a descriptor that does not parse or a null transport function.
    // Unregister: 0; transports already made keep their copy of the
    // function. Any thread.
    std::int32_t networkDeviceRegister(const char* descriptorJson, HostTransportFunction transport);
    std::int32_t networkDeviceUnregister(std::uint16_t deviceId);

    // The datagram-connection factory of groups and discovery. With a null
    // or empty `appTransportName`: a UdpSocketConnection; otherwise an
    // AppTransport on the registered network device of the lowest id whose
    // name equals it without regard to case; null when no device does. The
    // caller owns the connection and ends it with
    // destroyDatagramSocketConnection. Runs on "engineMainQ" (the registry
    // is locked, so other threads are safe too).
    IDatagramSocketConnection* createDatagramSocketConnection(const char* appTransportName, const char* connectionName,
                                                              std::int32_t itemKind, IPacketReceiver* owner,
                                                              std::uint64_t context) override;
    // Stops and deletes `connection`; null is ignored. "engineMainQ".
    void destroyDatagramSocketConnection(IDatagramSocketConnection* connection) override;

    // IPooledPacket::IAllocator: an RtpPacket (kind 0) or BlobPacket (kind 1)
    // from the engine's pools; null when refused. Any thread.
    IPooledPacket* allocate(std::int32_t kind) override;

    // Core timers: one high-resolution timer thread per distinct interval,
    // shared by its registrants; every expiry posts
    // "notifyHighResTimerRegistrants" to "engineMainQ", which calls each
    // registrant's pre-tick, then tick, then post-tick. A registration holds
    // a reference (addRef) until it is removed (releaseRef). Registrations
    // are refused while the engine is not started and are all dropped when it
    // stops. Any thread.
    void registerCoreTimerNotification(IHighResTimerNotification* registrant, std::uint64_t intervalNs) override;
    void unregisterCoreTimerNotification(IHighResTimerNotification* registrant, std::uint64_t intervalNs) override;
    void stopCoreTimer(std::uint64_t intervalNs);
    // Number of intervals with a registrant.
    std::size_t coreTimerCount() const;

    // Audio devices: the registry of the devices microphones and speakers
    // are made for, and the microphones and speakers themselves, each made
    // once per device (and instance) and shared by use count.
    //
    // The registry: host-implemented devices come and go from any thread
    // (register: the new id or -2; unregister: 0, and only host devices
    // go). refreshAudioDevices posts "refreshAudioDevices", which merges the
    // platform's (or the policy's) devices again and reports the list
    // (onEngineAudioDevicesRefreshed); the policy set-up rebuilds it from
    // scratch. getAudioDevicesJson: the ListOfAudioDeviceDescriptor JSON,
    // built on "engineMainQ" (on the caller's thread while that executor
    // does not take tasks). Any thread.
    std::int32_t audioDeviceRegister(const char* descriptorJson, AudioDeviceControlFunction deviceControl);
    std::int32_t audioDeviceUnregister(std::uint16_t deviceId);
    bool refreshAudioDevices();
    void refreshAudioDeviceRegistry(bool clear);
    std::string getAudioDevicesJson();

    // The host's PCM for and from its own devices. Write: copies the samples
    // and posts "audioDeviceWriteBuffer", which hands them to the microphone
    // of that device and instance (instance 0: the device's first); 0, or -1
    // when no buffer was free. Read: mixes the speaker of that device and
    // instance into `samples`, waiting for the mix; the samples delivered, or
    // -5 when there is no such speaker. The host's thread.
    std::int32_t audioDeviceWriteBuffer(std::uint16_t deviceId, std::uint16_t instanceId, const std::int16_t* samples,
                                        std::int32_t sampleCount);
    std::int32_t audioDeviceReadBuffer(std::uint16_t deviceId, std::uint16_t instanceId, std::int16_t* samples,
                                       std::int32_t sampleCount);

    // Microphones and speakers, on "engineMainQ". create gives the device
    // object for a device id (0: the default device of that direction),
    // configured from the policy, with one more use; null when audio is off
    // or no device fits (error lines). A file microphone plays an audio uri
    // ("file://" prefix optional), `repeatCount` extra times (below 0:
    // endless). release drops one use; the last stops and forgets it.
    // subscribe attaches a capture target and starts the microphone for its
    // first target (false when that fails, with the target detached again);
    // unsubscribe detaches it and, for the last target, stops the microphone
    // at once or after the policy's delayedMicrophoneClosureSecs.
    AudioInput* createAudioInput(std::int32_t deviceId) override;
    AudioInput* createFileAudioInput(const char* uri, std::int32_t repeatCount);
    AudioOutput* createAudioOutput(std::int32_t deviceId) override;
    void releaseAudioInput(AudioInput* input) override;
    void releaseAudioOutput(AudioOutput* output) override;
    bool subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target);
    void unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target);

    // The host's file recordings of the default microphone, each posting a
    // task of its name to "engineMainQ" (any thread). begin parses a
    // FileRecordingRequest ("id", "fileName", "maxMs" 60000 by default),
    // opens the default microphone ("cannot create audio device for
    // recording" without one), files a Recording under the id (replacing
    // one with the same id) and starts it; a recording whose start failed is
    // kept until its end. end stops it (its WAVE file is written), releases
    // the microphone and forgets it; an unknown id is ignored. The stop task
    // ends every recording still open.
    void beginFileRecording(const char* requestJson);
    void endFileRecording(const char* recordingId);

    // IAudioEngine (and IGroupEngine): a buffer of the input audio pool
    // holding the samples (any thread); a codec of the payload manager (on
    // "engineMainQ").
    ReferencedBuffer* allocateAudioBuffer(const std::int16_t* samples, std::uint64_t count) override;
    std::unique_ptr<IEncoder> createEncoder(std::uint32_t encoderId, bool option) override;

    // --- Groups and bridges (any thread: each posts its task) ---

    // Creation and deletion, reported as onGroupCreated / onGroupCreateFailed,
    // onGroupDeleted, onBridgeCreated / onBridgeCreateFailed, onBridgeDeleted.
    void createGroup(const char* groupJson);
    void deleteGroup(const char* id);
    void createBridge(const char* bridgeJson);
    void deleteBridge(const char* id);

    // The group operations, each a task of its own name that looks the group
    // up by id (exact) and calls the group's operation of that name; a
    // missing group is a warning "<operation>/group '<id>' not found" and,
    // for the operations that owe an answer, the failure event.
    void joinGroup(const char* id);
    void leaveGroup(const char* id);
    void reconfigureGroup(const char* id, const char* groupJson);
    void beginGroupTx(const char* id, std::int32_t priority, std::uint32_t flags);
    void beginGroupTxAdvanced(const char* id, const char* paramsJson, bool reBegin);
    void endGroupTx(const char* id);
    void muteGroupRx(const char* id);
    void unmuteGroupRx(const char* id);
    void muteGroupTx(const char* id);
    void unmuteGroupTx(const char* id);
    void setGroupRxTag(const char* id, std::uint16_t tag);
    void setGroupRxVolume(const char* id, std::int32_t left, std::int32_t right);
    void setGroupRules(const char* id, const char* rulesJson);
    // The payload sends take the bytes; they are freed when the task ends.
    void sendGroupBlob(const char* id, std::vector<std::uint8_t> bytes, const char* blobInfoJson);
    void sendGroupRaw(const char* id, std::vector<std::uint8_t> bytes, const char* paramsJson);
    void sendGroupRtp(const char* id, std::vector<std::uint8_t> bytes, const char* rtpHeaderJson);
    void registerGroupRtpHandler(const char* id, std::uint16_t payloadId);
    void unregisterGroupRtpHandler(const char* id, std::uint16_t payloadId);
    void requestGroupStatsReport(const char* id);
    void requestGroupHealthReport(const char* id);
    // `count` notifications of group `id` were dropped on their way to the
    // host (its callbacks fell behind); the group, while it exists, counts
    // them in its health report. No line: the host's queue writes one.
    void countHostNotificationsDropped(const std::string& id, std::uint64_t count);
    void requestGroupTimelineReport(const char* id, const char* queryJson);
    void addGroupTimelineEvent(const char* id, const char* eventJson, std::vector<std::uint8_t> bytes);
    void updateGroupTimelineEvent(const char* id, const char* eventJson, std::vector<std::uint8_t> bytes);
    void deleteGroupTimelineEvent(const char* id, const char* eventId);
    void onNotifyGroupInboundRtpProcessorDrained(const char* id, std::uint32_t ssrc);
    void beginGroupPcmPowerTracking(const char* id);
    void endGroupPcmPowerTracking(const char* id);
    // Presence: the application part of the presence descriptor of every
    // presence group (empty id) or of one; a presence group item for `id`.
    bool updatePresenceDescriptor(const char* id, const char* descriptorJson, bool force);
    void updatePresenceForGroup(const std::string& id) override;
    // The host's platform changes: a JSON array of change names
    // ("ONDRIX_PLATFORM_CHANGE_..."), handled in order by the task
    // "platformNotifyChanges". The network-system names set the process's
    // network-available flag and tell every relay link; the audio-session
    // recapture name recaptures every microphone and speaker; every name
    // reaches PlatformOnPlatformChangeNotification. A text that is not an
    // array of texts costs an error line (names before a bad element keep
    // their effect). Any thread.
    void platformNotifyChanges(const char* changesJson);
    // Discovery. The manager is made at initialisation (null before and
    // after the clean-up) and started at every start when the policy's
    // "discovery" enables a protocol; it ages its tables and sends its due
    // adverts at most every 10 s of housekeeping.
    // advertiseGroup and unadvertiseGroup post tasks of their names that
    // hand the advert of a joined group to the manager (advertiseGroup only
    // while the group exists). The platformService operations post tasks of
    // their names that hand the host's report to the manager. Any thread.
    void advertiseGroup(const std::string& id, std::int32_t type, const std::string& rxAddress, std::int32_t rxPort,
                        const std::string& txAddress, std::int32_t txPort) override;
    void unadvertiseGroup(const std::string& id) override;
    void platformServiceDiscovered(const char* serviceId, const char* json);
    void platformServiceRediscovered(const char* serviceId, const char* json);
    void platformServiceUndiscovered(const char* serviceId);
    // "engineMainQ"; null when there is none.
    DiscoveryManager* discoveryManager() const { return discoveryManager_.get(); }

    // IDiscoveryListener, from the manager on "engineMainQ" (or an HTTP
    // fetch's thread for the forward events). Assets go on as the group
    // events onGroupAssetDiscovered, onGroupAssetRediscovered and
    // onGroupAssetUndiscovered (which create and delete the asset's group).
    // A discovered group never takes a host's place: an asset whose id a
    // group holds gets none, a host's createGroup of an id that an asset's
    // group holds deletes that group first, and the undiscovery of an asset
    // deletes only the group made for it. At most kMaxDiscoveredAssetGroups
    // groups are made for assets at a time. Discovered groups are only
    // logged (debug); the forwarded documents post tasks of the events'
    // names that hand them to the manager of the moment.
    void onAssetDiscovered(const char* id, const char* json) override;
    void onAssetRediscovered(const char* id, const char* json) override;
    void onAssetUndiscovered(const char* id, const char* json) override;
    void onGroupDiscovered(const char* id, const char* json) override;
    void onGroupRediscovered(const char* id, const char* json) override;
    void onGroupUndiscovered(const char* id, const char* json) override;
    void onForwardKoravelQueryToActiveDiscoveryManager(const char* document, const char* serviceId) override;
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* configuration, const char* voiceGateway,
                                                           const char* serviceId) override;

    // Where relay links come from (by default the relay layer's link; an
    // empty factory restores it). A group whose link cannot be made is
    // refused with kRelayLinkUnavailable. Set before groups are created.
    void setRelayLinkFactory(RelayLinkFactory factory);

    // Monotonic ms of the next housekeeping pass. Any thread.
    std::uint64_t getNextHousekeepingTimeMs() const override;
    // ONDRIX_SYS_FLAGS_0 as read by performInitialization.
    std::uint64_t systemFlags() const override { return sysFlags0_; }
    // Into the status report's processor counts.
    void countRtpProcessorAllocation(bool allowed) override;
    // The processor ceiling every group shares ("engineMainQ").
    ReceiveBudget* receiveBudget() override { return &receiveBudget_; }

    // "engineMainQ": the group of `id` (exact) or null; the table sizes.
    Group* getGroup(const std::string& id) const;
    std::size_t groupCount() const;
    std::size_t bridgeCount() const;
    std::size_t relayLinkCount() const;

    // IGroupEngine, for the groups: see group/IGroupEngine.h.
    IGroupNotifications& groupNotifications() override { return *this; }
    IPooledPacket* allocatePacket(std::int32_t kind) override;
    ReferencedBuffer* allocatePacketBuffer(const void* data, std::size_t length) override;
    RtpPayloadManager& payloadManager() override { return *rtpPayloadManager_; }
    // The file microphone of createFileAudioInput reporting its entity
    // events to `target`; the group as capture target.
    AudioInput* createFileAudioInput(const std::string& uri, std::int32_t repeatCount,
                                     IAudioEntityNotification* target) override;
    bool subscribeToAudioInput(AudioInput* input, Group& group) override;
    void unsubscribeFromAudioInput(AudioInput* input, Group& group) override;
    void acquireUnicastLeaf(IRelayLink* link) override;
    void releaseUnicastLeaf(IRelayLink* link) override;
    void endGroupTx(const std::string& id) override { endGroupTx(id.c_str()); }

    // IGroupNotifications: the relay of group events (EngineGroupEvents.cpp).
    ONDRIX_GROUP_EVENTS(ONDRIX_GROUP_EVENT_OVERRIDE)

    // IHighResTimerNotification: the 100 ms PCM power-level report while a
    // group tracks PCM power ("engineMainQ").
    void onHighResTimerPreTick(std::uint64_t, std::uint64_t) override {}
    void onHighResTimerTick(std::uint64_t periodNs, std::uint64_t value) override;
    void onHighResTimerPostTick(std::uint64_t, std::uint64_t) override {}
    std::int32_t addRef() override { return 0; }
    void releaseRef() override {}

    // IEngineNotifications. Started and stopped do nothing (the C-interface
    // layer reports them itself); the others post a task of their own name to
    // "engineMainQ" that hands the text to the engine subscriber.
    void onEngineStarted(const char* json) override;
    void onEngineStopped(const char* json) override;
    void onEngineAudioDevicesRefreshed(const char* json) override;
    void onEngineGroupByGroupPcmPowerLevels(const char* json) override;
    void onEngineAudioDeviceEvent(const char* json) override;

    // ILeafNotifications, from a relay link's threads: each logs
    // "{<engine>} <event> <link>", takes the host the link uses now and the
    // detail as compact text, and posts a task of its own name to
    // "engineMainQ" that hands them to the Veskapoint subscriber
    // (onVpLeafConnecting ... onVpLeafRoundtripReport, the round trip with
    // the detail's "rtMs" and "rating"). A detail that cannot be written as
    // text is dropped with an error line. Nothing keeps the link.
    void onLeafConnecting(IRelayLink* link, void* context, const LeafDetail& detail) override;
    void onLeafPausingConnectionAttempt(IRelayLink* link, void* context, const LeafDetail& detail) override;
    void onLeafConnected(IRelayLink* link, void* context, const LeafDetail& detail) override;
    void onLeafDisconnected(IRelayLink* link, void* context, const LeafDetail& detail) override;
    void onLeafRoundtripReport(IRelayLink* link, void* context, const LeafDetail& detail) override;

    // Timelines, while the engine runs with the policy's timelines on (the
    // timeline manager exists from the start task to the stop task).
    // getOrCreateGroupTimeline: the group's timeline with a reference for
    // the caller; null without a manager or for a group id that cannot name
    // a folder. removeGroupTimeline: saves and drops it (group deletion).
    // "engineMainQ".
    RefPtr<Timeline> getOrCreateGroupTimeline(const std::string& groupId, const std::string& groupName,
                                              std::string& refusal) override;
    void removeGroupTimeline(const std::string& groupId);
    bool hasTimelineManager() const { return timelineManager_ != nullptr; }
    // The byte limit of one audio event ("maxAudioEventMemMb" x 1000000).
    std::uint64_t timelineAudioEventByteLimit() const override;

    // IGroupTimelineEventNotifier, from timelines and the timeline manager on
    // any thread: its four events have the signatures of the IGroupNotifications
    // events of the same names, whose relay (EngineGroupEvents.cpp) serves
    // both; they reach the group subscriber whether or not the group still
    // exists.

private:
    struct CoreTimer;
    struct CodecModule;
    using GroupTask = void (*)(Engine& engine, Group& group);

    // Who asked for a group: the host, or the engine for a discovered asset.
    enum class GroupOrigin { kHost, kDiscoveredAsset };

    // Groups and bridges, on "engineMainQ" (EngineGroups.cpp).
    void doCreateGroup(const std::string& groupJson, GroupOrigin origin = GroupOrigin::kHost);
    // A line of a group's creation: rate-limited per kind for a discovered
    // asset's (discoveryLines_), written as it comes for the host's.
    void creationLine(GroupOrigin origin, std::int32_t level, const char* format, ...) ONDRIX_PRINTF_FORMAT(4, 5);
    void doDeleteGroup(const std::string& id);
    void doCreateBridge(const std::string& bridgeJson);
    void doDeleteBridge(const std::string& id, bool report);
    void updateBridgedGroups();
    void deleteAllBridges();
    bool attachRelayLink(Group& group, ConfigurationObjects::Group& configuration);
    // What a new relay link is made with, from the policy now.
    RelayLinkContext relayLinkContext();
    void leaveGroupStep(const std::string& id);
    void stopPcmPowerTrackingIfUnused();
    void recaptureAudioDevices();
    // Posts `taskName`, whose body runs `body` on the group of `id` or logs
    // "<taskName>/group '<id>' not found" (warning) and runs `missing`.
    void postGroupTask(const char* taskName, const char* id, UniqueFunction<void(Group&)> body,
                       UniqueFunction<void(const std::string&)> missing = {});
    // The event relay's posting and its lookup rule (EngineGroupEvents.cpp).
    void postGroupEvent(const char* taskName, UniqueFunction<void()> body);
    void relayIfGroupExists(const char* taskName, const char* id,
                            UniqueFunction<void(IGroupNotifications&, const std::string&)> deliver);
    // The report-once rule of a pair of events (joined/left, TX started/
    // ended): delivered when the group's `flag` is not yet `reported`, which
    // it then becomes.
    template <void (IGroupNotifications::*Deliver)(const char* id, const char* extraJson)>
    void relayReportedOnce(const char* taskName, const char* id, const char* extraJson, bool Group::*flag,
                           bool reported);

    // Run on "engineMainQ".
    void internalInitialize();
    void internalStart();
    void stopTask();
    void internalStop();
    void cleanupTask();
    // Discovery (EngineDiscovery.cpp).
    void createDiscoveryManager();
    void releaseDiscoveryManager();
    void setupDiscovery();
    void stopDiscovery();
    void discoveryHousekeepingIfDue(std::uint64_t nowMs);
    // On the caller's thread (never "engineMainQ"), before the start task:
    // reads the timelines' signing certificate and key once, for the
    // manager the start task makes; when they cannot be read, one warning
    // says why and the timelines write unsigned files.
    void readTimelineSigningKey();
    void startTimelines();
    // On the caller's thread, before the stop task: once "engineMainQ" has
    // drained, the saves queued on "slowIo" by then (the groups' deletion's
    // and the host's notes') run: the host's own events' whatever their
    // writes take, the spurts of outside talkers' within kStopWaitBound
    // from then, the rest of them dropped; the end reports they send back
    // through "engineMainQ" are relayed before the stop closes both. Raw
    // queries stay stopped until resumeRawQueries. False when the engine was
    // stopped already (nothing done).
    bool finishTimelineSaves();
    void stopTimelines();
    void groomTimelinesIfDue(std::uint64_t nowMs);
    void audioSystemShutdown();
    // Audio device bookkeeping on "engineMainQ": the housekeeping steps
    // (speaker idling, delayed microphone closing), the stop step that closes
    // the delayed microphones, and the clean-up that lets go of every device.
    void checkSpeakersForInactivity(std::uint64_t nowMs);
    void checkOnDelayedAudioInputs(std::uint64_t nowMs);
    void stopAllDelayedAudioInputs();
    void releaseAllAudioDevices();
    // The configuration steps shared by microphones and speakers.
    void configureAudioEntity(AudioEntity& entity, std::int32_t deviceId,
                              const ConfigurationObjects::AudioDeviceDescriptor& device, bool denoise);
    void openPcmSaveFile(AudioEntity& entity, bool input, const std::string& deviceText);
    // createAudioInput (Entity = AudioInput, `opened` = microphones_) and
    // createAudioOutput (AudioOutput, speakers_): the entity already open for
    // `deviceId` with one more use, or a new one made for the registry's
    // device, configured from the policy and kept in `opened`.
    template <typename Entity>
    Entity* openAudioDevice(std::int32_t deviceId, std::map<std::uint64_t, Entity*>& opened);
    // The key an entity is filed under in the microphone and speaker maps:
    // device id and instance id in the low 32 bits (16 each), a file
    // microphone's running number above them.
    static std::uint64_t audioKey(const AudioEntity& entity);
    void closeExecutors();
    void stopWatchdogs();
    void sizePools();
    void startWatchdogs();
    void startHousekeeping();
    // Waits until "slowIo" runs and holds nothing, or `deadline`: then what
    // is still queued there is dropped unrun (logged with its count) but for
    // the host's own events' saves, and the task running and those saves are
    // waited for. Off "slowIo" (the owner thread, or "engineMainQ" within a
    // stop).
    void settleSlowIo(std::chrono::steady_clock::time_point deadline);
    // Drops what is queued on "slowIo" but the host's own events' saves; the
    // number dropped. Any thread.
    std::size_t dropQueuedSlowIo();
    // On "engineMainQ": no housekeeping pass, and so no status report,
    // after this.
    void stopHousekeeping();
    void leaveAllGroupsTask();
    void deleteAllGroupsTask();
    void notifyHighResTimerRegistrants(std::uint64_t intervalNs);
    void housekeeper();
    void produceStatusReportIfNeeded(std::uint64_t nowMs);
    bool loadExternalCodecModules();
    // On "engineMainQ", or from the destructor once both executors have
    // stopped.
    void stopAllCoreTimers();
    void unloadExternalCodecModules();
    // Copies `json` and posts `taskName` to "engineMainQ", which hands the copy
    // to the engine subscriber through `deliver`, when one is set.
    using EngineEventDelivery = void (*)(IEngineNotifications& subscriber, const char* json);
    void relayEngineEvent(const char* taskName, const char* json, EngineEventDelivery deliver);
    // The relay of a relay link's event (EngineRelayLinkEvents.cpp): logs,
    // copies the link's host and the detail text, and posts `taskName`, which
    // hands them (with `rtMs` and `rating`) to the Veskapoint subscriber
    // through `deliver`, when one is set.
    using LeafEventDelivery = void (*)(IVeskapointNotifications& subscriber, const char* host, std::int32_t rtMs,
                                       std::int32_t rating, const char* detail);
    void relayLeafEvent(const char* taskName, IRelayLink* link, const LeafDetail& detail,
                        LeafEventDelivery deliver, std::int32_t rtMs = 0, std::int32_t rating = 0);

    // Runs on "slowIo": replaces the report file with `document`, then runs
    // the command, if any, ended (its process and its process group killed)
    // once `stopped` is set; not started at all when it is set already.
    static void writeStatusReport(const std::string& document, const std::string& fileName, const std::string& runCmd,
                                  const std::atomic<bool>& stopped);

    // Steps of setPolicy, on the caller's thread.
    bool applySecurityPolicy();
    void applyTimeoutDefaults();
    void applyTimelineDefaults();
    void applyRtpProfileLimits();
    void applyNetworkingLimits();
    void applyAudioFormat();
    // False, with an error line naming the folder, when the data folder
    // cannot be used (see the policy's "dataDirectory").
    bool applyPaths();
    void applyUdpStreamingLimits();
    void applyCodecMap();

    // The "timerManager" thread's callback: posts "performHousekeeping".
    static void onHousekeepingTimer(std::uint64_t id, void* engine);
    // A core timer's "HRT" thread callback.
    static bool onCoreTimerExpiry(void* coreTimer, std::uint64_t periodNs);

    // The owner thread of the life cycle calls and the setters.
    ThreadChecker ownerThread_;

    // Environment ONDRIX_SYS_FLAGS_0; bit 0 turns on the receive
    // processors' queue summaries.
    std::uint64_t sysFlags0_ = 0;
    CertStore* certStore_ = nullptr;
    mutable std::mutex missionMutex_;
    std::string missionId_;  // guarded by missionMutex_
    std::string initializeArgument_;

    BufferPool inputAudioBufferPool_;
    BufferPool inboundPacketBufferPool_;
    std::unique_ptr<PacketAllocator> packetAllocator_;

    ConfigurationObjects::EnginePolicy policy_;
    ConfigurationObjects::Identity identity_;
    std::uint8_t nodeIdBytes_[16] = {};
    std::atomic<bool> initialized_{false};
    bool initializationDone_ = false;  // performInitialization ran

    // Set by start on the owner thread, cleared by the stop on "engineMainQ".
    std::atomic<bool> started_{false};

    // Subscribers; written and read on "engineMainQ".
    IEngineNotifications* engineSubscriber_ = nullptr;
    IGroupNotifications* groupSubscriber_ = nullptr;
    IBridgeNotifications* bridgeSubscriber_ = nullptr;
    IVeskapointNotifications* veskapointSubscriber_ = nullptr;
    StopNotifier stopNotifier_;

    std::unique_ptr<RtpPayloadManager> rtpPayloadManager_;
    // Locked on its own; lives as long as the engine.
    std::unique_ptr<NetworkDeviceRegistry> networkDevices_;
    // Loaded at every start, unloaded at every stop; in policy order.
    std::vector<std::unique_ptr<CodecModule>> externalModules_;

    TimerManager timerManager_;
    Sys::ProcessMonitor processMonitor_;

    std::string databasePath_;
    // The data folder and the timeline root (timelines on) as setPolicy
    // resolved and checked them, used through these descriptors from then
    // on; null before.
    std::shared_ptr<const Utils::OwnFolder> dataFolder_;
    std::shared_ptr<const Utils::OwnFolder> timelineRoot_;
    std::unique_ptr<EngineDatabase> database_;
    // Exists while started with timelines on; "engineMainQ".
    std::unique_ptr<TimelineManager> timelineManager_;
    // Read by the starting thread before the start task, which hands it to
    // the manager; immutable and shared with the timelines from then on.
    std::shared_ptr<const Crypto::SigningKey> timelineSigningKey_;
    // From initialisation to clean-up; "engineMainQ".
    RefPtr<DiscoveryManager> discoveryManager_;
    std::uint64_t lastDiscoveryHousekeepingMs_ = 0;

    // Housekeeping bookkeeping, "engineMainQ" only (lastHousekeepingMs_ is
    // read elsewhere).
    bool running_ = false;
    std::uint64_t housekeepingTimerId_ = 0;
    std::uint64_t lastQueueStatsMs_ = 0;
    std::uint64_t lastDatabaseCleanMs_ = 0;
    std::uint64_t lastGroomCheckMs_ = 0;  // reset at initialisation only
    std::uint64_t nextStatusReportMs_ = 0;
    // Set while a status report is queued or written on "slowIo" (cleared
    // by its task, run or dropped): a report due meanwhile is skipped, so a
    // command slower than the interval never piles reports up. Written on
    // "engineMainQ" and "slowIo".
    std::atomic<bool> statusReportPending_{false};
    // Set from a stop's beginning to the next start: a report command
    // running ends, and none starts. Any thread.
    std::atomic<bool> statusCommandsStopped_{false};
    // The skipped report's line, "engineMainQ".
    RateLimitedLog statusReportSkipLines_;
    std::atomic<std::uint64_t> lastHousekeepingMs_{0};
    std::uint64_t engineStartEpochMs_ = 0;

    // The groups' shares of the receive processor ceiling ("engineMainQ");
    // it outlives them.
    ReceiveBudget receiveBudget_;
    // Groups and bridges ("engineMainQ"). The engine holds one reference on
    // each. Tables are ordered by key, so walks are repeatable.
    std::map<std::string, Group*> groupsById_;
    std::map<std::uint64_t, Group*> groupsByNumber_;
    std::uint64_t groupCounter_ = 0;
    // The ids of the groups made, or being made, for discovered assets; a
    // host's group is never among them ("engineMainQ").
    std::set<std::string> discoveredAssetGroups_;
    // Assets reported to the host without a group (the cap was reached),
    // and how many there were since the engine started ("engineMainQ").
    // Emptied with the groups at stop.
    std::set<std::string> groupLessAssets_;
    std::uint64_t groupLessAssetCount_ = 0;
    // The assets the host has heard discovered and not yet undiscovered:
    // each reaches it undiscovered exactly once, whatever became of its
    // group meanwhile ("engineMainQ"). Emptied with the groups at stop.
    std::set<std::string> reportedAssets_;
    // The lines discovered assets provoke (their events and the groups made
    // for them): a LAN sender decides how often they come, so each kind is
    // written once per interval. Any thread.
    RateLimitedLines discoveryLines_;
    std::map<std::string, Bridge*> bridges_;
    // The relay links the groups share.
    std::unique_ptr<RelayLinkRegistry> relayLinks_;
    bool pcmPowerTimerRegistered_ = false;

    // The audio device registry, locked on its own.
    std::unique_ptr<AudioDeviceRegistry> audioDevices_;
    // Microphones and speakers by key, one reference each; changed on
    // "engineMainQ" under audioMapsMutex_, which host-thread look-ups take.
    mutable std::mutex audioMapsMutex_;
    std::map<std::uint64_t, AudioInput*> microphones_;
    std::map<std::uint64_t, AudioOutput*> speakers_;
    // The speakers the housekeeping's inactivity check walks, in storage
    // kept from one check to the next; "engineMainQ".
    std::vector<AudioOutput*> inactivityChecked_;
    // Microphones waiting to be closed, each with a reference, and when;
    // "engineMainQ".
    struct DelayedAudioInput {
        AudioInput* input;
        std::uint64_t dueMs;
    };
    std::vector<DelayedAudioInput> delayedAudioInputs_;
    // Unique keys of file microphones; "engineMainQ".
    std::uint64_t fileInputCounter_ = 0;
    // The host's file recordings by id, each holding its microphone's use;
    // "engineMainQ".
    std::map<std::string, std::unique_ptr<Recording>> recordings_;
    void endRecording(const std::string& id, std::unique_ptr<Recording> recording);
    void endAllRecordings();

    mutable std::recursive_mutex coreTimerLock_;
    std::map<std::uint64_t, std::unique_ptr<CoreTimer>> coreTimers_;  // guarded by coreTimerLock_
    // The registrants the running tick walks, copied from their timer's list
    // into storage kept from tick to tick, so steady ticks allocate nothing;
    // "engineMainQ", which runs one tick at a time.
    std::vector<std::pair<IHighResTimerNotification*, std::uint64_t>> tickSnapshot_;

    // Declared last so that they stop first: their tasks use the members
    // above.
    std::unique_ptr<TaskExecutor> slowIo_;
    std::unique_ptr<TaskExecutor> engineMainQ_;
};
