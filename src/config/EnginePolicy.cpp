/*
 * Defines how the engine policy and the sections declared with it are read from JSON, written
 * back, reset and described. One constant schema per record drives the reader, the writer and the
 * catalog entry, so these agree on the keys. The policy's own schema reaches the sections through
 * their hooks, including those of records defined elsewhere, such as discovery. Timelines is the
 * exception to purely schema-driven reading: three of its limits take their defaults from other
 * values in the same text, so its reader does further work after the schema, in a fixed order.
 */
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
    optionalField("maxLevel", &Logging::maxLevel, 4)
        .means("Log level ceiling, 0 fatal to 4 debug: while the engine exists, no line above it reaches the "
               "console or the host's log callback, whatever ondrixSetLogLevel sets. Values below 0 count as 0."),
    ifPresentField("enableSyslog", &Logging::enableSyslog)
        .means("Switches the logger's system logging at initialisation, unless it is locked or "
               "ONDRIX_LOG_SYSLOG decides instead."));

// Without "type" the database is in memory, so {"fixedFileName": "a.sqlite"} alone makes no file:
// the name matters for type 2 only.
constexpr auto kDatabaseSchema = recordSchema<Database>(
    optionalField("type", &Database::type, dbtMemory)
        .means("0 in memory, 1 paged memory, 2 a file (\"ondrix-engine.sqlite\" in the data directory unless "
               "\"fixedFileName\" names one)."),
    optionalField("fixedFileName", &Database::fixedFileName)
        .means("The database file (type 2); empty: \"ondrix-engine.sqlite\"; a bare name is placed in the "
               "data directory."),
    optionalField("forceMaintenance", &Database::forceMaintenance, false)
        .means("Run database maintenance at open, as after an unclean shutdown."),
    optionalField("reclaimSpace", &Database::reclaimSpace, false));

// "useOsTrustStore" reads as true when absent. A policy that wants verification to rest on
// "caCertificates" alone has to set it to false explicitly.
constexpr auto kSecuritySchema = recordSchema<Security>(
    ifPresentField("certificate", &Security::certificate)
        .means("The engine's default certificate and key, also given to relay links and timeline "
               "signing that name none of their own."),
    ifPresentField("caCertificates", &Security::caCertificates)
        .means("CA certificates trusted by default (relay links without their own list)."),
    optionalField("useOsTrustStore", &Security::useOsTrustStore, true)
        .means("Certificate verification also trusts the operating system's roots."));

// The three limits whose defaults come from values just read are read by hand
// (see from_json below); the schema writes them.
constexpr auto kTimelinesSchema = recordSchema<Timelines>(
    optionalField("enabled", &Timelines::enabled, true),
    optionalField("storageRoot", &Timelines::storageRoot)
        .means("Root folder of timeline files; empty: \"timelines\" in the data directory (which may itself be a "
               "symbolic link, to another disk say). Its path may pass through symbolic links: resolved and "
               "checked at ondrixInitialize, and used from then on. It may belong to another account when a "
               "group of this user's may write it (a recording archive, mode 2770); one that cannot be made, is "
               "not a folder, that every user may write, that this user cannot write, or of another account that no "
               "group of this user's may write, is refused as the data directory is. Below it nothing is followed: a symbolic link as a "
               "group's folder leaves the group without a timeline."),
    optionalField("maxStorageMb", &Timelines::maxStorageMb, 1024)
        .means("Shorthand: the default of \"maxMemMb\" and \"maxDiskMb\".").neverWritten(),
    notReadField("maxMemMb", &Timelines::maxMemMb)
        .means("MB (1,000,000 bytes): the audio the timeline events in progress may hold together, and the most "
               "the timeline database holds when it is in memory (database \"type\" 0 or 1), its oldest events "
               "groomed to make room. SQLite keeps a database of type 0 in one block that cannot reach 2 GiB: "
               "above 2147 it holds 2147 MB, with a warning."),
    notReadField("maxAudioEventMemMb", &Timelines::maxAudioEventMemMb)
        .means("Audio of one audio event, units of 1,000,000 bytes."),
    notReadField("maxDiskMb", &Timelines::maxDiskMb)
        .means("MB (1,000,000 bytes): the event files grooming keeps (every \"groomingIntervalSecs\"), and the "
               "most a database file (database \"type\" 2) holds, its oldest events groomed to make room."),
    optionalField("maxEventAgeSecs", &Timelines::maxEventAgeSecs, 2592000)
        .means("30 days."),
    optionalField("groomingIntervalSecs", &Timelines::groomingIntervalSecs, 1800),
    optionalField("autosaveIntervalSecs", &Timelines::autosaveIntervalSecs, 5),
    optionalField("maxEvents", &Timelines::maxEvents, 1000),
    ifPresentField("security", &Timelines::security)
        .means("Signs timeline records; when either text is empty, the policy's \"security\" certificate."),
    optionalField("disableSigningAndVerification", &Timelines::disableSigningAndVerification, false),
    optionalField("ephemeral", &Timelines::ephemeral, false)
        .means("Empties the timeline table and everything below the timeline root at start and at stop; the "
               "root itself stays."));

// A file name alone does not switch reports on: {"fileName": "status.json"} reads with enabled
// false and an interval of 60 s.
constexpr auto kStatusReportSchema = recordSchema<StatusReport>(
    ifPresentField("fileName", &StatusReport::fileName)
        .means("Replaced whole at every report; readable and writable by the engine's user only (0600)."),
    optionalField("intervalSecs", &StatusReport::intervalSecs, 60),
    optionalField("enabled", &StatusReport::enabled, false),
    ifPresentField("runCmd", &StatusReport::runCmd)
        .means("Run after each report is written, without a shell; \"${fn}\" stands for the file name. Ended (its "
               "process killed, and its process group, wherever the command moved itself) after 15 s and when the "
               "engine stops. A report that falls due while the last one's command still runs is skipped, with a "
               "warning at most every 30 s."),
    optionalField("includeMemoryDetail", &StatusReport::includeMemoryDetail, false),
    optionalField("includeTaskQueueDetail", &StatusReport::includeTaskQueueDetail, false));

constexpr auto kPolicySchema = recordSchema<Policy>(
    ifPresentField("dataDirectory", &Policy::dataDirectory)
        .means("Root folder of the engine's files; \"${node_id}\" and environment references in it are "
               "expanded, and the folder is created (0700). Absent or empty: \"ondrix/engine\" in the user's "
               "data folder ($XDG_DATA_HOME, default ~/.local/share). The path may pass through symbolic links "
               "(/var/lib/app -> /srv/disk2/app): it is resolved and checked at ondrixInitialize and the folder "
               "is used from then on. A folder that cannot be made, is not a folder, belongs to a user other than "
               "this one or root, or that every user may write, is refused: ondrixInitialize fails (-4) with an "
               "error line naming it and why; no other folder is used instead. One this user cannot write "
               "(root's, a read-only mount) serves an engine that writes nothing there (timelines off or "
               "elsewhere, the database in memory or elsewhere); it is refused in the same way when the "
               "database file is kept there, and a capture or PCM dump asked for later is not made, with an "
               "error line. A folder the user's group may "
               "write is allowed; below the folder nothing is followed (a symbolic link in the place of the "
               "database, a capture or dump folder is refused with a line naming it)."),
    ifPresentField("security", &Policy::security),
    ifPresentField("networking", &Policy::networking),
    ifPresentField("audio", &Policy::audio),
    ifPresentField("discovery", &Policy::discovery),
    ifPresentField("logging", &Policy::logging),
    ifPresentField("internals", &Policy::internals),
    ifPresentField("timelines", &Policy::timelines),
    ifPresentField("database", &Policy::database),
    ifPresentField("namedAudioDevices", &Policy::namedAudioDevices),
    ifPresentField("externalCodecs", &Policy::externalCodecs)
        .means("Codec modules loaded at engine start, in order."),
    ifPresentField("rtpMap", &Policy::rtpMap)
        .means("Codec type to RTP payload type; empty: the built-in map."),
    ifPresentField("statusReport", &Policy::statusReport));
// clang-format on

}  // namespace

// Puts back the values of a new record, but keeps this record's `attached` value and documenting
// flag, which a plain assignment of a new record would overwrite.
void EnginePolicySecurity::clear() {
    resetToConstructed(*this);
}

// Gives the limits their constructed values; nothing is derived from maxStorageMb here. That
// happens only in from_json, so code that sets maxStorageMb by hand after a clear must set the
// other limits as well.
void EnginePolicyTimelines::clear() {
    resetToConstructed(*this);
}

// Works member by member, since replacing the whole policy would also replace the sections whose
// own clear keeps something. The lines below cover every key of kPolicySchema; a new member needs
// a line here too, or it keeps its old value through a clear. The policy's own `attached` value
// and flag are not touched.
void EnginePolicy::clear() {
    // Sections with a clear of their own run it (it may keep members that a
    // fresh section would not, such as the TLS restriction-list types).
    dataDirectory.clear();
    security.clear();
    networking.clear();
    audio.clear();
    // Ends in Tls::clear for the Koravel settings, by way of DiscoveryConfiguration::clear and
    // DiscoveryKoravel::clear. resetToConstructed(discovery) would bypass that.
    discovery.clear();
    internals.clear();
    timelines.clear();
    // Logging, database and, further down, the status report are reset in place, so each keeps its
    // own `attached` value and flag.
    resetToConstructed(logging);
    resetToConstructed(database);
    // Only the two lists are emptied; whatever else namedAudioDevices holds stays as it was.
    namedAudioDevices.inputs.clear();
    namedAudioDevices.outputs.clear();
    externalCodecs.clear();
    rtpMap.clear();
    resetToConstructed(statusReport);
}

// The schema sets no range for "maxLevel", so code that uses the record has to expect negative
// values and count them as 0.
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

// Reads in two stages, because a schema default is a constant while these three depend on the
// text. {} gives 1024 for all three. {"maxStorageMb": 500} gives 500 for all three.
// {"maxStorageMb": 500, "maxMemMb": 200} gives maxMemMb 200, maxAudioEventMemMb 200 and maxDiskMb
// 500. A further limit with a derived default needs the same treatment: notReadField in the schema
// and a line here.
void from_json(const nlohmann::json& source, EnginePolicyTimelines& record) {
    // Must come first, as it sets the maxStorageMb that the following lines fall back to. Run
    // later, they would use whatever the record held before this read.
    kTimelinesSchema.read(source, record);
    getOptional("maxMemMb", record.maxMemMb, source, record.maxStorageMb);
    // Falls back to maxMemMb as settled by the line above, not to maxStorageMb, so these two lines
    // cannot change places. Lowering "maxMemMb" alone therefore also lowers the limit for one
    // audio event.
    getOptional("maxAudioEventMemMb", record.maxAudioEventMemMb, source, record.maxMemMb);
    // Depends on maxStorageMb only: a small "maxMemMb" does not reduce what is kept on disk.
    getOptional("maxDiskMb", record.maxDiskMb, source, record.maxStorageMb);
}
// Writes the three settled limits but not the shorthand they may have come from. Limits of 200,
// 200 and 500 read back unchanged from their own keys, whereas a maxStorageMb of 500 comes back as
// 1024. Code that compares or stores policies should rely on the three limits and not on
// maxStorageMb.
void to_json(nlohmann::json& target, const EnginePolicyTimelines& record) {
    kTimelinesSchema.write(target, record);
}

void from_json(const nlohmann::json& source, EngineStatusReportConfiguration& record) {
    kStatusReportSchema.read(source, record);
}
void to_json(nlohmann::json& target, const EngineStatusReportConfiguration& record) {
    kStatusReportSchema.write(target, record);
}

// Success here means only that the text had the form of a policy. {} is read without complaint,
// and the lack of an identity certificate and key shows up later, in ondrixInitialize. A section
// left out of the text does not get its reader run, so without "timelines" the limits are those of
// a reset record and no derivation takes place.
void from_json(const nlohmann::json& source, EnginePolicy& record) {
    kPolicySchema.read(source, record);
}
// Sections are written by their own hooks, so what those leave out, such as "maxStorageMb", is
// missing from the policy text as well.
void to_json(nlohmann::json& target, const EnginePolicy& record) {
    kPolicySchema.write(target, record);
}

// Covers the policy and the section records whose schemas are in this namespace. Sections defined
// elsewhere are described by functions of their own, as describeDiscoveryConfigurationRecords does
// for "discovery", and a catalog that is to hold them needs those calls too.
void describeEnginePolicyRecords(RecordCatalog& catalog) {
    // The list of sections in this text is kept by hand and is not taken from kPolicySchema, so a
    // new section has to be added in both places.
    kPolicySchema.describeTo(
        catalog, "EnginePolicy",
        "The policy text of ondrixInitialize. Every key is optional to the reader (a value of the wrong kind "
        "takes the default), but the engine needs its identity certificate and key: \"security\"/"
        "\"certificate\", or a certificate store element tagged \"-enginedefault\"; without either, "
        "ondrixInitialize returns -4 (\"no default identity certificate and/or key provided\"). Its sections: \"logging\", \"database\", \"security\" (the node's certificate), \"timelines\", "
        "\"statusReport\", \"networking\", \"audio\", \"internals\", \"discovery\", and the lists "
        "\"namedAudioDevices\", \"externalCodecs\" and \"rtpMap\".");
    kStatusReportSchema.describeTo(
        catalog, "EngineStatusReportConfiguration",
        "A status report file the engine rewrites periodically (policy key \"statusReport\").");
    // This describes the three derived limits as well, since they stay in the schema even though
    // it does not read them. Their fallback is explained under "maxStorageMb", and that text has
    // to follow any change to the order in from_json.
    kTimelinesSchema.describeTo(catalog, "EnginePolicyTimelines",
                                "Timeline recording and its storage limits (policy key \"timelines\").");
    kSecuritySchema.describeTo(
        catalog, "EnginePolicySecurity",
        "The node's identity certificate and the certificates it trusts (policy key \"security\").");
    kDatabaseSchema.describeTo(catalog, "EnginePolicyDatabase", "The engine database (policy key \"database\").");
    kLoggingSchema.describeTo(catalog, "EnginePolicyLogging", "The engine log (policy key \"logging\").");
}

}  // namespace ConfigurationObjects
