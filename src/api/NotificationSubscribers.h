// The four subscribers the C-interface layer hands to the engine: each event
// method logs the event under the class's name, copies its arguments and
// posts a task named after the event to "apiNotificationQ", whose thread
// calls the host's callback (HostCallbacks.h). Nothing else happens on the
// caller's thread, so the engine never waits for the host.
//
// Threads: any thread may call the methods (the engine calls them on
// "engineMainQ", ondrixStart calls onEngineStarted on the host's thread).
// The objects have no state of their own and are never destroyed, so an
// engine that outlives the host's main function can still reach them.
#pragma once

#include <cstdint>

#include "engine/IBridgeNotifications.h"
#include "engine/IEngineNotifications.h"
#include "group/IGroupNotifications.h"
#include "engine/IVeskapointNotifications.h"

namespace OndrixApi {

// Log tag: "MyEngineNotifications".
class MyEngineNotifications final : public IEngineNotifications {
public:
    void onEngineStarted(const char* json) override;
    void onEngineStopped(const char* json) override;
    void onEngineAudioDevicesRefreshed(const char* json) override;
    void onEngineGroupByGroupPcmPowerLevels(const char* json) override;
    void onEngineAudioDeviceEvent(const char* json) override;
};

// Log tag: "MyGroupNotifications".
class MyGroupNotifications final : public IGroupNotifications {
public:
    void onGroupCreated(const char* id, const char* extraJson) override;
    void onGroupCreateFailed(const char* id, const char* extraJson) override;
    void onGroupDeleted(const char* id, const char* extraJson) override;
    void onGroupConnected(const char* id, const char* extraJson) override;
    void onGroupConnectFailed(const char* id, const char* extraJson) override;
    void onGroupDisconnected(const char* id, const char* extraJson) override;
    void onGroupJoined(const char* id, const char* extraJson) override;
    void onGroupJoinFailed(const char* id, const char* extraJson) override;
    void onGroupLeft(const char* id, const char* extraJson) override;
    void onGroupTxStarted(const char* id, const char* extraJson) override;
    void onGroupTxEnded(const char* id, const char* extraJson) override;
    void onGroupTxFailed(const char* id, const char* extraJson) override;
    void onGroupTxUsurpedByPriority(const char* id, const char* extraJson) override;
    void onGroupMaxTxTimeExceeded(const char* id, const char* extraJson) override;
    void onGroupRxStarted(const char* id, const char* extraJson) override;
    void onGroupRxEnded(const char* id, const char* extraJson) override;
    void onGroupRxSpeakersChanged(const char* id, const char* talkersJson, const char* extraJson) override;
    void onGroupRxMuted(const char* id, const char* extraJson) override;
    void onGroupRxUnmuted(const char* id, const char* extraJson) override;
    void onGroupTxMuted(const char* id, const char* extraJson) override;
    void onGroupTxUnmuted(const char* id, const char* extraJson) override;
    void onGroupMembershipCountChanged(const char* id, std::uint64_t count, const char* extraJson) override;
    void onGroupNodeDiscovered(const char* id, const char* nodeJson, const char* extraJson) override;
    void onGroupNodeRediscovered(const char* id, const char* nodeJson, const char* extraJson) override;
    void onGroupNodeUndiscovered(const char* id, const char* nodeJson, const char* extraJson) override;
    void onGroupAssetDiscovered(const char* id, const char* groupJson, const char* extraJson) override;
    void onGroupAssetRediscovered(const char* id, const char* groupJson, const char* extraJson) override;
    void onGroupAssetUndiscovered(const char* id, const char* groupJson, const char* extraJson) override;
    void onGroupBlobSent(const char* id, const char* extraJson) override;
    void onGroupBlobSendFailed(const char* id, const char* extraJson) override;
    void onGroupBlobReceived(const char* id, const char* blobInfoJson, const std::uint8_t* bytes, std::uint64_t size,
                             const char* extraJson) override;
    void onGroupRtpSent(const char* id, const char* extraJson) override;
    void onGroupRtpSendFailed(const char* id, const char* extraJson) override;
    void onGroupRtpReceived(const char* id, const char* rtpHeaderJson, const std::uint8_t* bytes, std::uint64_t size,
                            const char* extraJson) override;
    void onGroupRawSent(const char* id, const char* extraJson) override;
    void onGroupRawSendFailed(const char* id, const char* extraJson) override;
    void onGroupRawReceived(const char* id, const std::uint8_t* bytes, std::uint64_t size,
                            const char* extraJson) override;
    void onGroupTimelineEventStarted(const char* id, const char* eventJson, const char* extraJson) override;
    void onGroupTimelineEventUpdated(const char* id, const char* eventJson, const char* extraJson) override;
    void onGroupTimelineEventEnded(const char* id, const char* eventJson, const char* extraJson) override;
    void onGroupTimelineReport(const char* id, const char* reportJson, const char* extraJson) override;
    void onGroupTimelineReportFailed(const char* id, const char* extraJson) override;
    void onGroupTimelineGroomed(const char* id, const char* eventListJson, const char* extraJson) override;
    void onGroupHealthReport(const char* id, const char* reportJson, const char* extraJson) override;
    void onGroupHealthReportFailed(const char* id, const char* extraJson) override;
    void onGroupStatsReport(const char* id, const char* reportJson, const char* extraJson) override;
    void onGroupStatsReportFailed(const char* id, const char* extraJson) override;
    void onGroupRxVolumeChanged(const char* id, std::int32_t left, std::int32_t right, const char* extraJson) override;
    void onGroupRxDtmf(const char* id, const char* dtmfJson, const char* extraJson) override;
    void onGroupReconfigured(const char* id, const char* extraJson) override;
    void onGroupReconfigurationFailed(const char* id, const char* extraJson) override;
};

// Log tag: "MyBridgeNotifications".
class MyBridgeNotifications final : public IBridgeNotifications {
public:
    void onBridgeCreated(const char* id, const char* extraJson) override;
    void onBridgeCreateFailed(const char* id, const char* extraJson) override;
    void onBridgeDeleted(const char* id, const char* extraJson) override;
};

// Log tag: "MyVeskapointNotifications".
class MyVeskapointNotifications final : public IVeskapointNotifications {
public:
    void onVpLeafConnecting(const char* host, const char* detailJson) override;
    void onVpLeafPausingConnectionAttempt(const char* host, const char* detailJson) override;
    void onVpLeafConnected(const char* host, const char* detailJson) override;
    void onVpLeafDisconnected(const char* host, const char* detailJson) override;
    void onVpLeafRoundtripReport(const char* host, std::int32_t rtMs, std::int32_t rating,
                                 const char* detailJson) override;
};

// The process's one object of each class.
MyEngineNotifications& myEngineNotifications();
MyGroupNotifications& myGroupNotifications();
MyBridgeNotifications& myBridgeNotifications();
MyVeskapointNotifications& myVeskapointNotifications();

}  // namespace OndrixApi
