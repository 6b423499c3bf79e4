// Timelines: the timeline manager's life with the engine's starts and stops,
// grooming from housekeeping and the groups' access to their timelines. The
// timelines' events reach the group subscriber through the group event relay
// (EngineGroupEvents.cpp).
#include <chrono>
#include <string>
#include <vector>

#include "crypto/PemKeyLoader.h"
#include "crypto/Signer.h"
#include "engine/Engine.h"
#include "engine/EngineDatabase.h"
#include "engine/EngineTag.h"
#include "foundation/Logger.h"
#include "foundation/TaskExecutor.h"
#include "timeline/PendingEventSaves.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineManager.h"

namespace {

// How often housekeeping lets the manager check its grooming interval.
constexpr std::uint64_t kGroomCheckMs = 5000;
constexpr std::uint64_t kBytesPerMb = 1000000;

}  // namespace

void Engine::readTimelineSigningKey() {
    ONDRIX_DCHECK_ON_THREAD(ownerThread_);
    timelineSigningKey_.reset();
    const auto& timelines = policy_.timelines;
    const auto& security = timelines.security;
    if (!timelines.enabled || timelines.disableSigningAndVerification || security.certificate.empty() ||
        security.key.empty()) {
        return;
    }
    timelineSigningKey_ = Crypto::SigningKey::load(security.certificate, security.key);
    if (timelineSigningKey_ == nullptr) {
        LOGW(kEngineTag, "timeline files will be left unsigned: %s",
             Crypto::describeSigningProblem(security.certificate, security.key).c_str());
    }
}

void Engine::startTimelines() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    if (!policy_.timelines.enabled) {
        LOGI(kEngineTag, "timeline recording has been disabled");
        return;
    }
    auto manager = std::make_unique<TimelineManager>();
    manager->setExecutor(slowIo_.get());
    manager->setNodeId(identity_.nodeId);
    manager->setStorageRoot(timelineRoot_);
    manager->setNotifier(this);
    manager->setSigningKey(timelineSigningKey_);
    manager->setDatabaseCleanupRequest([this] { requestDatabaseCleanup(); });
    if (!manager->configure(&policy_.timelines, database_->handle(), database_->maintenanceNeeded())) {
        return;
    }
    manager->start();
    timelineManager_ = std::move(manager);
}

bool Engine::finishTimelineSaves() {
    ONDRIX_DCHECK_ON_THREAD(ownerThread_);
    // An event is reported ended once its row is written on "slowIo", and
    // the report comes back through "engineMainQ", which takes no new work
    // once the stop closes it: the groups' deletion runs first and queues
    // the saves of their events, as do the host's notes added before the
    // stop; the saves waiting then are the ones the stop waits for, however
    // they are queued, and their reports are relayed after them. Nothing
    // that runs on "engineMainQ" writes a timeline file, so it drains as
    // fast as its tasks run.
    bool running = false;
    PendingEventSaves* saves = nullptr;
    PendingEventSaves::Waiting waiting;
    const bool ran = engineMainQ_->submitAndWait("finishTimelineSaves", [&] {
        running = isStarted();
        if (running && timelineManager_ != nullptr) {
            saves = &timelineManager_->pendingSaves();
            waiting = saves->waitingEvents();
        }
    });
    if (!ran || !running) {
        return false;
    }
    if (saves != nullptr) {
        // The backlog emptied by the drop below says nothing; the stop says
        // the total (TimelineManager::stop).
        saves->setStopping(true);
    }
    // A raw query running there is answered as stopped, as the stop itself
    // would, rather than waited for; queries are refused until the stop is
    // over.
    Timeline::stopRawQueries();
    // The bound counts from here, once the engine's queue has drained. The
    // host's events are its user's records: written however long that
    // takes; but a database that another process keeps locked for good
    // costs the stop one busy time-out in all, not one per row.
    const auto deadline = std::chrono::steady_clock::now() + kStopWaitBound;
    database_->waitForLocksOnceMore();
    if (saves != nullptr && (!waiting.host.empty() || !waiting.outside.empty())) {
        LOGI(kEngineTag,
             "stop: waiting for %zu timeline events of the host to be stored, and up to %lld ms for %zu spurts of "
             "outside talkers",
             waiting.host.size(), static_cast<long long>(kStopWaitBound.count()), waiting.outside.size());
        if (saves->waitForEvents(waiting.outside, deadline) != 0) {
            const std::size_t tasks = dropQueuedSlowIo();
            // The saves being written at the bound are finished; only those
            // the drop took went unwritten.
            saves->waitForEvents(waiting.outside);
            LOGW(kEngineTag,
                 "stop: %zu of %zu spurts of outside talkers not stored within %lld ms - %zu queued tasks dropped, "
                 "their events reported failed",
                 saves->droppedAmong(waiting.outside), waiting.outside.size(),
                 static_cast<long long>(kStopWaitBound.count()), tasks);
        }
        saves->waitForEvents(waiting.host);
    }
    // The rest of "slowIo" (a report file, queries answered as stopped)
    // within the same bound.
    settleSlowIo(deadline);
    engineMainQ_->submitAndWait("finishTimelineSaves", [] {});
    return true;
}

void Engine::stopTimelines() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    if (timelineManager_ != nullptr) {
        timelineManager_->stop();
        timelineManager_.reset();
    }
}

void Engine::groomTimelinesIfDue(std::uint64_t nowMs) {
    ONDRIX_DCHECK_ON(engineMainQ_);
    if (timelineManager_ != nullptr && nowMs - lastGroomCheckMs_ >= kGroomCheckMs) {
        lastGroomCheckMs_ = nowMs;
        timelineManager_->groomEvents();
    }
}

RefPtr<Timeline> Engine::getOrCreateGroupTimeline(const std::string& groupId, const std::string& groupName,
                                                  std::string& refusal) {
    ONDRIX_DCHECK_ON(engineMainQ_);
    if (timelineManager_ == nullptr) {
        refusal = "the engine keeps no timelines (its policy disables them)";
        return {};
    }
    return timelineManager_->getOrCreateTimeline(groupId, groupName, &refusal);
}

void Engine::removeGroupTimeline(const std::string& groupId) {
    ONDRIX_DCHECK_ON(engineMainQ_);
    if (timelineManager_ != nullptr) {
        timelineManager_->removeTimeline(groupId);
    }
}

std::uint64_t Engine::timelineAudioEventByteLimit() const {
    const std::int32_t mb = policy_.timelines.maxAudioEventMemMb;
    return mb > 0 ? static_cast<std::uint64_t>(mb) * kBytesPerMb : 0;
}
