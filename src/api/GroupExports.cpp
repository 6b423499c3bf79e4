// The group and bridge exports: creation, membership, transmission, receive
// controls, payload sends, reports, presence and PCM power tracking. They run
// on the host's thread: checks, argument copies and the debug line.
//
// Groups and bridges are not in this build: after its checks and debug line
// every export here refuses with -4 (ExportChecks.h). The paced exports will
// hand their calls to lane 1 of the ApiCallPacer, the others queue a task
// named after the export on "apiCallQ".
#include <ondrix/ondrix.h>

#include <string>

#include "api/ApiResult.h"
#include "api/ExportChecks.h"
#include "config/TransmissionRecords.h"
#include "foundation/Logger.h"

namespace {

using OndrixApi::checkExport;
using OndrixApi::copyArgument;
using OndrixApi::kInterfaceTag;
using OndrixApi::refuseUnavailable;

constexpr bool kNeedsStarted = true;

// The shared body of the exports whose only argument is a group or bridge
// id: checks, the debug line "<export>(<id>)", then the engine call.
ApiResult idExport(const char* exportName, const char* id) {
    if (const ApiResult failed = checkExport(exportName, kNeedsStarted); failed != arOk) {
        return failed;
    }
    const std::string groupId = copyArgument(id);
    LOGD(kInterfaceTag, "%s(%s)", exportName, groupId.c_str());
    return refuseUnavailable(exportName);
}

// The shared body of the three payload sends: a size of 0 is refused with -1
// before anything is copied or logged.
ApiResult sendExport(const char* exportName, const char* id, size_t size) {
    if (const ApiResult failed = checkExport(exportName, kNeedsStarted); failed != arOk) {
        return failed;
    }
    if (size == 0) {
        return arGeneralFailure;
    }
    const std::string groupId = copyArgument(id);
    LOGD(kInterfaceTag, "%s(%s, %zu bytes)", exportName, groupId.c_str(), size);
    return refuseUnavailable(exportName);
}

// The shared body of the exports that take a group id and a 16-bit value.
ApiResult idValueExport(const char* exportName, const char* id, unsigned value) {
    if (const ApiResult failed = checkExport(exportName, kNeedsStarted); failed != arOk) {
        return failed;
    }
    const std::string groupId = copyArgument(id);
    LOGD(kInterfaceTag, "%s(%s, %u)", exportName, groupId.c_str(), value);
    return refuseUnavailable(exportName);
}

// The create exports never log their configuration text.
ApiResult createExport(const char* exportName) {
    if (const ApiResult failed = checkExport(exportName, kNeedsStarted); failed != arOk) {
        return failed;
    }
    LOGD(kInterfaceTag, "%s(%s)", exportName, "-cfg-");
    return refuseUnavailable(exportName);
}

}  // namespace

extern "C" ONDRIX_API int32_t ondrixCreateGroup(const char* /*groupJson*/) {
    return createExport("ondrixCreateGroup");
}

extern "C" ONDRIX_API int32_t ondrixCreateBridge(const char* /*bridgeJson*/) {
    return createExport("ondrixCreateBridge");
}

extern "C" ONDRIX_API int32_t ondrixJoinGroup(const char* id) {
    return idExport("ondrixJoinGroup", id);
}

extern "C" ONDRIX_API int32_t ondrixLeaveGroup(const char* id) {
    return idExport("ondrixLeaveGroup", id);
}

extern "C" ONDRIX_API int32_t ondrixDeleteGroup(const char* id) {
    return idExport("ondrixDeleteGroup", id);
}

extern "C" ONDRIX_API int32_t ondrixDeleteBridge(const char* bridgeId) {
    return idExport("ondrixDeleteBridge", bridgeId);
}

extern "C" ONDRIX_API int32_t ondrixReconfigureGroup(const char* /*id*/, const char* /*groupJson*/) {
    if (const ApiResult failed = checkExport("ondrixReconfigureGroup", kNeedsStarted); failed != arOk) {
        return failed;
    }
    LOGD(kInterfaceTag, "ondrixReconfigureGroup()");
    return refuseUnavailable("ondrixReconfigureGroup");
}

extern "C" ONDRIX_API int32_t ondrixSetGroupRules(const char* id, const char* rulesJson) {
    if (const ApiResult failed = checkExport("ondrixSetGroupRules", kNeedsStarted); failed != arOk) {
        return failed;
    }
    const std::string groupId = copyArgument(id);
    const std::string rules = copyArgument(rulesJson);
    LOGD(kInterfaceTag, "ondrixSetGroupRules(%s, %s)", groupId.c_str(), rules.c_str());
    return refuseUnavailable("ondrixSetGroupRules");
}

extern "C" ONDRIX_API int32_t ondrixBeginGroupTx(const char* id, int32_t txPriority, uint32_t txFlags) {
    if (const ApiResult failed = checkExport("ondrixBeginGroupTx", kNeedsStarted); failed != arOk) {
        return failed;
    }
    const std::string groupId = copyArgument(id);
    LOGD(kInterfaceTag, "ondrixBeginGroupTx(%s, %d, %u)", groupId.c_str(), txPriority, txFlags);
    return refuseUnavailable("ondrixBeginGroupTx");
}

extern "C" ONDRIX_API int32_t ondrixBeginGroupTxAdvanced(const char* id, const char* advancedTxParamsJson) {
    if (const ApiResult failed = checkExport("ondrixBeginGroupTxAdvanced", kNeedsStarted); failed != arOk) {
        return failed;
    }
    const std::string groupId = copyArgument(id);
    const std::string params = copyArgument(advancedTxParamsJson);
    LOGD(kInterfaceTag, "ondrixBeginGroupTxAdvanced(%s, %s)", groupId.c_str(), params.c_str());
    ConfigurationObjects::AdvancedTxParams parsed;
    if (!parsed.deserialize(params.c_str())) {
        LOGE(kInterfaceTag, "failed to deserialize group tx advanced params");
        return arRequestFailed;
    }
    return refuseUnavailable("ondrixBeginGroupTxAdvanced");
}

extern "C" ONDRIX_API int32_t ondrixEndGroupTx(const char* id) {
    return idExport("ondrixEndGroupTx", id);
}

extern "C" ONDRIX_API int32_t ondrixMuteGroupRx(const char* id) {
    return idExport("ondrixMuteGroupRx", id);
}

extern "C" ONDRIX_API int32_t ondrixUnmuteGroupRx(const char* id) {
    return idExport("ondrixUnmuteGroupRx", id);
}

extern "C" ONDRIX_API int32_t ondrixMuteGroupTx(const char* id) {
    return idExport("ondrixMuteGroupTx", id);
}

extern "C" ONDRIX_API int32_t ondrixUnmuteGroupTx(const char* id) {
    return idExport("ondrixUnmuteGroupTx", id);
}

extern "C" ONDRIX_API int32_t ondrixSetGroupRxTag(const char* id, uint16_t tag) {
    return idValueExport("ondrixSetGroupRxTag", id, tag);
}

extern "C" ONDRIX_API int32_t ondrixSetGroupRxVolume(const char* id, int32_t left, int32_t right) {
    if (const ApiResult failed = checkExport("ondrixSetGroupRxVolume", kNeedsStarted); failed != arOk) {
        return failed;
    }
    const std::string groupId = copyArgument(id);
    LOGD(kInterfaceTag, "ondrixSetGroupRxVolume(%s, %d, %d)", groupId.c_str(), left, right);
    return refuseUnavailable("ondrixSetGroupRxVolume");
}

extern "C" ONDRIX_API int32_t ondrixRegisterGroupRtpHandler(const char* id, uint16_t payloadId) {
    return idValueExport("ondrixRegisterGroupRtpHandler", id, payloadId);
}

extern "C" ONDRIX_API int32_t ondrixUnregisterGroupRtpHandler(const char* id, uint16_t payloadId) {
    return idValueExport("ondrixUnregisterGroupRtpHandler", id, payloadId);
}

extern "C" ONDRIX_API int32_t ondrixSendGroupBlob(const char* id, const uint8_t* /*data*/, size_t size,
                                                  const char* /*blobInfoJson*/) {
    return sendExport("ondrixSendGroupBlob", id, size);
}

extern "C" ONDRIX_API int32_t ondrixSendGroupRaw(const char* id, const uint8_t* /*data*/, size_t size,
                                                 const char* /*json*/) {
    return sendExport("ondrixSendGroupRaw", id, size);
}

extern "C" ONDRIX_API int32_t ondrixSendGroupRtp(const char* id, const uint8_t* /*data*/, size_t size,
                                                 const char* /*rtpHeaderJson*/) {
    return sendExport("ondrixSendGroupRtp", id, size);
}

extern "C" ONDRIX_API int32_t ondrixQueryGroupHealth(const char* id) {
    return idExport("ondrixQueryGroupHealth", id);
}

extern "C" ONDRIX_API int32_t ondrixQueryGroupStats(const char* id) {
    return idExport("ondrixQueryGroupStats", id);
}

extern "C" ONDRIX_API int32_t ondrixUpdatePresenceDescriptor(const char* /*id*/, const char* /*presenceDescriptorJson*/,
                                                             int32_t /*forceBeacon*/) {
    if (const ApiResult failed = checkExport("ondrixUpdatePresenceDescriptor", kNeedsStarted); failed != arOk) {
        return failed;
    }
    LOGD(kInterfaceTag, "ondrixUpdatePresenceDescriptor()");
    return refuseUnavailable("ondrixUpdatePresenceDescriptor");
}

extern "C" ONDRIX_API int32_t ondrixBeginGroupPcmPowerTracking(const char* id) {
    return idExport("ondrixBeginGroupPcmPowerTracking", id);
}

extern "C" ONDRIX_API int32_t ondrixEndGroupPcmPowerTracking(const char* id) {
    return idExport("ondrixEndGroupPcmPowerTracking", id);
}
