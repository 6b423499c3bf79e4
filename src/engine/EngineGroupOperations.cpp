// The engine's group operations: each copies its arguments and posts a task
// of its own name to "engineMainQ", whose body looks the group up and calls
// its operation; also the presence operations and PCM power tracking.
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "config/Group.h"
#include "config/GroupCreationDetail.h"
#include "config/GroupTxDetail.h"
#include "config/PresenceDescriptor.h"
#include "engine/Engine.h"
#include "engine/EngineTag.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "foundation/TaskExecutor.h"
#include "group/Group.h"

namespace {

// A null id becomes the empty string and goes through the lookup like any other id. For
// updatePresenceDescriptor the empty id has a meaning of its own: all presence groups.
std::string textOf(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

// The 100 ms PCM power-level report.
constexpr std::uint64_t kPcmPowerIntervalNs = 100000000;

}  // namespace

// The common path of most operations here: exactly one of the two functions is used, body with the
// group found or missing with the id that was not. Both run on "engineMainQ", after the caller has
// returned, so a caller learns of a failure through the subscriber alone.
void Engine::postGroupTask(const char* taskName, const char* id, UniqueFunction<void(Group&)> body,
                           UniqueFunction<void(const std::string&)> missing) {
    // taskName is captured as a bare pointer and read when the task runs, so it must outlive the
    // task. The callers pass string literals, which do.
    engineMainQ_->submit(taskName, [this, taskName, groupId = textOf(id), body = std::move(body),
                                    missing = std::move(missing)]() mutable {
        // Looked up inside the task, so operations posted earlier, such as a deletion, have taken
        // effect. The pointer is meant for this task only and must not be kept.
        Group* group = getGroup(groupId);
        if (group == nullptr) {
            LOGW(kEngineTag, "%s/group '%s' not found", taskName, Utils::escapedForLog(groupId).c_str());
            // Operations that have no failure event pass no function; for them the warning above
            // is all that remains of the call.
            if (missing) {
                missing(groupId);
            }
            return;
        }
        body(*group);
    });
}

void Engine::joinGroup(const char* id) {
    postGroupTask(
        "joinGroup", id,
        [](Group& group) {
            LOGD(kEngineTag, "joinGroup/joining group '%s'", Utils::escapedForLog(group.id()).c_str());
            group.join();
        },
        [this](const std::string& groupId) {
            // The failure goes out with a null detail here, not with the empty string that the
            // event relays deliver, so a subscriber has to cope with both.
            if (groupSubscriber_ != nullptr) {
                groupSubscriber_->onGroupJoinFailed(groupId.c_str(), nullptr);
            }
        });
}

void Engine::leaveGroup(const char* id) {
    // The work sits in a step of its own that expects to be on the queue, so code already running
    // there can leave a group without posting again.
    engineMainQ_->submit("leaveGroup", [this, groupId = textOf(id)] { leaveGroupStep(groupId); });
}

// Runs on "engineMainQ".
void Engine::leaveGroupStep(const std::string& id) {
    ONDRIX_DCHECK_ON(engineMainQ_);
    Group* group = getGroup(id);
    if (group == nullptr) {
        LOGW(kEngineTag, "leaveGroup/group '%s' not found", Utils::escapedForLog(id).c_str());
        return;
    }
    LOGD(kEngineTag, "leaveGroup/leaving group '%s'", Utils::escapedForLog(id).c_str());
    group->leave(true);
    // The host hears of a leave just when it had heard of the join. Leaving a group whose join was
    // not reported still calls leave, but sends no event.
    if (group->joinReported) {
        // Cleared before the report and even without a subscriber. An onGroupLeft relayed later
        // for this leave compares false with false in relayReportedOnce and goes no further.
        group->joinReported = false;
        if (groupSubscriber_ != nullptr) {
            groupSubscriber_->onGroupLeft(id.c_str(), nullptr);
        }
    }
}

void Engine::reconfigureGroup(const char* id, const char* groupJson) {
    engineMainQ_->submit("reconfigureGroup", [this, groupId = textOf(id), text = textOf(groupJson)] {
        // Collects the outcome on every path: status -3 for a text that does not parse, -6 for a
        // missing group, and otherwise what Group::reconfigure writes into it through the
        // reference.
        ConfigurationObjects::GroupReconfigurationDetail detail;
        ConfigurationObjects::Group configuration;
        bool succeeded = false;
        try {
            // The text is tested before the group is looked up, so a bad text for a missing group
            // is answered with -3 and not with -6.
            if (!configuration.deserialize(text.c_str())) {
                LOGW(kEngineTag, "reconfigureGroup/group '%s': cannot deserialize group object (%s)",
                     Utils::escapedForLog(groupId).c_str(), ConfigurationObjects::describeGroupTextFault(text).c_str());
                detail.status = -3;
            } else if (Group* group = getGroup(groupId); group == nullptr) {
                LOGW(kEngineTag, "reconfigureGroup/group '%s' not found", Utils::escapedForLog(groupId).c_str());
                detail.status = -6;
            } else {
                LOGD(kEngineTag, "reconfigureGroup group '%s'", Utils::escapedForLog(groupId).c_str());
                succeeded = group->reconfigure(configuration, detail.status);
            }
        } catch (...) {
            // An exception is turned into the failure event, so the host still gets its answer and
            // nothing is thrown into the queue. The status is whatever had been set by then.
            succeeded = false;
        }
        // Set after the try block, so the id is there on the failed paths too.
        detail.id = groupId;
        if (groupSubscriber_ == nullptr) {
            return;
        }
        const std::string wrapped = detail.serializeWrapped(-1);
        // With a subscriber present exactly one of the two events follows each request, so the
        // host can pair answers with its calls.
        if (succeeded) {
            groupSubscriber_->onGroupReconfigured(groupId.c_str(), wrapped.c_str());
        } else {
            groupSubscriber_->onGroupReconfigurationFailed(groupId.c_str(), wrapped.c_str());
        }
    });
}

namespace {

// onGroupTxFailed with {id, status -9} for a begin on a missing group.
UniqueFunction<void(const std::string&)> beginFailure(IGroupNotifications* const& subscriber) {
    // Takes and captures a reference to the pointer, not its value: the null test sees the
    // subscriber of the moment the task runs, not that of the call. The pointer passed in must
    // therefore outlive the task, as a member of the engine can and a local could not.
    return [&subscriber](const std::string& groupId) {
        if (subscriber == nullptr) {
            return;
        }
        ConfigurationObjects::GroupTxDetail detail;
        detail.id = groupId;
        detail.status = ConfigurationObjects::GroupTxDetail::kGroupNotFound;
        const std::string wrapped = detail.serializeWrapped(-1);
        subscriber->onGroupTxFailed(groupId.c_str(), wrapped.c_str());
    };
}

}  // namespace

void Engine::beginGroupTx(const char* id, std::int32_t priority, std::uint32_t flags) {
    // Both starts, this one and the advanced one, report a missing group through beginFailure, so
    // the host sees the same onGroupTxFailed for either.
    postGroupTask(
        "beginGroupTx", id,
        [priority, flags](Group& group) {
            LOGD(kEngineTag, "beginGroupTx/starting tx on group '%s' with priority %d",
                 Utils::escapedForLog(group.id()).c_str(), priority);
            group.beginTx(priority, flags);
        },
        beginFailure(groupSubscriber_));
}

void Engine::beginGroupTxAdvanced(const char* id, const char* paramsJson, bool reBegin) {
    postGroupTask(
        "beginGroupTxAdvanced", id,
        [params = textOf(paramsJson), reBegin](Group& group) {
            LOGD(kEngineTag, "beginGroupTxAdvanced/starting tx on group '%s'",
                 Utils::escapedForLog(group.id()).c_str());
            group.beginTxAdvanced(params.c_str(), reBegin);
        },
        beginFailure(groupSubscriber_));
}

void Engine::endGroupTx(const char* id) {
    postGroupTask("endGroupTx", id, [this](Group& group) {
        LOGD(kEngineTag, "endGroupTx/ending tx on group '%s'", Utils::escapedForLog(group.id()).c_str());
        // Ended first, reported second: the host is told that the transmission is over after the
        // group has been asked to end it.
        group.endTx(ConfigurationObjects::GroupTxDetail::kEnded);
        // No end is reported for a transmission whose start the host did not hear of; endTx has
        // been called in either case.
        if (!group.txReported) {
            return;
        }
        // Cleared before the report, so that an onGroupTxEnded arriving from the group through the
        // relay is seen as a repeat and dropped.
        group.txReported = false;
        if (groupSubscriber_ != nullptr) {
            ConfigurationObjects::GroupTxDetail detail;
            detail.id = group.id();
            detail.status = ConfigurationObjects::GroupTxDetail::kEnded;
            const std::string wrapped = detail.serializeWrapped(-1);
            groupSubscriber_->onGroupTxEnded(group.id().c_str(), wrapped.c_str());
        }
    });
}

// This and the next operations up to the RTP handlers have no failure event: for a missing group
// postGroupTask writes its warning and the host is not told.
void Engine::muteGroupRx(const char* id) {
    postGroupTask("muteGroupRx", id, [](Group& group) {
        LOGD(kEngineTag, "muteGroupRx/mute rx on group '%s'", Utils::escapedForLog(group.id()).c_str());
        group.muteRx();
    });
}

void Engine::unmuteGroupRx(const char* id) {
    postGroupTask("unmuteGroupRx", id, [](Group& group) {
        LOGD(kEngineTag, "unmuteGroupRx/unmute rx on group '%s'", Utils::escapedForLog(group.id()).c_str());
        group.unmuteRx();
    });
}

void Engine::muteGroupTx(const char* id) {
    postGroupTask("muteGroupTx", id, [](Group& group) {
        LOGD(kEngineTag, "muteGroupTx/mute tx on group '%s'", Utils::escapedForLog(group.id()).c_str());
        group.muteTx();
    });
}

void Engine::unmuteGroupTx(const char* id) {
    postGroupTask("unmuteGroupTx", id, [](Group& group) {
        LOGD(kEngineTag, "unmuteGroupTx/unmute tx on group '%s'", Utils::escapedForLog(group.id()).c_str());
        group.unmuteTx();
    });
}

void Engine::setGroupRxTag(const char* id, std::uint16_t tag) {
    postGroupTask("setGroupRxTag", id, [tag](Group& group) {
        LOGD(kEngineTag, "setGroupRxTag/set rx tag on group '%s'", Utils::escapedForLog(group.id()).c_str());
        group.setRxTag(tag);
    });
}

// The two values are captured by copy and handed to the group as given; no range is applied on the
// way.
void Engine::setGroupRxVolume(const char* id, std::int32_t left, std::int32_t right) {
    postGroupTask("setGroupRxVolume", id, [left, right](Group& group) {
        LOGD(kEngineTag, "setGroupRxVolume/set rx volume on group '%s' : %d,%d",
             Utils::escapedForLog(group.id()).c_str(), left, right);
        group.setRxVolume(left, right);
    });
}

void Engine::setGroupRules(const char* id, const char* rulesJson) {
    postGroupTask("setGroupRules", id, [rules = textOf(rulesJson)](Group& group) {
        LOGD(kEngineTag, "setGroupRules setting rules on group '%s'", Utils::escapedForLog(group.id()).c_str());
        group.setRules(rules.c_str());
    });
}

void Engine::sendGroupBlob(const char* id, std::vector<std::uint8_t> bytes, const char* blobInfoJson) {
    // The vector arrives by value and is moved into the task, so the payload is not copied again
    // here. The task keeps it alive while the group reads it through the bare pointer, which ends
    // with the task. The raw and RTP sends do the same.
    postGroupTask("sendGroupBlob", id, [bytes = std::move(bytes), info = textOf(blobInfoJson)](Group& group) {
        LOGD(kEngineTag, "sendGroupBlob/send blob of %zu bytes on group '%s'", bytes.size(),
             Utils::escapedForLog(group.id()).c_str());
        group.sendBlob(bytes.data(), bytes.size(), info.c_str(), false);
    });
}

void Engine::sendGroupRaw(const char* id, std::vector<std::uint8_t> bytes, const char* paramsJson) {
    postGroupTask("sendGroupRaw", id, [bytes = std::move(bytes), params = textOf(paramsJson)](Group& group) {
        LOGD(kEngineTag, "sendGroupRaw/send raw payload of %zu bytes on group '%s'", bytes.size(),
             Utils::escapedForLog(group.id()).c_str());
        group.sendRaw(bytes.data(), bytes.size(), params.c_str(), false);
    });
}

void Engine::sendGroupRtp(const char* id, std::vector<std::uint8_t> bytes, const char* rtpHeaderJson) {
    postGroupTask("sendGroupRtp", id, [bytes = std::move(bytes), header = textOf(rtpHeaderJson)](Group& group) {
        LOGD(kEngineTag, "sendGroupRtp/send rtp payload of %zu bytes on group '%s'", bytes.size(),
             Utils::escapedForLog(group.id()).c_str());
        group.sendRtp(bytes.data(), bytes.size(), header.c_str());
    });
}

void Engine::registerGroupRtpHandler(const char* id, std::uint16_t payloadId) {
    // The cast is for the format alone: %u expects an unsigned int, and the group receives the
    // 16-bit value.
    postGroupTask("registerGroupRtpHandler", id, [payloadId](Group& group) {
        LOGD(kEngineTag, "registerGroupRtpHandler/register payload ID %u on group '%s'",
             static_cast<unsigned>(payloadId), Utils::escapedForLog(group.id()).c_str());
        group.registerPayloadId(payloadId);
    });
}

void Engine::unregisterGroupRtpHandler(const char* id, std::uint16_t payloadId) {
    postGroupTask("unregisterGroupRtpHandler", id, [payloadId](Group& group) {
        LOGD(kEngineTag, "unregisterGroupRtpHandler/unregister payload ID %u on group '%s'",
             static_cast<unsigned>(payloadId), Utils::escapedForLog(group.id()).c_str());
        group.unregisterPayloadId(payloadId);
    });
}

void Engine::requestGroupStatsReport(const char* id) {
    // Written on the caller's thread before the post, so the log shows when the request was made
    // even if the queue is behind.
    LOGD(kEngineTag, "{%p} requestGroupStatsReport %s", static_cast<void*>(this),
         Utils::escapedForLog(textOf(id)).c_str());
    postGroupTask(
        "requestGroupStatsReport", id, [](Group& group) { group.requestStatsReport(); },
        [this](const std::string& groupId) {
            // A request for a missing group is answered at once with the failure event and a null
            // detail, so that the host does not wait for a report that no group will make. The
            // health and timeline requests follow the same rule.
            if (groupSubscriber_ != nullptr) {
                groupSubscriber_->onGroupStatsReportFailed(groupId.c_str(), nullptr);
            }
        });
}

void Engine::requestGroupHealthReport(const char* id) {
    LOGD(kEngineTag, "{%p} requestGroupHealthReport %s", static_cast<void*>(this),
         Utils::escapedForLog(textOf(id)).c_str());
    postGroupTask(
        "requestGroupHealthReport", id, [](Group& group) { group.requestHealthReport(); },
        [this](const std::string& groupId) {
            if (groupSubscriber_ != nullptr) {
                groupSubscriber_->onGroupHealthReportFailed(groupId.c_str(), nullptr);
            }
        });
}

// Goes through postGroupEvent and not postGroupTask, which also means that a count arriving when
// there is no main queue is dropped.
void Engine::countHostNotificationsDropped(const std::string& id, std::uint64_t count) {
    // A group deleted meanwhile takes its count with it, without the
    // warning of a missing group.
    postGroupEvent("countHostNotificationsDropped", [this, id, count] {
        if (Group* group = getGroup(id); group != nullptr) {
            group->countHostNotificationsDropped(count);
        }
    });
}

void Engine::requestGroupTimelineReport(const char* id, const char* queryJson) {
    // The query text is copied for the task, since the caller's pointer need not be valid when the
    // queue gets to it.
    LOGD(kEngineTag, "{%p} requestGroupTimelineReport %s", static_cast<void*>(this),
         Utils::escapedForLog(textOf(id)).c_str());
    postGroupTask(
        "requestGroupTimelineReport", id,
        [query = textOf(queryJson)](Group& group) { group.requestTimelineReport(query.c_str()); },
        [this](const std::string& groupId) {
            if (groupSubscriber_ != nullptr) {
                groupSubscriber_->onGroupTimelineReportFailed(groupId.c_str(), nullptr);
            }
        });
}

void Engine::addGroupTimelineEvent(const char* id, const char* eventJson, std::vector<std::uint8_t> bytes) {
    LOGD(kEngineTag, "{%p} addGroupTimelineEvent %s", static_cast<void*>(this),
         Utils::escapedForLog(textOf(id)).c_str());
    postGroupTask("addGroupTimelineEvent", id,
                  [event = textOf(eventJson), bytes = std::move(bytes)](Group& group) mutable {
                      // Event and bytes are moved out, which hands them to the group without a
                      // further copy and leaves the task's own members empty. That works because a
                      // task runs its body once.
                      group.addTimelineEvent(std::move(event), std::move(bytes));
                  });
}

void Engine::updateGroupTimelineEvent(const char* id, const char* /*eventJson*/, std::vector<std::uint8_t> bytes) {
    LOGD(kEngineTag, "{%p} updateGroupTimelineEvent %s", static_cast<void*>(this),
         Utils::escapedForLog(textOf(id)).c_str());
    postGroupTask("updateGroupTimelineEvent", id,
                  [bytes = std::move(bytes)](Group& group) { group.updateTimelineEvent(); });
}

void Engine::deleteGroupTimelineEvent(const char* id, const char* /*eventId*/) {
    LOGD(kEngineTag, "{%p} deleteGroupTimelineEvent %s", static_cast<void*>(this),
         Utils::escapedForLog(textOf(id)).c_str());
    postGroupTask("deleteGroupTimelineEvent", id, [](Group& group) { group.deleteTimelineEvent(); });
}

void Engine::onNotifyGroupInboundRtpProcessorDrained(const char* id, std::uint32_t ssrc) {
    // The notification can arrive after the group was deleted; then it ends in the warning, as
    // there is nothing left to notify.
    engineMainQ_->submit("onNotifyGroupInboundRtpProcessorDrained", [this, groupId = textOf(id), ssrc] {
        Group* group = getGroup(groupId);
        if (group == nullptr) {
            LOGW(kEngineTag, "onNotifyInboundRtpProcessorDrained '%s' not found",
                 Utils::escapedForLog(groupId).c_str());
            return;
        }
        LOGD(kEngineTag, "onNotifyInboundRtpProcessorDrained on group '%s' for ssrc %u",
             Utils::escapedForLog(groupId).c_str(), ssrc);
        group->notifyInboundRtpProcessorDrained(ssrc);
    });
}

// --- PCM power tracking ---

void Engine::beginGroupPcmPowerTracking(const char* id) {
    postGroupTask("beginGroupPcmPowerTracking", id, [this](Group& group) {
        LOGD(kEngineTag, "beginGroupPcmPowerTracking/starting pcm power tracking on group '%s'",
             Utils::escapedForLog(group.id()).c_str());
        // Both directions are switched together, and before the timer is considered, so the first
        // tick already finds the group tracking.
        group.setInboundPcmPowerTracking(true);
        group.setOutboundPcmPowerTracking(true);
        // One timer serves all groups. The flag keeps a second group, or a repeated begin on the
        // same one, from registering the engine again; every tick walks the whole table anyway.
        if (!pcmPowerTimerRegistered_) {
            LOGD(kEngineTag, "beginGroupPcmPowerTracking/no existing pcm power tracking, starting timer");
            pcmPowerTimerRegistered_ = true;
            registerCoreTimerNotification(this, kPcmPowerIntervalNs);
        }
    });
}

void Engine::endGroupPcmPowerTracking(const char* id) {
    postGroupTask("endGroupPcmPowerTracking", id, [this](Group& group) {
        LOGD(kEngineTag, "endGroupPcmPowerTracking/ending pcm power tracking on group '%s'",
             Utils::escapedForLog(group.id()).c_str());
        // Must come before the check for remaining users: with its tracking still on, this group
        // would count as one itself and the timer would go on.
        group.setInboundPcmPowerTracking(false);
        group.setOutboundPcmPowerTracking(false);
        stopPcmPowerTrackingIfUnused();
    });
}

// Stops the shared timer once no group in the table tracks any more. With groups A and B tracking,
// ending A finds B and returns; ending B finds none and unregisters.
void Engine::stopPcmPowerTrackingIfUnused() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    if (!pcmPowerTimerRegistered_) {
        return;
    }
    for (const auto& [groupId, group] : groupsById_) {
        if (group->tracksPcmPower()) {
            return;
        }
    }
    LOGD(kEngineTag, "endGroupPcmPowerTracking/no more pcm power tracking, stopping timer");
    pcmPowerTimerRegistered_ = false;
    // Takes the same listener and period as the registration in beginGroupPcmPowerTracking; the
    // two calls have to be changed together.
    unregisterCoreTimerNotification(this, kPcmPowerIntervalNs);
}

// Runs on "engineMainQ" (the core timers' fan-out).
void Engine::onHighResTimerTick(std::uint64_t /*periodNs*/, std::uint64_t /*value*/) {
    ONDRIX_DCHECK_ON(engineMainQ_);
    // One array with an object for each tracking group, holding its id and its two levels. Groups
    // without tracking are left out, and when none is tracking the report is an empty array, not
    // silence.
    nlohmann::json report = nlohmann::json::array();
    for (const auto& [groupId, group] : groupsById_) {
        if (group->tracksPcmPower()) {
            report.push_back(
                {{"id", groupId}, {"in", group->getInboundPcmPowerLevel()}, {"out", group->getOutboundPcmPowerLevel()}});
        }
    }
    // An indent of -1 gives one compact line. The replace handler matters for ids that are not
    // valid UTF-8: by default dump would throw on them, here the bad bytes become the replacement
    // character and the other groups' levels still get out.
    const std::string text = report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    onEngineGroupByGroupPcmPowerLevels(text.c_str());
}

// --- Presence ---

bool Engine::updatePresenceDescriptor(const char* id, const char* descriptorJson, bool force) {
    engineMainQ_->submit("updatePresenceDescriptor", [this, groupId = textOf(id), text = textOf(descriptorJson),
                                                      force] {
        ConfigurationObjects::PresenceDescriptor descriptor;
        // The text is parsed in the task, once for all the groups it goes to. A bad one shows up
        // in the log alone, since the caller has long had its result.
        if (!descriptor.deserialize(text.c_str())) {
            LOGD(kEngineTag, "updatePresenceDescriptor exception detected");
            return;
        }
        for (const auto& [presenceId, group] : groupsById_) {
            // An empty id selects every presence group, any other id just the one it names. An id
            // that belongs to a group of another kind matches nothing.
            if (group->isPresenceGroup() && (groupId.empty() || groupId == presenceId)) {
                group->updatePresenceDescriptor(descriptor, force);
            }
        }
    });
    // Says that the update was posted, not that the descriptor was valid or that a presence group
    // took it.
    return true;
}

// Describes one group to the presence groups. The state is read when the task runs and not when it
// is posted, so several requests in a row send the latest state and not a series of old ones.
void Engine::updatePresenceForGroup(const std::string& id) {
    engineMainQ_->submit("updatePresenceForGroup", [this, groupId = id] {
        Group* described = getGroup(groupId);
        if (described == nullptr) {
            return;
        }
        ConfigurationObjects::PresenceDescriptorGroupItem item;
        item.groupId = groupId;
        // A bit mask: 0x1 joined, 0x2 connected, 0x4 muted. An audio group that is joined,
        // connected and has its transmit side muted gives 0x1 + 0x2 + 0x4 = 7; the same group
        // unmuted gives 3.
        std::uint16_t status = 0;
        if (described->isJoined()) {
            status |= 0x1;
        }
        if (described->isConnected()) {
            status |= 0x2;
        }
        // Mute state and alias are filled in for audio groups alone; for any other group bit 0x4
        // stays clear and the alias keeps its default.
        if (described->isAudioGroup()) {
            // One bit stands for both directions, so a reader of the status cannot tell a muted
            // receive side from a muted transmit side.
            if (described->isRxMuted() || described->isTxMuted()) {
                status |= 0x4;
            }
            item.alias = described->configuration().alias;
        }
        item.status = status;
        for (const auto& [presenceId, group] : groupsById_) {
            // The item goes just to presence groups that the described group has an affinity to.
            // With no such group the item is built and dropped.
            if (group->isPresenceGroup() && described->hasPresenceGroupAffinity(presenceId)) {
                group->updatePresenceGroupItem(item);
            }
        }
    });
}
