#include "timeline/TimelineEvent.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "config/JsonText.h"
#include "config/RecordFields.h"
#include "foundation/Clock.h"
#include "foundation/Encoding.h"
#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "foundation/RateLimitedLines.h"
#include "foundation/StringUtils.h"
#include "foundation/TaskExecutor.h"
#include "platform/AtomicFile.h"
#include "timeline/DbUtils.h"
#include "timeline/EventEnvelopeReader.h"
#include "timeline/EventSaveQueue.h"
#include "timeline/EventSigner.h"
#include "timeline/IQuotaManager.h"
#include "timeline/ITimelineStore.h"
#include "timeline/PendingEventSaves.h"
#include "timeline/RiffUtils.h"
#include "timeline/SaveOutcome.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineRow.h"

namespace {

constexpr const char* kTag = "TimelineEvent";
constexpr const char* kFileScheme = "file://";
// Event files are their owner's alone.
constexpr unsigned kEventFileMode = 0600;

// Compact text; text that is not UTF-8 is replaced rather than failing the
// whole event.
std::string compactText(const nlohmann::json& value) {
    try {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "{}";
    }
}

template <typename T>
void copyField(const TimelineEventField<T>& field, T& value, bool& present) {
    value = field.value;
    present = field.present;
}

void readText(const nlohmann::json& source, TimelineEventField<std::string>& field) {
    const nlohmann::json* value = ConfigurationObjects::FieldDetail::findKey(source, field.key);
    if (value != nullptr && value->is_string()) {
        field.setValue(value->get<std::string>());
    }
}

// A number read as an integer of `Read`'s width, stored in the field's type.
template <typename Read, typename T>
void readNumber(const nlohmann::json& source, TimelineEventField<T>& field) {
    const nlohmann::json* value = ConfigurationObjects::FieldDetail::findKey(source, field.key);
    Read read = 0;
    if (value != nullptr && ConfigurationObjects::FieldDetail::readInteger(*value, false, read)) {
        field.setValue(static_cast<T>(read));
    }
}

bool readFlag(const nlohmann::json& source, const char* key) {
    const nlohmann::json* value = ConfigurationObjects::FieldDetail::findKey(source, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

// The members of an event object that are neither its payload nor its
// attachments: all that its row takes (TimelineRow::fromEvent), and all
// that fromEnvelope keeps of the text.
constexpr std::string_view kPlainMembers[] = {
    "id",      "type",      "started", "ended",  "inProgress", "archived",  "uri",          "thisNodeId",
    "groupId", "groupName", "alias",   "nodeId", "direction",  "rxTxFlags", "rxTxPriority", "rxTxSubchannelTag",
    "txId"};

// Reads the plain members but "started" and "ended" (findEvent's) from an
// event object that findEvent accepted.
void readPlainMembers(const nlohmann::json& source, TimelineEvent& event) {
    using ConfigurationObjects::FieldDetail::findKey;
    using ConfigurationObjects::FieldDetail::readInteger;
    std::int16_t readType = 0;
    readInteger(*findKey(source, "type"), false, readType);
    event.id = findKey(source, "id")->get<std::string>();
    event.type = static_cast<std::uint32_t>(static_cast<std::int32_t>(readType));
    event.inProgress = readFlag(source, "inProgress");
    event.archived = readFlag(source, "archived");
    const nlohmann::json* uriValue = findKey(source, "uri");
    event.uri = uriValue != nullptr && uriValue->is_string() ? uriValue->get<std::string>() : std::string();
    readText(source, event.thisNodeId);
    readText(source, event.groupId);
    readText(source, event.groupName);
    readText(source, event.alias);
    readText(source, event.nodeId);
    readNumber<std::int16_t>(source, event.direction);
    readNumber<std::int16_t>(source, event.rxTxFlags);
    readNumber<std::int16_t>(source, event.rxTxPriority);
    readNumber<std::int16_t>(source, event.rxTxSubchannelTag);
    readNumber<std::int32_t>(source, event.txId);
}

// Runs on the executor: makes the row changes of a batch of saves through
// the timeline's store, which keeps the database within its bound and
// commits them together, or straight into the database without one; calls
// `made` whenever changes have been made (ITimelineStore::writeRows). Rows
// are written only there ("slowIo"), where grooming holds its transactions,
// so a row never lands inside another task's transaction and a group's
// thread never waits for the connection. Each store's failure says why.
void writeRows(const TimelineSettings& settings, std::vector<TimelineRowChange>& changes,
               const std::function<void()>& made) {
    Utils::Stopwatch stopwatch;
    if (settings.store != nullptr) {
        settings.store->writeRows(changes, made);
    } else {
        for (TimelineRowChange& change : changes) {
            change.made = true;
            if (change.row == nullptr) {
                TimelineRow::erase(settings.database, change.eventId);
            } else if (const int result = change.row->write(settings.database); result != SQLITE_DONE) {
                LOGE(kTag, "database error %d on INSERT OR REPLACE in offloaded event i/o", result);
                change.failure = "database error " + std::to_string(result) + " writing its row";
                TimelineRow::erase(settings.database, change.eventId);
            }
        }
        made();
    }
    LOGD(kTag, "database i/o operation for %zu rows completed in %f milliseconds", changes.size(),
         stopwatch.elapsedMillis());
}

// Why a part of a save was not written, as its end report gives it.
constexpr const char* kBacklogFull = "the backlog of event saves was full";
constexpr const char* kBudgetSpent = "the recording budget was spent";
constexpr const char* kFolderRefused = "its timeline folder cannot be used";
constexpr const char* kFileNotWritten = "its file could not be written";

void failPart(SaveOutcome* outcome, std::string reason) {
    if (outcome != nullptr) {
        outcome->fail(std::move(reason));
    }
}

// Why an event's file at `path` could not be written, its write refused
// with `error` (an errno): the disk's reason, with the room left on the file
// system of its folder (open as `folderFd`; -1: found by the path), when it
// was refused for want of room; kFileNotWritten otherwise.
std::string fileFailure(int error, int folderFd, const std::string& path) {
    if (!isOutOfRoom(error)) {
        return kFileNotWritten;
    }
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, std::max<std::size_t>(slash, 1));
    std::uint64_t room = 0;
    DbUtils::fileSystemRoom(folderFd, folder.c_str(), room);
    return diskFullFailure("the timeline folder", error, room);
}

// The error line of an event whose file is written unsigned: its signature
// could not be started with the key the timeline holds.
void logSignerFailure(const std::string& eventId, const Timeline& timeline) {
    timeline.lines().write(ILogger::kError, kTag,
                           "cannot initialize signer for event '%s': the signature could not be started",
                           Utils::escapedForLog(eventId).c_str());
}

// Removes the file of an event reported failed, by its name in the
// timeline's folder (never through a link put in the folder's place);
// nothing when the folder cannot be used or has no such file.
void removeEventFile(const Timeline* timeline, const std::string& path) {
    if (timeline == nullptr || timeline->settings().storageDirectory.empty()) {
        return;
    }
    const Utils::OwnFolder folder = timeline->openStorageFolder();
    const std::size_t slash = path.rfind('/');
    if (folder.ok()) {
        ::unlinkat(folder.descriptor(), path.substr(slash == std::string::npos ? 0 : slash + 1).c_str(), 0);
    }
}

// Most files a batch flushes to disk at once.
constexpr std::size_t kFlushesInFlight = 16;

// TimelineEvent::flushLastFirstForTests.
std::atomic<bool> gFlushLastFirst{false};

// Runs `commitOne(i)` for each i below `count`, up to kFlushesInFlight at
// once and in no order to rely on: on the calling thread and on threads of
// its own, which end before it returns. A disk takes flushes in flight
// together (a journaling file system joins them into one commit of its
// journal) at about the cost of one, where one after another each waits for
// its own. Should no thread start, the caller runs them all itself.
template <typename Commit>
void commitSideBySide(std::size_t count, const Commit& commitOne) {
    if (gFlushLastFirst.load(std::memory_order_relaxed)) {
        for (std::size_t i = count; i-- > 0;) {
            commitOne(i);
        }
        return;
    }
    std::atomic<std::size_t> next{0};
    const auto commitNext = [&] {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            commitOne(i);
        }
    };
    std::vector<std::thread> helpers;
    for (std::size_t started = 1; started < std::min(count, kFlushesInFlight); ++started) {
        try {
            helpers.emplace_back(commitNext);
        } catch (const std::system_error&) {
            break;
        }
    }
    commitNext();
    for (std::thread& helper : helpers) {
        helper.join();
    }
}

}  // namespace

TimelineEvent::TimelineEvent() {
    reset();
}

TimelineEvent::~TimelineEvent() = default;

void TimelineEvent::reset() {
    audioBuffer_.reset();
    id.clear();
    uri.clear();
    type = 0;
    payloadType = kPayloadNone;
    started = 0;
    ended = 0;
    inProgress = true;
    archived = false;
    saved_.store(false, std::memory_order_release);
    thisNodeId.reset();
    direction.reset();
    groupId.reset();
    groupName.reset();
    alias.reset();
    nodeId.reset();
    rxTxFlags.reset();
    rxTxPriority.reset();
    rxTxSubchannelTag.reset();
    txId.reset();
    storedAudio_.reset();
    metadata_.reset();
    jsonAttachment_.reset();
    binaryAttachment_.clear();
    storeFailure_.clear();
    storedText_.clear();
    overflowWarned_ = false;
    endCalled_ = false;
    fromOutside = false;
    admittedBefore_ = false;
    gaveWay_ = false;
}

void TimelineEvent::markDirty() {
    saved_.store(false, std::memory_order_release);
    if (timeline_ != nullptr) {
        timeline_->markDirty();
    }
}

void TimelineEvent::setAudioBuffer(AudioRecordingBuffer* buffer) {
    audioBuffer_ = RefPtr<AudioRecordingBuffer>(buffer);
    markDirty();
}

void TimelineEvent::writeAudio(const std::int16_t* samples, std::size_t count) {
    if (payloadType == kPayloadAudio && audioBuffer_) {
        audioBuffer_->write(samples, count);
        if (!overflowWarned_ && audioBuffer_->hasOverflowed()) {
            overflowWarned_ = true;
            RateLimitedLines::writeTo(timeline_ != nullptr ? &timeline_->lines() : nullptr, ILogger::kWarning, kTag,
                                      "event %s buffer overflowed - oldest audio discarded",
                                      Utils::escapedForLog(id).c_str());
        }
    }
    markDirty();
}

void TimelineEvent::setAlias(std::string_view text) {
    alias.setValue(std::string(text));
    markDirty();
}

bool TimelineEvent::setJsonAttachment(std::string_view json) {
    if (payloadType != kPayloadJson) {
        return false;
    }
    auto parsed = std::make_unique<nlohmann::json>();
    if (!ConfigurationObjects::parseJsonText(json, *parsed, EventEnvelope::kMaxNoteNestingDepth)) {
        return false;
    }
    jsonAttachment_ = std::move(parsed);
    markDirty();
    return true;
}

void TimelineEvent::setBinaryAttachment(const std::uint8_t* bytes, std::size_t length) {
    if (bytes != nullptr && length > 0) {
        binaryAttachment_.assign(bytes, bytes + length);
    } else {
        binaryAttachment_.clear();
    }
    markDirty();
}

void TimelineEvent::setBinaryAttachment(std::vector<std::uint8_t> bytes) {
    binaryAttachment_ = std::move(bytes);
    markDirty();
}

ConfigurationObjects::TimelineEventRecord TimelineEvent::toRecord(bool withJsonAttachment) const {
    ConfigurationObjects::TimelineEventRecord record;
    record.id = id;
    record.type = type;
    record.started = started;
    record.ended = ended;
    record.inProgress = inProgress;
    record.archived = archived;
    record.uri = uri;
    copyField(direction, record.direction, record.withDirection);
    copyField(thisNodeId, record.thisNodeId, record.withThisNodeId);
    copyField(groupId, record.groupId, record.withGroupId);
    copyField(groupName, record.groupName, record.withGroupName);
    copyField(alias, record.alias, record.withAlias);
    copyField(nodeId, record.nodeId, record.withNodeId);
    copyField(rxTxFlags, record.rxTxFlags, record.withRxTxFlags);
    copyField(rxTxPriority, record.rxTxPriority, record.withRxTxPriority);
    copyField(rxTxSubchannelTag, record.rxTxSubchannelTag, record.withRxTxSubchannelTag);
    copyField(txId, record.txId, record.withTxId);
    if (payloadType == kPayloadAudio) {
        if (audioBuffer_) {
            std::lock_guard<AudioRecordingBuffer> lock(*audioBuffer_);
            const std::uint64_t samples = audioBuffer_->getSampleCount();
            const std::int32_t rate = audioBuffer_->sampleRate();
            const std::int32_t channels = audioBuffer_->channels();
            record.audio.ms = rate > 0 && channels > 0 ? static_cast<double>(samples) / rate / channels * 1000.0 : 0.0;
            record.audio.samples = samples;
            record.withAudio = true;
        } else if (storedAudio_ != nullptr) {
            record.audio = *storedAudio_;
            record.withAudio = true;
        }
    }
    if (withJsonAttachment && payloadType == kPayloadJson && jsonAttachment_ != nullptr) {
        record.jsonAttachment = ConfigurationObjects::JsonValue(*jsonAttachment_);
        record.withJsonAttachment = true;
    }
    if (!binaryAttachment_.empty()) {
        record.blobAttachment = Utils::bytesToHex(binaryAttachment_.data(), binaryAttachment_.size());
    }
    record.failed = !storeFailure_.empty();
    record.errorMessage = storeFailure_;
    return record;
}

nlohmann::json TimelineEvent::toJsonValue() const {
    nlohmann::json value;
    to_json(value, toRecord(false));
    if (payloadType == kPayloadJson && jsonAttachment_ != nullptr) {
        // Copied once, straight into the value: a host's note may be large.
        value["jsonAttachment"] = *jsonAttachment_;
    }
    return value;
}

std::string TimelineEvent::toJson(bool wrapped) const {
    if (wrapped) {
        return compactText(nlohmann::json{{"ondrixEvent", toJsonValue()}});
    }
    return compactText(toJsonValue());
}

const nlohmann::json* TimelineEvent::findEvent(const nlohmann::json& document, std::uint64_t& started,
                                               std::uint64_t& ended) {
    using ConfigurationObjects::FieldDetail::findKey;
    using ConfigurationObjects::FieldDetail::readInteger;
    const nlohmann::json* event = findKey(document, "ondrixEvent");
    if (event == nullptr) {
        return nullptr;
    }
    const nlohmann::json* idValue = findKey(*event, "id");
    const nlohmann::json* typeValue = findKey(*event, "type");
    const nlohmann::json* startedValue = findKey(*event, "started");
    std::int16_t readType = 0;
    if (idValue == nullptr || !idValue->is_string() || typeValue == nullptr ||
        !readInteger(*typeValue, false, readType) || startedValue == nullptr || !startedValue->is_number_unsigned()) {
        return nullptr;
    }
    started = startedValue->get<std::uint64_t>();
    const nlohmann::json* endedValue = findKey(*event, "ended");
    ended = endedValue != nullptr && endedValue->is_number_unsigned() ? endedValue->get<std::uint64_t>() : 0;
    return event;
}

bool TimelineEvent::fromJson(std::string_view text) {
    using ConfigurationObjects::FieldDetail::findKey;
    reset();
    try {
        nlohmann::json document;
        if (!ConfigurationObjects::parseJsonText(text, document, EventEnvelope::kMaxEventNestingDepth)) {
            return false;
        }
        const nlohmann::json* event = findEvent(document, started, ended);
        if (event == nullptr) {
            return false;
        }
        metadata_ = std::make_unique<nlohmann::json>(*event);
        readPlainMembers(*event, *this);

        if (const nlohmann::json* audio = findKey(*event, "audio")) {
            payloadType = kPayloadAudio;
            storedAudio_ = std::make_unique<ConfigurationObjects::TimelineEventAudio>();
            ConfigurationObjects::getOptional("ms", storedAudio_->ms, *audio);
            ConfigurationObjects::getOptional("samples", storedAudio_->samples, *audio);
        } else if (const nlohmann::json* attachment = findKey(*event, "jsonAttachment")) {
            payloadType = kPayloadJson;
            jsonAttachment_ = std::make_unique<nlohmann::json>(*attachment);
        }
        const nlohmann::json* blob = findKey(*event, "blobAttachment");
        if (blob != nullptr && blob->is_string()) {
            const std::string& hex = blob->get_ref<const std::string&>();
            std::vector<std::uint8_t> bytes(hex.size() / 2);
            const std::size_t decoded = Utils::hexToBytes(hex.c_str(), bytes.data(), bytes.size());
            if (decoded > 0) {
                bytes.resize(decoded);
                binaryAttachment_ = std::move(bytes);
            }
        }
        return true;
    } catch (const std::exception&) {
        // Memory exhaustion while copying a large document.
        return false;
    }
}

bool TimelineEvent::fromEnvelope(std::string_view text) {
    reset();
    try {
        nlohmann::json envelope;
        if (!EventEnvelope::read(text, kPlainMembers, envelope)) {
            return false;
        }
        const nlohmann::json* event = findEvent(envelope, started, ended);
        if (event == nullptr) {
            return false;
        }
        readPlainMembers(*event, *this);
        return true;
    } catch (const std::exception&) {
        // Memory exhaustion while copying a member.
        return false;
    }
}

bool TimelineEvent::markEnded() {
    if (endCalled_) {
        return false;
    }
    endCalled_ = true;
    if (ended == 0) {
        ended = Utils::epochMs();
    }
    inProgress = false;
    return true;
}

void TimelineEvent::end() {
    if (!markEnded()) {
        return;
    }
    if (payloadType == kPayloadAudio && audioBuffer_) {
        audioBuffer_->finalize();
        // Until its file is written the event keeps only its audio: a
        // backlog of saves holds no reserved time, in memory or quota.
        audioBuffer_->releaseUnused();
    }
    // The end is reported once the save's outcome is known: here when
    // nothing of it went to a task, otherwise when its batch has written it
    // or it was dropped.
    std::shared_ptr<SaveOutcome> outcome = endOutcome();
    save(outcome);
    saved_.store(true, std::memory_order_release);
    if (payloadType == kPayloadAudio && audioBuffer_) {
        audioBuffer_->releaseStorage();
    }
    outcome.reset();
}

void TimelineEvent::abandon(const std::string& failure) {
    if (!markEnded()) {
        return;
    }
    saved_.store(true, std::memory_order_release);
    if (timeline_ != nullptr) {
        reportEnded(failure.empty() ? std::string("it could not be stored") : failure);
    }
}

std::string TimelineEvent::endReportJson() const {
    return storeFailure_.empty() && !storedText_.empty() ? storedText_ : toJson(false);
}

void TimelineEvent::reportEnded(const std::string& failure) {
    storeFailure_ = failure;
    // The timeline drops its reference, which may be the last one.
    const RefPtr<TimelineEvent> keep(getReferenceCount() > 0 ? this : nullptr);
    timeline_->onEventEnded(this);
}

// One save's writes, prepared on the saving thread from the event as it is
// then, and written on the executor with the other saves waiting in its lane
// (runSaves): the event's file (a JSON file, signed there, or the WAVE file
// of finalized audio), then its row. A save dropped unrun (a stop that could
// not wait for it, an executor that refused it) writes nothing, leaves its
// part of the outcome unsettled (the event is reported failed) and is
// recorded as dropped, so that the stop takes out what the event's earlier
// saves left (a spurt's row in progress, the file of its start): nothing of
// an event reported failed stays.
struct TimelineEvent::SaveWrite {
    enum class File { kNone, kJson, kWave };

    explicit SaveWrite(TimelineEvent& saved)
        : event(&saved),
          timeline(saved.timeline_),
          keepEvent(saved.getReferenceCount() > 0 ? &saved : nullptr),
          keepTimeline(timeline != nullptr && timeline->getReferenceCount() > 0 ? timeline : nullptr) {}
    SaveWrite(const SaveWrite&) = delete;
    SaveWrite& operator=(const SaveWrite&) = delete;
    ~SaveWrite() {
        PendingEventSaves* saves = timeline != nullptr ? timeline->settings().pendingSaves : nullptr;
        if (!ran && note) {
            // Nothing of it was written.
            event->abandon("its save was dropped before it was written");
        } else if (!ran && saves != nullptr) {
            const std::size_t slash = path.rfind('/');
            std::string fileName = path.empty() ? std::string() : path.substr(slash == std::string::npos ? 0 : slash + 1);
            saves->recordDropped({event->id, timeline->groupId(), std::move(fileName), event->fromOutside});
        }
    }

    // The event and its timeline, held until the save is written or dropped
    // (the timeline's settings and lines serve the writes).
    TimelineEvent* const event;
    Timeline* const timeline;
    const RefPtr<TimelineEvent> keepEvent;
    const RefPtr<Timeline> keepTimeline;

    // A host's note, still to be read (TimelineEvent::endAsNote): its JSON
    // text and its bytes; once read, a save like any other.
    bool note = false;
    std::string noteJson;
    std::vector<std::uint8_t> noteBytes;

    File file = File::kNone;
    std::string path;
    // kJson: the event object's compact text, written under "ondrixEvent".
    std::string eventText;
    // The wrapped event text: a WAVE file's "json" chunk, and the row's
    // metadata; a JSON file's whole text once it is made.
    std::string metadata;
    // The row, when the timeline keeps rows.
    std::unique_ptr<TimelineRow> row;
    // Takes out the row of an earlier save and writes nothing (a spurt whose
    // end gave way to the recording budget).
    bool dropRowOnly = false;
    // Audio bytes the waiting save holds, for the recording budget.
    std::uint64_t audioBytes = 0;
    PendingEventSaves::Token pending;
    std::shared_ptr<SaveOutcome> outcome;
    // The file from its first byte until it is committed.
    std::unique_ptr<platform::AtomicFileWriter> writer;
    // Whether its commit flushes its own folder (a timeline without a
    // storage folder of its own, whose folder the batch does not hold).
    bool syncsFolder = false;
    bool ran = false;

    // Once written (or failed): the outcome settles, and reports unless
    // another part still holds it; the mark goes.
    void letGo() {
        if (outcome != nullptr) {
            outcome->settle();
            outcome.reset();
        }
        pending = PendingEventSaves::Token();
    }
};

// The task that writes a lane's batch (EventSaveQueue): the first to run
// takes every save then waiting; one whose save a batch took ends, having
// nothing of its own to write. Destroyed unrun, it withdraws its own save
// if no batch has taken it, and the save goes unwritten (recorded dropped).
class TimelineEvent::SaveTask {
public:
    SaveTask(std::shared_ptr<EventSaveQueue> queue, bool fromOutside, std::uint64_t ticket)
        : queue_(std::move(queue)), fromOutside_(fromOutside), ticket_(ticket) {}
    SaveTask(SaveTask&& other) noexcept
        : queue_(std::move(other.queue_)), fromOutside_(other.fromOutside_), ticket_(other.ticket_) {}
    SaveTask& operator=(SaveTask&&) = delete;
    SaveTask(const SaveTask&) = delete;
    SaveTask& operator=(const SaveTask&) = delete;
    ~SaveTask() {
        if (queue_ != nullptr) {
            // Let go here, outside the queue's lock.
            const EventSaveQueue::Save withdrawn = queue_->withdraw(fromOutside_, ticket_);
        }
    }

    // A task whose save an earlier batch took ends at once: were it to write
    // the next batch, each batch would take many saves but end one task, and
    // under a steady flood the executor's queue would keep the tasks of
    // nearly every save written (tens of thousands, never given back). So
    // the tasks queued stay about as many as the saves waiting.
    void operator()() {
        const std::shared_ptr<EventSaveQueue> queue = std::move(queue_);
        if (!queue->taken(fromOutside_, ticket_)) {
            writeBatch(*queue, fromOutside_);
        }
    }

    // Takes a batch from the lane and writes it.
    static void writeBatch(EventSaveQueue& queue, bool fromOutside) {
        std::vector<EventSaveQueue::Save> batch = queue.take(fromOutside);
        if (batch.empty()) {
            return;
        }
        const std::size_t files = static_cast<std::size_t>(
            std::count_if(batch.begin(), batch.end(), [](const EventSaveQueue::Save& save) {
                return save->file != SaveWrite::File::kNone;
            }));
        const double fileMs = runSaves(batch);
        queue.recordBatch(fromOutside, files, fileMs);
    }

private:
    std::shared_ptr<EventSaveQueue> queue_;
    bool fromOutside_;
    std::uint64_t ticket_;
};

void TimelineEvent::flushLastFirstForTests(bool lastFirst) {
    gFlushLastFirst.store(lastFirst, std::memory_order_relaxed);
}

const void* TimelineEvent::hostSaveTag() {
    static const char tag = 0;
    return &tag;
}

bool TimelineEvent::submitSave(TaskExecutor& executor, UniqueFunction<void()> task, bool fromOutside) {
    if (fromOutside) {
        return executor.submit("save", std::move(task), TaskExecutor::sfSecondQueue);
    }
    return executor.submit("save", std::move(task), 0u, hostSaveTag());
}

bool TimelineEvent::save(const std::shared_ptr<SaveOutcome>& outcome) {
    if (saved_.load(std::memory_order_acquire)) {
        return true;
    }
    if (uri.empty()) {
        // A timeline without a storage folder keeps neither files nor rows.
        LOGD(kTag, "event %s has no storage location - not saved", Utils::escapedForLog(id).c_str());
        return false;
    }
    try {
        if (uri.compare(0, std::char_traits<char>::length(kFileScheme), kFileScheme) != 0) {
            LOGF(kTag, "unsupported event uri '%s'", Utils::escapedForLog(uri, 4096).c_str());
            failPart(outcome.get(), "its location is not a file");
            return false;
        }
        auto write = std::make_shared<SaveWrite>(*this);
        write->path = uri.substr(std::char_traits<char>::length(kFileScheme));
        write->outcome = outcome;
        const TimelineSettings* settings = timeline_ != nullptr ? &timeline_->settings() : nullptr;
        const bool keepsRows = settings != nullptr && settings->database != nullptr && settings->executor != nullptr;
        const bool audioGivesWay = audioWouldOutrunBudget(outcome.get());
        // Marked from before the file exists until its row is written, for
        // grooming to leave alone and a stop to wait for.
        PendingEventSaves::Token mark = markPending(audioGivesWay);
        gaveWay_ = audioGivesWay || !mark.admitted();
        if (gaveWay_) {
            // Nothing of it is written: the host hears it failed, now.
            failPart(outcome.get(), audioGivesWay ? kBudgetSpent : kBacklogFull);
            write->ran = true;
            if (mark.admitted() && keepsRows) {
                // The row of its earlier save is still to be taken out, by
                // a task behind that save's.
                write->dropRowOnly = true;
                write->ran = false;
                write->outcome = std::make_shared<SaveOutcome>([](const std::string&) {});
                write->outcome->fail(kBudgetSpent);
                write->pending = std::move(mark);
                write->row = std::make_unique<TimelineRow>(TimelineRow::fromEvent(*this, std::string()));
                dispatchSave(std::move(write));
            }
            return false;
        }
        write->pending = std::move(mark);
        fillSave(*write);
        dispatchSave(std::move(write));
        return true;
    } catch (const std::exception& error) {
        LOGE(kTag, "saving event %s failed: %s", Utils::escapedForLog(id).c_str(), error.what());
        failPart(outcome.get(), "saving it failed");
        return false;
    }
}

void TimelineEvent::fillSave(SaveWrite& write) const {
    if (!audioBuffer_) {
        write.file = SaveWrite::File::kJson;
        write.eventText = compactText(toJsonValue());
    } else {
        // An event still recording gets its file when it ends; until then
        // the row alone says it is in progress.
        std::lock_guard<AudioRecordingBuffer> lock(*audioBuffer_);
        if (audioBuffer_->isFinalized()) {
            write.file = SaveWrite::File::kWave;
            write.audioBytes = audioBuffer_->getSampleCount() * sizeof(std::int16_t);
        }
        write.metadata = toJson(true);
    }
    const TimelineSettings* settings = timeline_ != nullptr ? &timeline_->settings() : nullptr;
    if (settings != nullptr && settings->database != nullptr && settings->executor != nullptr) {
        write.row = std::make_unique<TimelineRow>(TimelineRow::fromEvent(*this, std::string()));
    }
}

void TimelineEvent::endAsNote(std::string json, std::vector<std::uint8_t> bytes) {
    if (saveExecutor() == nullptr) {
        readNote(json, std::move(bytes));
        end();
        return;
    }
    auto write = std::make_shared<SaveWrite>(*this);
    write->note = true;
    write->noteJson = std::move(json);
    write->noteBytes = std::move(bytes);
    // Marked now, so that a stop that begins after this call waits for it.
    write->pending = PendingEventSaves::begin(timeline_->settings().pendingSaves, timeline_, id);
    dispatchSave(std::move(write));
}

void TimelineEvent::readNote(const std::string& json, std::vector<std::uint8_t> bytes) {
    if (!json.empty() && !setJsonAttachment(json)) {
        LOGW(kTag, "event %s: the application's JSON text does not parse - left out",
             Utils::escapedForLog(id).c_str());
    }
    if (!bytes.empty()) {
        setBinaryAttachment(std::move(bytes));
    }
}

void TimelineEvent::completeNote(SaveWrite& write) {
    write.note = false;
    readNote(write.noteJson, std::move(write.noteBytes));
    std::string().swap(write.noteJson);
    markEnded();
    write.outcome = endOutcome();
    if (uri.empty()) {
        LOGD(kTag, "event %s has no storage location - not saved", Utils::escapedForLog(id).c_str());
    } else if (uri.compare(0, std::char_traits<char>::length(kFileScheme), kFileScheme) != 0) {
        LOGF(kTag, "unsupported event uri '%s'", Utils::escapedForLog(uri, 4096).c_str());
        failPart(write.outcome.get(), "its location is not a file");
    } else {
        write.path = uri.substr(std::char_traits<char>::length(kFileScheme));
        fillSave(write);
    }
    saved_.store(true, std::memory_order_release);
}

std::shared_ptr<SaveOutcome> TimelineEvent::endOutcome() {
    if (timeline_ == nullptr) {
        return nullptr;
    }
    // The event and its timeline live until the report.
    return std::make_shared<SaveOutcome>(
        [event = this, keep = RefPtr<TimelineEvent>(getReferenceCount() > 0 ? this : nullptr),
         timeline = RefPtr<Timeline>(timeline_->getReferenceCount() > 0 ? timeline_ : nullptr)](
            const std::string& failure) { event->reportEnded(failure); });
}

PendingEventSaves::Token TimelineEvent::markPending(bool audioGivesWay) {
    PendingEventSaves* saves = timeline_ != nullptr ? timeline_->settings().pendingSaves : nullptr;
    const std::string group = timeline_ != nullptr ? timeline_->groupId() : std::string();
    if (audioGivesWay) {
        PendingEventSaves::giveWay(saves, id, group, "the recording budget is spent while saves' audio waits");
        if (!admittedBefore_) {
            return {};
        }
        // Its row task is still to come, for the row of its earlier save.
    }
    if (!fromOutside || admittedBefore_) {
        return PendingEventSaves::begin(saves, timeline_, id, fromOutside);
    }
    PendingEventSaves::Token mark = PendingEventSaves::admit(saves, timeline_, id, group, endCalled_);
    admittedBefore_ = mark.admitted();
    return mark;
}

TaskExecutor* TimelineEvent::saveExecutor() const {
    return timeline_ != nullptr ? timeline_->settings().executor : nullptr;
}

void TimelineEvent::dispatchSave(std::shared_ptr<SaveWrite> write) {
    TaskExecutor* executor = saveExecutor();
    if (executor == nullptr) {
        std::vector<std::shared_ptr<SaveWrite>> now{std::move(write)};
        runSaves(now);
        return;
    }
    if (write->outcome != nullptr) {
        write->outcome->expect();
    }
    const std::string eventId = id;
    const std::uint64_t audioBytes = write->audioBytes;
    if (audioBytes > 0) {
        // The audio stays with the event until its file is written.
        audioBuffer_->setOffloadPending(true);
        if (PendingEventSaves* saves = timeline_->settings().pendingSaves) {
            saves->holdAudio(eventId, audioBytes);
        }
    }
    const std::shared_ptr<EventSaveQueue>& queue = timeline_->settings().saveQueue;
    const std::uint64_t bytes = audioBytes + write->eventText.size() + write->metadata.size() +
                                write->noteJson.size() + 2 * write->noteBytes.size();
    const bool writesFile = write->file != SaveWrite::File::kNone;
    const std::uint64_t ticket = queue->push(fromOutside, std::move(write), bytes, writesFile);
    if (TaskExecutor::current() == executor && (queue->holdsBatch(fromOutside) || !executor->isAccepting())) {
        // A host note's task: what waits is written now rather than after
        // the notes queued behind it are read, or never (the executor takes
        // no more tasks).
        SaveTask::writeBatch(*queue, fromOutside);
        return;
    }
    submitSave(*executor, SaveTask(queue, fromOutside, ticket), fromOutside);
}

double TimelineEvent::runSaves(std::vector<std::shared_ptr<SaveWrite>>& saves) {
    Utils::Stopwatch stopwatch;
    // The files: each written whole under its temporary name and on its way
    // to the disk before the first is flushed; then flushed and renamed side
    // by side (commitSideBySide), those of one target one after another in
    // batch order, and each folder flushed once, which makes the renames
    // durable. A row is written only once its file is on the disk.
    // One descriptor per timeline's folder for the whole batch: the files'
    // writers borrow it, so on every way out of here (an exception
    // included) they are let go before the folders close.
    std::map<const Timeline*, Utils::OwnFolder> folders;
    struct WritersFirst {
        std::vector<std::shared_ptr<SaveWrite>>& saves;
        ~WritersFirst() {
            for (const std::shared_ptr<SaveWrite>& write : saves) {
                write->writer.reset();
            }
        }
    } writersFirst{saves};
    for (const std::shared_ptr<SaveWrite>& write : saves) {
        write->ran = true;
        if (write->note) {
            write->event->completeNote(*write);
        }
        if (write->file == SaveWrite::File::kNone) {
            continue;
        }
        if (write->outcome != nullptr && write->outcome->hasFailed()) {
            continue;
        }
        int folderFd = -1;
        if (write->timeline != nullptr && !write->timeline->settings().storageDirectory.empty()) {
            auto found = folders.find(write->timeline);
            if (found == folders.end()) {
                // Made again when it has gone since the event began (a
                // purge, an operator).
                found = folders.emplace(write->timeline, write->timeline->openStorageFolder()).first;
            }
            if (!found->second.ok()) {
                write->timeline->lines().write(ILogger::kError, kTag, "event %s: no file written",
                                               Utils::escapedForLog(write->event->id).c_str());
                failPart(write->outcome.get(), kFolderRefused);
                continue;
            }
            folderFd = found->second.descriptor();
        } else {
            write->syncsFolder = true;
        }
        write->event->beginFile(*write, folderFd);
    }
    std::vector<SaveWrite*> written;
    for (const std::shared_ptr<SaveWrite>& write : saves) {
        if (write->writer != nullptr) {
            written.push_back(write.get());
        }
    }
    // The saves of one file (a spurt's start and its end, a timeline's
    // saves of an event still in progress) are renamed over it in the order
    // of the batch, on one thread, so the file left is the event's last
    // save's whatever the flushes' pace: its row says what that file says,
    // and so does the row a rebuild reads from it. Each group of them, and
    // its writers, is one thread's until every one is committed.
    std::vector<std::vector<std::size_t>> targets;
    {
        std::map<std::string_view, std::size_t> byPath;
        for (std::size_t i = 0; i < written.size(); ++i) {
            const auto [target, added] = byPath.try_emplace(written[i]->path, targets.size());
            if (added) {
                targets.emplace_back();
            }
            targets[target->second].push_back(i);
        }
    }
    std::vector<int> errors(written.size(), 0);
    commitSideBySide(targets.size(), [&targets, &written, &errors](std::size_t target) {
        for (const std::size_t i : targets[target]) {
            if (!written[i]->writer->commit(written[i]->syncsFolder)) {
                errors[i] = errno != 0 ? errno : EIO;
            }
        }
    });
    bool renamed = false;
    for (std::size_t i = 0; i < written.size(); ++i) {
        SaveWrite* write = written[i];
        if (errors[i] != 0) {
            RateLimitedLines::writeTo(write->timeline != nullptr ? &write->timeline->lines() : nullptr,
                                      ILogger::kError, kTag, "cannot write event file '%s', errno=%d",
                                      Utils::escapedForLog(write->path, 4096).c_str(), errors[i]);
            const auto folder = folders.find(write->timeline);
            failPart(write->outcome.get(),
                     fileFailure(errors[i], folder != folders.end() ? folder->second.descriptor() : -1, write->path));
        } else {
            renamed = true;
        }
        write->writer.reset();
    }
    if (renamed) {
        for (const auto& [timeline, folder] : folders) {
            platform::syncFolder(folder.descriptor());
        }
    }
    folders.clear();
    const double fileMs = stopwatch.elapsedMillis();

    // The rows, through each timeline's store (one for every timeline of a
    // manager): committed together. A save is let go as soon as its row is
    // made: its event reported, its mark gone (so that rows stored later in
    // the batch may groom it).
    std::vector<bool> done(saves.size(), false);
    for (std::size_t first = 0; first < saves.size(); ++first) {
        if (done[first] || saves[first]->row == nullptr) {
            continue;
        }
        const TimelineSettings& settings = saves[first]->timeline->settings();
        std::vector<TimelineRowChange> changes;
        std::vector<SaveWrite*> writes;
        for (std::size_t i = first; i < saves.size(); ++i) {
            SaveWrite& write = *saves[i];
            if (done[i] || write.row == nullptr || write.timeline->settings().store != settings.store ||
                write.timeline->settings().database != settings.database) {
                continue;
            }
            done[i] = true;
            TimelineRow& row = *write.row;
            row.metadata = std::move(write.metadata);
            // Nothing of an event that could not be stored whole is kept:
            // not the row of an earlier save either, nor the file it has.
            const bool takeOut = write.dropRowOnly || (write.outcome != nullptr && write.outcome->hasFailed());
            if (takeOut) {
                removeEventFile(write.timeline, write.path);
            }
            const bool endsEvent = write.outcome != nullptr;
            const std::uint64_t fileBytes =
                endsEvent && write.file != SaveWrite::File::kNone ? write.audioBytes + row.metadata.size() : 0;
            changes.push_back(
                {takeOut ? nullptr : &row, row.eventId, {}, false, endsEvent, fileBytes, write.timeline->groupId()});
            writes.push_back(&write);
        }
        std::vector<bool> finished(changes.size(), false);
        const auto finish = [&] {
            for (std::size_t i = 0; i < changes.size(); ++i) {
                if (finished[i] || !changes[i].made) {
                    continue;
                }
                finished[i] = true;
                SaveWrite& write = *writes[i];
                // A failed row takes its file with it.
                if (!changes[i].failure.empty() && write.outcome != nullptr) {
                    removeEventFile(write.timeline, write.path);
                    write.outcome->fail(changes[i].failure);
                }
                write.letGo();
            }
        };
        writeRows(settings, changes, finish);
        finish();
        if (settings.requestDatabaseCleanup) {
            settings.requestDatabaseCleanup();
        }
    }
    LOGD(kTag, "%zu event saves written in %f milliseconds (files %f)", saves.size(), stopwatch.elapsedMillis(),
         fileMs);
    // Each save's mark goes, and its outcome reports, as it is let go.
    for (const std::shared_ptr<SaveWrite>& write : saves) {
        write->letGo();
    }
    saves.clear();
    return fileMs;
}

bool TimelineEvent::audioWouldOutrunBudget(const SaveOutcome* outcome) const {
    if (!fromOutside || !endCalled_ || outcome == nullptr || !audioBuffer_) {
        return false;
    }
    TaskExecutor* executor = saveExecutor();
    if (executor == nullptr || TaskExecutor::current() == executor) {
        return false;
    }
    const TimelineSettings& settings = timeline_->settings();
    return settings.quotaManager != nullptr && settings.pendingSaves != nullptr &&
           settings.quotaManager->isSpent() && settings.pendingSaves->waitingAudioBytes() > 0;
}

bool TimelineEvent::beginFile(SaveWrite& write, int folderFd) {
    SaveOutcome* outcome = write.outcome.get();
    RateLimitedLines* lines = timeline_ != nullptr ? &timeline_->lines() : nullptr;
    const bool signing = timeline_ != nullptr && timeline_->isSigning();
    write.writer = std::make_unique<platform::AtomicFileWriter>();
    platform::AtomicFileWriter& file = *write.writer;
    bool written = false;
    // Why the file was refused (an errno), for the outcome's reason.
    int error = 0;
    errno = 0;
    if (write.file == SaveWrite::File::kJson) {
        // The event object's text, as the file carries it under
        // "ondrixEvent", the signature covers it and a stored event's end
        // report gives it.
        std::string eventText = std::move(write.eventText);
        std::string signature;
        if (signing) {
            EventSigner signer;
            if (!signer.init(*timeline_->settings().signingKey)) {
                logSignerFailure(id, *timeline_);
            } else {
                signer.update(reinterpret_cast<const std::uint8_t*>(eventText.data()), eventText.size());
                signer.finish();
                if (!signer.hasFailed()) {
                    signature = compactText(
                        nlohmann::json{{"cert", signer.getCertificatePem()}, {"sig", signer.getSignatureHex()}});
                }
                signer.reset();
            }
        }
        // {"ondrixEvent":<event>[,"signature":{...}]}, as a compact dump of
        // the document would write it (its keys in that order), without
        // dumping the event twice. The row carries the file's text.
        write.metadata.reserve(eventText.size() + signature.size() + 32);
        write.metadata = "{\"ondrixEvent\":";
        write.metadata += eventText;
        if (!signature.empty()) {
            write.metadata += ",\"signature\":";
            write.metadata += signature;
        }
        write.metadata += '}';
        storedText_ = std::move(eventText);
        written = file.open(write.path, kEventFileMode, folderFd) &&
                  std::fwrite(write.metadata.data(), 1, write.metadata.size(), file.stream()) ==
                      write.metadata.size() &&
                  file.startWriteBack();
        if (!written) {
            error = errno;
            RateLimitedLines::writeTo(lines, ILogger::kError, kTag, "cannot write event file '%s', errno=%d",
                                      Utils::escapedForLog(write.path, 4096).c_str(), error);
        }
    } else {
        std::unique_ptr<EventSigner> signer;
        if (signing) {
            signer = std::make_unique<EventSigner>();
            if (!signer->init(*timeline_->settings().signingKey)) {
                logSignerFailure(id, *timeline_);
                signer.reset();
            }
        }
        AudioRecordingBuffer& audio = *audioBuffer_;
        std::lock_guard<AudioRecordingBuffer> audioLock(audio);
        written = RiffUtils::openWaveFile(file, write.path, folderFd, lines) &&
                  RiffUtils::writeWaveInto(file, write.path, audio.channels(),
                                           static_cast<std::uint32_t>(audio.sampleRate()), audio.samples(),
                                           static_cast<std::size_t>(audio.getSampleCount()), write.metadata.c_str(),
                                           signer.get(), lines) &&
                  file.startWriteBack();
        error = written ? 0 : errno;
        if (signer != nullptr) {
            signer->reset();
        }
    }
    if (!written) {
        write.writer.reset();
        failPart(outcome, fileFailure(error, folderFd, write.path));
    }
    return written;
}
