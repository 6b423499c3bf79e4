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

bool Engine::finishTimelineSaves(std::chrono::steady_clock::time_point deadline) {
    ONDRIX_DCHECK_ON_THREAD(ownerThread_);
    // An event is reported ended once its row is written on "slowIo", and
    // the report comes back through "engineMainQ", which takes no new work
    // once the stop closes it: the groups' deletion runs first and queues
    // the saves of their events; the saves waiting then are the ones the
    // stop waits for, however they are queued, and their reports are
    // relayed after them.
    bool running = false;
    const PendingEventSaves* saves = nullptr;
    std::vector<std::string> waiting;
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
    // A raw query running there is answered as stopped, as the stop itself
    // would, rather than waited for; queries are refused until the stop is
    // over.
    Timeline::stopRawQueries();
    if (saves != nullptr) {
        if (const std::size_t unsettled = saves->waitForEvents(waiting, deadline); unsettled != 0) {
            LOGW(kEngineTag,
                 "stop: %zu of %zu timeline saves not done within %lld ms - those still queued are dropped and "
                 "reported failed",
                 unsettled, waiting.size(), static_cast<long long>(kStopWaitBound.count()));
        }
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
