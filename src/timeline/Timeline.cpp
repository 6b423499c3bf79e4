/*
 * Makes the timeline events of one group, holds talk spurts in a list until they end or are
 * removed, and passes their start, update and end to the notifier. A talk spurt is built by
 * makeEvent, listed by createEvent and filled in by beginTalkSpurt; takeListed drops it again. An
 * application event is built the same way but goes straight to its own save. The recursive mutex_
 * guards events_, while configure() replaces settings_ without it and so has to come before calls
 * from other threads.
 */
#include "timeline/Timeline.h"

#include <algorithm>
#include <utility>

#include "foundation/Clock.h"
#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "foundation/RateLimitedLines.h"
#include "foundation/StringUtils.h"
#include "foundation/TaskExecutor.h"
#include "foundation/Uuid.h"
#include "platform/Files.h"
#include "timeline/AudioRecordingBuffer.h"
#include "timeline/EventSaveQueue.h"
#include "timeline/IGroupTimelineEventNotifier.h"
#include "timeline/PendingEventSaves.h"

namespace {

constexpr const char* kTag = "Timeline";

}  // namespace

Timeline::Timeline(std::string groupId, std::string groupName)
    : groupId_(std::move(groupId)), groupName_(std::move(groupName)), lines_(std::make_shared<RateLimitedLines>()) {}

Timeline::~Timeline() {
    std::vector<RefPtr<TimelineEvent>> events;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        events.swap(events_);
    }
    // Released outside the mutex: a last release frees an audio buffer,
    // which returns its quota.
    events.clear();
}

void Timeline::configure(TimelineSettings settings) {
    settings_ = std::move(settings);
    // Events made after this call can count on a queue: a caller that gives none gets one private
    // to this timeline.
    if (settings_.saveQueue == nullptr) {
        settings_.saveQueue = std::make_shared<EventSaveQueue>();
    }
}

bool Timeline::isSigning() const {
    return !settings_.signingDisabled && settings_.signingKey != nullptr;
}

// With a storageRoot the group's folder is reached from it by groupId_, and storageDirectory is
// not used to open anything. A refusal is logged here, but the folder object is still returned, so
// the caller has to test ok().
Utils::OwnFolder Timeline::openStorageFolder() const {
    const std::string& folder = settings_.storageDirectory;
    const std::size_t slash = folder.rfind('/');
    Utils::OwnFolder opened;
    if (settings_.storageRoot != nullptr) {
        opened = settings_.storageRoot->child(groupId_, true);
    } else if (slash == std::string::npos || slash == 0) {
        // "g1" and "/g1" have no parent text before their last slash, so the path is opened in one
        // step.
        opened = Utils::OwnFolder::open(folder, true);
    } else {
        // Parent first, then the last component inside it: "/data/tl/g1" opens "/data/tl" and then
        // its child "g1".
        opened = Utils::OwnFolder::open(folder.substr(0, slash), true).child(folder.substr(slash + 1), true);
    }
    if (!opened.ok()) {
        lines_->write(ILogger::kError, kTag, "timeline folder '%s' %s: refused",
                      Utils::escapedForLog(opened.path(), 4096).c_str(), opened.problem().c_str());
    }
    return opened;
}

// The returned pointer is borrowed from the list. A caller that needs the event after it may have
// been taken off the list must hold its own reference, as beginTalkSpurt does.
TimelineEvent* Timeline::createEvent(std::uint32_t type, std::uint32_t payloadType, std::int32_t direction,
                                     std::uint64_t eventByteLimit) {
    RefPtr<TimelineEvent> event = makeEvent(type, payloadType, direction, eventByteLimit);
    // Read before the move below hands the reference to the list.
    TimelineEvent* listed = event.get();
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }
    markDirty();
    return listed;
}

// Builds an event without listing it. A refused storage folder does not stop it: the event is
// still made, and its uri falls back to the configured path.
RefPtr<TimelineEvent> Timeline::makeEvent(std::uint32_t type, std::uint32_t payloadType, std::int32_t direction,
                                          std::uint64_t eventByteLimit) {
    const std::string& folder = settings_.storageDirectory;
    Utils::OwnFolder opened;
    if (!folder.empty()) {
        opened = openStorageFolder();
    }
    RefPtr<TimelineEvent> event(new TimelineEvent());
    event->setTimeline(this);
    event->id = Utils::newUuidString();
    event->thisNodeId.setValue(settings_.thisNodeId);
    event->type = type;
    event->payloadType = payloadType;
    event->direction.setValue(direction);
    event->started = Utils::epochMs();
    event->groupId.setValue(groupId_);
    event->groupName.setValue(groupName_);
    if (!folder.empty()) {
        // The file is written through the folder's descriptor, which stays
        // with the folder when the data folder or the timeline root is
        // renamed: the uri names where the folder is now.
        std::string where = opened.ok() ? platform::currentFolderPath(opened.descriptor()) : std::string();
        if (where.empty()) {
            where = folder;
        }
        event->uri = "file://" + where + "/" + event->id +
                     (payloadType == TimelineEvent::kPayloadAudio ? ".wav" : ".json");
    }
    if (payloadType == TimelineEvent::kPayloadAudio) {
        RefPtr<AudioRecordingBuffer> buffer(new AudioRecordingBuffer());
        buffer->setQuotaManager(settings_.quotaManager);
        buffer->setEventByteLimit(eventByteLimit);
        // The same limiter that openStorageFolder writes its refusals through.
        buffer->setLines(lines_);
        event->setAudioBuffer(buffer.get());
    }
    event->markDirty();
    return event;
}

RefPtr<TimelineEvent> Timeline::beginTalkSpurt(const TalkSpurtInfo& info) {
    RefPtr<TimelineEvent> event(createEvent(
        TimelineEvent::kTypeTalkSpurt, info.recordAudio ? TimelineEvent::kPayloadAudio : TimelineEvent::kPayloadJson,
        info.direction, info.eventByteLimit));
    event->fromOutside = info.fromOutside;
    // From here to txId, an empty text or a zero means that the caller gave no value, and the
    // event's field is left as makeEvent made it.
    if (!info.alias.empty()) {
        event->setAlias(info.alias);
    }
    if (!info.nodeId.empty()) {
        event->nodeId.setValue(info.nodeId);
    }
    if (info.rxTxFlags != 0) {
        event->rxTxFlags.setValue(info.rxTxFlags);
    }
    if (info.rxTxPriority != 0) {
        event->rxTxPriority.setValue(info.rxTxPriority);
    }
    if (info.rxTxSubchannelTag != 0) {
        event->rxTxSubchannelTag.setValue(info.rxTxSubchannelTag);
    }
    if (info.txId != 0) {
        event->txId.setValue(info.txId);
    }
    // Null when recordAudio is false, since makeEvent attaches a buffer to audio payloads only.
    if (AudioRecordingBuffer* buffer = event->audioBuffer()) {
        // The format comes before reserve(), which is given only a time: 1000 ms amount to 32000
        // samples at 16000 Hz stereo, but to 16000 in mono.
        buffer->setFormat(info.sampleRate, info.channels);
        if (info.maxAudioTimeMs > 0) {
            buffer->reserve(info.maxAudioTimeMs);
        }
    }
    event->markDirty();
    if (info.saveAtStart) {
        // The result is not looked at, so a save that fails at the start does not keep the talk
        // spurt from being announced.
        event->save();
    }
    notifyEvent(kStarted, event->toJson(false).c_str());
    return event;
}

// Copies both inputs, so the caller may free them on return. A null json becomes an empty text,
// and null bytes an empty vector whatever length says.
RefPtr<TimelineEvent> Timeline::addApplicationEvent(const char* json, const std::uint8_t* bytes,
                                                    std::size_t length) {
    return addApplicationEvent(std::string(json != nullptr ? json : ""),
                               bytes != nullptr ? std::vector<std::uint8_t>(bytes, bytes + length)
                                                : std::vector<std::uint8_t>());
}

// The payload is not audio, so makeEvent attaches no buffer and the byte limit of 0 goes unused.
RefPtr<TimelineEvent> Timeline::addApplicationEvent(std::string json, std::vector<std::uint8_t> bytes) {
    // Not listed: nothing but its own save ever saves it, and grooming
    // leaves it alone by its mark.
    RefPtr<TimelineEvent> event =
        makeEvent(TimelineEvent::kTypeApplication, TimelineEvent::kPayloadJson, TimelineEvent::kDirectionHost, 0);
    // A note ends as it is added, whenever its file is written.
    event->ended = event->started;
    event->endAsNote(std::move(json), std::move(bytes));
    return event;
}

// Does nothing without a notifier or for an unknown kind. The callers in this class pass the text
// of a temporary string, so a notifier that needs the JSON after its call returns must copy it.
void Timeline::notifyEvent(std::int32_t kind, const char* json) {
    IGroupTimelineEventNotifier* notifier = settings_.notifier;
    if (notifier == nullptr) {
        return;
    }
    switch (kind) {
        case kStarted:
            notifier->onGroupTimelineEventStarted(groupId_.c_str(), json, nullptr);
            break;
        case kUpdated:
            notifier->onGroupTimelineEventUpdated(groupId_.c_str(), json, nullptr);
            break;
        case kEnded:
            notifier->onGroupTimelineEventEnded(groupId_.c_str(), json, nullptr);
            break;
        default:
            break;
    }
}

// The end is reported while the list still holds its reference. Dropping that reference may
// destroy the event, so nothing may touch it after takeListed unless the caller holds another. An
// event that is not listed is still reported.
void Timeline::onEventEnded(TimelineEvent* event) {
    notifyEvent(kEnded, event->endReportJson().c_str());
    takeListed(event);  // the list's reference goes here, outside the mutex
}

// Drops the list's reference without notifying; an event that is not listed is ignored.
void Timeline::removeEvent(TimelineEvent* event) {
    takeListed(event);
}

// Matches by address, not by id, and returns null when the event is not listed. The reference
// travels out by value, so a last release happens in the caller, after this lock is gone.
RefPtr<TimelineEvent> Timeline::takeListed(TimelineEvent* event) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto it = std::find_if(events_.begin(), events_.end(),
                                 [event](const RefPtr<TimelineEvent>& listed) { return listed.get() == event; });
    if (it == events_.end()) {
        return {};
    }
    RefPtr<TimelineEvent> taken = std::move(*it);
    events_.erase(it);
    return taken;
}

// The reference is copied under the lock, so the result stays valid even if another thread takes
// the event off the list at once. Application events are never found here, as they are not listed.
RefPtr<TimelineEvent> Timeline::findEvent(const std::string& eventId) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const RefPtr<TimelineEvent>& event : events_) {
        if (event->id == eventId) {
            return event;
        }
    }
    return {};
}

std::size_t Timeline::eventCount() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return events_.size();
}

bool Timeline::saveAllEvents() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Without a storage folder there is nothing to write, and a set saved_ stands for an earlier
    // pass in which every save succeeded; both count as success.
    if (settings_.storageDirectory.empty() || saved_.load(std::memory_order_acquire)) {
        return true;
    }
    bool allSaved = true;
    for (const RefPtr<TimelineEvent>& event : events_) {
        // save() stands to the left of && so that it runs for every event; with the operands
        // swapped, the first failure would skip all later ones.
        allSaved = event->save() && allSaved;
    }
    // One failed save stores false, so the next call goes through the list again.
    saved_.store(allSaved, std::memory_order_release);
    return allSaved;
}
