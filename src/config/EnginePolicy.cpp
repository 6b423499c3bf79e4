#include "config/EnginePolicy.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Logging = EnginePolicyLogging;
using Database = EnginePolicyDatabase;
using Security = EnginePolicySecurity;
using Timelines = EnginePolicyTimelines;
using StatusReport = EngineStatusReportConfiguration;
using Policy = EnginePolicy;

// clang-format off
constexpr auto kLoggingSchema = recordSchema<Logging>(
    optionalField("maxLevel", &Logging::maxLevel, 4),
    ifPresentField("enableSyslog", &Logging::enableSyslog));

constexpr auto kDatabaseSchema = recordSchema<Database>(
    optionalField("type", &Database::type, dbtMemory),
    optionalField("fixedFileName", &Database::fixedFileName),
    optionalField("forceMaintenance", &Database::forceMaintenance, false),
    optionalField("reclaimSpace", &Database::reclaimSpace, false));

constexpr auto kSecuritySchema = recordSchema<Security>(
    ifPresentField("certificate", &Security::certificate),
    ifPresentField("caCertificates", &Security::caCertificates),
    optionalField("useOsTrustStore", &Security::useOsTrustStore, true));

// The three limits whose defaults come from values just read are read by hand
// (see from_json below); the schema writes them.
constexpr auto kTimelinesSchema = recordSchema<Timelines>(
    optionalField("enabled", &Timelines::enabled, true),
    optionalField("storageRoot", &Timelines::storageRoot),
    optionalField("maxStorageMb", &Timelines::maxStorageMb, 1024).neverWritten(),
    notReadField("maxMemMb", &Timelines::maxMemMb),
    notReadField("maxAudioEventMemMb", &Timelines::maxAudioEventMemMb),
    notReadField("maxDiskMb", &Timelines::maxDiskMb),
    optionalField("maxEventAgeSecs", &Timelines::maxEventAgeSecs, 2592000),
    optionalField("groomingIntervalSecs", &Timelines::groomingIntervalSecs, 1800),
    optionalField("autosaveIntervalSecs", &Timelines::autosaveIntervalSecs, 5),
    optionalField("maxEvents", &Timelines::maxEvents, 1000),
    ifPresentField("security", &Timelines::security),
    optionalField("disableSigningAndVerification", &Timelines::disableSigningAndVerification, false),
    optionalField("ephemeral", &Timelines::ephemeral, false));

constexpr auto kStatusReportSchema = recordSchema<StatusReport>(
    ifPresentField("fileName", &StatusReport::fileName),
    optionalField("intervalSecs", &StatusReport::intervalSecs, 60),
    optionalField("enabled", &StatusReport::enabled, false),
    ifPresentField("runCmd", &StatusReport::runCmd),
    optionalField("includeMemoryDetail", &StatusReport::includeMemoryDetail, false),
    optionalField("includeTaskQueueDetail", &StatusReport::includeTaskQueueDetail, false));

constexpr auto kPolicySchema = recordSchema<Policy>(
    ifPresentField("dataDirectory", &Policy::dataDirectory),
    ifPresentField("security", &Policy::security),
    ifPresentField("networking", &Policy::networking),
    ifPresentField("audio", &Policy::audio),
    ifPresentField("discovery", &Policy::discovery),
    ifPresentField("logging", &Policy::logging),
    ifPresentField("internals", &Policy::internals),
    ifPresentField("timelines", &Policy::timelines),
    ifPresentField("database", &Policy::database),
    ifPresentField("namedAudioDevices", &Policy::namedAudioDevices),
    ifPresentField("externalCodecs", &Policy::externalCodecs),
    ifPresentField("rtpMap", &Policy::rtpMap),
    ifPresentField("statusReport", &Policy::statusReport));
// clang-format on

}  // namespace

void EnginePolicySecurity::clear() {
    resetToConstructed(*this);
}

void EnginePolicyTimelines::clear() {
    resetToConstructed(*this);
}

void EnginePolicy::clear() {
    // Sections with a clear of their own run it (it may keep members that a
    // fresh section would not, such as the TLS restriction-list types).
    dataDirectory.clear();
    security.clear();
    networking.clear();
    audio.clear();
    discovery.clear();
    internals.clear();
    timelines.clear();
    resetToConstructed(logging);
    resetToConstructed(database);
    namedAudioDevices.inputs.clear();
    namedAudioDevices.outputs.clear();
    externalCodecs.clear();
    rtpMap.clear();
    resetToConstructed(statusReport);
}

void from_json(const nlohmann::json& source, EnginePolicyLogging& record) {
    kLoggingSchema.read(source, record);
}
void to_json(nlohmann::json& target, const EnginePolicyLogging& record) {
    kLoggingSchema.write(target, record);
}

void from_json(const nlohmann::json& source, EnginePolicyDatabase& record) {
    kDatabaseSchema.read(source, record);
}
void to_json(nlohmann::json& target, const EnginePolicyDatabase& record) {
    kDatabaseSchema.write(target, record);
}

void from_json(const nlohmann::json& source, EnginePolicySecurity& record) {
    kSecuritySchema.read(source, record);
}
void to_json(nlohmann::json& target, const EnginePolicySecurity& record) {
    kSecuritySchema.write(target, record);
}

void from_json(const nlohmann::json& source, EnginePolicyTimelines& record) {
    kTimelinesSchema.read(source, record);
    getOptional("maxMemMb", record.maxMemMb, source, record.maxStorageMb);
    getOptional("maxAudioEventMemMb", record.maxAudioEventMemMb, source, record.maxMemMb);
    getOptional("maxDiskMb", record.maxDiskMb, source, record.maxStorageMb);
}
void to_json(nlohmann::json& target, const EnginePolicyTimelines& record) {
    kTimelinesSchema.write(target, record);
}

void from_json(const nlohmann::json& source, EngineStatusReportConfiguration& record) {
    kStatusReportSchema.read(source, record);
}
void to_json(nlohmann::json& target, const EngineStatusReportConfiguration& record) {
    kStatusReportSchema.write(target, record);
}

void from_json(const nlohmann::json& source, EnginePolicy& record) {
    kPolicySchema.read(source, record);
}
void to_json(nlohmann::json& target, const EnginePolicy& record) {
    kPolicySchema.write(target, record);
}

}  // namespace ConfigurationObjects
