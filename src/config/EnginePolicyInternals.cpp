/*
 * Holds the key tables for the engine's timers, limits, watchdog, pool sizes and API call pacing,
 * and routes reading, writing and describing through them. The internals record is the outermost:
 * it contains the watchdog, tuning and pacing records, and pacing in turn contains three lanes of
 * one type. Each of these has its own table and its own pair of JSON overloads. A default is given
 * here for reading and again in the header for a newly constructed record, so a change has to be
 * made in both places.
 */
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
    optionalField("intervalMs", &Watchdog::intervalMs, 5000)
        .means("Period of the watchdog's probe task, ms."),
    optionalField("hangDetectionMs", &Watchdog::hangDetectionMs, 2000)
        .means("A probe that has not run after this many ms counts as a hang."),
    optionalField("abortOnHang", &Watchdog::abortOnHang, true)
        .means("End the process when a hang is detected."),
    optionalField("slowExecutionThresholdMs", &Watchdog::slowExecutionThresholdMs, 100)
        .means("A task that runs longer than this many ms is reported as slow."));

// Zero is a request for the engine's own choice, not a limit of nothing. For the processors it
// means 256: with 8 active groups the fair share is 256 / 8 = 32, while with 32 groups the
// quotient of 8 is raised to the minimum of 16.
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
    optionalField("maxActiveRtpProcessors", &Tuning::maxActiveRtpProcessors, 0)
        .means("Per-talker receive processors alive at one time (zombies too), every group together; 0: 256. At the ceiling each group with traffic has a fair share (the ceiling over those groups, at least 16), and a new talker takes the slot of the quietest processor that is not playing."));

// The default interval of 0 leaves a lane unpaced, and the depth then has no effect. With an
// interval of 20 ms, ten calls queued together need at least 9 x 20 = 180 ms from the first to the
// last, and a full queue of 512 takes about 10 s to drain, so the two values should be chosen
// together.
constexpr auto kLaneSchema = recordSchema<Lane>(
    optionalField("intervalMs", &Lane::intervalMs, 0)
        .means("Least spacing between calls leaving the lane, ms; 0 (or below) means the lane is not "
               "paced."),
    optionalField("maxQueueDepth", &Lane::maxQueueDepth, 512)
        .means("Most calls waiting in a paced lane; the pacer takes 0 as 512."));

// The three lanes share one record type but are set separately. In practice only the topology lane
// changes the engine's timing, since no call passes through the others.
constexpr auto kPacingSchema = recordSchema<Pacing>(
    ifPresentField("topology", &Pacing::topology)
        .means("Creating groups and bridges, joining and leaving groups."),
    ifPresentField("transmission", &Pacing::transmission)
        .means("No API call is routed through the two other lanes."),
    ifPresentField("configuration", &Pacing::configuration));

// Units differ from key to key and are given by the suffix: Ms for milliseconds, Secs for seconds.
// Zero has no common meaning either: it turns the statistics line off, closes an unused microphone
// at once, and for maxTxSecs leaves each group its own limit. With the default of 30, a group that
// allows 120 s is held to 30 s, and one that allows 10 s gets 30 s as well.
constexpr auto kInternalsSchema = recordSchema<Internals>(
    ifPresentField("watchdog", &Internals::watchdog)
        .means("Watchdog of \"engineMainQ\"; \"slowIo\" has its own periods (a task stuck for 60 s) but follows "
               "enabled and abortOnHang."),
    optionalField("housekeeperIntervalMs", &Internals::housekeeperIntervalMs, 1000)
        .means("Period of the housekeeping task, ms."),
    optionalField("logTaskQueueStatsIntervalMs", &Internals::logTaskQueueStatsIntervalMs, 0)
        .means("Above 0: least ms between two task queue statistics lines; else never."),
    optionalField("maxTxSecs", &Internals::maxTxSecs, 30)
        .means("Longest transmission, s; above 0 it overrides every group's own limit."),
    optionalField("maxRxSecs", &Internals::maxRxSecs, 0)
        .means("Carried with the policy; the engine does not consult it."),
    optionalField("enableLazySpeakerClosure", &Internals::enableLazySpeakerClosure, false)
        .means("A group leaves a drained talker's receive processor to expire."),
    optionalField("vpClusterStrategy", &Internals::vpClusterStrategy, ccsRollover)
        .means("For the cluster made for a group that lists relay servers without one: 0 roll over to the "
               "next server after \"vpClusterRolloverSecs\", 1 the same and switch back to an earlier server "
               "that answers, 2 stay on the current server."),
    optionalField("vpClusterRolloverSecs", &Internals::vpClusterRolloverSecs, 10),
    optionalField("rtpExpirationCheckIntervalMs", &Internals::rtpExpirationCheckIntervalMs, 250)
        .means("Period of a group's check for expired inbound talkers, ms."),
    optionalField("vpConnectionTimeoutSecs", &Internals::vpConnectionTimeoutSecs, 0)
        .means("Given to relay clusters whose own value is below 1."),
    optionalField("vpTransactionTimeoutMs", &Internals::vpTransactionTimeoutMs, 0),
    optionalField("stickyTidHangSecs", &Internals::stickyTidHangSecs, 10)
        .means("Hang time of a sticky transmission identifier, s."),
    optionalField("uriStreamingIntervalMs", &Internals::uriStreamingIntervalMs, 60)
        .means("Interval of audio streamed from a URI into a transmission, ms."),
    optionalField("delayedMicrophoneClosureSecs", &Internals::delayedMicrophoneClosureSecs, 15)
        .means("An unused microphone closes this many seconds later; 0 or below: at once."),
    ifPresentField("tuning", &Internals::tuning),
    ifPresentField("apiCallPacing", &Internals::apiCallPacing));
// clang-format on

}  // namespace

// This and the three methods below do what clear does for the outer record: they restore the
// constructed values, so a documented sample shows the header's defaults.
void WatchdogSettings::initForDocumenting() {
    resetToConstructed(*this);
}
void TuningSettings::initForDocumenting() {
    resetToConstructed(*this);
}
void ApiCallPacingLaneSettings::initForDocumenting() {
    resetToConstructed(*this);
}
// The nested lanes are reset as well, each to an interval of 0 and a depth of 512.
void ApiCallPacingSettings::initForDocumenting() {
    resetToConstructed(*this);
}

// Covers the nested watchdog, tuning and pacing records too, so nothing from an earlier read
// remains in them.
void EnginePolicyInternals::clear() {
    resetToConstructed(*this);
}

// The period and the hang limit are read independently and add up: with 5000 and 2000 ms, a thread
// that blocks just after a probe has run is noticed only about 7 s later. Lowering the hang limit
// alone shortens just the last 2 s of that.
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

// Runs once for each lane that is read, without knowing which one it is, so a default for a single
// lane can't be set here.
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

// Values are taken over without being compared with each other or with a range; the special cases
// for zero and below are left to the code that uses them.
void from_json(const nlohmann::json& source, EnginePolicyInternals& record) {
    kInternalsSchema.read(source, record);
}
void to_json(nlohmann::json& target, const EnginePolicyInternals& record) {
    kInternalsSchema.write(target, record);
}

// Describes the outer record first and then the ones inside it. The description texts are separate
// from the tables, so a changed unit or meaning of zero has to be updated here by hand.
void describeEnginePolicyInternalsRecords(RecordCatalog& catalog) {
    kInternalsSchema.describeTo(catalog, "EnginePolicyInternals",
                                "Timers, limits and the watchdog (policy key \"internals\").");
    kPacingSchema.describeTo(
        catalog, "ApiCallPacingSettings",
        "Spacing of the paced requests (creating groups and bridges, joining and leaving), per lane.");
    kLaneSchema.describeTo(catalog, "ApiCallPacingLaneSettings", "One lane of the API call pacer.");
    kTuningSchema.describeTo(catalog, "TuningSettings",
        "Limits of the engine's object and buffer pools; 0 leaves the choice to the engine. \"...Mb\" values "
        "count units of 2^20 bytes.");
    kWatchdogSchema.describeTo(catalog, "WatchdogSettings", "A watchdog on the engine's task threads.");
}

}  // namespace ConfigurationObjects
