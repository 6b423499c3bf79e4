// TimelineEvent: one event of a group's timeline. A talk spurt sent or
// received (type 1), or an event the host application added (type 3). It
// carries its identifiers, times, direction and talker details, and either
// the spurt's audio (payload type 1, an AudioRecordingBuffer; stored as a
// WAVE file), a JSON attachment (payload type 6; stored as a JSON file) or
// nothing, plus an optional binary attachment.
//
// Life: created in progress and listed by its Timeline -> filled and reported
// as started -> written to and updated -> ended (saved, its row queued) ->
// reported as ended once stored, or as failed, and taken off the list ->
// destroyed when the last reference (a group's, a background task's) goes,
// which also returns its buffer's memory and quota.
//
// Event JSON (toJsonValue): the record of config/TimelineRecords.h, keys in
// ascending order, each only when its condition holds: "id", "type",
// "started" always; "ended" when not 0; "inProgress": true while in progress;
// "archived": true; "uri" when set; "direction", "thisNodeId", "groupId",
// "groupName", "alias", "nodeId", "rxTxFlags", "rxTxPriority",
// "rxTxSubchannelTag", "txId" when present; "audio": {"ms": samples / rate /
// channels x 1000, "samples"} for payload type 1; "jsonAttachment" for
// payload type 6 with an attachment; "blobAttachment": the binary attachment
// as upper-case hexadecimal; "failed" and "errorMessage" in the end report
// of an event that could not be stored. The wrapped form is
// {"ondrixEvent": <event>}: files and rows carry it, notifications the
// unwrapped one.
//
// Threads: the fields are changed only by the group's threads, which the
// group serialises (a host note's by the batch of saves on "slowIo" that
// reads it); a save takes what it writes on the saving thread, and its file
// and row are written on the timeline's executor ("slowIo"), in a batch with
// the saves waiting beside it (EventSaveQueue). The event holds its
// timeline by pointer: the timeline outlives its events' use of it.
// Log tag "TimelineEvent".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config/TimelineRecords.h"
#include "foundation/RefPtr.h"
#include "foundation/ReferenceCountedObject.h"
#include "foundation/UniqueFunction.h"
#include "timeline/AudioRecordingBuffer.h"
#include "timeline/PendingEventSaves.h"

class SaveOutcome;
class TaskExecutor;
class Timeline;

// One optional member of an event: its JSON key, its value, and whether it
// is present (written to the JSON and read back from it).
template <typename T>
struct TimelineEventField {
    explicit TimelineEventField(const char* jsonKey) : key(jsonKey) {}

    // Stores the value and marks it present.
    void setValue(T newValue) {
        value = std::move(newValue);
        present = true;
    }
    // Stores the value and marks it absent.
    void reset(T newValue = T()) {
        value = std::move(newValue);
        present = false;
    }

    const char* const key;
    T value{};
    bool present = false;
};

class TimelineEvent : public ReferenceCountedObject {
public:
    enum Type : std::uint32_t {
        kTypeTalkSpurt = ConfigurationObjects::kTimelineTalkSpurt,
        kTypeApplication = ConfigurationObjects::kTimelineHostNote,
    };
    enum PayloadType : std::uint32_t {
        kPayloadNone = 0,
        kPayloadAudio = 1,
        kPayloadJson = 6,
    };
    enum Direction : std::int32_t {
        kDirectionHost = ConfigurationObjects::kTimelineFromHost,
        kDirectionReceived = ConfigurationObjects::kTimelineReceived,
        kDirectionSent = ConfigurationObjects::kTimelineSent,
    };

    // What stops once renamed the file of an event whose save they dropped
    // to begin with, before they took out what they dropped at once: a
    // start removes such files (TimelineManager::removeInterruptedWrites).
    static constexpr const char* kDroppedFilePrefix = ".ondrix-dropped-";

    TimelineEvent();
    ~TimelineEvent() override;

    // Releases the audio buffer and clears every member: no id or uri, type,
    // payload type and times 0, in progress, not archived, not saved, every
    // optional field absent, no attachments.
    void reset();

    // Points the event at its timeline (borrowed); set by Timeline.
    void setTimeline(Timeline* timeline) { timeline_ = timeline; }
    Timeline* timeline() const { return timeline_; }

    // Clears the event's saved flag and its timeline's. Called after every
    // change.
    void markDirty();

    // Takes a reference on `buffer` (may be null), releases the previous one.
    void setAudioBuffer(AudioRecordingBuffer* buffer);
    AudioRecordingBuffer* audioBuffer() const { return audioBuffer_.get(); }

    // Payload type 1: appends the samples to the buffer and warns once
    // ("event %s buffer overflowed - oldest audio discarded") when old audio
    // had to go. Marks the event dirty for every payload type.
    void writeAudio(const std::int16_t* samples, std::size_t count);

    // Sets the alias and marks the event dirty.
    void setAlias(std::string_view alias);
    // Payload type 6: parses `json` into the attachment, marks it present
    // and the event dirty. False, and nothing changed, for any other payload
    // type or a text that does not parse (nesting deeper than
    // EventEnvelope::kMaxNoteNestingDepth included).
    bool setJsonAttachment(std::string_view json);
    // Replaces the binary attachment as a whole and marks the event dirty.
    void setBinaryAttachment(const std::uint8_t* bytes, std::size_t length);
    void setBinaryAttachment(std::vector<std::uint8_t> bytes);
    const std::vector<std::uint8_t>& binaryAttachment() const { return binaryAttachment_; }

    // Ends the event once: the end time (unless already set), not in
    // progress, the buffer finalized, saved (whatever the save returns, an
    // ended event is not saved again), the buffer's storage released. Once
    // the save's file and row are written (at once when nothing was handed
    // to a task), or one of them could not be, its timeline reports it
    // ended and drops it; an event that could not be stored is reported
    // with its storeFailure(), and nothing of it is kept. A later call does
    // nothing.
    void end();
    // A host's note (an event of type 3 without audio): reads `json` into
    // its JSON attachment (left out, with a warning, when it does not
    // parse) and `bytes` into its binary attachment, and ends it, on the
    // timeline's executor as the first of the saves waiting behind it are
    // written (so the calling thread never reads a large note or waits for
    // a disk); at once without an executor. The event is marked as waiting
    // to be saved now: a stop that begins later waits for it. Dropped
    // unrun, it is reported failed.
    void endAsNote(std::string json, std::vector<std::uint8_t> bytes);
    // Ends the event without saving it, once: its timeline reports it failed
    // with `failure` (its save could not be made) and drops it. A later call,
    // or end(), does nothing.
    void abandon(const std::string& failure);

    // Saves the event as it is now (unless saved since its last change): its
    // file, then its row, are written on the timeline's executor ("slowIo")
    // together with the other saves waiting there (EventSaveQueue: the
    // files flushed side by side, an event's own in the order of its saves,
    // the rows committed in one transaction), so no thread that feeds or
    // ends events waits for a disk. JSON file:
    // {"ondrixEvent": <event>} and, when its timeline signs, "signature":
    // {"cert": <PEM>, "sig": <hex>} over the compact text of <event>,
    // written under a temporary name and renamed. WAVE file: only once the
    // buffer is finalized, signed when the timeline signs. The row (INSERT
    // OR REPLACE, carrying the file's text) goes through the timeline's
    // store when it has one. Without an executor the file is written at
    // once and no row is. The timeline's folder is opened for each batch of
    // writes and closed after it, so no descriptor waits with a queued save.
    // The host's own events' saves go on the executor's main queue, tagged
    // with hostSaveTag(), ahead of every outside save waiting: a spurt from
    // outside waits on its second queue, and only while the backlog has
    // room (PendingEventSaves); otherwise nothing of this save is written.
    // At its end, when its audio would wait while the recording budget is
    // spent and other saves' audio waits, it gives way too: no file, and a
    // task takes out the row of its earlier save. False when the event has
    // no file location, when the save gave way, or when something threw.
    // With an `outcome`, the batch tells it whether the file and the row
    // were written, the row committed (a save that gave way fails it at
    // once); a row is then not written after its file failed, and a failed
    // row takes its file and any earlier row with it. A save dropped unrun
    // leaves the outcome unsettled, and is recorded as dropped with the
    // timeline's PendingEventSaves, for the stop to take out what the
    // event's earlier saves left.
    bool save(const std::shared_ptr<SaveOutcome>& outcome = nullptr);
    // The tag of the host's own events' save tasks on the executor: a stop
    // that drops what is still queued at its bound keeps these.
    static const void* hostSaveTag();
    // Queues a save task of an event: on the executor's second queue for a
    // spurt from outside, on its main queue with hostSaveTag() otherwise, so
    // every task of one event runs in order. False when the executor refuses
    // it (the task is destroyed unrun).
    static bool submitSave(TaskExecutor& executor, UniqueFunction<void()> task, bool fromOutside);

    // One save's writes, waiting in an EventSaveQueue (defined with the
    // event's saves).
    struct SaveWrite;

    // For tests: from now on a batch's files are flushed and renamed one
    // after another on the writing thread, the last of them first: the most
    // adverse order that flushes side by side may land in. Any thread.
    static void flushLastFirstForTests(bool lastFirst);

    // Whether the last save gave way (to a full backlog or the recording
    // budget): the event is not stored as it is now.
    bool gaveWay() const { return gaveWay_; }

    // The event JSON object (see above).
    nlohmann::json toJsonValue() const;
    // Its compact text; `wrapped` puts it under "ondrixEvent".
    std::string toJson(bool wrapped) const;

    // Resets the event and reads a wrapped event text (a file's, a row's
    // metadata), nesting at most EventEnvelope::kMaxEventNestingDepth
    // levels: "id" (string), "type" (number) and "started" (unsigned) are
    // required, every other key optional. False, without throwing, for text
    // that does not parse or lacks a required key.
    bool fromJson(std::string_view text);
    // Resets the event and reads the same text with fromJson's verdict, but
    // only its plain members (the identifiers, times, flags, uri and talker
    // details: all that its row takes, TimelineRow::fromEvent), without
    // building the text's document: the attachments and "audio" are parsed
    // and passed over (EventEnvelope::read), so reading a text costs little
    // beyond the text itself whatever its attachments hold. The event gets
    // no payload type, attachment or metadata().
    bool fromEnvelope(std::string_view text);
    // The "ondrixEvent" object of a parsed wrapped event text when it has
    // what fromJson requires, with its "started" and "ended" (0 when absent);
    // null otherwise.
    static const nlohmann::json* findEvent(const nlohmann::json& document, std::uint64_t& started,
                                           std::uint64_t& ended);
    // The "ondrixEvent" object read by fromJson (null when none).
    const nlohmann::json* metadata() const { return metadata_.get(); }

    bool isSaved() const { return saved_.load(std::memory_order_acquire); }
    // Why the ended event could not be stored; empty when it was (or has
    // not been reported yet). Its end report carries it.
    const std::string& storeFailure() const { return storeFailure_; }
    // The JSON of its end report: the event object, with "failed" and
    // "errorMessage" when it could not be stored. A stored JSON event's is
    // the text its file holds, not made again.
    std::string endReportJson() const;

    // Members, set by the timeline and the group.
    std::uint32_t type = 0;
    std::uint32_t payloadType = kPayloadNone;
    // Braced lower-case GUID text.
    std::string id;
    // Milliseconds since 1970 (UTC); ended 0 while not ended.
    std::uint64_t started = 0;
    std::uint64_t ended = 0;
    // Read by grooming on "slowIo" while the group ends the event.
    std::atomic<bool> inProgress{true};
    bool archived = false;
    // "file://" and the event file's path.
    std::string uri;
    // A talk spurt received from the network: its saves wait in the bounded
    // backlog, behind the host's own, and give way when it is full
    // (PendingEventSaves::admit) or, at its end, to the recording budget.
    bool fromOutside = false;

    TimelineEventField<std::string> thisNodeId{"thisNodeId"};
    TimelineEventField<std::int32_t> direction{"direction"};
    TimelineEventField<std::string> groupId{"groupId"};
    TimelineEventField<std::string> groupName{"groupName"};
    TimelineEventField<std::string> alias{"alias"};
    TimelineEventField<std::string> nodeId{"nodeId"};
    TimelineEventField<std::uint16_t> rxTxFlags{"rxTxFlags"};
    TimelineEventField<std::uint16_t> rxTxPriority{"rxTxPriority"};
    TimelineEventField<std::uint16_t> rxTxSubchannelTag{"rxTxSubchannelTag"};
    TimelineEventField<std::uint32_t> txId{"txId"};

private:
    // The event as the record its JSON is written from; the JSON attachment
    // only when asked for.
    ConfigurationObjects::TimelineEventRecord toRecord(bool withJsonAttachment) const;
    class SaveTask;

    // The end time (unless already set), not in progress, once: false when
    // the event was ended before.
    bool markEnded();
    // What reports the end once the ending save's parts are settled; null
    // without a timeline. It holds the event and its timeline until then.
    std::shared_ptr<SaveOutcome> endOutcome();
    // Fills `write` with what the save writes of the event as it is now:
    // its file's kind and text (a WAVE file only once the audio is
    // finalized), and its row when the timeline keeps rows.
    void fillSave(SaveWrite& write) const;
    // A note's attachments (endAsNote).
    void readNote(const std::string& json, std::vector<std::uint8_t> bytes);
    // Reads the note a batch has come to and ends it: its save then goes on
    // in that batch.
    void completeNote(SaveWrite& write);
    // The pending mark this save holds until its task has run; an empty
    // one when a spurt from outside finds the backlog full, or gives way to
    // the recording budget (`audioGivesWay`) before its start was let in. A
    // refusal of the event's last save is counted.
    PendingEventSaves::Token markPending(bool audioGivesWay);
    // The timeline's executor ("slowIo"); null when saves run inline.
    TaskExecutor* saveExecutor() const;
    // Queues `write` in its lane of the timeline's EventSaveQueue with a
    // "save" task on the executor (submitSave); without an executor, writes
    // it at once. On the executor itself (a host note's task) the lane is
    // written at once when it holds a batch already, or when the executor
    // takes no more work.
    void dispatchSave(std::shared_ptr<SaveWrite> write);
    // Writes a batch of saves, in order: every file, flushed side by side
    // (the saves of one file one after another, in batch order, so the last
    // is the one left), each folder flushed once, then every row (or the row of an earlier
    // save taken out, when a save failed or gave way, with the file that
    // save left) in one transaction of the timeline's store; then each
    // save's outcome is settled. How long the files took, their flushes
    // included (ms).
    static double runSaves(std::vector<std::shared_ptr<SaveWrite>>& saves);
    // Writes the event's file of `write` under its temporary name in the
    // folder open as `folderFd` (-1: by its path), and starts its way to the
    // disk; runSaves commits it. The JSON file is signed when the timeline
    // signs, and its text becomes the write's metadata; the WAVE file too
    // (unsigned, after an error line, when the signer cannot start), with
    // the metadata as its "json" chunk. False, after telling the outcome
    // (may be null) why, when it cannot be written.
    bool beginFile(SaveWrite& write, int folderFd);
    // Whether this, the last save of a spurt from outside, would leave its
    // audio waiting for the executor while the recording budget is spent and
    // other saves' audio waits: it gives way then, and the audio is freed.
    bool audioWouldOutrunBudget(const SaveOutcome* outcome) const;
    // The end report, once the ending save's outcome is known.
    void reportEnded(const std::string& failure);

    Timeline* timeline_ = nullptr;
    RefPtr<AudioRecordingBuffer> audioBuffer_;
    std::atomic<bool> saved_{false};
    bool overflowWarned_ = false;
    bool endCalled_ = false;
    // A save of the event was let into the backlog: its later ones are too.
    bool admittedBefore_ = false;
    bool gaveWay_ = false;
    // The "audio" of a stored event, kept when one is read back.
    std::unique_ptr<ConfigurationObjects::TimelineEventAudio> storedAudio_;
    std::unique_ptr<nlohmann::json> metadata_;
    std::unique_ptr<nlohmann::json> jsonAttachment_;
    std::vector<std::uint8_t> binaryAttachment_;
    std::string storeFailure_;
    // The event object's text as its JSON file holds it, kept by the save
    // that wrote the file, for its end report when stored.
    std::string storedText_;
};
