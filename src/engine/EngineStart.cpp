// Engine start, stop and clean-up.
#include <chrono>
#include <thread>

#include "config/EnginePolicyInternals.h"
#include "engine/Engine.h"
#include "engine/EngineDatabase.h"
#include "engine/EngineTag.h"
#include "engine/RtpProcessorCounters.h"
#include "foundation/Clock.h"
#include "foundation/Environment.h"
#include "foundation/Logger.h"
#include "foundation/TaskExecutor.h"
#include "group/PacketAllocator.h"
#include "group/RtpPayloadManager.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineEvent.h"

namespace {

constexpr std::uint64_t kBytesPerMb = 1048576;
constexpr std::int32_t kDefaultHousekeeperIntervalMs = 1000;
// How often a stop looks whether "slowIo" is done.
constexpr auto kSlowIoPoll = std::chrono::milliseconds(10);

// "slowIo" runs file output and commands that may legitimately take long; its
// watchdog only catches a task stuck for a minute, and ends the process only
// when the policy's watchdog would.
TaskExecutor::WatchdogSettings slowIoWatchdogSettings(const ConfigurationObjects::WatchdogSettings& record) {
    TaskExecutor::WatchdogSettings settings;
    settings.intervalMs = 180000;
    settings.hangDetectionMs = 60000;
    settings.abortOnHang = record.abortOnHang;
    return settings;
}

// The part of the policy's record that the executor's watchdog applies;
// "enabled" and the slow-execution threshold are the engine's own business.
TaskExecutor::WatchdogSettings executorWatchdogSettings(const ConfigurationObjects::WatchdogSettings& record) {
    TaskExecutor::WatchdogSettings settings;
    settings.intervalMs = record.intervalMs;
    settings.hangDetectionMs = record.hangDetectionMs;
    settings.abortOnHang = record.abortOnHang;
    return settings;
}

void sizePool(IPoolBase& pool, std::uint64_t maxPooledMb, std::uint64_t maxPooled, std::uint64_t maxActive) {
    pool.setMaxPooledBytes(maxPooledMb * kBytesPerMb);
    pool.setMaxPooled(maxPooled);
    pool.setMaxActive(maxActive);
}

}  // namespace

bool Engine::start() {
    ONDRIX_DCHECK_ON_THREAD(ownerThread_);
    if (isStarted()) {
        return true;
    }
    if (!isInitialized() || engineMainQ_ == nullptr) {
        LOGE(kEngineTag, "start refused - the engine has not been initialized");
        return false;
    }
    started_.store(true, std::memory_order_release);
    nextStatusReportMs_ = 0;
    statusCommandsStopped_.store(false);
    processMonitor_.start();
    engineStartEpochMs_ = Utils::epochMs();
    engineMainQ_->setAccepting(true);
    slowIo_->setAccepting(true);
    readTimelineSigningKey();
    engineMainQ_->submitAndWait("start", [this] { internalStart(); });
    LOGD(kEngineTag, "engine started");
    return true;
}

void Engine::countRtpProcessorAllocation(bool allowed) {
    (allowed ? RtpProcessorCounters::allocationsAllowed : RtpProcessorCounters::allocationsDenied).fetch_add(1);
}

void Engine::internalStart() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    RtpProcessorCounters::allocationsAllowed.store(0);
    RtpProcessorCounters::allocationsDenied.store(0);
    RtpProcessorCounters::maxActive.store(policy_.internals.tuning.effectiveMaxActiveRtpProcessors());

    sizePools();
    timerManager_.start();
    database_->open(databasePath_, policy_.database.forceMaintenance);

    startTimelines();
    setupDiscovery();
    database_->clearMaintenanceNeeded();
    loadExternalCodecModules();
    startHousekeeping();
    startWatchdogs();
}

void Engine::sizePools() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    const auto& tuning = policy_.internals.tuning;
    sizePool(packetAllocator_->rtpPool(), tuning.maxPooledRtpMb, tuning.maxPooledRtpObjects,
             tuning.maxActiveRtpObjects);
    sizePool(packetAllocator_->blobPool(), tuning.maxPooledBlobMb, tuning.maxPooledBlobObjects,
             tuning.maxActiveBlobObjects);
    sizePool(inputAudioBufferPool_, tuning.maxPooledBufferMb, tuning.maxPooledBufferObjects,
             tuning.maxActiveBufferObjects);
    sizePool(inboundPacketBufferPool_, tuning.maxPooledBufferMb, tuning.maxPooledBufferObjects,
             tuning.maxActiveBufferObjects);
}

void Engine::startHousekeeping() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    running_ = true;
    lastQueueStatsMs_ = 0;
    lastHousekeepingMs_.store(0, std::memory_order_relaxed);
    lastDatabaseCleanMs_ = 0;
    database_->requestCleanup();

    std::int32_t intervalMs = policy_.internals.housekeeperIntervalMs;
    if (intervalMs < 1) {
        // A zero period would make the timer fire without pause.
        LOGW(kEngineTag, "invalid housekeeperIntervalMs %d - using %d", intervalMs, kDefaultHousekeeperIntervalMs);
        intervalMs = kDefaultHousekeeperIntervalMs;
    }
    housekeepingTimerId_ =
        timerManager_.setTimer(&Engine::onHousekeepingTimer, this, static_cast<std::uint64_t>(intervalMs), true);
}

void Engine::startWatchdogs() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    const auto& watchdog = policy_.internals.watchdog;
    if (Utils::isBeingDebugged()) {
        LOGW(kEngineTag, "watchdog has been disabled due to this process being debugged");
    } else if (!watchdog.enabled) {
        LOGE(kEngineTag, "watchdog has been disabled by policy");
    } else {
        engineMainQ_->startWatchdog(executorWatchdogSettings(watchdog));
        slowIo_->startWatchdog(slowIoWatchdogSettings(watchdog));
    }
    const std::int32_t thresholdMs = watchdog.slowExecutionThresholdMs;
    engineMainQ_->setSlowExecutionThreshold(thresholdMs > 0 ? static_cast<std::uint64_t>(thresholdMs) : 0);
}

void Engine::stop() {
    ONDRIX_DCHECK_ON_THREAD(ownerThread_);
    processMonitor_.stop();
    if (engineMainQ_ == nullptr) {
        return;
    }
    // Nothing new for "slowIo" from here on: no housekeeping pass, so no
    // status report, and the command of one still running ends.
    statusCommandsStopped_.store(true);
    engineMainQ_->submit("stopHousekeeping", [this] { stopHousekeeping(); });
    engineMainQ_->submit("leaveAllGroups", [this] { leaveAllGroupsTask(); });
    engineMainQ_->submit("deleteAllGroups", [this] { deleteAllGroupsTask(); });
    const bool finished = finishTimelineSaves();
    engineMainQ_->submitAndWait("stop", [this] { stopTask(); });
    if (finished) {
        Timeline::resumeRawQueries();
    }
}

void Engine::stopHousekeeping() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    running_ = false;
    if (housekeepingTimerId_ != 0) {
        timerManager_.cancelTimer(housekeepingTimerId_);
        housekeepingTimerId_ = 0;
    }
}

void Engine::deleteAllGroups() {
    if (engineMainQ_ != nullptr) {
        engineMainQ_->submit("deleteAllGroups", [this] { deleteAllGroupsTask(); });
    }
}

void Engine::stopTask() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    // The watchdogs go first: they must never probe an executor that has
    // stopped accepting their probes.
    stopWatchdogs();
    closeExecutors();
    if (!isStarted()) {
        return;
    }
    internalStop();
    if (stopNotifier_) {
        stopNotifier_();
    }
}

void Engine::stopWatchdogs() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    engineMainQ_->stopWatchdog();
    slowIo_->stopWatchdog();
}

void Engine::closeExecutors() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    slowIo_->setAccepting(false);
    engineMainQ_->setAccepting(false);
}

void Engine::internalStop() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    if (!isStarted()) {
        LOGD(kEngineTag, "_internal_stop already stopped");
        return;
    }
    LOGD(kEngineTag, "_internal_stop");
    statusCommandsStopped_.store(true);
    stopWatchdogs();
    closeExecutors();
    started_.store(false, std::memory_order_release);

    timerManager_.stop();
    stopAllCoreTimers();
    pcmPowerTimerRegistered_ = false;
    stopHousekeeping();
    // Recordings write their files and let go of their microphones first.
    endAllRecordings();
    // Groups go before the timelines, so each group's timeline is saved
    // while the timeline manager still runs.
    deleteAllBridges();
    deleteAllGroupsTask();
    stopDiscovery();
    relayLinks_->stopAll();
    stopAllDelayedAudioInputs();
    // The timeline files and rows already queued on "slowIo" (the stop's
    // own wait had them done, unless the stop is the clean-up's) are
    // written, or dropped at the bound, before the timelines go.
    const auto deadline = std::chrono::steady_clock::now() + kStopWaitBound;
    settleSlowIo(deadline);
    stopTimelines();
    audioSystemShutdown();
    // Nor does the database close under a clean-up or report task.
    settleSlowIo(deadline);
    // A raw statement still ending past its limit, which the stop has given
    // its second, keeps reading the database on a connection of its own:
    // the close's marker does not wait for its read. Left unwritten, it
    // makes the next start rebuild the timeline table from the files.
    if (Timeline::rawQueryStragglerRunning()) {
        database_->stopWaitingForLocks();
    }
    database_->close();
    unloadExternalCodecModules();
    LOGD(kEngineTag, "engine stopped @ _internal_stop");
}

void Engine::settleSlowIo(std::chrono::steady_clock::time_point deadline) {
    while (!slowIo_->isIdle() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kSlowIoPoll);
    }
    if (slowIo_->isIdle()) {
        return;
    }
    database_->waitForLocksOnceMore();
    Utils::Stopwatch dropping;
    const std::size_t dropped = dropQueuedSlowIo();
    if (dropped != 0) {
        LOGW(kEngineTag,
             "stop: slowIo still busy at the stop's bound of %lld ms - %zu queued tasks dropped unrun (in %.0f ms), "
             "'%s' left to end",
             static_cast<long long>(kStopWaitBound.count()), dropped, dropping.elapsedMillis(),
             slowIo_->activeOpName().c_str());
    }
    // The task running ends by itself (one file or row being written, a
    // report whose command was just ended, a query answered as stopped), and
    // the host's own saves still queued are written.
    while (!slowIo_->isIdle()) {
        std::this_thread::sleep_for(kSlowIoPoll);
    }
}

std::size_t Engine::dropQueuedSlowIo() {
    // A save dropped here reports itself failed as it goes, a query answers
    // as not run, a status report lets its mark go. The host's own events'
    // saves stay: they are always written.
    return slowIo_->discardQueued(TimelineEvent::hostSaveTag());
}

void Engine::performCleanup() {
    ONDRIX_DCHECK_ON_THREAD(ownerThread_);
    if (engineMainQ_ == nullptr) {
        return;
    }
    // A stop has closed "engineMainQ"; the clean-up task must run all the
    // same, or what it releases would leak.
    engineMainQ_->setAccepting(true);
    engineMainQ_->submitAndWait("performCleanup", [this] { cleanupTask(); });
    slowIo_->stop();
    slowIo_.reset();
    engineMainQ_->stop();
    engineMainQ_.reset();
}

void Engine::cleanupTask() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    closeExecutors();
    releaseDiscoveryManager();
    internalStop();
    stopWatchdogs();
    releaseAllAudioDevices();
    rtpPayloadManager_.reset();
    packetAllocator_->rtpPool().clear();
    packetAllocator_->blobPool().clear();
    database_->setCleanupExecutor(nullptr);
}
