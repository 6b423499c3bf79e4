// Engine construction, initialisation, identity, subscribers and the relay of
// the engine's own events.
#include "engine/Engine.h"

#include "discovery/DiscoveryManager.h"

#include <cstdlib>
#include <utility>

#include "engine/AudioDeviceRegistry.h"
#include "engine/EngineDatabase.h"
#include "engine/Recording.h"
#include "engine/EngineInternal.h"
#include "engine/EngineTag.h"
#include "engine/NetworkDeviceRegistry.h"
#include "foundation/Environment.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "foundation/TaskExecutor.h"
#include "foundation/Uuid.h"
#include "group/IDatagramSocketConnection.h"
#include "group/PacketAllocator.h"
#include "group/RtpPayloadManager.h"
#include "timeline/TimelineManager.h"

namespace {

constexpr std::int32_t kTimeCriticalPriority = 3;
constexpr std::int32_t kNormalPriority = 0;
// Stored when setMissionId gets a null pointer. It differs from the empty text that
// internalInitialize leaves and that an empty argument stores.
constexpr const char* kNullMissionId = "{00000000-0000-0000-0000-000000000000}";

// The executor comes back already started, so the Engine constructor ends with both queues taking
// tasks.
std::unique_ptr<TaskExecutor> startExecutor(const char* name, std::int32_t priority) {
    auto executor = std::make_unique<TaskExecutor>();
    executor->setName(name);
    executor->start(priority);
    return executor;
}

}  // namespace

Engine::Engine()
    : packetAllocator_(std::make_unique<PacketAllocator>()),
      networkDevices_(std::make_unique<NetworkDeviceRegistry>()),
      database_(std::make_unique<EngineDatabase>()),
      relayLinks_(std::make_unique<RelayLinkRegistry>()),
      audioDevices_(std::make_unique<AudioDeviceRegistry>()) {
    // The queues start only once the members in the initialiser list exist, because their tasks
    // use them.
    engineMainQ_ = startExecutor("engineMainQ", kTimeCriticalPriority);
    slowIo_ = startExecutor("slowIo", kNormalPriority);
    // The database gets a bare pointer while the engine keeps ownership, so slowIo_ must not be
    // replaced without telling the database.
    database_->setCleanupExecutor(slowIo_.get());
}

Engine::~Engine() {
    // Every thread that could still reach the engine ends before any member
    // goes; normally performCleanup has done this already.
    processMonitor_.stop();
    timerManager_.stop();
    stopAllCoreTimers();
    // A status report command still running ends rather than hold "slowIo".
    statusCommandsStopped_.store(true);
    // Both executor pointers are null after performCleanup, hence the checks. "slowIo" stops first
    // because its tasks can report back through "engineMainQ".
    if (slowIo_ != nullptr) {
        slowIo_->stop();
    }
    if (engineMainQ_ != nullptr) {
        engineMainQ_->stop();
    }
    // Links raise their events through the executor: they end while it
    // still exists.
    relayLinks_->stopAll();
    if (discoveryManager_) {
        // Nothing it still holds may reach an engine that is going.
        discoveryManager_->setListener(nullptr);
        discoveryManager_->stop();
        discoveryManager_.reset();
    }
    // Codec modules go only after both executors have stopped, when no queued task can still be
    // running a codec from them.
    unloadExternalCodecModules();
    database_->close();
}

// Blocks until internalInitialize has run on "engineMainQ", so calling it from that queue would
// wait for itself. The result says only that the task ran.
bool Engine::performInitialization() {
    ONDRIX_DCHECK_ON_THREAD(ownerThread_);
    const bool ran = engineMainQ_->submitAndWait("performInitialization", [this] { internalInitialize(); });
    if (!ran) {
        LOGE(kEngineTag, "performInitialization could not run on engineMainQ");
    }
    return ran;
}

// Resets the engine to a blank state, certificate store and subscribers included, so the setters
// have to be called after it; whatever they stored earlier is lost.
void Engine::internalInitialize() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    certStore_ = nullptr;
    housekeepingTimerId_ = 0;
    sysFlags0_ = 0;
    {
        std::lock_guard<std::mutex> lock(missionMutex_);
        missionId_.clear();
    }
    lastHousekeepingMs_.store(0, std::memory_order_relaxed);

    char flags[1024];
    // An unset or empty variable leaves the flags at 0. The text is read as decimal: "3" gives 3,
    // which has bit 0 set, while "0x10" stops at the x and gives 0.
    if (Utils::getEnv("ONDRIX_SYS_FLAGS_0", flags, sizeof(flags)) && flags[0] != '\0') {
        sysFlags0_ = static_cast<std::uint64_t>(std::atoll(flags));
        LOGI(kEngineTag, "ONDRIX_SYS_FLAGS_0 set to %llu", static_cast<unsigned long long>(sysFlags0_));
    }

    rtpPayloadManager_ =
        std::make_unique<RtpPayloadManager>(policy_.audio.internalRate, policy_.audio.internalChannels);

    identity_.clear();
    // A fresh id gives the engine a valid node id before any identity is set, and setIdentity
    // falls back on it.
    identity_.nodeId = Utils::newUuidString();
    Utils::uuidFromString(identity_.nodeId.c_str(), nodeIdBytes_);
    createDiscoveryManager();

    engineSubscriber_ = nullptr;
    groupSubscriber_ = nullptr;
    bridgeSubscriber_ = nullptr;
    veskapointSubscriber_ = nullptr;
    running_ = false;
    lastQueueStatsMs_ = 0;
    lastDatabaseCleanMs_ = 0;
    lastGroomCheckMs_ = 0;
    // The release store pairs with the acquire load in isStarted.
    started_.store(false, std::memory_order_release);
    // The first database open of this engine also cleans the database.
    database_->requestCleanup();
    // Records only that this task ran; isInitialized reads a separate flag, initialized_.
    initializationDone_ = true;
}

void Engine::setCertStore(CertStore* certStore) {
    ONDRIX_DCHECK_ON_THREAD(ownerThread_);
    certStore_ = certStore;
}

// The pointer changes when the posted task runs, not on return. Event tasks queued earlier still
// reach the previous subscriber, so that one must stay valid until they have run. Null turns
// delivery off.
bool Engine::setEngineNotificationSubscriber(IEngineNotifications* subscriber) {
    ONDRIX_DCHECK_ON_THREAD(ownerThread_);
    return engineMainQ_->submit("setEngineNotificationSubscriber",
                                [this, subscriber] { engineSubscriber_ = subscriber; });
}

bool Engine::setGroupNotificationSubscriber(IGroupNotifications* subscriber) {
    ONDRIX_DCHECK_ON_THREAD(ownerThread_);
    return engineMainQ_->submit("setGroupNotificationSubscriber",
                                [this, subscriber] { groupSubscriber_ = subscriber; });
}

bool Engine::setBridgeNotificationSubscriber(IBridgeNotifications* subscriber) {
    ONDRIX_DCHECK_ON_THREAD(ownerThread_);
    return engineMainQ_->submit("setBridgeNotificationSubscriber",
                                [this, subscriber] { bridgeSubscriber_ = subscriber; });
}

bool Engine::setVeskapointNotificationSubscriber(IVeskapointNotifications* subscriber) {
    ONDRIX_DCHECK_ON_THREAD(ownerThread_);
    return engineMainQ_->submit("setVeskapointNotificationSubscriber",
                                [this, subscriber] { veskapointSubscriber_ = subscriber; });
}

void Engine::setStopNotifier(StopNotifier notifier) {
    ONDRIX_DCHECK_ON_THREAD(ownerThread_);
    stopNotifier_ = std::move(notifier);
}

void Engine::storeInitializeArgument(const char* text) {
    ONDRIX_DCHECK_ON_THREAD(ownerThread_);
    // Building a std::string from a null pointer is undefined, so null becomes the empty text.
    initializeArgument_ = text != nullptr ? text : "";
}

std::string Engine::initializeArgument() const {
    return initializeArgument_;
}

// Replaces the identity but keeps the node id valid: the previous id is saved first and put back
// when the new text fails to parse, has no id or has one that is not a GUID. With nodeId "abc" the
// other fields are taken and the old id stays.
void Engine::setIdentity(const char* identityJson) {
    ONDRIX_DCHECK_ON_THREAD(ownerThread_);
    const std::string previousNodeId = identity_.nodeId;
    if (!identity_.deserialize(identityJson)) {
        // Clearing drops fields a failed parse may have filled, and empties the node id, so the
        // next check restores the previous one.
        identity_.clear();
        LOGE(kEngineTag, "invalid user identity json configuration");
    }
    if (identity_.nodeId.empty()) {
        identity_.nodeId = previousNodeId;
    }
    // Parsing also fills nodeIdBytes_, so the text and the binary form have to change together;
    // the fallback below therefore parses again.
    if (!Utils::uuidFromString(identity_.nodeId.c_str(), nodeIdBytes_)) {
        LOGE(kEngineTag, "invalid user identity nodeId - not a GUID - resetting to '%s'",
             Utils::escapedForLog(previousNodeId).c_str());
        identity_.nodeId = previousNodeId;
        Utils::uuidFromString(identity_.nodeId.c_str(), nodeIdBytes_);
    }
    // The manager exists only between initialisation and clean-up. It is told the id that was
    // finally settled on.
    if (discoveryManager_) {
        discoveryManager_->setNodeId(identity_.nodeId);
    }
}

void Engine::setMissionId(const char* missionId) {
    std::lock_guard<std::mutex> lock(missionMutex_);
    missionId_ = missionId != nullptr ? missionId : kNullMissionId;
}

std::string Engine::missionId() const {
    std::lock_guard<std::mutex> lock(missionMutex_);
    // The copy is made while the lock is held; a reference would let callers read the text during
    // a setMissionId.
    return missionId_;
}

void Engine::requestDatabaseCleanup() {
    database_->requestCleanup();
}

IPooledPacket* Engine::allocate(std::int32_t kind) {
    return packetAllocator_->allocate(kind);
}

// Takes over the connection, so the caller's pointer is dangling afterwards.
void Engine::destroyDatagramSocketConnection(IDatagramSocketConnection* connection) {
    if (connection == nullptr) {
        return;
    }
    connection->stop();
    delete connection;
}

void Engine::onEngineStarted(const char* /*json*/) {}

void Engine::onEngineStopped(const char* /*json*/) {}

void Engine::onEngineAudioDevicesRefreshed(const char* json) {
    // EngineEventDelivery is a plain function pointer, so this lambda cannot capture anything; the
    // subscriber and text arrive as arguments.
    relayEngineEvent("onEngineAudioDevicesRefreshed", json, [](IEngineNotifications& subscriber, const char* text) {
        subscriber.onEngineAudioDevicesRefreshed(text);
    });
}

void Engine::onEngineGroupByGroupPcmPowerLevels(const char* json) {
    relayEngineEvent("onEngineGroupByGroupPcmPowerLevels", json,
                     [](IEngineNotifications& subscriber, const char* text) {
                         subscriber.onEngineGroupByGroupPcmPowerLevels(text);
                     });
}

void Engine::onEngineAudioDeviceEvent(const char* json) {
    relayEngineEvent("onEngineAudioDeviceEvent", json, [](IEngineNotifications& subscriber, const char* text) {
        subscriber.onEngineAudioDeviceEvent(text);
    });
}

// Moves an event from the calling thread to "engineMainQ", where engineSubscriber_ may be read
// without a lock.
void Engine::relayEngineEvent(const char* taskName, const char* json, EngineEventDelivery deliver) {
    TaskExecutor* executor = engineMainQ_.get();
    if (executor == nullptr) {
        return;
    }
    // The task owns a copy of the text because the caller's buffer may be gone when it runs. Null
    // becomes "", so the subscriber gets a valid pointer, good only during the call.
    executor->submit(taskName, [this, deliver, text = std::string(json != nullptr ? json : "")] {
        // Checked when the task runs, so a subscriber change queued before this event already
        // applies to it.
        if (engineSubscriber_ != nullptr) {
            deliver(*engineSubscriber_, text.c_str());
        }
    });
}
