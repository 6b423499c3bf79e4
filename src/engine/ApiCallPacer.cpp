/*
 * Spaces out API calls by queueing them per lane and releasing one per interval through a
 * TaskExecutor. A paced submit queues its call and starts a drain task if the lane has none; each
 * drain hands over one call and schedules the next, until it finds the queue empty. One mutex
 * guards queues, flags and the executor pointer, and is released before the executor is called.
 * Shutdown raises each lane's generation, which turns drains scheduled earlier into no-ops. Paced
 * calls are refused until an executor is set.
 */
#include "engine/ApiCallPacer.h"

#include <utility>
#include <vector>

#include "config/EnginePolicyInternals.h"
#include "foundation/Logger.h"

namespace {

constexpr const char* kTag = "ApiCallPacer";
constexpr const char* kDrainTaskName = "ApiCallPacer::drainLane";

// Doubles as the bounds check for the per-lane arrays; a lane number outside the range is treated
// as unpaced.
bool isPacedLaneNumber(std::uint8_t lane) {
    return lane >= ApiCallPacer::lidTopology && lane < ApiCallPacer::kLaneCount;
}

ApiCallPacer::LaneSettings laneSettingsFrom(const ConfigurationObjects::ApiCallPacingLaneSettings& settings) {
    ApiCallPacer::LaneSettings lane;
    // A zero or negative interval turns pacing off for the lane, and the test keeps a negative one
    // from becoming a huge unsigned delay.
    lane.intervalMs = settings.intervalMs > 0 ? static_cast<std::uint64_t>(settings.intervalMs) : 0;
    lane.maxQueueDepth = settings.maxQueueDepth != 0 ? settings.maxQueueDepth : ApiCallPacer::kDefaultMaxQueueDepth;
    return lane;
}

}  // namespace

ApiCallPacer::ApiCallPacer() {
    maxQueueDepth_.fill(kDefaultMaxQueueDepth);
    // With every interval at 0, calls go straight to the executor until configure sets one.
    for (auto& interval : intervalMs_) {
        interval.store(0, std::memory_order_relaxed);
    }
}

// Does not wait for submitted drains, which hold `this`; the pacer has to outlive them.
ApiCallPacer::~ApiCallPacer() = default;

// The pointer is not owned. Other methods copy it under the lock and use it after unlocking, so
// the old executor has to stay alive until such calls have finished.
void ApiCallPacer::setExecutor(TaskExecutor* executor) {
    std::lock_guard<std::mutex> lock(mutex_);
    executor_ = executor;
}

void ApiCallPacer::configure(const ConfigurationObjects::ApiCallPacingSettings& settings) {
    static constexpr const char* kLaneNames[kLaneCount] = {"", "topology", "transmission", "configuration"};
    const LaneSettings paced[kLaneCount] = {LaneSettings{}, laneSettingsFrom(settings.topology),
                                            laneSettingsFrom(settings.transmission),
                                            laneSettingsFrom(settings.configuration)};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Configuring again reopens the paced lanes after a shutdown.
        shuttingDown_ = false;
        for (std::size_t lane = 0; lane < kLaneCount; ++lane) {
            // A drain already waiting keeps its old delay; the new interval counts from the next
            // call it hands over.
            intervalMs_[lane].store(paced[lane].intervalMs, std::memory_order_relaxed);
            maxQueueDepth_[lane] = paced[lane].maxQueueDepth;
        }
    }
    for (std::size_t lane = lidTopology; lane < kLaneCount; ++lane) {
        if (paced[lane].intervalMs != 0) {
            LOGI(kTag, "%s lane pacing enabled: intervalMs=%llu maxQueueDepth=%zu", kLaneNames[lane],
                 static_cast<unsigned long long>(paced[lane].intervalMs),
                 static_cast<std::size_t>(paced[lane].maxQueueDepth));
        }
    }
}

// True on a paced lane means queued, not run: the executor can still refuse the call later. On
// false the callable is gone.
bool ApiCallPacer::submit(const char* name, std::uint8_t lane, Callable callable, std::uint32_t flags) {
    if (name == nullptr) {
        name = "";
    }
    // The lane number is tested first so that the index stays in range. The interval is atomic,
    // which lets this test run without the mutex.
    if (!isPacedLaneNumber(lane) || intervalMs_[lane].load(std::memory_order_relaxed) == 0) {
        TaskExecutor* executor = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            executor = executor_;
        }
        return executor != nullptr && executor->submit(name, std::move(callable), flags);
    }

    bool scheduleNow = false;
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Lane& paced = lanes_[lane];
        if (executor_ == nullptr || shuttingDown_ ||
            (maxQueueDepth_[lane] != 0 && paced.queue.size() >= maxQueueDepth_[lane])) {
            return false;  // the callable is destroyed on return, outside the lock
        }
        paced.queue.pushBack(PacedCall{name, std::move(callable), flags});
        // One drain per lane is what keeps the pace: a burst of five calls schedules a single
        // drain. The generation is copied under the same lock, so it matches the flag just set.
        if (!paced.drainScheduled) {
            paced.drainScheduled = true;
            scheduleNow = true;
            generation = paced.generation;
        }
    }
    if (scheduleNow) {
        // Called after unlocking, because scheduleDrain takes the same non-recursive mutex.
        scheduleDrain(lane, generation);
    }
    return true;
}

void ApiCallPacer::shutdown() {
    std::vector<PacedCall> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shuttingDown_ = true;
        for (Lane& lane : lanes_) {
            while (!lane.queue.empty()) {
                dropped.push_back(std::move(lane.queue.front()));
                lane.queue.popFront();
            }
            lane.drainScheduled = false;
            // A drain still waiting with the old number will find a mismatch and return, so it
            // cannot run beside one started after a later configure.
            ++lane.generation;
        }
    }
    // `dropped` goes out of scope here: captured objects are destroyed
    // outside the lock, since their destructors may call back in.
}

ApiCallPacer::LaneSettings ApiCallPacer::laneSettings(std::uint8_t lane) const {
    // An unknown lane reports the settings of the unpaced slot instead of reading past the arrays.
    const std::size_t index = isPacedLaneNumber(lane) ? lane : std::size_t{lidUnpaced};
    std::lock_guard<std::mutex> lock(mutex_);
    return LaneSettings{intervalMs_[index].load(std::memory_order_relaxed), maxQueueDepth_[index]};
}

std::size_t ApiCallPacer::queuedCalls(std::uint8_t lane) const {
    if (!isPacedLaneNumber(lane)) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return lanes_[lane].queue.size();
}

void ApiCallPacer::scheduleDrain(std::uint8_t lane, std::uint64_t generation) {
    TaskExecutor* executor = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        executor = executor_;
    }
    if (executor != nullptr &&
        executor->submit(kDrainTaskName, [this, lane, generation] { drainLane(lane, generation); })) {
        return;
    }
    // No drain is pending after all: let the next submit schedule one rather
    // than leave the lane's calls stranded behind the flag.
    std::lock_guard<std::mutex> lock(mutex_);
    // If a shutdown came in between, the flag may by now belong to a newer drain and must stay as
    // it is.
    if (lanes_[lane].generation == generation) {
        lanes_[lane].drainScheduled = false;
    }
}

void ApiCallPacer::drainLane(std::uint8_t lane, std::uint64_t generation) {
    TaskExecutor* executor = nullptr;
    PacedCall call;
    std::uint64_t intervalMs = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Lane& paced = lanes_[lane];
        executor = executor_;
        if (executor == nullptr || paced.generation != generation) {
            return;
        }
        // The flag is dropped only when a drain finds nothing, one interval after the last call on
        // a paced lane. A call arriving within that interval therefore waits for this drain
        // instead of starting its own at once.
        if (paced.queue.empty()) {
            paced.drainScheduled = false;
            return;
        }
        call = std::move(paced.queue.front());
        paced.queue.popFront();
        intervalMs = intervalMs_[lane].load(std::memory_order_relaxed);
    }

    // The call runs as its own task, named after the API operation. A call
    // the executor refuses is lost, like any refused task.
    executor->submit(call.name, std::move(call.callable), call.flags);

    if (intervalMs == 0) {
        // The lane was reconfigured unpaced meanwhile: drain the rest at once.
        scheduleDrain(lane, generation);
        return;
    }
    // Scheduled even when the queue has just become empty, to keep the gap to the next call. At
    // 200 ms, calls submitted at 0, 10 and 20 ms are handed over at about 0, 200 and 400. If the
    // delay is refused, spacing is given up for this step so the queued calls still move.
    if (!executor->submitDelayed(kDrainTaskName, intervalMs, [this, lane, generation] { drainLane(lane, generation); })) {
        LOGW(kTag, "submitDelayed failed for lane %u; draining immediately", static_cast<unsigned>(lane));
        scheduleDrain(lane, generation);
    }
}

ApiCallPacer& processApiCallPacer() {
    // Created on first use and never deleted, so tasks that run late in process exit still find it
    // alive.
    static ApiCallPacer* const pacer = new ApiCallPacer();
    return *pacer;
}

bool submitPacedApiCall(const char* name, std::uint8_t lane, ApiCallPacer::Callable callable, std::uint32_t flags) {
    return processApiCallPacer().submit(name, lane, std::move(callable), flags);
}
