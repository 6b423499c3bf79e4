#include "config/EnginePolicyInternals.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Watchdog = WatchdogSettings;
using Tuning = TuningSettings;
using Lane = ApiCallPacingLaneSettings;
using Pacing = ApiCallPacingSettings;
using Internals = EnginePolicyInternals;

// clang-format off
constexpr auto kWatchdogSchema = recordSchema<Watchdog>(
    optionalField("enabled", &Watchdog::enabled, true),
    optionalField("intervalMs", &Watchdog::intervalMs, 5000),
    optionalField("hangDetectionMs", &Watchdog::hangDetectionMs, 2000),
    optionalField("abortOnHang", &Watchdog::abortOnHang, true),
    optionalField("slowExecutionThresholdMs", &Watchdog::slowExecutionThresholdMs, 100));

constexpr auto kTuningSchema = recordSchema<Tuning>(
    optionalField("maxPooledRtpMb", &Tuning::maxPooledRtpMb, 0),
    optionalField("maxPooledRtpObjects", &Tuning::maxPooledRtpObjects, 0),
    optionalField("maxActiveRtpObjects", &Tuning::maxActiveRtpObjects, 0),
    optionalField("maxPooledBlobMb", &Tuning::maxPooledBlobMb, 0),
    optionalField("maxPooledBlobObjects", &Tuning::maxPooledBlobObjects, 0),
    optionalField("maxActiveBlobObjects", &Tuning::maxActiveBlobObjects, 0),
    optionalField("maxPooledBufferMb", &Tuning::maxPooledBufferMb, 0),
    optionalField("maxPooledBufferObjects", &Tuning::maxPooledBufferObjects, 0),
    optionalField("maxActiveBufferObjects", &Tuning::maxActiveBufferObjects, 0),
    optionalField("maxActiveRtpProcessors", &Tuning::maxActiveRtpProcessors, 0));

constexpr auto kLaneSchema = recordSchema<Lane>(
    optionalField("intervalMs", &Lane::intervalMs, 0),
    optionalField("maxQueueDepth", &Lane::maxQueueDepth, 512));

constexpr auto kPacingSchema = recordSchema<Pacing>(
    ifPresentField("topology", &Pacing::topology),
    ifPresentField("transmission", &Pacing::transmission),
    ifPresentField("configuration", &Pacing::configuration));

constexpr auto kInternalsSchema = recordSchema<Internals>(
    ifPresentField("watchdog", &Internals::watchdog),
    optionalField("housekeeperIntervalMs", &Internals::housekeeperIntervalMs, 1000),
    optionalField("logTaskQueueStatsIntervalMs", &Internals::logTaskQueueStatsIntervalMs, 0),
    optionalField("maxTxSecs", &Internals::maxTxSecs, 30),
    optionalField("maxRxSecs", &Internals::maxRxSecs, 0),
    optionalField("enableLazySpeakerClosure", &Internals::enableLazySpeakerClosure, false),
    optionalField("vpClusterStrategy", &Internals::vpClusterStrategy, ccsRollover),
    optionalField("vpClusterRolloverSecs", &Internals::vpClusterRolloverSecs, 10),
    optionalField("rtpExpirationCheckIntervalMs", &Internals::rtpExpirationCheckIntervalMs, 250),
    optionalField("vpConnectionTimeoutSecs", &Internals::vpConnectionTimeoutSecs, 0),
    optionalField("vpTransactionTimeoutMs", &Internals::vpTransactionTimeoutMs, 0),
    optionalField("stickyTidHangSecs", &Internals::stickyTidHangSecs, 10),
    optionalField("uriStreamingIntervalMs", &Internals::uriStreamingIntervalMs, 60),
    optionalField("delayedMicrophoneClosureSecs", &Internals::delayedMicrophoneClosureSecs, 15),
    ifPresentField("tuning", &Internals::tuning),
    ifPresentField("apiCallPacing", &Internals::apiCallPacing));
// clang-format on

}  // namespace

void WatchdogSettings::initForDocumenting() {
    resetToConstructed(*this);
}
void TuningSettings::initForDocumenting() {
    resetToConstructed(*this);
}
void ApiCallPacingLaneSettings::initForDocumenting() {
    resetToConstructed(*this);
}
void ApiCallPacingSettings::initForDocumenting() {
    resetToConstructed(*this);
}

void EnginePolicyInternals::clear() {
    resetToConstructed(*this);
}

void from_json(const nlohmann::json& source, WatchdogSettings& record) {
    kWatchdogSchema.read(source, record);
}
void to_json(nlohmann::json& target, const WatchdogSettings& record) {
    kWatchdogSchema.write(target, record);
}

void from_json(const nlohmann::json& source, TuningSettings& record) {
    kTuningSchema.read(source, record);
}
void to_json(nlohmann::json& target, const TuningSettings& record) {
    kTuningSchema.write(target, record);
}

void from_json(const nlohmann::json& source, ApiCallPacingLaneSettings& record) {
    kLaneSchema.read(source, record);
}
void to_json(nlohmann::json& target, const ApiCallPacingLaneSettings& record) {
    kLaneSchema.write(target, record);
}

void from_json(const nlohmann::json& source, ApiCallPacingSettings& record) {
    kPacingSchema.read(source, record);
}
void to_json(nlohmann::json& target, const ApiCallPacingSettings& record) {
    kPacingSchema.write(target, record);
}

void from_json(const nlohmann::json& source, EnginePolicyInternals& record) {
    kInternalsSchema.read(source, record);
}
void to_json(nlohmann::json& target, const EnginePolicyInternals& record) {
    kInternalsSchema.write(target, record);
}

}  // namespace ConfigurationObjects
