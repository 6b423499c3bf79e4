// The group, bridge and presence exports: creation, membership,
// transmission, receive controls, payload sends, reports, timeline requests,
// presence and PCM power tracking. On the host's thread they make their
// checks, copy their arguments and write their debug line; then the paced
// ones (create, join, leave) go to lane 1 of the ApiCallPacer and the others
// queue a task named after the export on "apiCallQ", which calls the engine
// operation of the same name.
#include <ondrix/ondrix.h>

#include <string>
#include <utility>
#include <vector>

#include "api/ApiLayer.h"
#include "api/ApiResult.h"
#include "api/ExportChecks.h"
#include "config/JsonText.h"
#include "config/TransmissionRecords.h"
#include "engine/ApiCallPacer.h"
#include "engine/Engine.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "foundation/ThreadOwnership.h"
#include "timeline/EventEnvelopeReader.h"

namespace {

using OndrixApi::checkExport;
using OndrixApi::copyArgument;
using OndrixApi::kInterfaceTag;

// Every export of this file passes this to checkExport, so each returns arNotStarted while the
// layer is initialised but the run state is not rsStarted.
constexpr bool kNeedsStarted = true;
// The most a debug line shows of a timeline query (a raw statement may have
// 8 KiB), escaped.
constexpr std::size_t kQueryLineBytes = 4096;

// The task body: the engine call, when an engine exists ("apiCallQ" alone
// creates and destroys it).
template <typename Call>
TaskExecutor::Callable onEngine(Call call) {
    // `mutable` lets `call` change what it captured: the send and timeline tasks move their bytes
    // out to the engine. Such a task is good for one run only, because a second would find the
    // bytes gone.
    return [call = std::move(call)]() mutable {
        ONDRIX_DCHECK_ON_NAMED("apiCallQ");
        // Tested when the task runs, since the engine may have been destroyed after the export's
        // own check passed. The call is then dropped, and the host, which already has its return
        // code, is not told.
        if (Engine* engine = OndrixApi::engine(); engine != nullptr) {
            call(*engine);
        }
    };
}

// Queued: 0 once handed to "apiCallQ", also when it refuses.
template <typename Call>
ApiResult queue(const char* exportName, Call call) {
    OndrixApi::submitApiCall(exportName, onEngine(std::move(call)));
    return arOk;
}

// Paced on lane 1: -4 when the pacer refuses.
template <typename Call>
ApiResult pace(const char* exportName, Call call) {
    // Uses the same onEngine wrapper as queue(), so the engine operation sees no difference. What
    // changes is the result: the host can learn here that the call was not accepted, whereas
    // queue() reports arOk in any case.
    return submitPacedApiCall(exportName, ApiCallPacer::lidTopology, onEngine(std::move(call))) ? arOk
                                                                                                 : arRequestFailed;
}

// Checks, then the debug line "<export>(<id>)".
bool idExportAllowed(const char* exportName, const std::string& id, ApiResult& result) {
    // `result` is set on both paths: the code to return when this function answers false, arOk
    // when it answers true.
    result = checkExport(exportName, kNeedsStarted);
    if (result != arOk) {
        return false;
    }
    LOGD(kInterfaceTag, "%s(%s)", exportName, Utils::escapedForLog(id).c_str());
    return true;
}

// The exports whose only argument is a group id and whose engine operation
// takes it alone.
ApiResult queuedIdExport(const char* exportName, const char* id, void (Engine::*operation)(const char*)) {
    // Copied before the check because idExportAllowed takes the string for its debug line. A null
    // id becomes "" and is passed on; whether such a group exists is left to the engine.
    std::string groupId = copyArgument(id);
    ApiResult result = arOk;
    if (!idExportAllowed(exportName, groupId, result)) {
        return result;
    }
    // Moves the id only after idExportAllowed has logged it. `operation` is a pointer to a member
    // function, so copying it into the task ties the task to no particular engine; the engine is
    // supplied when the task runs.
    return queue(exportName, [groupId = std::move(groupId), operation](Engine& engine) {
        (engine.*operation)(groupId.c_str());
    });
}

// Same steps as queuedIdExport up to the last one, which goes through the pacer. The debug line is
// therefore already written when the pacer refuses, so a logged call may still have returned
// arRequestFailed.
ApiResult pacedIdExport(const char* exportName, const char* id, void (Engine::*operation)(const char*)) {
    std::string groupId = copyArgument(id);
    ApiResult result = arOk;
    if (!idExportAllowed(exportName, groupId, result)) {
        return result;
    }
    return pace(exportName, [groupId = std::move(groupId), operation](Engine& engine) {
        (engine.*operation)(groupId.c_str());
    });
}

// The create exports never log their configuration text.
ApiResult createExport(const char* exportName, const char* json, void (Engine::*operation)(const char*)) {
    if (const ApiResult failed = checkExport(exportName, kNeedsStarted); failed != arOk) {
        return failed;
    }
    // The text is not parsed on the host's thread. Null becomes "", and a malformed configuration
    // is still handed over, so arOk does not mean that the group or bridge was created.
    std::string text = copyArgument(json);
    LOGD(kInterfaceTag, "%s(%s)", exportName, "-cfg-");
    return pace(exportName, [text = std::move(text), operation](Engine& engine) { (engine.*operation)(text.c_str()); });
}

// The three payload sends: a size of 0 (or no bytes to copy) is refused with
// -1 before anything is copied or logged.
using SendOperation = void (Engine::*)(const char*, std::vector<std::uint8_t>, const char*);
// The run state is tested before the payload: an empty payload sent while the engine is stopped
// returns arNotStarted, not arGeneralFailure.
ApiResult sendExport(const char* exportName, const char* id, const uint8_t* data, size_t size, const char* json,
                     SendOperation operation) {
    if (const ApiResult failed = checkExport(exportName, kNeedsStarted); failed != arOk) {
        return failed;
    }
    // Either condition is enough: size 0 with a valid pointer is refused, and so is size 10 with a
    // null pointer. This also protects the copy below, which needs a readable range of `size`
    // bytes.
    if (size == 0 || data == nullptr) {
        return arGeneralFailure;
    }
    std::string groupId = copyArgument(id);
    std::string text = copyArgument(json);
    // The only copy of the payload. The host may reuse its buffer as soon as the export returns,
    // while the task reads the bytes later on another thread.
    std::vector<std::uint8_t> bytes(data, data + size);
    LOGD(kInterfaceTag, "%s(%s, %zu bytes)", exportName, Utils::escapedForLog(groupId).c_str(), size);
    // The bytes are moved into the task and from there into the engine call. Without `mutable` the
    // captured vector would be const, and the inner std::move would silently make a second copy.
    return queue(exportName, [groupId = std::move(groupId), text = std::move(text), bytes = std::move(bytes),
                              operation](Engine& engine) mutable {
        (engine.*operation)(groupId.c_str(), std::move(bytes), text.c_str());
    });
}

// The exports that take a group id and a 16-bit value.
ApiResult idValueExport(const char* exportName, const char* id, uint16_t value,
                        void (Engine::*operation)(const char*, std::uint16_t)) {
    if (const ApiResult failed = checkExport(exportName, kNeedsStarted); failed != arOk) {
        return failed;
    }
    std::string groupId = copyArgument(id);
    LOGD(kInterfaceTag, "%s(%s, %u)", exportName, Utils::escapedForLog(groupId).c_str(), static_cast<unsigned>(value));
    // The value is handed on unchanged; every 16-bit value from 0 to 65535 gets this far, and only
    // the engine can turn one down.
    return queue(exportName, [groupId = std::move(groupId), value, operation](Engine& engine) {
        (engine.*operation)(groupId.c_str(), value);
    });
}

// The timeline event exports: the bytes are copied only when given. A note
// (`isNote`) that nests deeper than a note may is refused (-1) before
// anything is queued: stored, it could not be read back.
using TimelineOperation = void (Engine::*)(const char*, const char*, std::vector<std::uint8_t>);
// Unlike the payload sends, this accepts an event without bytes. `isNote` decides only whether the
// nesting limit is applied; the two exports otherwise take the same path.
ApiResult timelineEventExport(const char* exportName, const char* id, const char* eventJson, const uint8_t* data,
                              size_t size, TimelineOperation operation, bool isNote) {
    if (const ApiResult failed = checkExport(exportName, kNeedsStarted); failed != arOk) {
        return failed;
    }
    std::string groupId = copyArgument(id);
    std::string event = copyArgument(eventJson);
    // Checked on the host's thread so that the refusal can still be returned; once queued, the
    // call would already have reported arOk. A note nested exactly to the limit passes, and one
    // level more is refused.
    if (isNote && ConfigurationObjects::nestsDeeperThan(event, EventEnvelope::kMaxNoteNestingDepth)) {
        LOGE(kInterfaceTag, "%s(%s): the note nests arrays and objects deeper than %d levels - refused", exportName,
             Utils::escapedForLog(groupId).c_str(), EventEnvelope::kMaxNoteNestingDepth);
        return arGeneralFailure;
    }
    std::vector<std::uint8_t> bytes;
    // Both conditions must hold before anything is copied. A null pointer with size 10, or a valid
    // pointer with size 0, gives an empty vector, and the event is still queued.
    if (data != nullptr && size != 0) {
        bytes.assign(data, data + size);
    }
    LOGD(kInterfaceTag, "%s()", exportName);
    // `mutable` serves the same purpose as in sendExport: the attached bytes move into the engine
    // call and are not copied again.
    return queue(exportName, [groupId = std::move(groupId), event = std::move(event), bytes = std::move(bytes),
                              operation](Engine& engine) mutable {
        (engine.*operation)(groupId.c_str(), event.c_str(), std::move(bytes));
    });
}

}  // namespace

// Goes through the pacer, so arRequestFailed can come back at once. arOk means that the call was
// accepted, and creation itself happens later on "apiCallQ".
extern "C" ONDRIX_API int32_t ondrixCreateGroup(const char* groupJson) {
    return createExport("ondrixCreateGroup", groupJson, &Engine::createGroup);
}

extern "C" ONDRIX_API int32_t ondrixCreateBridge(const char* bridgeJson) {
    return createExport("ondrixCreateBridge", bridgeJson, &Engine::createBridge);
}

// Paced like the create exports. An unknown id is not noticed here, because the export does not
// look the group up.
extern "C" ONDRIX_API int32_t ondrixJoinGroup(const char* id) {
    return pacedIdExport("ondrixJoinGroup", id, &Engine::joinGroup);
}

extern "C" ONDRIX_API int32_t ondrixLeaveGroup(const char* id) {
    return pacedIdExport("ondrixLeaveGroup", id, &Engine::leaveGroup);
}

// Queued directly and not paced, so after the checks the result is arOk and the pacer's
// arRequestFailed cannot occur.
extern "C" ONDRIX_API int32_t ondrixDeleteGroup(const char* id) {
    return queuedIdExport("ondrixDeleteGroup", id, &Engine::deleteGroup);
}

extern "C" ONDRIX_API int32_t ondrixDeleteBridge(const char* bridgeId) {
    return queuedIdExport("ondrixDeleteBridge", bridgeId, &Engine::deleteBridge);
}

extern "C" ONDRIX_API int32_t ondrixReconfigureGroup(const char* id, const char* groupJson) {
    if (const ApiResult failed = checkExport("ondrixReconfigureGroup", kNeedsStarted); failed != arOk) {
        return failed;
    }
    std::string groupId = copyArgument(id);
    std::string text = copyArgument(groupJson);
    // Names neither the group nor the configuration, in keeping with the create exports, which do
    // not log their configuration text either.
    LOGD(kInterfaceTag, "ondrixReconfigureGroup()");
    // Both texts are owned by the task and passed on as received; the new configuration is not
    // parsed before arOk is returned.
    return queue("ondrixReconfigureGroup", [groupId = std::move(groupId), text = std::move(text)](Engine& engine) {
        engine.reconfigureGroup(groupId.c_str(), text.c_str());
    });
}

extern "C" ONDRIX_API int32_t ondrixSetGroupRules(const char* id, const char* rulesJson) {
    if (const ApiResult failed = checkExport("ondrixSetGroupRules", kNeedsStarted); failed != arOk) {
        return failed;
    }
    std::string groupId = copyArgument(id);
    std::string rules = copyArgument(rulesJson);
    LOGD(kInterfaceTag, "ondrixSetGroupRules(%s, %s)", Utils::escapedForLog(groupId).c_str(), rules.c_str());
    // The rules reach the engine as unparsed text, so arOk says nothing about whether they are
    // valid.
    return queue("ondrixSetGroupRules", [groupId = std::move(groupId), rules = std::move(rules)](Engine& engine) {
        engine.setGroupRules(groupId.c_str(), rules.c_str());
    });
}

extern "C" ONDRIX_API int32_t ondrixBeginGroupTx(const char* id, int32_t txPriority, uint32_t txFlags) {
    if (const ApiResult failed = checkExport("ondrixBeginGroupTx", kNeedsStarted); failed != arOk) {
        return failed;
    }
    std::string groupId = copyArgument(id);
    LOGD(kInterfaceTag, "ondrixBeginGroupTx(%s, %d, %u)", Utils::escapedForLog(groupId).c_str(), txPriority, txFlags);
    // Priority and flags are captured by value and passed on without a range check. arOk means the
    // request is queued, not that transmission has begun.
    return queue("ondrixBeginGroupTx", [groupId = std::move(groupId), txPriority, txFlags](Engine& engine) {
        engine.beginGroupTx(groupId.c_str(), txPriority, txFlags);
    });
}

// The one export here that parses its JSON before queueing, which lets it report malformed
// parameters to the host directly.
extern "C" ONDRIX_API int32_t ondrixBeginGroupTxAdvanced(const char* id, const char* advancedTxParamsJson) {
    if (const ApiResult failed = checkExport("ondrixBeginGroupTxAdvanced", kNeedsStarted); failed != arOk) {
        return failed;
    }
    std::string groupId = copyArgument(id);
    std::string params = copyArgument(advancedTxParamsJson);
    LOGD(kInterfaceTag, "ondrixBeginGroupTxAdvanced(%s, %s)", Utils::escapedForLog(groupId).c_str(), params.c_str());
    ConfigurationObjects::AdvancedTxParams parsed;
    // A text that does not parse ends the call with arRequestFailed and nothing is queued. This
    // includes a null argument if the parser rejects the empty text that copyArgument makes of it.
    if (!parsed.deserialize(params.c_str())) {
        LOGE(kInterfaceTag, "failed to deserialize group tx advanced params");
        return arRequestFailed;
    }
    // Only `reBegin` is taken from the parsed object. The engine gets the original text beside it,
    // so the two always stem from the same input; `parsed` itself ends with this function.
    return queue("ondrixBeginGroupTxAdvanced",
                 [groupId = std::move(groupId), params = std::move(params), reBegin = parsed.reBegin](Engine& engine) {
                     engine.beginGroupTxAdvanced(groupId.c_str(), params.c_str(), reBegin);
                 });
}

// Takes the same queue as the begin exports and, like them, returns before the engine has acted.
extern "C" ONDRIX_API int32_t ondrixEndGroupTx(const char* id) {
    return queuedIdExport("ondrixEndGroupTx", id, &Engine::endGroupTx);
}

extern "C" ONDRIX_API int32_t ondrixMuteGroupRx(const char* id) {
    return queuedIdExport("ondrixMuteGroupRx", id, &Engine::muteGroupRx);
}

extern "C" ONDRIX_API int32_t ondrixUnmuteGroupRx(const char* id) {
    return queuedIdExport("ondrixUnmuteGroupRx", id, &Engine::unmuteGroupRx);
}

extern "C" ONDRIX_API int32_t ondrixMuteGroupTx(const char* id) {
    return queuedIdExport("ondrixMuteGroupTx", id, &Engine::muteGroupTx);
}

extern "C" ONDRIX_API int32_t ondrixUnmuteGroupTx(const char* id) {
    return queuedIdExport("ondrixUnmuteGroupTx", id, &Engine::unmuteGroupTx);
}

// The tag travels with the id through idValueExport, which logs both.
extern "C" ONDRIX_API int32_t ondrixSetGroupRxTag(const char* id, uint16_t tag) {
    return idValueExport("ondrixSetGroupRxTag", id, tag, &Engine::setGroupRxTag);
}

extern "C" ONDRIX_API int32_t ondrixSetGroupRxVolume(const char* id, int32_t left, int32_t right) {
    if (const ApiResult failed = checkExport("ondrixSetGroupRxVolume", kNeedsStarted); failed != arOk) {
        return failed;
    }
    std::string groupId = copyArgument(id);
    LOGD(kInterfaceTag, "ondrixSetGroupRxVolume(%s, %d, %d)", Utils::escapedForLog(groupId).c_str(), left, right);
    // Left and right stay separate signed values and are passed on as given, negative ones
    // included; no range is enforced here.
    return queue("ondrixSetGroupRxVolume", [groupId = std::move(groupId), left, right](Engine& engine) {
        engine.setGroupRxVolume(groupId.c_str(), left, right);
    });
}

// Shares idValueExport with the tag export: the 16-bit value is the payload id here, and the
// unregister call must name the same group and payload id to refer to the same registration.
extern "C" ONDRIX_API int32_t ondrixRegisterGroupRtpHandler(const char* id, uint16_t payloadId) {
    return idValueExport("ondrixRegisterGroupRtpHandler", id, payloadId, &Engine::registerGroupRtpHandler);
}

extern "C" ONDRIX_API int32_t ondrixUnregisterGroupRtpHandler(const char* id, uint16_t payloadId) {
    return idValueExport("ondrixUnregisterGroupRtpHandler", id, payloadId, &Engine::unregisterGroupRtpHandler);
}

// An empty blob is refused with arGeneralFailure, while a null `blobInfoJson` is accepted and
// reaches the engine as "".
extern "C" ONDRIX_API int32_t ondrixSendGroupBlob(const char* id, const uint8_t* data, size_t size,
                                                  const char* blobInfoJson) {
    return sendExport("ondrixSendGroupBlob", id, data, size, blobInfoJson, &Engine::sendGroupBlob);
}

extern "C" ONDRIX_API int32_t ondrixSendGroupRaw(const char* id, const uint8_t* data, size_t size, const char* json) {
    return sendExport("ondrixSendGroupRaw", id, data, size, json, &Engine::sendGroupRaw);
}

extern "C" ONDRIX_API int32_t ondrixSendGroupRtp(const char* id, const uint8_t* data, size_t size,
                                                 const char* rtpHeaderJson) {
    return sendExport("ondrixSendGroupRtp", id, data, size, rtpHeaderJson, &Engine::sendGroupRtp);
}

// Only requests the report: the engine operation is requestGroupHealthReport, and the return value
// carries the outcome of the checks, not the health data.
extern "C" ONDRIX_API int32_t ondrixQueryGroupHealth(const char* id) {
    return queuedIdExport("ondrixQueryGroupHealth", id, &Engine::requestGroupHealthReport);
}

extern "C" ONDRIX_API int32_t ondrixQueryGroupStats(const char* id) {
    return queuedIdExport("ondrixQueryGroupStats", id, &Engine::requestGroupStatsReport);
}

extern "C" ONDRIX_API int32_t ondrixQueryGroupTimeline(const char* id, const char* queryJson) {
    if (const ApiResult failed = checkExport("ondrixQueryGroupTimeline", kNeedsStarted); failed != arOk) {
        return failed;
    }
    std::string groupId = copyArgument(id);
    std::string query = copyArgument(queryJson);
    // Only the logged form is limited, to kQueryLineBytes. For a statement of 8 KiB the line shows
    // at most 4096 bytes, while the task below carries the whole text.
    LOGD(kInterfaceTag, "ondrixQueryGroupTimeline(%s, %s)", Utils::escapedForLog(groupId).c_str(),
         Utils::escapedForLog(query, kQueryLineBytes).c_str());
    return queue("ondrixQueryGroupTimeline", [groupId = std::move(groupId), query = std::move(query)](Engine& engine) {
        engine.requestGroupTimelineReport(groupId.c_str(), query.c_str());
    });
}

// Passes `isNote` as true, so a note nested too deeply is refused with arGeneralFailure; data and
// size are optional.
extern "C" ONDRIX_API int32_t ondrixAddGroupTimelineEvent(const char* id, const char* eventJson, const uint8_t* data,
                                                          size_t size) {
    return timelineEventExport("ondrixAddGroupTimelineEvent", id, eventJson, data, size,
                               &Engine::addGroupTimelineEvent, true);
}

extern "C" ONDRIX_API int32_t ondrixUpdateGroupTimelineEvent(const char* id, const char* eventJson,
                                                             const uint8_t* data, size_t size) {
    return timelineEventExport("ondrixUpdateGroupTimelineEvent", id, eventJson, data, size,
                               &Engine::updateGroupTimelineEvent, false);
}

extern "C" ONDRIX_API int32_t ondrixDeleteGroupTimelineEvent(const char* id, const char* eventId) {
    if (const ApiResult failed = checkExport("ondrixDeleteGroupTimelineEvent", kNeedsStarted); failed != arOk) {
        return failed;
    }
    std::string groupId = copyArgument(id);
    std::string event = copyArgument(eventId);
    // Logs neither the group nor the event id, so the line shows only that a deletion was
    // requested.
    LOGD(kInterfaceTag, "ondrixDeleteGroupTimelineEvent()");
    // Both ids are copied into the task. Whether the event exists is not tested here, so deleting
    // an unknown one also returns arOk.
    return queue("ondrixDeleteGroupTimelineEvent",
                 [groupId = std::move(groupId), event = std::move(event)](Engine& engine) {
                     engine.deleteGroupTimelineEvent(groupId.c_str(), event.c_str());
                 });
}

extern "C" ONDRIX_API int32_t ondrixUpdatePresenceDescriptor(const char* id, const char* presenceDescriptorJson,
                                                             int32_t forceBeacon) {
    if (const ApiResult failed = checkExport("ondrixUpdatePresenceDescriptor", kNeedsStarted); failed != arOk) {
        return failed;
    }
    std::string groupId = copyArgument(id);
    std::string descriptor = copyArgument(presenceDescriptorJson);
    LOGD(kInterfaceTag, "ondrixUpdatePresenceDescriptor()");
    // Only the exact value 1 forces a beacon; 0, 2 and -1 all give false. This is stricter than
    // ondrixEnableWatchdog, where any non-zero value counts as true.
    const bool force = forceBeacon == 1;
    return queue("ondrixUpdatePresenceDescriptor",
                 [groupId = std::move(groupId), descriptor = std::move(descriptor), force](Engine& engine) {
                     engine.updatePresenceDescriptor(groupId.c_str(), descriptor.c_str(), force);
                 });
}

// Begin and end are separate queued calls with no state kept here, so pairing them is up to the
// host and the engine.
extern "C" ONDRIX_API int32_t ondrixBeginGroupPcmPowerTracking(const char* id) {
    return queuedIdExport("ondrixBeginGroupPcmPowerTracking", id, &Engine::beginGroupPcmPowerTracking);
}

extern "C" ONDRIX_API int32_t ondrixEndGroupPcmPowerTracking(const char* id) {
    return queuedIdExport("ondrixEndGroupPcmPowerTracking", id, &Engine::endGroupPcmPowerTracking);
}
