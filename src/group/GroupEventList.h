// The group events, listed once. Every list of them is made from this table:
// the IGroupNotifications declarations, the engine's relay and the
// C interface's subscriber (and the test recorders).
//
// ONDRIX_GROUP_EVENTS(X) calls X(event, shape, relay, hostSlot, hostLog) once
// per event. The row order is the interface's declaration order, which is
// its slot order: never reorder, only append.
//
//   event     the method's name; also the name of the task that carries the
//             event on "engineMainQ" and "apiNotificationQ", and of the event
//             in log lines.
//   shape     the arguments after the group id (ONDRIX_GROUP_EVENT_PARAMS_<shape>):
//               Id         extraJson
//               IdJson     json, extraJson
//               IdCount    count (64-bit unsigned), extraJson
//               IdVolume   left, right (32-bit), extraJson
//               IdJsonData json, bytes, size, extraJson
//               IdData     bytes, size, extraJson
//   relay     the engine's rule when the event's task runs on "engineMainQ":
//               Lookup       delivered while a group of that id exists
//               LookupLogged the same, with a debug line for the event and
//                            an error line when the group is missing
//               NodeLog      the same as Lookup, after a debug line naming
//                            the node of the presence descriptor
//               Direct       delivered whether or not the group exists; a
//                            debug line with the text as the event is raised
//               Answer       the answer to a host's request: delivered
//                            whether or not the group exists, so that the
//                            host hears it once whatever became of the
//                            group (a deletion, a stop) meanwhile
//               Custom       written out in engine/EngineGroupEvents.cpp
//   hostSlot  the event's position in the host's callback table (the
//             C interface checks it against EventCallbackTable).
//   hostLog   what the C interface's debug line shows after the event's
//             name: Id "'<id>'", IdExtra "'<id>', [<extraJson>]",
//             IdCount "'<id>', count=<count>", IdSize "'<id>', <size> bytes".
#pragma once

#include <cstdint>

// clang-format off
#define ONDRIX_GROUP_EVENTS(X)                                                         \
    X(onGroupCreated,                Id,         Lookup,       7,  Id)                 \
    X(onGroupCreateFailed,           Id,         Lookup,       8,  Id)                 \
    X(onGroupDeleted,                Id,         Lookup,       9,  Id)                 \
    X(onGroupConnected,              Id,         Custom,       10, IdExtra)            \
    X(onGroupConnectFailed,          Id,         Lookup,       11, IdExtra)            \
    X(onGroupDisconnected,           Id,         Lookup,       12, IdExtra)            \
    X(onGroupJoined,                 Id,         Custom,       13, Id)                 \
    X(onGroupJoinFailed,             Id,         Lookup,       14, Id)                 \
    X(onGroupLeft,                   Id,         Custom,       15, Id)                 \
    X(onGroupTxStarted,              Id,         Custom,       25, Id)                 \
    X(onGroupTxEnded,                Id,         Custom,       26, Id)                 \
    X(onGroupTxFailed,               Id,         Lookup,       27, Id)                 \
    X(onGroupTxUsurpedByPriority,    Id,         Lookup,       28, Id)                 \
    X(onGroupMaxTxTimeExceeded,      Id,         Lookup,       29, Id)                 \
    X(onGroupRxStarted,              Id,         Lookup,       20, Id)                 \
    X(onGroupRxEnded,                Id,         Lookup,       21, Id)                 \
    X(onGroupRxSpeakersChanged,      IdJson,     Lookup,       22, Id)                 \
    X(onGroupRxMuted,                Id,         Lookup,       23, Id)                 \
    X(onGroupRxUnmuted,              Id,         Lookup,       24, Id)                 \
    X(onGroupTxMuted,                Id,         Lookup,       30, Id)                 \
    X(onGroupTxUnmuted,              Id,         Lookup,       31, Id)                 \
    X(onGroupMembershipCountChanged, IdCount,    Lookup,       16, IdCount)            \
    X(onGroupNodeDiscovered,         IdJson,     NodeLog,      17, Id)                 \
    X(onGroupNodeRediscovered,       IdJson,     NodeLog,      18, Id)                 \
    X(onGroupNodeUndiscovered,       IdJson,     NodeLog,      19, Id)                 \
    X(onGroupAssetDiscovered,        IdJson,     Custom,       32, Id)                 \
    X(onGroupAssetRediscovered,      IdJson,     Custom,       33, Id)                 \
    X(onGroupAssetUndiscovered,      IdJson,     Custom,       34, Id)                 \
    X(onGroupBlobSent,               Id,         Lookup,       38, Id)                 \
    X(onGroupBlobSendFailed,         Id,         Lookup,       39, Id)                 \
    X(onGroupBlobReceived,           IdJsonData, Custom,       40, IdSize)             \
    X(onGroupRtpSent,                Id,         Lookup,       41, Id)                 \
    X(onGroupRtpSendFailed,          Id,         Lookup,       42, Id)                 \
    X(onGroupRtpReceived,            IdJsonData, LookupLogged, 43, IdSize)             \
    X(onGroupRawSent,                Id,         Lookup,       44, Id)                 \
    X(onGroupRawSendFailed,          Id,         Lookup,       45, Id)                 \
    X(onGroupRawReceived,            IdData,     LookupLogged, 46, IdSize)             \
    X(onGroupTimelineEventStarted,   IdJson,     Direct,       47, Id)                 \
    X(onGroupTimelineEventUpdated,   IdJson,     Direct,       48, Id)                 \
    X(onGroupTimelineEventEnded,     IdJson,     Direct,       49, Id)                 \
    X(onGroupTimelineReport,         IdJson,     Answer,       50, Id)                 \
    X(onGroupTimelineReportFailed,   Id,         Answer,       51, Id)                 \
    X(onGroupTimelineGroomed,        IdJson,     Direct,       52, Id)                 \
    X(onGroupHealthReport,           IdJson,     Direct,       53, Id)                 \
    X(onGroupHealthReportFailed,     Id,         Lookup,       54, Id)                 \
    X(onGroupStatsReport,            IdJson,     Direct,       58, Id)                 \
    X(onGroupStatsReportFailed,      Id,         Lookup,       59, Id)                 \
    X(onGroupRxVolumeChanged,        IdVolume,   Lookup,       60, Id)                 \
    X(onGroupRxDtmf,                 IdJson,     Lookup,       61, Id)                 \
    X(onGroupReconfigured,           Id,         Lookup,       63, Id)                 \
    X(onGroupReconfigurationFailed,  Id,         Lookup,       64, Id)
// clang-format on

// The parameters of a shape after `const char* id`, and the same names as
// arguments, for forwarding.
#define ONDRIX_GROUP_EVENT_PARAMS_Id const char* extraJson
#define ONDRIX_GROUP_EVENT_PARAMS_IdJson const char* json, const char* extraJson
#define ONDRIX_GROUP_EVENT_PARAMS_IdCount std::uint64_t count, const char* extraJson
#define ONDRIX_GROUP_EVENT_PARAMS_IdVolume std::int32_t left, std::int32_t right, const char* extraJson
#define ONDRIX_GROUP_EVENT_PARAMS_IdJsonData \
    const char* json, const std::uint8_t* bytes, std::uint64_t size, const char* extraJson
#define ONDRIX_GROUP_EVENT_PARAMS_IdData const std::uint8_t* bytes, std::uint64_t size, const char* extraJson

#define ONDRIX_GROUP_EVENT_ARGS_Id extraJson
#define ONDRIX_GROUP_EVENT_ARGS_IdJson json, extraJson
#define ONDRIX_GROUP_EVENT_ARGS_IdCount count, extraJson
#define ONDRIX_GROUP_EVENT_ARGS_IdVolume left, right, extraJson
#define ONDRIX_GROUP_EVENT_ARGS_IdJsonData json, bytes, size, extraJson
#define ONDRIX_GROUP_EVENT_ARGS_IdData bytes, size, extraJson

// The declaration of one event in a class that implements the interface.
#define ONDRIX_GROUP_EVENT_OVERRIDE(event, shape, ...) \
    void event(const char* id, ONDRIX_GROUP_EVENT_PARAMS_##shape) override;
