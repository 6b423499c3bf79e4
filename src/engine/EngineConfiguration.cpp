// Engine::setPolicy: reading the policy text and completing it with the
// engine's defaults, limits and derived paths. Runs on the caller's thread
// while the engine is not started.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "certstore/CertStore.h"
#include "crypto/CaCache.h"
#include "crypto/CertificateDescription.h"
#include "crypto/PemKeyLoader.h"
#include "engine/Engine.h"
#include "engine/EngineDatabase.h"
#include "engine/EngineTag.h"
#include "foundation/Environment.h"
#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "group/ArgumentLog.h"
#include "group/RtpPayloadManager.h"
#include "platform/Files.h"

namespace {

constexpr const char* kDataSubPath = "/com.veskalab.ondrix/engine";
// Below the user's data home when the policy names no folder.
constexpr const char* kDefaultDataSubPath = "/ondrix/engine";
constexpr const char* kTimelineSubPath = "/com.veskalab.ondrix/engine/timelines";
constexpr const char* kCertStoreReference = "@certstore://";

// 0 takes `fallback`, logged as a default assignment.
void defaultZero(std::uint32_t& value, std::uint32_t fallback, const char* key) {
    if (value == 0) {
        value = fallback;
        LOGD(kEngineTag, "assigning default %u to %s", fallback, key);
    }
}

// Object counts are never kept in the pools by count: the byte limit governs.
void forceZero(std::uint32_t& value, const char* key) {
    value = 0;
    LOGD(kEngineTag, "assigning default %u to %s", 0u, key);
}

// Below `floor` takes `replacement`, with an error line.
void limitBelow(std::int32_t& value, std::int32_t floor, std::int32_t replacement, const char* message) {
    if (value < floor) {
        value = replacement;
        LOGE(kEngineTag, "%s", message);
    }
}

// A configured folder's path with "${node_id}" and environment references
// expanded.
std::string expandedFolder(const std::string& configured, const std::string& nodeId) {
    return Utils::expandEnvironmentVariables(Utils::replaceAll(configured, "${node_id}", nodeId).c_str());
}

// The folder a configured `path` names, made when missing and opened
// (Utils::ensureDirectory): the path may pass through symbolic links and
// becomes the folder's path without them. A fatal line names the folder and
// tells why when it cannot be used: the engine keeps its database and
// recordings nowhere else, least of all in a folder another user could make
// first, read or replace. Null then.
std::shared_ptr<const Utils::OwnFolder> useFolder(const char* what, std::string& path, const char* subPath,
                                                  platform::FolderOwners owners) {
    auto folder = std::make_shared<Utils::OwnFolder>(Utils::ensureDirectory(path, subPath, owners));
    if (!folder->ok()) {
        LOGF(kEngineTag, "%s '%s' %s: refused", what, folder->path().c_str(), folder->problem().c_str());
        return nullptr;
    }
    path = folder->path();
    return folder;
}

// Whether this user may write in `folder`, which the engine is to write in.
// Root's folder, one shared through a group or one on a read-only mount
// passes the owner check but may still be one this user cannot write:
// refused here, naming it and what is kept there (`keeps`, null: nothing
// to add), rather than later at the first thing made in it. A folder the
// engine writes nothing in is never asked about.
bool mayWriteIn(const char* what, const Utils::OwnFolder& folder, const char* keeps) {
    if (platform::mayWriteFolder(folder.descriptor())) {
        return true;
    }
    LOGF(kEngineTag, "%s '%s' cannot be written by this user (%s)%s%s: refused", what, folder.path().c_str(),
         std::strerror(errno), keeps != nullptr ? ", and " : "", keeps != nullptr ? keeps : "");
    return false;
}

}  // namespace

bool Engine::setPolicy(const char* policyJson) {
    ONDRIX_DCHECK_ON_THREAD(ownerThread_);
    initialized_.store(false, std::memory_order_release);
    ArgumentLog::logArg("bool __cdecl Engine::setPolicy(const char *)", "EnginePolicy", policyJson);

    if (!policy_.deserialize(policyJson)) {
        LOGF(kEngineTag, "setPolicy failed to deserialize!");
        return false;
    }
    setUseOsTrustStore(policy_.security.useOsTrustStore);

    auto& tuning = policy_.internals.tuning;
    defaultZero(tuning.maxPooledRtpMb, 4, "maxPooledRtpMb");
    forceZero(tuning.maxPooledRtpObjects, "maxPooledRtpObjects");
    defaultZero(tuning.maxActiveRtpObjects, 4096, "maxActiveRtpObjects");
    defaultZero(tuning.maxPooledBlobMb, 4, "maxPooledBlobMb");
    forceZero(tuning.maxPooledBlobObjects, "maxPooledBlobObjects");
    defaultZero(tuning.maxActiveBlobObjects, 4096, "maxActiveBlobObjects");
    defaultZero(tuning.maxPooledBufferMb, 4, "maxPooledBufferMb");
    forceZero(tuning.maxPooledBufferObjects, "maxPooledBufferObjects");
    defaultZero(tuning.maxActiveBufferObjects, 4096, "maxActiveBufferObjects");

    if (!applySecurityPolicy()) {
        return false;
    }
    applyTimeoutDefaults();
    applyTimelineDefaults();
    applyRtpProfileLimits();
    applyNetworkingLimits();
    applyAudioFormat();
    if (!applyPaths()) {
        return false;
    }
    applyUdpStreamingLimits();
    applyCodecMap();
    refreshAudioDeviceRegistry(true);

    initialized_.store(initializationDone_, std::memory_order_release);
    return true;
}

bool Engine::applySecurityPolicy() {
    auto& identityCertificate = policy_.security.certificate;
    if ((identityCertificate.certificate.empty() || identityCertificate.key.empty()) && certStore_ != nullptr) {
        static constexpr const char* kDefaultTag = "-enginedefault";
        std::string id;
        if (certStore_->findElementIdByTag(kDefaultTag, id) && !id.empty()) {
            identityCertificate.certificate = kCertStoreReference + id;
            identityCertificate.key = identityCertificate.certificate;
            LOGI(kEngineTag, "using certstore identity with tag '%s' : '%s'", kDefaultTag,
                 Utils::escapedForLog(id).c_str());
        }
    }
    if (identityCertificate.certificate.empty() || identityCertificate.key.empty()) {
        LOGF(kEngineTag, "no default identity certificate and/or key provided");
        return false;
    }
    LOGI(kEngineTag, "default identity certificate:\n%s",
         describeCertificatePem(identityCertificate.certificate).c_str());
    // Only its presence is required: a certificate or key that does not read
    // would otherwise go unnoticed until something is to be signed.
    if (const std::string problem =
            Crypto::describeSigningProblem(identityCertificate.certificate, identityCertificate.key);
        !problem.empty()) {
        LOGW(kEngineTag, "the identity certificate and key cannot be used: %s", problem.c_str());
    }

    auto& caCertificates = policy_.security.caCertificates;
    if (caCertificates.empty() && certStore_ != nullptr) {
        for (const std::string& id : certStore_->findElementIdsByTags({"-ca", "-cadefault"})) {
            caCertificates.push_back(kCertStoreReference + id);
            LOGI(kEngineTag, "added CA certificate from certstore '%s'",
                 Utils::escapedForLog(caCertificates.back()).c_str());
        }
    }
    if (isLoggable(ILogger::kInfo)) {
        for (const std::string& ca : caCertificates) {
            LOGI(kEngineTag, "ca certificate:\n%s", describeCertificatePem(ca).c_str());
        }
    }
    return true;
}

void Engine::applyTimeoutDefaults() {
    auto& internals = policy_.internals;
    if (internals.vpConnectionTimeoutSecs < 1) {
        internals.vpConnectionTimeoutSecs = 5;
        LOGD(kEngineTag, "assigning default vpConnectionTimeoutSecs to %d seconds", internals.vpConnectionTimeoutSecs);
    }
    if (internals.vpTransactionTimeoutMs < 1) {
        internals.vpTransactionTimeoutMs = 10000;
        LOGD(kEngineTag, "assigning default vpTransactionTimeoutMs to %d ms", internals.vpTransactionTimeoutMs);
    }
    if (internals.stickyTidHangSecs < 1) {
        internals.stickyTidHangSecs = 10;
        LOGD(kEngineTag, "assigning default stickyTidHangSecs to %d seconds", internals.stickyTidHangSecs);
    }
}

void Engine::applyTimelineDefaults() {
    auto& timelines = policy_.timelines;
    if (timelines.maxEventAgeSecs < 1) {
        timelines.maxEventAgeSecs = 2592000;
        LOGD(kEngineTag, "assigning default timeline event age to 30 days");
    }
    if (timelines.maxEvents < 1) {
        timelines.maxEvents = 1000;
        LOGD(kEngineTag, "assigning default maximum timeline event count of %d", timelines.maxEvents);
    }
    if (timelines.groomingIntervalSecs < 1) {
        timelines.groomingIntervalSecs = 1800;
        LOGD(kEngineTag, "assigning default timeline grooming interval to 30 minutes");
    }
    if (timelines.security.certificate.empty() || timelines.security.key.empty()) {
        timelines.security = policy_.security.certificate;
        LOGD(kEngineTag, "assigning default certificate for timeline signing");
    }
    LOGI(kEngineTag, "timeline signing certificate:\n%s",
         describeCertificatePem(timelines.security.certificate).c_str());
    if (timelines.enabled && !timelines.disableSigningAndVerification) {
        if (const std::string problem =
                Crypto::describeSigningProblem(timelines.security.certificate, timelines.security.key);
            !problem.empty()) {
            LOGW(kEngineTag, "timeline files will be left unsigned: %s", problem.c_str());
        }
    }
}

void Engine::applyRtpProfileLimits() {
    auto& profile = policy_.networking.rtpProfile;
    limitBelow(profile.jitterMinMs, 20, 20, "rtpJitterMinMs cannot be less than 20");
    limitBelow(profile.jitterMaxFactor, 1, 1, "rtpJitterMaxFactor cannot be less than 1");
    limitBelow(profile.jitterTrimPercentage, 0, 10, "rtpJitterTrimPercentage cannot be less than 0");
    limitBelow(profile.jitterUnderrunReductionThresholdMs, 1500, 1500,
               "rtpJitterUnderrunReductionThresholdMs cannot be less than 1500");
    limitBelow(profile.jitterUnderrunReductionAger, 1, 1, "rtpJitterUnderrunReductionAger cannot be less than 1");
    limitBelow(profile.latePacketSequenceRange, 1, 5,
               "rtpProfile.latePacketSequenceRange cannot be less than or equal to 0");
    // 20 itself is reported too: the range must lie above 20.
    limitBelow(profile.latePacketTimestampRangeMs, 21, 20,
               "rtpProfile.latePacketTimestampRangeMs cannot be less than or equal to 20");
    limitBelow(profile.inboundProcessorInactivityMs, 250, 250,
               "rtpProfile.inboundProcessorInactivityMs cannot be less than 250");
}

void Engine::applyNetworkingLimits() {
    auto& networking = policy_.networking;
    limitBelow(networking.multicastRejoinSecs, 5, 5, "multicastRejoinSecs cannot be less than 5");
    limitBelow(networking.veskapointRtTestIntervalMs, 5000, 5000,
               "veskapointRtTestIntervalMs cannot be less than 5000");
}

void Engine::applyAudioFormat() {
    auto& audio = policy_.audio;
    if (audio.internalRate != 8000 && audio.internalRate != 16000) {
        audio.internalRate = 16000;
    }
    if (audio.internalChannels != 1 && audio.internalChannels != 2) {
        audio.internalChannels = 2;
    }
    LOGI(kEngineTag, "all audio set to rate of %dKhz %s", audio.internalRate / 1000,
         audio.internalChannels == 2 ? "stereo" : "mono");
}

bool Engine::applyPaths() {
    std::string& data = policy_.dataDirectory;
    const char* dataSubPath = kDataSubPath;
    if (!data.empty()) {
        data = expandedFolder(data, identity_.nodeId);
    } else {
        // The user's own folder: one under the shared temporary folder could
        // be made, read or replaced by any other user.
        const std::string dataHome = platform::userDataHome();
        if (dataHome.empty()) {
            LOGF(kEngineTag, "no dataDirectory given and the user's data folder is unknown (no HOME)");
            return false;
        }
        data = dataHome + kDefaultDataSubPath;
        dataSubPath = nullptr;
    }
    dataFolder_ = useFolder("data directory", data, dataSubPath, platform::FolderOwners::kThisUserOrRoot);
    if (dataFolder_ == nullptr) {
        return false;
    }
    // Timelines, captures and PCM dumps answer for the folders they write
    // in themselves; an engine that writes nothing here (timelines off, its
    // database in memory) runs on a read-only data folder.
    if (EngineDatabase::writesInDataRoot(policy_.database) &&
        !mayWriteIn("data directory", *dataFolder_, "the database file is kept there")) {
        dataFolder_.reset();
        return false;
    }
    LOGI(kEngineTag, "using '%s' as the engine root data directory", data.c_str());

    databasePath_ = EngineDatabase::pathForPolicy(policy_.database, data);

    // The timeline root, configured or by default the data folder's
    // "timelines", is the host's to place (a link to another disk, an
    // archive another account shares through a group); what the engine
    // makes below it is not.
    auto& timelines = policy_.timelines;
    timelineRoot_.reset();
    if (timelines.enabled) {
        timelines.storageRoot = timelines.storageRoot.empty() ? data + "/timelines"
                                                              : expandedFolder(timelines.storageRoot, identity_.nodeId);
        timelineRoot_ = useFolder("timeline root", timelines.storageRoot, kTimelineSubPath,
                                  platform::FolderOwners::kSharedThroughGroup);
        if (timelineRoot_ == nullptr || !mayWriteIn("timeline root", *timelineRoot_, nullptr)) {
            timelineRoot_.reset();
            return false;
        }
        LOGI(kEngineTag, "using '%s' as the timeline persistence root ", timelines.storageRoot.c_str());
    }
    return true;
}

void Engine::applyUdpStreamingLimits() {
    auto& streaming = policy_.networking.vpUdpStreaming;
    if (!streaming.enabled) {
        return;
    }
    if (streaming.port < 0) {
        streaming.port = 0;
        LOGW(kEngineTag, "invalid port for UDP streaming, defaulted to %d", streaming.port);
    }
    if (streaming.keepaliveIntervalSecs < 5 || streaming.keepaliveIntervalSecs > 60) {
        streaming.keepaliveIntervalSecs = 10;
        LOGW(kEngineTag, "invalid kepalive time for UDP streaming, defaulted to %d", streaming.keepaliveIntervalSecs);
    }
    if (streaming.ttl < 1 || streaming.ttl > 255) {
        streaming.ttl = 64;
        LOGW(kEngineTag, "invalid TTL for UDP streaming, defaulted to %d", streaming.ttl);
    }
}

void Engine::applyCodecMap() {
    if (policy_.rtpMap.empty()) {
        policy_.rtpMap = ConfigurationObjects::builtInRtpMap();
    }
    if (rtpPayloadManager_ != nullptr) {
        rtpPayloadManager_->setInternalFormat(policy_.audio.internalRate, policy_.audio.internalChannels);
        rtpPayloadManager_->loadCodecDefinitions(policy_.rtpMap);
    }
}

Utils::OwnFolder Engine::openDataFolder() const {
    return dataFolder_ != nullptr ? dataFolder_->duplicate() : Utils::OwnFolder::open(policy_.dataDirectory, false);
}
