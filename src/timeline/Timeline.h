// Timeline: the events of one group. Every talk spurt the group sends or
// receives and every event the host adds becomes a TimelineEvent here; while
// it is in progress it is listed and reported as started and updated; when it
// ends it is saved as one file under the timeline's storage directory (a JSON
// file, or a WAVE file carrying the event JSON), signed when the timeline has
// a certificate and key, recorded as one row of `timeline_events`, and
// reported as ended once both are written, or as failed when they could not
// be (then nothing of it is kept). The timeline also answers the host's
// queries over its rows.
//
// How groups use it:
//   - talk spurts: beginTalkSpurt, then the event's writeAudio for each block
//     of PCM, notifyEvent(kUpdated, event->toJson(false)) after a change of
//     talker details, and the event's end(); the group holds the returned
//     reference until after end();
//   - host notes: addApplicationEvent (their saves' writes, like every
//     event's, run on the executor);
//   - reports: submitQuery (query on the caller's thread).
//
// Created and configured by the TimelineManager (configure, once, before the
// timeline is handed out); the configuration does not change afterwards.
// Threads: events are created, fed and ended on the groups' threads; the
// recursive mutex guards the list and the saved flag; notifications are made
// without holding it. query runs on the caller's thread and takes no lock of
// the timeline; submitQuery runs it on the executor. The file and row writes
// run on the executor ("slowIo"), a host note's reading as well. Log tag
// "Timeline".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/FileUtils.h"
#include "foundation/RefPtr.h"
#include "foundation/ReferenceCountedObject.h"
#include "foundation/UniqueFunction.h"
#include "timeline/TimelineEvent.h"

namespace Crypto {
class SigningKey;
}
class EventSaveQueue;
class IGroupTimelineEventNotifier;
class IQuotaManager;
class ITimelineStore;
class PendingEventSaves;
class RateLimitedLines;
class TaskExecutor;
struct sqlite3;

// What the manager gives a timeline.
struct TimelineSettings {
    // Runs the "save" tasks; borrowed. Null: everything is written inline
    // and rows are not written.
    TaskExecutor* executor = nullptr;
    // The engine's connection (serialised mode); borrowed, may be null.
    sqlite3* database = nullptr;
    // Writes the rows into `database` within its bound (the manager);
    // borrowed. Null: rows are written as they come.
    ITimelineStore* store = nullptr;
    // The memory budget of the audio buffers; borrowed, may be null.
    IQuotaManager* quotaManager = nullptr;
    // Where saves in flight are marked for grooming; borrowed, may be null.
    PendingEventSaves* pendingSaves = nullptr;
    // Where saves wait for the executor, to be written in batches (shared by
    // every timeline of the executor); configure makes one when none is
    // given.
    std::shared_ptr<EventSaveQueue> saveQueue;
    // Receives started, updated and ended events; borrowed, may be null.
    IGroupTimelineEventNotifier* notifier = nullptr;
    // Called after rows were written (the engine's database clean-up
    // request). Any thread.
    std::function<void()> requestDatabaseCleanup;
    std::string thisNodeId;
    std::int32_t autosaveIntervalSecs = 5;
    // Where event files go: the storage root's folder of the group; empty:
    // the timeline keeps no files or rows.
    std::string storageDirectory;
    // The storage root, open as the engine checked it; the group's folder is
    // made and opened below it. Null: both are opened by their paths.
    std::shared_ptr<const Utils::OwnFolder> storageRoot;
    // The certificate and key that sign event files, read once before the
    // timeline is configured (never by a save: reading a key is slow, and
    // saves run on the groups' and the engine's threads too); null when the
    // timeline has no signing material or it could not be read. Signing is
    // in force when not disabled and a key is there.
    std::shared_ptr<const Crypto::SigningKey> signingKey;
    bool signingDisabled = false;
};

// What one query may take. A host's query runs as one statement; these bounds
// keep a careless or hostile one from running for minutes or building a
// report of gigabytes. Past either, the query stops and its report fails
// with the reason ("errorMessage"), and an error line says so.
struct TimelineQueryLimits {
    // Longest a query may run, ms: the statement's steps (SQLite's progress
    // handler watches them) and the report built from its rows.
    std::uint32_t maxRunMs = 5000;
    // Most bytes of the report's events or records; also the longest text or
    // blob one value of the statement may read or make (SQLite's length
    // limit on the query's connection), so every stored value a report can
    // carry stays readable, and no single row outgrows it.
    std::size_t maxReportBytes = 16 * 1024 * 1024;
    // A raw statement's own bounds: the longest value randomblob and
    // zeroblob make, and replace when its result is longer than its text
    // (a longer one fails it with "string or blob too big"), and the
    // statement's longest text ("statement too long"). SQLite reads the
    // clock only between parts of its program, so these bound what one
    // part can do: the number of calls grows with the text, and the
    // functions whose work can grow faster than their values (instr,
    // replace, trim, like, glob) work in linear time or refuse.
    std::size_t maxRawValueBytes = 256 * 1024;
    std::size_t maxRawSqlBytes = 8 * 1024;
    // The most memory a raw statement holds in SQLite at once: its values,
    // copies and rows kept for a sort, a window or DISTINCT, and its
    // connection's page cache, each block with what the allocator spends on
    // it (RawQueryMemory). A raw statement sorts and
    // keeps its temporary tables in memory, so this bounds its temporary
    // disk too (none). Past it the statement fails ("raw query needed more
    // memory than its bound"). Room for several values of the longest a
    // report carries, so every stored note reads whole.
    std::size_t maxRawMemoryBytes = 128 * 1024 * 1024;
};

// What a group knows about a talk spurt when it begins one.
struct TalkSpurtInfo {
    // TimelineEvent::kDirectionSent or kDirectionReceived.
    std::int32_t direction = TimelineEvent::kDirectionSent;
    // A WAVE event with audio; otherwise a JSON event without.
    bool recordAudio = true;
    // Most bytes of audio the event may hold; 0: no limit.
    std::uint64_t eventByteLimit = 0;
    // The PCM format written to the event (the engine's internal format).
    std::int32_t sampleRate = 0;
    std::int32_t channels = 0;
    // Above 0: a fixed-size buffer for that many ms, keeping the newest
    // audio; otherwise the buffer grows.
    std::uint64_t maxAudioTimeMs = 0;
    // Talker details; empty texts and zero numbers are left absent.
    std::string alias;
    std::string nodeId;
    std::uint16_t rxTxFlags = 0;
    std::uint16_t rxTxPriority = 0;
    std::uint16_t rxTxSubchannelTag = 0;
    std::uint32_t txId = 0;
    // Saves the new event (its row, in progress) before reporting it.
    bool saveAtStart = false;
    // A talker heard from the network: the event's saves are bounded
    // (TimelineEvent::fromOutside).
    bool fromOutside = false;
};

class Timeline : public ReferenceCountedObject {
public:
    enum NotifyKind : std::int32_t {
        kStarted = 1,
        kUpdated = 2,
        kEnded = 3,
    };

    Timeline(std::string groupId, std::string groupName);
    // Releases every listed event (not saved: the manager saves first).
    ~Timeline() override;

    // Once, before the timeline is used.
    void configure(TimelineSettings settings);

    const std::string& groupId() const { return groupId_; }
    const std::string& groupName() const { return groupName_; }
    const TimelineSettings& settings() const { return settings_; }
    bool isSigning() const;
    // The timeline's lines that outside traffic can provoke once per talk
    // spurt (a folder refused, a file or row not written, a recording out of
    // memory), each kind at most once per 30 s with the count held back.
    // Shared with its events' audio buffers, which may outlive it. Any
    // thread.
    RateLimitedLines& lines() const { return *lines_; }

    // The storage folder, made when missing and open by descriptor, event
    // files are written into: a folder of this user that not every user may
    // write, reached without following a symbolic link from the storage
    // root's descriptor (without one, the root as well, by its path). One
    // refused is logged (an error line naming it and why, through lines())
    // and returned not open. Any thread.
    Utils::OwnFolder openStorageFolder() const;

    // A new event in progress: id, this node, type, payload type, direction,
    // start time, group id and name, uri (the storage directory, the id and
    // ".wav" for payload type 1, ".json" otherwise) and, for audio, a buffer
    // with the quota manager and `eventByteLimit` (0: none). The list holds
    // it; a caller that keeps it takes a reference of its own.
    TimelineEvent* createEvent(std::uint32_t type, std::uint32_t payloadType, std::int32_t direction,
                               std::uint64_t eventByteLimit);

    // A talk spurt's event: createEvent(1, audio or JSON, direction, limit),
    // the talker details, the buffer's format and reservation, the save when
    // asked for, then the started report. Returned with a reference for the
    // caller.
    RefPtr<TimelineEvent> beginTalkSpurt(const TalkSpurtInfo& info);

    // A host note: an event of type 3 without audio whose JSON attachment is
    // `json` (left out, with a warning, when it does not parse, nesting
    // deeper than EventEnvelope::kMaxNoteNestingDepth included) and binary
    // attachment `bytes`, ended as it is added and reported once stored. The
    // event is made and marked as waiting to be saved on the calling thread
    // (a stop that begins later waits for it); the rest (reading the JSON,
    // the file, the row) is done on the executor ("slowIo") in the host's
    // lane of saves, ahead of every outside save, with the notes and
    // transmissions waiting beside it (TimelineEvent::endAsNote), so the
    // calling thread (the engine's) never waits for a disk or a large note.
    // A note dropped unrun is reported failed. Without an executor, done at
    // once. Returned with a reference for the caller; not listed.
    RefPtr<TimelineEvent> addApplicationEvent(std::string json, std::vector<std::uint8_t> bytes);
    RefPtr<TimelineEvent> addApplicationEvent(const char* json, const std::uint8_t* bytes, std::size_t length);

    // kStarted, kUpdated or kEnded of `json` to the notifier; other kinds do
    // nothing.
    void notifyEvent(std::int32_t kind, const char* json);

    // Reports the event as ended (with its storeFailure() when it could not
    // be stored), then takes it off the list.
    void onEventEnded(TimelineEvent* event);
    // Takes the event off the list (nothing when it is not listed).
    void removeEvent(TimelineEvent* event);
    // The listed event with that id, with a reference for the caller.
    RefPtr<TimelineEvent> findEvent(const std::string& eventId) const;
    std::size_t eventCount() const;

    // With a storage directory and changes since the last complete save:
    // saves every listed event; true when all saved (or nothing to do).
    bool saveAllEvents();
    // Cleared by every change of one of its events.
    void markDirty() { saved_.store(false, std::memory_order_release); }

    // The host's query over the group's rows (a TimelineQueryParameters
    // text, or null for the defaults) as a compact JSON report: "success",
    // "count", "started", "ended", "events" (or "records" for a raw query),
    // "errorMessage" on failure, "execMs". Filters are bound parameters of
    // one prepared SELECT. A raw "sql" text must be one read-only statement
    // (SELECT and reads only: no writes, transactions, ATTACH or PRAGMA)
    // calling only the functions that shape values; anything else is
    // refused with "success" false. It reads the whole database, every
    // group's rows included, within the raw bounds of `limits`, and its
    // instr, replace, trim, like and glob are RawQueryFunctions'. Every
    // query runs within `limits` on a read-only connection of its own (a
    // filtered one over a private database: on the shared connection, held
    // for the query, its bounds taken off afterwards). Blocks for up to the
    // time limit: never call it on the engine thread.
    std::string query(const char* parametersJson, const TimelineQueryLimits& limits = {}) const;
    // A raw statement runs on a connection and a thread of its own, on a
    // database in a file or in memory alike (a private temporary database,
    // which no other connection can open, refuses raw statements), and is
    // answered at its limit (plus 250 ms for its roll-back) whatever one
    // step of SQLite costs; one still running then is interrupted and left
    // to end on its own, which its refused memory makes it do at its next
    // request. The next raw query waits for it within its own limit and is
    // refused when it has not ended by then. Whether one still runs, and a
    // wait until it has ended.
    static bool rawQueryStragglerRunning();
    static void waitForRawQueryStraggler();
    // For a stop (the engine's and the timeline manager's, around their
    // waits for the executor): a raw statement running now is answered at
    // once as stopped, interrupted and waited for up to a second, a
    // filtered query running now is stopped, and later queries are refused
    // at once ("raw query stopped" or "query stopped: the timelines are
    // stopping"), until resumeRawQueries(). A stop within another does
    // nothing more; each is resumed.
    static void stopRawQueries();
    static void resumeRawQueries();

    // Runs query(parametersJson) with the default limits as the task
    // "queryTimeline" on the executor ("slowIo") and hands the report to
    // `done` there, once the store deleted what rows it could of those it
    // owes a delete (ITimelineStore::deleteOwedRows); the task holds a
    // reference on the timeline. Without an
    // executor it runs at once on the caller's thread. False, and `done`
    // never called, when the executor takes no more work (the engine is
    // stopping). Otherwise `done` is called exactly once: should the task
    // be dropped unrun (the executor refused it after all, or a stop could
    // not wait for it), on the thread that drops it, with a failed report
    // ("query not run: the timelines are stopping"). Any thread.
    bool submitQuery(std::string parametersJson, UniqueFunction<void(const std::string& report)> done);

private:
    // A new event as createEvent makes it, not listed.
    RefPtr<TimelineEvent> makeEvent(std::uint32_t type, std::uint32_t payloadType, std::int32_t direction,
                                    std::uint64_t eventByteLimit);
    // Takes the event's list reference out (under the mutex); the caller
    // drops it after the mutex is let go.
    RefPtr<TimelineEvent> takeListed(TimelineEvent* event);

    const std::string groupId_;
    const std::string groupName_;
    TimelineSettings settings_;
    const std::shared_ptr<RateLimitedLines> lines_;

    mutable std::recursive_mutex mutex_;
    std::vector<RefPtr<TimelineEvent>> events_;  // guarded by mutex_, in creation order
    std::atomic<bool> saved_{false};
};
