// The engine policy's "internals" section: engine timing, pool limits, the
// watchdog of the engine's executors and the pacing of the host's API calls.
// None of these records is exchanged as a text of its own; they are read and
// written as parts of the policy.
#pragma once

#include <cstdint>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// How a relay link works through the servers of a cluster, index 0 being the
// most preferred. Values outside the named ones are kept as they are read.
enum ClusterConnectionStrategy : std::int32_t {
    // Move on to the next server when the current one has not connected within
    // the rollover time (after the last, the first). Values below 0 act so too.
    ccsRollover = 0,
    // As ccsRollover, and while connected to a later server, probe the earlier
    // ones and switch back to the first that answers.
    ccsRolloverWithFailback = 1,
    // Keep trying the current server (2 and above).
    ccsStayOnCurrent = 2,
};

// A task executor's watchdog as the policy carries it. The engine hands the
// interval, detection time and abort switch to the executor, which corrects
// them when it applies them; the record keeps what was read.
class WatchdogSettings : public ConfigurationObjectBase {
public:
    // Sample values are the defaults; `documenting` stays as it was.
    void initForDocumenting() override;

    bool enabled = true;
    // Period of the watchdog's probe task, ms.
    std::int32_t intervalMs = 5000;
    // A probe that has not run after this many ms counts as a hang.
    std::int32_t hangDetectionMs = 2000;
    // End the process when a hang is detected.
    bool abortOnHang = true;
    // A task that runs longer than this many ms is reported as slow.
    std::int32_t slowExecutionThresholdMs = 100;
};

// Limits of the engine's object and buffer pools; 0 leaves the choice to the
// engine. "...Mb" members count units of 2^20 bytes.
class TuningSettings : public ConfigurationObjectBase {
public:
    // Sample values are the defaults; `documenting` stays as it was.
    void initForDocumenting() override;

    std::uint32_t maxPooledRtpMb = 0;
    std::uint32_t maxPooledRtpObjects = 0;
    std::uint32_t maxActiveRtpObjects = 0;
    std::uint32_t maxPooledBlobMb = 0;
    std::uint32_t maxPooledBlobObjects = 0;
    std::uint32_t maxActiveBlobObjects = 0;
    std::uint32_t maxPooledBufferMb = 0;
    std::uint32_t maxPooledBufferObjects = 0;
    std::uint32_t maxActiveBufferObjects = 0;
    // Per-talker receive processors alive at one time (active and zombie,
    // every group together). 0 means kBuiltInMaxActiveRtpProcessors: every
    // new SSRC a datagram names costs a processor, so there is always a
    // ceiling. The groups share it fairly (group/ReceiveBudget.h).
    std::uint32_t maxActiveRtpProcessors = 0;

    // The ceiling when the policy leaves it at 0: far more talkers than any
    // group hears at once, while junk SSRCs cannot take more than a few MB.
    static constexpr std::uint32_t kBuiltInMaxActiveRtpProcessors = 256;
    // The ceiling in force.
    std::uint32_t effectiveMaxActiveRtpProcessors() const {
        return maxActiveRtpProcessors != 0 ? maxActiveRtpProcessors : kBuiltInMaxActiveRtpProcessors;
    }
};

// One lane of the API call pacer.
class ApiCallPacingLaneSettings : public ConfigurationObjectBase {
public:
    // Sample values are the defaults; `documenting` stays as it was.
    void initForDocumenting() override;

    // Least spacing between calls leaving the lane, ms; 0 (or below) means
    // the lane is not paced.
    std::int32_t intervalMs = 0;
    // Most calls waiting in a paced lane; the pacer takes 0 as 512.
    std::uint32_t maxQueueDepth = 512;
};

class ApiCallPacingSettings : public ConfigurationObjectBase {
public:
    // Sample values are the defaults; `documenting` stays as it was.
    void initForDocumenting() override;

    // Creating groups and bridges, joining and leaving groups.
    ApiCallPacingLaneSettings topology;
    // No API call is routed through the two other lanes.
    ApiCallPacingLaneSettings transmission;
    ApiCallPacingLaneSettings configuration;
};

class EnginePolicyInternals : public ConfigurationObjectBase {
public:
    // Every member, nested records included, back to its constructed value.
    void clear();

    // Watchdog of "engineMainQ"; enabled false also switches off the one of
    // "slowIo".
    WatchdogSettings watchdog;
    // Period of the housekeeping task, ms.
    std::int32_t housekeeperIntervalMs = 1000;
    // Above 0: least ms between two task queue statistics lines; else never.
    std::int32_t logTaskQueueStatsIntervalMs = 0;
    // Longest transmission, s; above 0 it overrides every group's own limit.
    std::int32_t maxTxSecs = 30;
    // Carried with the policy; the engine does not consult it.
    std::int32_t maxRxSecs = 0;
    // A group leaves a drained talker's receive processor to expire.
    bool enableLazySpeakerClosure = false;
    // For the cluster built for a group that lists relay servers without one.
    ClusterConnectionStrategy vpClusterStrategy = ccsRollover;
    std::int32_t vpClusterRolloverSecs = 10;
    // Period of a group's check for expired inbound talkers, ms.
    std::int32_t rtpExpirationCheckIntervalMs = 250;
    // Given to relay clusters whose own value is below 1.
    std::int32_t vpConnectionTimeoutSecs = 0;
    std::int32_t vpTransactionTimeoutMs = 0;
    // Hang time of a sticky transmission identifier, s.
    std::int32_t stickyTidHangSecs = 10;
    // Interval of audio streamed from a URI into a transmission, ms.
    std::int32_t uriStreamingIntervalMs = 60;
    // An unused microphone closes this many seconds later; 0 or below: at once.
    std::int32_t delayedMicrophoneClosureSecs = 15;
    TuningSettings tuning;
    ApiCallPacingSettings apiCallPacing;
};

void from_json(const nlohmann::json& source, WatchdogSettings& record);
void to_json(nlohmann::json& target, const WatchdogSettings& record);
void from_json(const nlohmann::json& source, TuningSettings& record);
void to_json(nlohmann::json& target, const TuningSettings& record);
void from_json(const nlohmann::json& source, ApiCallPacingLaneSettings& record);
void to_json(nlohmann::json& target, const ApiCallPacingLaneSettings& record);
void from_json(const nlohmann::json& source, ApiCallPacingSettings& record);
void to_json(nlohmann::json& target, const ApiCallPacingSettings& record);
void from_json(const nlohmann::json& source, EnginePolicyInternals& record);
void to_json(nlohmann::json& target, const EnginePolicyInternals& record);

}  // namespace ConfigurationObjects
