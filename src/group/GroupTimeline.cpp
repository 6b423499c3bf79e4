// Group: its timeline. Each transmission and each talker's talk spurt becomes
// an event (a signed WAVE file with the audio, or a JSON file when the group
// does not record audio); the host adds notes and queries the rows.
#include <string>
#include <utility>
#include <vector>

#include "config/EnginePolicy.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "group/Group.h"
#include "group/GroupTag.h"
#include "group/IGroupEngine.h"
#include "group/IGroupNotifications.h"
#include "group/InboundRtpProcessor.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineEvent.h"

// Runs on "engineMainQ" (configure).
void Group::acquireTimeline() {
    if (!configuration_.timeline.enabled) {
        return;
    }
    std::string refusal;
    timeline_ = engine_.getOrCreateGroupTimeline(id_, configuration_.name, refusal);
    if (timeline_.get() == nullptr) {
        configureLine(ILogger::kWarning, "configure: group '%s' records no timeline although it asks to: %s",
                      Utils::escapedForLog(id_).c_str(), Utils::escapedForLog(refusal, 4096).c_str());
    }
}

// Runs on "engineMainQ", or in the destructor.
void Group::releaseTimeline() {
    endTxTimelineEvent();
    for (const auto* processors : {&talkers_.active(), &talkers_.zombies()}) {
        for (auto& [ssrc, processor] : *processors) {
            processor->setTimelineRecording(false);
        }
    }
    timeline_.reset();
}

// The group's recording settings added to a talk spurt's talker details.
TalkSpurtInfo Group::withRecordingSettings(TalkSpurtInfo info) const {
    const auto& audio = engine_.policy().audio;
    const std::int32_t maxAudioTimeMs = configuration_.timeline.maxAudioTimeMs;
    info.recordAudio = configuration_.timeline.recordAudio;
    info.eventByteLimit = engine_.timelineAudioEventByteLimit();
    info.sampleRate = audio.internalRate;
    info.channels = audio.internalChannels;
    info.maxAudioTimeMs = maxAudioTimeMs > 0 ? static_cast<std::uint64_t>(maxAudioTimeMs) : 0;
    return info;
}

// The talker details are the transmission's: its flags, priority, tag and
// transaction id, the alias it sends and this node.
void Group::beginTxTimelineEvent() {
    if (timeline_.get() == nullptr) {
        return;
    }
    if (txEvent_.get() != nullptr) {
        LOGF(kGroupTag, "attempt to start a new tx timeline event while one is already in progress");
        timeline_->removeEvent(txEvent_.get());
        txEvent_.reset();
    }
    TalkSpurtInfo info;
    info.direction = TimelineEvent::kDirectionSent;
    info.alias = txParams_.alias;
    info.nodeId = engine_.identity().nodeId;
    info.rxTxFlags = txParams_.flags;
    info.rxTxPriority = txParams_.priority;
    info.rxTxSubchannelTag = txParams_.subchannelTag;
    info.txId = txParams_.txId;
    txEvent_ = timeline_->beginTalkSpurt(withRecordingSettings(info));
}

void Group::endTxTimelineEvent() {
    if (txEvent_.get() != nullptr) {
        txEvent_->end();
        txEvent_.reset();
    }
}

// Runs on "engineMainQ" (the receive task, under the processor's lock).
RefPtr<TimelineEvent> Group::beginReceivedTalkSpurt(const TalkSpurtInfo& talker) {
    if (timeline_.get() == nullptr) {
        return {};
    }
    TalkSpurtInfo info = withRecordingSettings(talker);
    info.saveAtStart = true;
    // Any sender on the network can start spurts at any rate: their saves
    // wait in the bounded backlog.
    info.fromOutside = true;
    return timeline_->beginTalkSpurt(info);
}

// Asked on "engineMainQ"; the query runs on the timeline's executor
// ("slowIo"), bounded in time and size, and its report goes to the host as it
// is, from there, through the engine's relay (delivered while the group
// exists).
void Group::requestTimelineReport(const char* queryJson) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    IGroupNotifications& notifications = engine_.groupNotifications();
    const bool queued =
        timeline_.get() != nullptr &&
        timeline_->submitQuery(queryJson != nullptr ? queryJson : "",
                               [&notifications, id = id_](const std::string& report) {
                                   notifications.onGroupTimelineReport(id.c_str(), report.c_str(), nullptr);
                               });
    if (!queued) {
        notifications.onGroupTimelineReportFailed(id_.c_str(), nullptr);
    }
}

void Group::addTimelineEvent(std::string eventJson, std::vector<std::uint8_t> bytes) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    LOGD(kGroupTag, "addTimelineEvent");
    if (timeline_.get() == nullptr) {
        return;
    }
    timeline_->addApplicationEvent(std::move(eventJson), std::move(bytes));
}

void Group::updateTimelineEvent() {
    LOGE(kGroupTag, "updateTimelineEvent is not supported at this time");
}

void Group::deleteTimelineEvent() {
    LOGE(kGroupTag, "deleteimelineEvent is not supported at this time");
}
