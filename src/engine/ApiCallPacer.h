// Spaces out API calls of one kind, so that a host that fires a burst of them
// does not flood the engine.
//
// Four lanes. Lane 0 (and any number above 3) is never paced: its calls are
// submitted to the executor at once and the result is the executor's answer.
// Lanes 1 "topology", 2 "transmission" and 3 "configuration" are paced while
// their interval is above 0: a call waits in the lane's queue (at most
// maxQueueDepth calls; a full lane refuses) and is handed to the executor one
// at a time, at least the interval after the previous call of its lane, as a
// task under its own name that follows a task "ApiCallPacer::drainLane".
// Calls of one lane keep their order; lanes are independent. The spacing
// applies to the hand-over: a busy executor runs calls later, never earlier.
// The pacer has no thread; spacing uses the executor's delayed tasks.
//
// Threads: submit from any thread. setExecutor, configure and shutdown come
// from the lifecycle exports, before and after the calls they govern. One
// mutex guards the state; it is never held while calling the executor. The
// executor must outlive its use here: stop it, or set another, before it or
// the pacer is destroyed. Log tag "ApiCallPacer".
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "foundation/RingDeque.h"
#include "foundation/TaskExecutor.h"

namespace ConfigurationObjects {
class ApiCallPacingSettings;
}

class ApiCallPacer {
public:
    using Callable = TaskExecutor::Callable;

    enum LaneId : std::uint8_t {
        lidUnpaced = 0,
        lidTopology = 1,  // ondrixCreateGroup, ondrixCreateBridge, ondrixJoinGroup, ondrixLeaveGroup
        lidTransmission = 2,
        lidConfiguration = 3,
    };
    static constexpr std::size_t kLaneCount = 4;
    static constexpr std::uint64_t kDefaultMaxQueueDepth = 512;

    struct LaneSettings {
        std::uint64_t intervalMs = 0;  // 0: not paced
        std::uint64_t maxQueueDepth = kDefaultMaxQueueDepth;
    };

    // Every lane unpaced, no executor.
    ApiCallPacer();
    // Destroys queued calls unrun.
    ~ApiCallPacer();
    ApiCallPacer(const ApiCallPacer&) = delete;
    ApiCallPacer& operator=(const ApiCallPacer&) = delete;

    // Where calls go ("apiCallQ"); not owned; null refuses every call.
    void setExecutor(TaskExecutor* executor);

    // Replaces the settings of lanes 1 to 3 from "topology", "transmission"
    // and "configuration" (a negative interval is 0, a depth of 0 is 512;
    // lane 0 stays unpaced), logs each paced lane, and ends a shut-down.
    // Calls already queued stay queued.
    void configure(const ConfigurationObjects::ApiCallPacingSettings& settings);

    // Hands the call to the executor (unpaced lane) or queues it (paced
    // lane). `name` is the task name and must outlive the call (exports pass
    // literals); null is "". `flags` go to TaskExecutor::submit unchanged.
    // False when refused (no executor, a paced lane after shutdown, a full
    // lane, or the executor's own refusal): the callable is then destroyed
    // unrun.
    bool submit(const char* name, std::uint8_t lane, Callable callable, std::uint32_t flags = 0);

    // Destroys every queued call unrun and refuses paced calls until the
    // next configure. Unpaced lanes still submit while an executor is set.
    void shutdown();

    // The settings of `lane` (lane 0's for numbers above 3).
    LaneSettings laneSettings(std::uint8_t lane) const;
    // Calls waiting in `lane`.
    std::size_t queuedCalls(std::uint8_t lane) const;

private:
    struct PacedCall {
        const char* name = "";
        Callable callable;
        std::uint32_t flags = 0;
    };

    struct Lane {
        RingDeque<PacedCall> queue;
        // At most one drain task per lane is pending.
        bool drainScheduled = false;
        // Advanced by shutdown: a drain task of an older generation finds
        // its chain ended and does nothing, so a later configure never runs
        // two drain chains in one lane.
        std::uint64_t generation = 0;
    };

    // Submits "ApiCallPacer::drainLane" for the lane's current chain.
    void scheduleDrain(std::uint8_t lane, std::uint64_t generation);
    // Runs on the executor: hands the front call over and schedules the next
    // drain after the lane's interval.
    void drainLane(std::uint8_t lane, std::uint64_t generation);

    mutable std::mutex mutex_;
    // Guarded by mutex_.
    TaskExecutor* executor_ = nullptr;
    std::array<Lane, kLaneCount> lanes_;
    std::array<std::uint64_t, kLaneCount> maxQueueDepth_;
    bool shuttingDown_ = false;
    // Written under mutex_ by configure; submit reads the interval first,
    // without the lock, to send unpaced calls straight on.
    std::array<std::atomic<std::uint64_t>, kLaneCount> intervalMs_;
};

// The one pacer of the process. It is never destroyed, so a host that exits
// without shutting the engine down cannot have a drain task meet a destroyed
// pacer.
ApiCallPacer& processApiCallPacer();

// processApiCallPacer().submit: the paced exports' way in.
bool submitPacedApiCall(const char* name, std::uint8_t lane, ApiCallPacer::Callable callable,
                        std::uint32_t flags = 0);
