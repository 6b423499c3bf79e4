// Housekeeping: the periodic pass on "engineMainQ" and the status report it
// produces, written (and its command run) on "slowIo".
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/Engine.h"
#include "engine/EngineDatabase.h"
#include "engine/EngineTag.h"
#include "engine/EngineVersion.h"
#include "engine/RtpProcessorCounters.h"
#include "engine/StatusReportCommand.h"
#include "foundation/Clock.h"
#include "foundation/CommandRunner.h"
#include "foundation/Logger.h"
#include "foundation/PoolStats.h"
#include "foundation/TaskExecutor.h"
#include "group/Group.h"
#include "group/InboundRtpProcessor.h"
#include "group/PacketAllocator.h"
#include "platform/AtomicFile.h"

namespace {

// A timer callback posts a pass to the main queue, and while the engine is running that pass gives
// groups, relay links, speakers, delayed inputs, timelines, discovery and the database their turn,
// all with one monotonic time. Its last step builds a JSON status report when one is due and hands
// it to the slow queue, which writes the file and then runs the configured command, if there is
// one. An atomic pending mark, set on the main queue and cleared when the slow task is destroyed,
// keeps it to one report at a time.
constexpr std::uint64_t kDatabaseCleanCheckMs = 60000;
constexpr std::uint64_t kStatusCommandTimeoutMs = 15000;
// A stop ends a report command still running, and waits for "slowIo" only
// within its bound: the command must be gone well within it.
static_assert(std::chrono::milliseconds(Utils::kCancelledCommandReturnMs) < Engine::kStopWaitBound);
// Like every file the engine writes: its owner's alone.
constexpr unsigned kStatusReportFileMode = 0600;

// Rounded up to three decimals.
double ceilThousandths(double value) {
    // 33.33333 becomes 33333.33, then 33334, then 33.334. A tiny positive share such as 0.00001
    // therefore shows as 0.001, never as 0.
    return std::ceil(value * 1000.0) / 1000.0;
}

nlohmann::json poolDocument(const IPoolBase& pool) {
    PoolStats stats;
    pool.getStats(stats);
    return {
        {"maxPooledBytes", stats.maxPooledBytes},
        {"maxActiveObjects", stats.maxActive},
        {"allocations", stats.allocations},
        {"releases", stats.releases},
        {"cacheHits", stats.hits},
        {"cacheMisses", stats.misses},
        {"allocationDenials", stats.denials},
        {"pooledObjects", stats.pooledCount},
        {"pooledBytes", stats.pooledBytes},
        {"activeObjects", stats.active},
        {"hitPercentage", ceilThousandths(stats.hitPercent)},
        {"missPercentage", ceilThousandths(stats.missPercent)},
        {"denialPercentage", ceilThousandths(stats.denyPercent)},
    };
}

// Clears the status report's pending mark when the task that holds it goes,
// whether it ran or was dropped unrun.
struct ClearPendingReport {
    // A unique_ptr calls its deleter only for a non-null pointer, so moving the task about does
    // not clear the mark; only the last holder does.
    void operator()(std::atomic<bool>* pending) const { pending->store(false); }
};
using PendingReportMark = std::unique_ptr<std::atomic<bool>, ClearPendingReport>;

nlohmann::json queueDocument(const TaskExecutor& executor) {
    TaskExecutor::Statistics stats;
    executor.getStats(stats);
    // The second queue is the executor's low-priority one.
    return {
        {"lowPriorityQueueDepth", stats.secondQueueDepth},
        {"lowPriorityQueueMaxDepth", stats.maxSecondQueueDepth},
        {"lowPriorityQueueFailures", stats.secondQueueDrops},
        {"normalPriorityQueueDepth", stats.mainQueueDepth},
        {"normalPriorityQueueMaxDepth", stats.maxMainQueueDepth},
        {"normalPriorityQueueFailures", stats.mainQueueDrops},
        {"wakeUps", stats.wakeups},
        {"spuriousWakeups", stats.spuriousWakeups},
        {"minExecNanos", stats.minExecNs},
        {"maxExecNanos", stats.maxExecNs},
        {"avgExecNanos", stats.avgExecNs},
    };
}

}  // namespace

// The timer gets the engine back as the untyped pointer and only queues the pass. The task keeps a
// raw pointer, so the engine must outlive whatever is still queued here.
void Engine::onHousekeepingTimer(std::uint64_t /*id*/, void* engine) {
    auto* self = static_cast<Engine*>(engine);
    self->engineMainQ_->submit("performHousekeeping", [self] { self->housekeeper(); });
}

void Engine::housekeeper() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    // A pass queued before the engine stopped may get its turn afterwards; it must then touch
    // nothing.
    if (!running_) {
        return;
    }
    ONDRIX_TRACE_OPERATION();
    const std::uint64_t now = Utils::monotonicMs();
    lastHousekeepingMs_.store(now, std::memory_order_relaxed);

    const std::int32_t statsIntervalMs = policy_.internals.logTaskQueueStatsIntervalMs;
    // Zero or less turns this log off; without the sign test, 0 would log on nearly every pass.
    // The comparison is strict: with an interval of 5000 and a last log at 10000, 15000 is too
    // early and 15001 is due.
    if (statsIntervalMs > 0 && now - lastQueueStatsMs_ > static_cast<std::uint64_t>(statsIntervalMs)) {
        lastQueueStatsMs_ = now;
        TaskExecutor::Statistics stats;
        engineMainQ_->getStats(stats);
        LOGI(kEngineTag, "%s", stats.toString().c_str());
    }

    for (const auto& [id, group] : groupsById_) {
        group->performHousekeeping(now);
    }
    relayLinks_->performHousekeeping(now, policy_.networking.veskapointRtTestIntervalMs);
    checkSpeakersForInactivity(now);
    checkOnDelayedAudioInputs(now);
    groomTimelinesIfDue(now);
    discoveryHousekeepingIfDue(now);

    // The time is noted whether or not a clean was pending, so the database is asked at most once
    // in 60 seconds.
    if (now - lastDatabaseCleanMs_ >= kDatabaseCleanCheckMs) {
        lastDatabaseCleanMs_ = now;
        database_->cleanIfPending();
    }

    produceStatusReportIfNeeded(now);
}

void Engine::produceStatusReportIfNeeded(std::uint64_t nowMs) {
    ONDRIX_DCHECK_ON(engineMainQ_);
    const auto& settings = policy_.statusReport;
    if (!settings.enabled || nowMs < nextStatusReportMs_) {
        return;
    }
    // A negative interval counts as 0, since the cast below would turn it into a huge unsigned
    // number. With 0, a report is due on each pass.
    const std::int64_t intervalSecs = settings.intervalSecs > 0 ? settings.intervalSecs : 0;
    // Moved on before the pending test, so a skipped report is not retried on the next pass but
    // waits a whole interval: at 100000 with 30 seconds, the next try is at 130000.
    nextStatusReportMs_ = nowMs + static_cast<std::uint64_t>(intervalSecs) * 1000;
    // The exchange tests and sets the mark in one step. From here on the mark belongs to this
    // report, and the task queued below gives it back.
    if (statusReportPending_.exchange(true)) {
        // The last one's file or command is still going: one report at a
        // time, never a queue of them behind a slow command.
        statusReportSkipLines_.write(ILogger::kWarning, kEngineTag,
                                     "status report skipped: the last one is still being written or its command "
                                     "still runs");
        return;
    }

    // The report carries wall-clock time, while the schedule above runs on the monotonic clock, so
    // a clock change shifts the reported times but not the pace.
    const std::uint64_t epochMs = Utils::epochMs();
    const std::uint64_t ts = epochMs / 1000;
    // The uptime is in whole seconds: a start at 5000000 and a present of 5042900 give 42. If the
    // wall clock was set back to before the start, it is 0 instead of a wrapped unsigned
    // difference.
    nlohmann::json document = {
        {"nodeId", identity_.nodeId},
        {"version", kEngineVersion},
        {"ts", ts},
        {"tsNext", ts + static_cast<std::uint64_t>(intervalSecs)},
        {"uptime", epochMs > engineStartEpochMs_ ? (epochMs - engineStartEpochMs_) / 1000 : 0},
        {"systemCpuLoad", processMonitor_.systemCpuLoad()},
    };
    if (settings.includeTaskQueueDetail) {
        document["taskQueues"] = {{"main", queueDocument(*engineMainQ_)}};
    }
    if (settings.includeMemoryDetail) {
        document["memory"] = {
            {"rtpProcessors",
             {
                 {"maxActiveObjects", RtpProcessorCounters::maxActive.load()},
                 {"activeObjects", InboundRtpProcessor::liveCount()},
                 {"allocationsAllowed", RtpProcessorCounters::allocationsAllowed.load()},
                 {"allocationsDenied", RtpProcessorCounters::allocationsDenied.load()},
             }},
            {"rtpPacketPool", poolDocument(packetAllocator_->rtpPool())},
            {"inboundPacketBufferPool", poolDocument(inboundPacketBufferPool_)},
            {"blobPacketPool", poolDocument(packetAllocator_->blobPool())},
            {"inputAudioBufferPool", poolDocument(inputAudioBufferPool_)},
        };
    }
    // The task owns the document and copies of both settings, so it reads no policy on the slow
    // queue. The stop flag and the mark are pointers into the engine, which must outlive the task.
    slowIo_->submit("produceStatusReportIfNeeded",
                    [document = std::move(document), fileName = settings.fileName, runCmd = settings.runCmd,
                     stopped = &statusCommandsStopped_, pending = PendingReportMark(&statusReportPending_)] {
                        // Text that is not valid UTF-8 is replaced rather than making dump throw
                        // on the slow queue.
                        writeStatusReport(document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                          fileName, runCmd, *stopped);
                    });
}

void Engine::writeStatusReport(const std::string& document, const std::string& fileName, const std::string& runCmd,
                               const std::atomic<bool>& stopped) {
    ONDRIX_DCHECK_ON_NAMED("slowIo");
    // The file comes first and a failure ends here, so the command is never started for a report
    // that was not written.
    if (!platform::writeFileAtomically(fileName, document.data(), document.size(), kStatusReportFileMode)) {
        LOGE(kEngineTag, "failed to write status report to '%s'", fileName.c_str());
        return;
    }
    if (runCmd.empty()) {
        return;
    }
    const std::string command = buildStatusReportCommand(runCmd, fileName);
    LOGD(kEngineTag, "launching '%s'", command.c_str());
    // The pending mark is still held during this call, which is why a slow command makes later
    // reports skip. It ends on the timeout or once the stop flag is set.
    Utils::runCommand(processLogger(), kEngineTag, command, kStatusCommandTimeoutMs, &stopped);
}
