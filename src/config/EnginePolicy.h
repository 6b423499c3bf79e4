// The engine-wide policy: the first text a host gives the engine, gathering
// every engine-wide setting into sections.
//
// The policy reaches the engine core through one write and one read: the C
// interface reads the host's text, completes and applies a few values, writes
// the policy back as compact text and hands that text to the engine core,
// which reads it again. A key that a record reads but does not write (such as
// "timelines"/"maxStorageMb") therefore reaches the engine at its default.
//
// Policy texts carry private keys: log them only through config/Redaction.h.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "config/ConfigurationObjectBase.h"
#include "config/DiscoveryConfiguration.h"
#include "config/EnginePolicyAudio.h"
#include "config/EnginePolicyInternals.h"
#include "config/EnginePolicyNetworking.h"
#include "config/ExternalModule.h"
#include "config/SecurityCertificate.h"

namespace ConfigurationObjects {

class EnginePolicyLogging : public ConfigurationObjectBase {
public:
    // Log level ceiling, 0 fatal to 4 debug: ondrixInitialize sets it on
    // the process logger until ondrixShutdown.
    std::int32_t maxLevel = 4;
    // Switches the logger's system logging at initialisation, unless it is
    // locked or ONDRIX_LOG_SYSLOG decides instead.
    bool enableSyslog = false;
};

// Where the engine database lives. The engine core treats values outside the
// named ones as dbtMemory.
enum DatabaseType : std::int32_t {
    dbtMemory = 0,
    dbtPagedMemory = 1,
    dbtFile = 2,
};

class EnginePolicyDatabase : public ConfigurationObjectBase {
public:
    DatabaseType type = dbtMemory;
    // The file for dbtFile; the engine core chooses the name when it is empty
    // and places a bare name in the data directory.
    std::string fixedFileName;
    // Run database maintenance at open, as after an unclean shutdown.
    bool forceMaintenance = false;
    bool reclaimSpace = false;
};

class EnginePolicySecurity : public ConfigurationObjectBase {
public:
    // Empty texts and list, useOsTrustStore true.
    void clear();

    // The engine's default certificate and key, also given to relay links and
    // timeline signing that name none of their own.
    SecurityCertificate certificate;
    // CA certificates trusted by default (relay links without their own list).
    std::vector<std::string> caCertificates;
    // Certificate verification also trusts the operating system's roots.
    bool useOsTrustStore = true;
};

// Timeline recording and its storage limits.
//
// "maxStorageMb" is a shorthand only the reader understands: it is the
// default of "maxMemMb" and "maxDiskMb", and "maxAudioEventMemMb" defaults to
// the "maxMemMb" just read. It is never written, so after a write and a read
// the three limits keep their values and maxStorageMb is back at 1024.
class EnginePolicyTimelines : public ConfigurationObjectBase {
public:
    // Every member back to its constructed value.
    void clear();

    bool enabled = true;
    // Root folder of timeline files; the engine core derives one from the data
    // directory when this is empty.
    std::string storageRoot;
    std::int32_t maxStorageMb = 1024;
    // MB.
    std::int32_t maxMemMb = 1024;
    // Audio of one audio event, units of 1,000,000 bytes.
    std::int32_t maxAudioEventMemMb = 1024;
    // MB.
    std::int32_t maxDiskMb = 1024;
    // 30 days.
    std::int32_t maxEventAgeSecs = 2592000;
    std::int32_t maxEvents = 1000;
    std::int32_t groomingIntervalSecs = 1800;
    std::int32_t autosaveIntervalSecs = 5;
    // Signs timeline records; when either text is empty the engine core uses
    // the policy's security certificate.
    SecurityCertificate security;
    bool disableSigningAndVerification = false;
    bool ephemeral = false;
};

// The periodic engine status report.
class EngineStatusReportConfiguration : public ConfigurationObjectBase {
public:
    // Replaced whole at every report; its user's alone (0600).
    std::string fileName;
    std::int32_t intervalSecs = 60;
    bool enabled = false;
    bool includeMemoryDetail = false;
    bool includeTaskQueueDetail = false;
    // Run after each report is written, without a shell; "${fn}" stands for
    // the file name. Ended after 15 s and when the engine stops; a report
    // due while the last one's command runs is skipped.
    std::string runCmd;
};

class EnginePolicy : public ConfigurationObjectBase {
public:
    // Every member, sections and lists included, back to its constructed
    // value; a new policy equals a cleared one.
    void clear();
    // False for a null, empty or unparsable text, leaving the policy as it
    // was. Any parsed text first clears the policy, so nothing of an earlier
    // read survives; a value that is not an object gives a cleared policy and
    // true. No member makes the read fail: wrong or missing values take their
    // defaults.
    bool deserialize(const char* text) { return deserializeAs<EnginePolicy>(text); }
    // All thirteen keys (compact for indent < 0); "{}" on failure (a text that
    // is not UTF-8).
    std::string serialize(int indent) const { return serializeAs<EnginePolicy>(indent); }

    // Root folder of the engine's files; the engine core expands "${node_id}"
    // and environment references in it and creates it. Empty: "ondrix/engine"
    // in the user's data folder. A folder of another user, or one every user
    // may write, fails the policy.
    std::string dataDirectory;
    EnginePolicySecurity security;
    EnginePolicyNetworking networking;
    EnginePolicyAudio audio;
    DiscoveryConfiguration discovery;
    EnginePolicyLogging logging;
    EnginePolicyInternals internals;
    EnginePolicyTimelines timelines;
    EnginePolicyDatabase database;
    EnginePolicyNamedAudioDevices namedAudioDevices;
    // Codec modules loaded at engine start, in order.
    std::vector<ExternalModule> externalCodecs;
    // Codec type to RTP payload type; empty: the built-in map.
    std::vector<RtpMapEntry> rtpMap;
    EngineStatusReportConfiguration statusReport;
};

void from_json(const nlohmann::json& source, EnginePolicyLogging& record);
void to_json(nlohmann::json& target, const EnginePolicyLogging& record);
void from_json(const nlohmann::json& source, EnginePolicyDatabase& record);
void to_json(nlohmann::json& target, const EnginePolicyDatabase& record);
void from_json(const nlohmann::json& source, EnginePolicySecurity& record);
void to_json(nlohmann::json& target, const EnginePolicySecurity& record);
void from_json(const nlohmann::json& source, EnginePolicyTimelines& record);
void to_json(nlohmann::json& target, const EnginePolicyTimelines& record);
void from_json(const nlohmann::json& source, EngineStatusReportConfiguration& record);
void to_json(nlohmann::json& target, const EngineStatusReportConfiguration& record);
void from_json(const nlohmann::json& source, EnginePolicy& record);
void to_json(nlohmann::json& target, const EnginePolicy& record);

}  // namespace ConfigurationObjects
