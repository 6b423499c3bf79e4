// IGroupNotifications: the 51 group events. Groups raise them towards the
// engine, which relays them (on "engineMainQ") to the C-interface layer's
// subscriber through the same interface.
//
// Arguments: `id` is the group identifier and never null. Every other text is
// NUL-terminated UTF-8 and may be null (taken as empty). `extraJson` is the
// trailing text most events carry: empty, or a wrapped detail record for the
// events that name one. Byte payloads come as a pointer and a 64-bit size.
// Everything is valid only during the call: whoever keeps it copies it.
//
// Implementations return nothing, may be called on any thread, never block
// beyond an executor's queue lock and never report a failure to the caller.
// The declaration order is the slot order and must not change.
#pragma once

#include <cstdint>

class IGroupNotifications {
public:
    virtual ~IGroupNotifications() = default;

    virtual void onGroupCreated(const char* id, const char* extraJson) = 0;
    virtual void onGroupCreateFailed(const char* id, const char* extraJson) = 0;
    virtual void onGroupDeleted(const char* id, const char* extraJson) = 0;
    virtual void onGroupConnected(const char* id, const char* extraJson) = 0;
    virtual void onGroupConnectFailed(const char* id, const char* extraJson) = 0;
    virtual void onGroupDisconnected(const char* id, const char* extraJson) = 0;
    virtual void onGroupJoined(const char* id, const char* extraJson) = 0;
    virtual void onGroupJoinFailed(const char* id, const char* extraJson) = 0;
    virtual void onGroupLeft(const char* id, const char* extraJson) = 0;
    virtual void onGroupTxStarted(const char* id, const char* extraJson) = 0;
    virtual void onGroupTxEnded(const char* id, const char* extraJson) = 0;
    virtual void onGroupTxFailed(const char* id, const char* extraJson) = 0;
    virtual void onGroupTxUsurpedByPriority(const char* id, const char* extraJson) = 0;
    virtual void onGroupMaxTxTimeExceeded(const char* id, const char* extraJson) = 0;
    virtual void onGroupRxStarted(const char* id, const char* extraJson) = 0;
    virtual void onGroupRxEnded(const char* id, const char* extraJson) = 0;
    virtual void onGroupRxSpeakersChanged(const char* id, const char* talkersJson, const char* extraJson) = 0;
    virtual void onGroupRxMuted(const char* id, const char* extraJson) = 0;
    virtual void onGroupRxUnmuted(const char* id, const char* extraJson) = 0;
    virtual void onGroupTxMuted(const char* id, const char* extraJson) = 0;
    virtual void onGroupTxUnmuted(const char* id, const char* extraJson) = 0;
    virtual void onGroupMembershipCountChanged(const char* id, std::uint64_t count, const char* extraJson) = 0;
    virtual void onGroupNodeDiscovered(const char* id, const char* nodeJson, const char* extraJson) = 0;
    virtual void onGroupNodeRediscovered(const char* id, const char* nodeJson, const char* extraJson) = 0;
    virtual void onGroupNodeUndiscovered(const char* id, const char* nodeJson, const char* extraJson) = 0;
    virtual void onGroupAssetDiscovered(const char* id, const char* groupJson, const char* extraJson) = 0;
    virtual void onGroupAssetRediscovered(const char* id, const char* groupJson, const char* extraJson) = 0;
    virtual void onGroupAssetUndiscovered(const char* id, const char* groupJson, const char* extraJson) = 0;
    virtual void onGroupBlobSent(const char* id, const char* extraJson) = 0;
    virtual void onGroupBlobSendFailed(const char* id, const char* extraJson) = 0;
    virtual void onGroupBlobReceived(const char* id, const char* blobInfoJson, const std::uint8_t* bytes,
                                     std::uint64_t size, const char* extraJson) = 0;
    virtual void onGroupRtpSent(const char* id, const char* extraJson) = 0;
    virtual void onGroupRtpSendFailed(const char* id, const char* extraJson) = 0;
    virtual void onGroupRtpReceived(const char* id, const char* rtpHeaderJson, const std::uint8_t* bytes,
                                    std::uint64_t size, const char* extraJson) = 0;
    virtual void onGroupRawSent(const char* id, const char* extraJson) = 0;
    virtual void onGroupRawSendFailed(const char* id, const char* extraJson) = 0;
    virtual void onGroupRawReceived(const char* id, const std::uint8_t* bytes, std::uint64_t size,
                                    const char* extraJson) = 0;
    virtual void onGroupTimelineEventStarted(const char* id, const char* eventJson, const char* extraJson) = 0;
    virtual void onGroupTimelineEventUpdated(const char* id, const char* eventJson, const char* extraJson) = 0;
    virtual void onGroupTimelineEventEnded(const char* id, const char* eventJson, const char* extraJson) = 0;
    virtual void onGroupTimelineReport(const char* id, const char* reportJson, const char* extraJson) = 0;
    virtual void onGroupTimelineReportFailed(const char* id, const char* extraJson) = 0;
    virtual void onGroupTimelineGroomed(const char* id, const char* eventListJson, const char* extraJson) = 0;
    virtual void onGroupHealthReport(const char* id, const char* reportJson, const char* extraJson) = 0;
    virtual void onGroupHealthReportFailed(const char* id, const char* extraJson) = 0;
    virtual void onGroupStatsReport(const char* id, const char* reportJson, const char* extraJson) = 0;
    virtual void onGroupStatsReportFailed(const char* id, const char* extraJson) = 0;
    virtual void onGroupRxVolumeChanged(const char* id, std::int32_t left, std::int32_t right,
                                        const char* extraJson) = 0;
    virtual void onGroupRxDtmf(const char* id, const char* dtmfJson, const char* extraJson) = 0;
    virtual void onGroupReconfigured(const char* id, const char* extraJson) = 0;
    virtual void onGroupReconfigurationFailed(const char* id, const char* extraJson) = 0;
};
