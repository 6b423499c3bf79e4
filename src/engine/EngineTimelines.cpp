// Timelines: the timeline manager's life with the engine's starts and stops,
// grooming from housekeeping and the groups' access to their timelines. The
// timelines' events reach the group subscriber through the group event relay
// (EngineGroupEvents.cpp).
#include <chrono>
#include <string>
#include <thread>

#include "crypto/PemKeyLoader.h"
#include "crypto/Signer.h"
#include "engine/Engine.h"
#include "engine/EngineDatabase.h"
#include "engine/EngineTag.h"
#include "foundation/Logger.h"
#include "foundation/TaskExecutor.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineManager.h"

namespace {

// How often housekeeping lets the manager check its grooming interval.
constexpr std::uint64_t kGroomCheckMs = 5000;
constexpr std::uint64_t kBytesPerMb = 1000000;
// How often a stop looks whether the last saves have run.
constexpr auto kSavePoll = std::chrono::milliseconds(10);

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

void Engine::finishTimelineSaves() {
    ONDRIX_DCHECK_ON_THREAD(ownerThread_);
    // An event is reported ended once its row is written on "slowIo", and
    // the report comes back through "engineMainQ", which takes no new work
    // once the stop closes it: the groups' deletion runs first, then the
    // saves it queued, then their reports. Nothing else feeds "slowIo"
    // meanwhile: the groups are gone and host requests wait behind this one.
    // A raw query running there is answered as stopped, as the stop itself
    // would, rather than waited for.
    engineMainQ_->submitAndWait("finishTimelineSaves", [] {});
    Timeline::stopRawQueries();
    while (!slowIo_->isIdle()) {
        std::this_thread::sleep_for(kSavePoll);
    }
    Timeline::resumeRawQueries();
    engineMainQ_->submitAndWait("finishTimelineSaves", [] {});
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
