// The relay of group events: every IGroupNotifications method copies its
// arguments and posts a task named after itself to "engineMainQ"; the task
// applies the event's rule (the group still exists, a join or a transmission
// is reported once, a blob is meant for this node) and calls the group
// subscriber's method of the same name.
#include <cstring>
#include <string>
#include <vector>

#include "config/Group.h"
#include "config/PresenceDescriptor.h"
#include "config/TransmissionRecords.h"
#include "engine/Engine.h"
#include "engine/EngineTag.h"
#include "foundation/Logger.h"
#include "foundation/TaskExecutor.h"
#include "foundation/Uuid.h"
#include "group/ArgumentLog.h"
#include "group/Group.h"

namespace {

std::string textOf(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

std::vector<std::uint8_t> bytesOf(const std::uint8_t* bytes, std::uint64_t size) {
    if (bytes == nullptr || size == 0) {
        return {};
    }
    return std::vector<std::uint8_t>(bytes, bytes + size);
}

// A delivered blob is for every node, or for this one.
bool blobIsForUs(const std::string& target, const std::uint8_t* ownNodeId) {
    std::uint8_t bytes[Utils::kUuidSize];
    if (target.empty() || !Utils::uuidFromString(target.c_str(), bytes) || Utils::isNullUuid(bytes)) {
        return true;
    }
    return std::memcmp(bytes, ownNodeId, sizeof(bytes)) == 0;
}

}  // namespace

void Engine::postGroupEvent(const char* taskName, UniqueFunction<void()> body) {
    if (TaskExecutor* executor = engineMainQ_.get(); executor != nullptr) {
        executor->submit(taskName, std::move(body));
    }
}

void Engine::relayIfGroupExists(const char* taskName, const char* id,
                                UniqueFunction<void(IGroupNotifications&, const std::string&)> deliver) {
    postGroupEvent(taskName, [this, groupId = textOf(id), deliver = std::move(deliver)]() mutable {
        if (getGroup(groupId) != nullptr && groupSubscriber_ != nullptr) {
            deliver(*groupSubscriber_, groupId);
        }
    });
}

// (id, extra) events delivered while the group exists.
#define ONDRIX_RELAY_LOOKUP(event)                                                                              \
    void Engine::event(const char* id, const char* extraJson) {                                                 \
        relayIfGroupExists(#event, id, [extra = textOf(extraJson)](IGroupNotifications& s, const std::string& g) { \
            s.event(g.c_str(), extra.c_str());                                                                  \
        });                                                                                                     \
    }

// (id, json, extra) events delivered while the group exists.
#define ONDRIX_RELAY_LOOKUP_JSON(event)                                                                           \
    void Engine::event(const char* id, const char* json, const char* extraJson) {                                 \
        relayIfGroupExists(#event, id,                                                                            \
                           [text = textOf(json), extra = textOf(extraJson)](IGroupNotifications& s,               \
                                                                            const std::string& g) {               \
                               s.event(g.c_str(), text.c_str(), extra.c_str());                                  \
                           });                                                                                    \
    }

// (id, json, extra) events delivered whether or not the group exists; their
// text is logged at debug level as it is raised.
#define ONDRIX_RELAY_DIRECT_JSON(event)                                                                           \
    void Engine::event(const char* id, const char* json, const char* extraJson) {                                 \
        if (isLoggable(ILogger::kDebug)) {                                                                        \
            LOGD(kEngineTag, "{%p} " #event " %s, '%s'", static_cast<void*>(this), textOf(id).c_str(),            \
                 textOf(json).c_str());                                                                           \
        }                                                                                                         \
        postGroupEvent(#event, [this, groupId = textOf(id), text = textOf(json), extra = textOf(extraJson)] {    \
            if (groupSubscriber_ != nullptr) {                                                                    \
                groupSubscriber_->event(groupId.c_str(), text.c_str(), extra.c_str());                           \
            }                                                                                                     \
        });                                                                                                       \
    }

ONDRIX_RELAY_LOOKUP(onGroupCreated)
ONDRIX_RELAY_LOOKUP(onGroupCreateFailed)
ONDRIX_RELAY_LOOKUP(onGroupDeleted)
ONDRIX_RELAY_LOOKUP(onGroupConnectFailed)
ONDRIX_RELAY_LOOKUP(onGroupDisconnected)
ONDRIX_RELAY_LOOKUP(onGroupJoinFailed)
ONDRIX_RELAY_LOOKUP(onGroupTxFailed)
ONDRIX_RELAY_LOOKUP(onGroupTxUsurpedByPriority)
ONDRIX_RELAY_LOOKUP(onGroupMaxTxTimeExceeded)
ONDRIX_RELAY_LOOKUP(onGroupRxStarted)
ONDRIX_RELAY_LOOKUP(onGroupRxEnded)
ONDRIX_RELAY_LOOKUP_JSON(onGroupRxSpeakersChanged)
ONDRIX_RELAY_LOOKUP(onGroupRxMuted)
ONDRIX_RELAY_LOOKUP(onGroupRxUnmuted)
ONDRIX_RELAY_LOOKUP(onGroupTxMuted)
ONDRIX_RELAY_LOOKUP(onGroupTxUnmuted)
ONDRIX_RELAY_LOOKUP(onGroupBlobSent)
ONDRIX_RELAY_LOOKUP(onGroupBlobSendFailed)
ONDRIX_RELAY_LOOKUP(onGroupRtpSent)
ONDRIX_RELAY_LOOKUP(onGroupRtpSendFailed)
ONDRIX_RELAY_LOOKUP(onGroupRawSent)
ONDRIX_RELAY_LOOKUP(onGroupRawSendFailed)
ONDRIX_RELAY_LOOKUP_JSON(onGroupTimelineReport)
ONDRIX_RELAY_LOOKUP(onGroupTimelineReportFailed)
ONDRIX_RELAY_LOOKUP(onGroupHealthReportFailed)
ONDRIX_RELAY_LOOKUP(onGroupStatsReportFailed)
ONDRIX_RELAY_LOOKUP_JSON(onGroupRxDtmf)
ONDRIX_RELAY_LOOKUP(onGroupReconfigured)
ONDRIX_RELAY_LOOKUP(onGroupReconfigurationFailed)
ONDRIX_RELAY_DIRECT_JSON(onGroupTimelineEventStarted)
ONDRIX_RELAY_DIRECT_JSON(onGroupTimelineEventUpdated)
ONDRIX_RELAY_DIRECT_JSON(onGroupTimelineEventEnded)
ONDRIX_RELAY_DIRECT_JSON(onGroupTimelineGroomed)
ONDRIX_RELAY_DIRECT_JSON(onGroupHealthReport)
ONDRIX_RELAY_DIRECT_JSON(onGroupStatsReport)

#undef ONDRIX_RELAY_LOOKUP
#undef ONDRIX_RELAY_LOOKUP_JSON
#undef ONDRIX_RELAY_DIRECT_JSON

void Engine::onGroupConnected(const char* id, const char* extraJson) {
    postGroupEvent("onGroupConnected", [this, groupId = textOf(id), extra = textOf(extraJson)] {
        Group* group = getGroup(groupId);
        if (group == nullptr || groupSubscriber_ == nullptr) {
            return;
        }
        groupSubscriber_->onGroupConnected(groupId.c_str(), extra.c_str());
        if (group->isPresenceGroup()) {
            for (const auto& [otherId, other] : groupsById_) {
                updatePresenceForGroup(otherId);
            }
        }
    });
}

void Engine::onGroupJoined(const char* id, const char* extraJson) {
    postGroupEvent("onGroupJoined", [this, groupId = textOf(id), extra = textOf(extraJson)] {
        Group* group = getGroup(groupId);
        if (group == nullptr || groupSubscriber_ == nullptr || group->joinReported) {
            return;
        }
        group->joinReported = true;
        groupSubscriber_->onGroupJoined(groupId.c_str(), extra.c_str());
    });
}

void Engine::onGroupLeft(const char* id, const char* extraJson) {
    postGroupEvent("onGroupLeft", [this, groupId = textOf(id), extra = textOf(extraJson)] {
        Group* group = getGroup(groupId);
        if (group == nullptr || groupSubscriber_ == nullptr || !group->joinReported) {
            return;
        }
        group->joinReported = false;
        groupSubscriber_->onGroupLeft(groupId.c_str(), extra.c_str());
    });
}

void Engine::onGroupTxStarted(const char* id, const char* extraJson) {
    postGroupEvent("onGroupTxStarted", [this, groupId = textOf(id), extra = textOf(extraJson)] {
        Group* group = getGroup(groupId);
        if (group == nullptr || groupSubscriber_ == nullptr || group->txReported) {
            return;
        }
        group->txReported = true;
        groupSubscriber_->onGroupTxStarted(groupId.c_str(), extra.c_str());
    });
}

void Engine::onGroupTxEnded(const char* id, const char* extraJson) {
    postGroupEvent("onGroupTxEnded", [this, groupId = textOf(id), extra = textOf(extraJson)] {
        Group* group = getGroup(groupId);
        if (group == nullptr || groupSubscriber_ == nullptr || !group->txReported) {
            return;
        }
        group->txReported = false;
        groupSubscriber_->onGroupTxEnded(groupId.c_str(), extra.c_str());
    });
}

void Engine::onGroupMembershipCountChanged(const char* id, std::uint64_t count, const char* extraJson) {
    relayIfGroupExists("onGroupMembershipCountChanged", id,
                       [count, extra = textOf(extraJson)](IGroupNotifications& s, const std::string& g) {
                           s.onGroupMembershipCountChanged(g.c_str(), count, extra.c_str());
                       });
}

void Engine::onGroupRxVolumeChanged(const char* id, std::int32_t left, std::int32_t right, const char* extraJson) {
    relayIfGroupExists("onGroupRxVolumeChanged", id,
                       [left, right, extra = textOf(extraJson)](IGroupNotifications& s, const std::string& g) {
                           s.onGroupRxVolumeChanged(g.c_str(), left, right, extra.c_str());
                       });
}

namespace {

// "<event>: <group> -> nid='<node>' (self|remote)" for a descriptor that
// parses; nothing otherwise.
void logNodeEvent(const char* event, const std::string& groupId, const std::string& json) {
    if (!isLoggable(ILogger::kDebug)) {
        return;
    }
    ConfigurationObjects::PresenceDescriptor descriptor;
    if (descriptor.deserialize(json.c_str())) {
        LOGD(kEngineTag, "%s: %s -> nid='%s'%s", event, groupId.c_str(), descriptor.identity.nodeId.c_str(),
             descriptor.self ? " (self)" : " (remote)");
    }
}

}  // namespace

#define ONDRIX_RELAY_NODE(event)                                                                                 \
    void Engine::event(const char* id, const char* json, const char* extraJson) {                                \
        postGroupEvent(#event, [this, groupId = textOf(id), text = textOf(json), extra = textOf(extraJson)] {   \
            logNodeEvent(#event, groupId, text);                                                                 \
            if (getGroup(groupId) != nullptr && groupSubscriber_ != nullptr) {                                  \
                groupSubscriber_->event(groupId.c_str(), text.c_str(), extra.c_str());                          \
            }                                                                                                    \
        });                                                                                                      \
    }

ONDRIX_RELAY_NODE(onGroupNodeDiscovered)
ONDRIX_RELAY_NODE(onGroupNodeRediscovered)
ONDRIX_RELAY_NODE(onGroupNodeUndiscovered)

#undef ONDRIX_RELAY_NODE

void Engine::onGroupAssetDiscovered(const char* id, const char* groupJson, const char* extraJson) {
    postGroupEvent("onGroupAssetDiscovered", [this, groupId = textOf(id), text = textOf(groupJson),
                                              extra = textOf(extraJson)] {
        LOGD(kEngineTag, "onGroupAssetDiscovered: %s", groupId.c_str());
        ConfigurationObjects::Group configuration;
        if (!configuration.deserialize(text.c_str())) {
            LOGE(kEngineTag, "onGroupAssetDiscovered: %s - cannot deserialize the group json", groupId.c_str());
            return;
        }
        if (getGroup(groupId) != nullptr) {
            LOGW(kEngineTag, "onGroupAssetDiscovered: %s - the group is already known", groupId.c_str());
            return;
        }
        if (groupSubscriber_ != nullptr) {
            groupSubscriber_->onGroupAssetDiscovered(groupId.c_str(), text.c_str(), extra.c_str());
        }
        createGroup(text.c_str());
    });
}

void Engine::onGroupAssetRediscovered(const char* id, const char* groupJson, const char* extraJson) {
    postGroupEvent("onGroupAssetRediscovered", [this, groupId = textOf(id), text = textOf(groupJson),
                                                extra = textOf(extraJson)] {
        LOGD(kEngineTag, "onGroupAssetRediscovered: %s", groupId.c_str());
        if (getGroup(groupId) == nullptr) {
            LOGW(kEngineTag, "onGroupAssetRediscovered: %s for an unknown group!", groupId.c_str());
            return;
        }
        if (groupSubscriber_ != nullptr) {
            groupSubscriber_->onGroupAssetRediscovered(groupId.c_str(), text.c_str(), extra.c_str());
        }
    });
}

void Engine::onGroupAssetUndiscovered(const char* id, const char* groupJson, const char* extraJson) {
    postGroupEvent("onGroupAssetUndiscovered", [this, groupId = textOf(id), text = textOf(groupJson),
                                                extra = textOf(extraJson)] {
        LOGD(kEngineTag, "onGroupAssetUndiscovered: %s", groupId.c_str());
        if (getGroup(groupId) == nullptr) {
            LOGD(kEngineTag, "onGroupAssetUndiscovered: %s for an unknown group!", groupId.c_str());
            return;
        }
        if (groupSubscriber_ != nullptr) {
            groupSubscriber_->onGroupAssetUndiscovered(groupId.c_str(), text.c_str(), extra.c_str());
        }
        deleteGroup(groupId.c_str());
    });
}

void Engine::onGroupBlobReceived(const char* id, const char* blobInfoJson, const std::uint8_t* bytes,
                                 std::uint64_t size, const char* extraJson) {
    postGroupEvent("onGroupBlobReceived", [this, groupId = textOf(id), info = textOf(blobInfoJson),
                                           payload = bytesOf(bytes, size), extra = textOf(extraJson)] {
        LOGD(kEngineTag, "onGroupBlobReceived: %s", groupId.c_str());
        if (getGroup(groupId) == nullptr) {
            LOGE(kEngineTag, "onGroupBlobReceived: %s for an unknown group!", groupId.c_str());
            return;
        }
        ConfigurationObjects::BlobInfo record;
        if (!record.deserialize(info.c_str())) {
            LOGW(kEngineTag, "onGroupBlobReceived: %s cannot deserialize blob info", groupId.c_str());
            return;
        }
        if (!blobIsForUs(record.target, nodeIdBytes_) || groupSubscriber_ == nullptr) {
            return;
        }
        groupSubscriber_->onGroupBlobReceived(groupId.c_str(), info.c_str(), payload.data(), payload.size(),
                                              extra.c_str());
    });
}

void Engine::onGroupRtpReceived(const char* id, const char* rtpHeaderJson, const std::uint8_t* bytes,
                                std::uint64_t size, const char* extraJson) {
    postGroupEvent("onGroupRtpReceived", [this, groupId = textOf(id), header = textOf(rtpHeaderJson),
                                          payload = bytesOf(bytes, size), extra = textOf(extraJson)] {
        LOGD(kEngineTag, "onGroupRtpReceived: %s", groupId.c_str());
        if (getGroup(groupId) == nullptr) {
            LOGE(kEngineTag, "onGroupRtpReceived: %s for an unknown group!", groupId.c_str());
            return;
        }
        if (groupSubscriber_ != nullptr) {
            groupSubscriber_->onGroupRtpReceived(groupId.c_str(), header.c_str(), payload.data(), payload.size(),
                                                 extra.c_str());
        }
    });
}

void Engine::onGroupRawReceived(const char* id, const std::uint8_t* bytes, std::uint64_t size,
                                const char* extraJson) {
    postGroupEvent("onGroupRawReceived", [this, groupId = textOf(id), payload = bytesOf(bytes, size),
                                          extra = textOf(extraJson)] {
        LOGD(kEngineTag, "onGroupRawReceived: %s", groupId.c_str());
        if (getGroup(groupId) == nullptr) {
            LOGE(kEngineTag, "onGroupRawReceived: %s for an unknown group!", groupId.c_str());
            return;
        }
        if (groupSubscriber_ != nullptr) {
            groupSubscriber_->onGroupRawReceived(groupId.c_str(), payload.data(), payload.size(), extra.c_str());
        }
    });
}
