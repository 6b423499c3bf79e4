#include "api/NotificationSubscribers.h"

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/ApiLayer.h"
#include "api/HostCallbacks.h"
#include "foundation/Logger.h"

namespace OndrixApi {

namespace {

constexpr char kEngineTag[] = "MyEngineNotifications";
constexpr char kGroupTag[] = "MyGroupNotifications";
constexpr char kBridgeTag[] = "MyBridgeNotifications";
constexpr char kVeskapointTag[] = "MyVeskapointNotifications";

const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

std::string copyText(const char* text) {
    return std::string(orEmpty(text));
}

std::vector<std::uint8_t> copyPayload(const std::uint8_t* bytes, std::uint64_t size) {
    if (bytes == nullptr || size == 0) {
        return {};
    }
    return std::vector<std::uint8_t>(bytes, bytes + size);
}

template <typename Event, typename Callback>
constexpr void requireShape() {
    static_assert(std::is_same_v<typename Event::Callback, Callback>, "event posted with the wrong shape");
}

// One poster per argument shape of the callback table. Each copies its
// arguments into the task, so nothing the caller passed is used after the
// call returns.

template <typename Event>
void postJson(Event event, const char* json) {
    requireShape<Event, OndrixJsonCallback>();
    postNotification(event.name, [event, json = copyText(json)] { deliverToHost(event, json.c_str()); });
}

template <typename Event>
void postId(Event event, const char* id, const char* extraJson) {
    requireShape<Event, OndrixIdCallback>();
    postNotification(event.name, [event, id = copyText(id), extra = copyText(extraJson)] {
        deliverToHost(event, id.c_str(), extra.c_str());
    });
}

template <typename Event>
void postIdJson(Event event, const char* id, const char* json, const char* extraJson) {
    requireShape<Event, OndrixIdJsonCallback>();
    postNotification(event.name, [event, id = copyText(id), json = copyText(json), extra = copyText(extraJson)] {
        deliverToHost(event, id.c_str(), json.c_str(), extra.c_str());
    });
}

template <typename Event>
void postIdCount(Event event, const char* id, std::uint64_t count, const char* extraJson) {
    requireShape<Event, OndrixIdCountCallback>();
    postNotification(event.name, [event, id = copyText(id), count, extra = copyText(extraJson)] {
        deliverToHost(event, id.c_str(), count, extra.c_str());
    });
}

template <typename Event>
void postRoundtrip(Event event, const char* host, std::int32_t rtMs, std::int32_t rating, const char* detailJson) {
    requireShape<Event, OndrixRoundtripCallback>();
    postNotification(event.name, [event, host = copyText(host), rtMs, rating, detail = copyText(detailJson)] {
        deliverToHost(event, host.c_str(), rtMs, rating, detail.c_str());
    });
}

template <typename Event>
void postVolume(Event event, const char* id, std::int32_t left, std::int32_t right, const char* extraJson) {
    requireShape<Event, OndrixVolumeCallback>();
    postNotification(event.name, [event, id = copyText(id), left, right, extra = copyText(extraJson)] {
        // The table carries the low 16 bits of each volume.
        deliverToHost(event, id.c_str(), static_cast<std::uint16_t>(left), static_cast<std::uint16_t>(right),
                      extra.c_str());
    });
}

template <typename Event>
void postIdJsonData(Event event, const char* id, const char* json, const std::uint8_t* bytes, std::uint64_t size,
                    const char* extraJson) {
    requireShape<Event, OndrixIdJsonDataCallback>();
    postNotification(event.name, [event, id = copyText(id), json = copyText(json), payload = copyPayload(bytes, size),
                                  extra = copyText(extraJson)] {
        deliverToHost(event, id.c_str(), json.c_str(), payload.data(), static_cast<std::uint64_t>(payload.size()),
                      extra.c_str());
    });
}

template <typename Event>
void postIdData(Event event, const char* id, const std::uint8_t* bytes, std::uint64_t size, const char* extraJson) {
    requireShape<Event, OndrixIdDataCallback>();
    postNotification(event.name, [event, id = copyText(id), payload = copyPayload(bytes, size),
                                  extra = copyText(extraJson)] {
        deliverToHost(event, id.c_str(), payload.data(), static_cast<std::uint64_t>(payload.size()), extra.c_str());
    });
}

}  // namespace

// ---------------------------------------------------------------------------
// MyEngineNotifications

void MyEngineNotifications::onEngineStarted(const char* json) {
    LOGD(kEngineTag, "onEngineStarted");
    postJson(ONDRIX_HOST_EVENT(onEngineStarted), json);
}

void MyEngineNotifications::onEngineStopped(const char* json) {
    LOGD(kEngineTag, "onEngineStopped");
    postJson(ONDRIX_HOST_EVENT(onEngineStopped), json);
}

void MyEngineNotifications::onEngineAudioDevicesRefreshed(const char* json) {
    LOGD(kEngineTag, "onEngineAudioDevicesRefreshed");
    postJson(ONDRIX_HOST_EVENT(onEngineAudioDevicesRefreshed), json);
}

void MyEngineNotifications::onEngineGroupByGroupPcmPowerLevels(const char* json) {
    LOGD(kEngineTag, "onEngineGroupByGroupPcmPowerLevels");
    postJson(ONDRIX_HOST_EVENT(onEngineGroupByGroupPcmPowerLevels), json);
}

void MyEngineNotifications::onEngineAudioDeviceEvent(const char* json) {
    LOGD(kEngineTag, "onEngineAudioDeviceEvent");
    postJson(ONDRIX_HOST_EVENT(onEngineAudioDeviceEvent), json);
}

// ---------------------------------------------------------------------------
// MyGroupNotifications

// The usual shape: the debug line "<event> '<id>'" and a (id, extra) post.
#define ONDRIX_GROUP_ID_EVENT(event)                                        \
    void MyGroupNotifications::event(const char* id, const char* extraJson) { \
        LOGD(kGroupTag, #event " '%s'", orEmpty(id));                       \
        postId(ONDRIX_HOST_EVENT(event), id, extraJson);                    \
    }

// (id, json, extra) with the debug line "<event> '<id>'".
#define ONDRIX_GROUP_ID_JSON_EVENT(event)                                                     \
    void MyGroupNotifications::event(const char* id, const char* json, const char* extraJson) { \
        LOGD(kGroupTag, #event " '%s'", orEmpty(id));                                         \
        postIdJson(ONDRIX_HOST_EVENT(event), id, json, extraJson);                            \
    }

// Connection events also show their detail text.
#define ONDRIX_GROUP_CONNECTION_EVENT(event)                                              \
    void MyGroupNotifications::event(const char* id, const char* extraJson) {               \
        LOGD(kGroupTag, #event " '%s', [%s]", orEmpty(id), orEmpty(extraJson));           \
        postId(ONDRIX_HOST_EVENT(event), id, extraJson);                                  \
    }

ONDRIX_GROUP_ID_EVENT(onGroupCreated)
ONDRIX_GROUP_ID_EVENT(onGroupCreateFailed)
ONDRIX_GROUP_ID_EVENT(onGroupDeleted)
ONDRIX_GROUP_CONNECTION_EVENT(onGroupConnected)
ONDRIX_GROUP_CONNECTION_EVENT(onGroupConnectFailed)
ONDRIX_GROUP_CONNECTION_EVENT(onGroupDisconnected)
ONDRIX_GROUP_ID_EVENT(onGroupJoined)
ONDRIX_GROUP_ID_EVENT(onGroupJoinFailed)
ONDRIX_GROUP_ID_EVENT(onGroupLeft)
ONDRIX_GROUP_ID_EVENT(onGroupTxStarted)
ONDRIX_GROUP_ID_EVENT(onGroupTxEnded)
ONDRIX_GROUP_ID_EVENT(onGroupTxFailed)
ONDRIX_GROUP_ID_EVENT(onGroupTxUsurpedByPriority)
ONDRIX_GROUP_ID_EVENT(onGroupMaxTxTimeExceeded)
ONDRIX_GROUP_ID_EVENT(onGroupRxStarted)
ONDRIX_GROUP_ID_EVENT(onGroupRxEnded)
ONDRIX_GROUP_ID_JSON_EVENT(onGroupRxSpeakersChanged)
ONDRIX_GROUP_ID_EVENT(onGroupRxMuted)
ONDRIX_GROUP_ID_EVENT(onGroupRxUnmuted)
ONDRIX_GROUP_ID_EVENT(onGroupTxMuted)
ONDRIX_GROUP_ID_EVENT(onGroupTxUnmuted)
ONDRIX_GROUP_ID_JSON_EVENT(onGroupNodeDiscovered)
ONDRIX_GROUP_ID_JSON_EVENT(onGroupNodeRediscovered)
ONDRIX_GROUP_ID_JSON_EVENT(onGroupNodeUndiscovered)
ONDRIX_GROUP_ID_JSON_EVENT(onGroupAssetDiscovered)
ONDRIX_GROUP_ID_JSON_EVENT(onGroupAssetRediscovered)
ONDRIX_GROUP_ID_JSON_EVENT(onGroupAssetUndiscovered)
ONDRIX_GROUP_ID_EVENT(onGroupBlobSent)
ONDRIX_GROUP_ID_EVENT(onGroupBlobSendFailed)
ONDRIX_GROUP_ID_EVENT(onGroupRtpSent)
ONDRIX_GROUP_ID_EVENT(onGroupRtpSendFailed)
ONDRIX_GROUP_ID_EVENT(onGroupRawSent)
ONDRIX_GROUP_ID_EVENT(onGroupRawSendFailed)
ONDRIX_GROUP_ID_JSON_EVENT(onGroupTimelineEventStarted)
ONDRIX_GROUP_ID_JSON_EVENT(onGroupTimelineEventUpdated)
ONDRIX_GROUP_ID_JSON_EVENT(onGroupTimelineEventEnded)
ONDRIX_GROUP_ID_JSON_EVENT(onGroupTimelineReport)
ONDRIX_GROUP_ID_EVENT(onGroupTimelineReportFailed)
ONDRIX_GROUP_ID_JSON_EVENT(onGroupTimelineGroomed)
ONDRIX_GROUP_ID_JSON_EVENT(onGroupHealthReport)
ONDRIX_GROUP_ID_EVENT(onGroupHealthReportFailed)
ONDRIX_GROUP_ID_JSON_EVENT(onGroupStatsReport)
ONDRIX_GROUP_ID_EVENT(onGroupStatsReportFailed)
ONDRIX_GROUP_ID_JSON_EVENT(onGroupRxDtmf)
ONDRIX_GROUP_ID_EVENT(onGroupReconfigured)
ONDRIX_GROUP_ID_EVENT(onGroupReconfigurationFailed)

#undef ONDRIX_GROUP_ID_EVENT
#undef ONDRIX_GROUP_ID_JSON_EVENT
#undef ONDRIX_GROUP_CONNECTION_EVENT

void MyGroupNotifications::onGroupMembershipCountChanged(const char* id, std::uint64_t count, const char* extraJson) {
    LOGD(kGroupTag, "onGroupMembershipCountChanged '%s', count=%zu", orEmpty(id), static_cast<std::size_t>(count));
    postIdCount(ONDRIX_HOST_EVENT(onGroupMembershipCountChanged), id, count, extraJson);
}

void MyGroupNotifications::onGroupBlobReceived(const char* id, const char* blobInfoJson, const std::uint8_t* bytes,
                                               std::uint64_t size, const char* extraJson) {
    LOGD(kGroupTag, "onGroupBlobReceived '%s', %zu bytes", orEmpty(id), static_cast<std::size_t>(size));
    postIdJsonData(ONDRIX_HOST_EVENT(onGroupBlobReceived), id, blobInfoJson, bytes, size, extraJson);
}

void MyGroupNotifications::onGroupRtpReceived(const char* id, const char* rtpHeaderJson, const std::uint8_t* bytes,
                                              std::uint64_t size, const char* extraJson) {
    LOGD(kGroupTag, "onGroupRtpReceived '%s', %zu bytes", orEmpty(id), static_cast<std::size_t>(size));
    postIdJsonData(ONDRIX_HOST_EVENT(onGroupRtpReceived), id, rtpHeaderJson, bytes, size, extraJson);
}

void MyGroupNotifications::onGroupRawReceived(const char* id, const std::uint8_t* bytes, std::uint64_t size,
                                              const char* extraJson) {
    LOGD(kGroupTag, "onGroupRawReceived '%s', %zu bytes", orEmpty(id), static_cast<std::size_t>(size));
    postIdData(ONDRIX_HOST_EVENT(onGroupRawReceived), id, bytes, size, extraJson);
}

void MyGroupNotifications::onGroupRxVolumeChanged(const char* id, std::int32_t left, std::int32_t right,
                                                  const char* extraJson) {
    LOGD(kGroupTag, "onGroupRxVolumeChanged '%s'", orEmpty(id));
    postVolume(ONDRIX_HOST_EVENT(onGroupRxVolumeChanged), id, left, right, extraJson);
}

// ---------------------------------------------------------------------------
// MyBridgeNotifications

void MyBridgeNotifications::onBridgeCreated(const char* id, const char* extraJson) {
    LOGD(kBridgeTag, "onBridgeCreated '%s'", orEmpty(id));
    postId(ONDRIX_HOST_EVENT(onBridgeCreated), id, extraJson);
}

void MyBridgeNotifications::onBridgeCreateFailed(const char* id, const char* extraJson) {
    LOGD(kBridgeTag, "onBridgeCreateFailed '%s'", orEmpty(id));
    postId(ONDRIX_HOST_EVENT(onBridgeCreateFailed), id, extraJson);
}

void MyBridgeNotifications::onBridgeDeleted(const char* id, const char* extraJson) {
    LOGD(kBridgeTag, "onBridgeDeleted '%s'", orEmpty(id));
    postId(ONDRIX_HOST_EVENT(onBridgeDeleted), id, extraJson);
}

// ---------------------------------------------------------------------------
// MyVeskapointNotifications

void MyVeskapointNotifications::onVpLeafConnecting(const char* host, const char* detailJson) {
    LOGD(kVeskapointTag, "onVpLeafConnecting '%s'", orEmpty(host));
    postId(ONDRIX_HOST_EVENT(onVpLeafConnecting), host, detailJson);
}

void MyVeskapointNotifications::onVpLeafPausingConnectionAttempt(const char* host, const char* detailJson) {
    LOGD(kVeskapointTag, "onVpLeafPausingConnectionAttempt '%s'", orEmpty(host));
    postId(ONDRIX_HOST_EVENT(onVpLeafPausingConnectionAttempt), host, detailJson);
}

void MyVeskapointNotifications::onVpLeafConnected(const char* host, const char* detailJson) {
    LOGD(kVeskapointTag, "onVpLeafConnected '%s'", orEmpty(host));
    postId(ONDRIX_HOST_EVENT(onVpLeafConnected), host, detailJson);
}

void MyVeskapointNotifications::onVpLeafDisconnected(const char* host, const char* detailJson) {
    LOGD(kVeskapointTag, "onVpLeafDisconnected '%s'", orEmpty(host));
    postId(ONDRIX_HOST_EVENT(onVpLeafDisconnected), host, detailJson);
}

void MyVeskapointNotifications::onVpLeafRoundtripReport(const char* host, std::int32_t rtMs, std::int32_t rating,
                                                        const char* detailJson) {
    LOGD(kVeskapointTag, "onVpLeafRoundtripReport '%s'", orEmpty(host));
    postRoundtrip(ONDRIX_HOST_EVENT(onVpLeafRoundtripReport), host, rtMs, rating, detailJson);
}

// ---------------------------------------------------------------------------

MyEngineNotifications& myEngineNotifications() {
    static auto* const instance = new MyEngineNotifications();
    return *instance;
}

MyGroupNotifications& myGroupNotifications() {
    static auto* const instance = new MyGroupNotifications();
    return *instance;
}

MyBridgeNotifications& myBridgeNotifications() {
    static auto* const instance = new MyBridgeNotifications();
    return *instance;
}

MyVeskapointNotifications& myVeskapointNotifications() {
    static auto* const instance = new MyVeskapointNotifications();
    return *instance;
}

}  // namespace OndrixApi
