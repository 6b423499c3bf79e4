// TimelineManager: the engine's single owner of timeline storage. It hands
// out one Timeline per group id (a folder "<storageRoot>/<group id>"), is the
// memory quota of every audio event buffer, grooms the event files and rows
// by age, count and disk use, keeps the timeline database within its bound
// (the store every row goes through), purges or rebuilds the
// `timeline_events` table from the event files, and waits for outstanding
// saving tasks when it stops.
//
// Life: constructed -> setExecutor, setNodeId, setNotifier,
// setDatabaseCleanupRequest -> configure (the engine deletes the manager
// when it fails) -> start (purge when ephemeral, files of interrupted saves
// removed and rows owed a delete deleted, rebuild when the engine saw an
// unexpected shutdown, empty folders removed) -> timelines created and removed,
// grooming every "groomingIntervalSecs" -> stop (drains the executor; the
// events whose saves the stop dropped taken out; purge when ephemeral) ->
// destroyed. A second start or stop does nothing. The engine removes every
// group's timeline before destroying it. Events that an earlier run left in
// progress (a crash) stay as they are: rows in progress, which queries with
// "onlyCommitted" skip, and the files of their starts. A row of an event
// reported failed or groomed that a full disk kept from being deleted (the
// delete needs room for its journal) goes once the disk has room, at the
// latest at the next start (oweDelete).
//
// Threads: configure, start, stop, getOrCreateTimeline, removeTimeline and
// groomEvents run on the engine's thread ("engineMainQ"); quota calls come
// from every thread that writes audio, real-time ones included, and take no
// lock: the budget is one atomic counter. Grooming runs as the task
// "groomEvents" on the executor ("slowIo"), where rows are stored too; it
// scans, deletes files and rows
// and reports without the manager's recursive mutex, taking it only to read
// its limits and the timeline map and around the removal of an empty folder,
// so nothing else waits for a grooming run. Lock order: the manager's mutex,
// then a timeline's, then an audio buffer's; the database connection's lock
// is taken last and nothing else is taken while it is held. Log tag
// "TimelineManager".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/EnginePolicy.h"
#include "foundation/RateLimitedLines.h"
#include "foundation/RefPtr.h"
#include "timeline/EventSaveQueue.h"
#include "timeline/IQuotaManager.h"
#include "timeline/ITimelineStore.h"
#include "timeline/PendingEventSaves.h"
#include "timeline/Timeline.h"

namespace Crypto {
class SigningKey;
}
class IGroupTimelineEventNotifier;
class TaskExecutor;
struct sqlite3;

class TimelineManager : public IQuotaManager, public ITimelineStore {
public:
    TimelineManager();
    // Stops first when still running.
    ~TimelineManager() override;
    TimelineManager(const TimelineManager&) = delete;
    TimelineManager& operator=(const TimelineManager&) = delete;

    // Set by the engine before configure; all borrowed.
    void setExecutor(TaskExecutor* executor) { executor_ = executor; }
    void setNodeId(std::string nodeId) { nodeId_ = std::move(nodeId); }
    // The storage root, open as the engine checked it at initialisation
    // (its path is the policy's "storageRoot"): group folders are made and
    // opened below this descriptor, and a purge empties it but leaves it.
    // Without one, the root is opened by its path each time, as a folder of
    // this user's, and a purge deletes it.
    void setStorageRoot(std::shared_ptr<const Utils::OwnFolder> root) { root_ = std::move(root); }
    void setNotifier(IGroupTimelineEventNotifier* notifier) { notifier_ = notifier; }
    // The policy's signing certificate and key, read once by the engine when
    // it starts timelines (off "engineMainQ"); every timeline signs with it.
    // Null: the policy gives none, or it could not be read (the engine said
    // why, once): files are written unsigned.
    void setSigningKey(std::shared_ptr<const Crypto::SigningKey> key) { signingKey_ = std::move(key); }
    // Called (any thread) after rows were written or deleted.
    void setDatabaseCleanupRequest(std::function<void()> request) { requestCleanup_ = std::move(request); }
    // For tests: called on the grooming thread after each groomed file is
    // deleted, before its row is, with no lock of the manager held. Set
    // before the groomEvents whose run it is to see.
    void setGroomedFileHook(std::function<void(const std::string& path)> hook) { groomedFileHook_ = std::move(hook); }

    // Copies the policy (null: warning, false), sets the memory and disk
    // limits ("maxMemMb" and "maxDiskMb" x 1000000 bytes), keeps the
    // database connection (borrowed, may be null) and the maintenance flag,
    // and bounds the database (storeLimit).
    bool configure(const ConfigurationObjects::EnginePolicyTimelines* policy, sqlite3* database,
                   bool maintenanceNeeded);

    bool start();
    // Waits, polling every 100 ms, until the executor holds no task; then
    // purges when ephemeral. Never holds the mutex while waiting.
    bool stop();
    bool isRunning() const { return running_.load(std::memory_order_acquire); }

    // The group's timeline, created and configured when missing, with a
    // reference for the caller. Null, with an error line, for a group id
    // that cannot name a folder (empty, ".", "..", or holding '/', '\' or
    // NUL), and, with timelines on, when the group's folder or the storage
    // root cannot be used: a symbolic link, not a folder, another user's or
    // writable by every user (Utils::OwnFolder). Made when missing. A
    // refusal's reason, as in its line, goes to `refusal` when given.
    RefPtr<Timeline> getOrCreateTimeline(const std::string& groupId, const std::string& groupName,
                                         std::string* refusal = nullptr);
    // Takes the group's timeline out and saves its events (timelines on).
    void removeTimeline(const std::string& groupId);
    std::size_t timelineCount() const;

    // Submits "groomEvents" when "groomingIntervalSecs" have passed since the
    // last submission (or none was made since start). A run deletes, files
    // and rows, every file at least "maxEventAgeSecs" old, then the oldest
    // events while more than "maxEvents" are stored or their files take more
    // than "maxDiskMb" (never an event in progress or still being saved).
    // Count and disk use are those of the events the engine stored
    // (markStoredEvents): a file in the group folders that the engine cannot
    // tell as one of its events is neither counted nor deleted for them, only
    // by age, and a line (at most every 30 s) counts such files. When the
    // rows told, such a file goes alone: no row goes with it, as its id may
    // be another file's event, and the host hears of it only when no event
    // has its id. Deleting
    // them for room instead would delete files the engine cannot judge (an
    // event file larger than the database now takes, a file of another
    // program), and counting them would let any file push the host's events
    // out.
    void groomEvents();

    // IQuotaManager over the memory limit. Lock-free: any thread, and never
    // waits for grooming, timeline work or the disk.
    std::size_t allocateQuotaBytes(std::size_t bytes) override;
    void releaseQuotaBytes(std::size_t bytes) override;
    bool isSpent() const override;
    std::size_t memoryInUse() const;
    // The saves in flight of every timeline (for a stop to wait on), and the
    // bound on those from outside. Any thread.
    const PendingEventSaves& pendingSaves() const { return pendingSaves_; }
    PendingEventSaves& pendingSaves() { return pendingSaves_; }

    // The timeline database's bound, in bytes: "maxMemMb" x 1000000 for a
    // database in memory (types 0 and 1), "maxDiskMb" x 1000000 for a file.
    // A store of DbUtils::openMemoryDatabase cannot pass SQLite's ceiling
    // (DbUtils::kMemoryStoreCeiling): a larger "maxMemMb" is held to 2147
    // (2147000000 bytes) with a warning; the audio buffers' quota keeps it.
    // SQLite refuses to grow the database past the bound.
    std::uint64_t storeLimit() const { return storeLimit_.load(std::memory_order_relaxed); }

    // ITimelineStore, on the executor ("slowIo"): the changes of a batch of
    // saves in one transaction (one commit, so one set of the database's
    // flushes to disk, for all of them). Room for the rows is made first:
    // the oldest events (by start; never one in progress or still being
    // saved) are groomed, files and rows, as grooming does, and reported as
    // groomed. A row larger than the whole bound is refused at once, and
    // nothing is groomed for it. A row the database still has no room for
    // is stored after the others commit, on its own, with more room made
    // for it. A database that another connection keeps locked costs the
    // batch no more than its saves one at a time would have: the lock's
    // first busy time-out only warns, so a lock shorter than two costs no
    // event; at each later one the oldest row still to store fails (at
    // once when the database no longer waits for locks, as a stop does),
    // and the others wait for the lock again, so they are stored once it
    // goes. A disk that cannot take the rows together (SQLite writes them
    // at the commit) takes them one by one: as many as fit are stored,
    // oldest first, the newest giving way, files and rows.
    void writeRows(std::vector<TimelineRowChange>& changes, const std::function<void()>& made) override;
    // Empties the table and deletes the storage root's tree: below the root
    // set by setStorageRoot, otherwise the root included.
    void purgeDatabase();
    // The most metadata (bytes of event JSON text) an event the engine
    // keeps can have: its row holds the text whole, within the database's
    // bound beside the schema and within SQLite's longest text (about
    // 1,000,000,000 bytes). 0 without a database.
    std::uint64_t eventMetadataBound() const;

    // Removes the temporary files that interrupted writes left in the group
    // folders, then, with a database, empties the table and fills it again,
    // in one exclusive transaction, from every readable event file (a WAVE
    // file's "json" chunk, or the description made up for a WAVE file
    // without one; a JSON file's text), newest first. Only what the engine
    // writes is read: a JSON file larger than eventMetadataBound(), or a
    // WAVE file whose "json" chunk is, is skipped before its text is read,
    // and what is read is held only up to its first NUL (a sparse file's
    // hole); the audio is not read. The text is parsed as it streams by
    // (TimelineEvent::fromEnvelope: its attachments are checked, never
    // built) and bound into the row where it lies, so an event costs the
    // rebuild its text and SQLite's copy of the row, a few times the file,
    // where a document of it took some twenty. A file is taken only where
    // and as the engine writes it: "<group id>/<event id>.json" or ".wav",
    // whose text names that group and that event (the description made up
    // for a WAVE file without a "json" chunk names its own); any other
    // gives no row, so no file can stand for another's event. Skipped files
    // (too large, unreadable, without valid metadata, not where their event
    // is kept, their rows refused) stay where they are; each kind of line about them is written once (then at most
    // every 30 s), and one warning counts them all. Once a row does not fit
    // within the database's bound, that file and every older one are
    // groomed: deleted, and reported once per event whose row went, never
    // for an event that keeps its row from a newer file (an older file that
    // claims its id is no event of its own). A failure rolls back and switches
    // database use off. Only while no event is being saved (at start).
    void rebuildDatabase();
    // Removes the temporary files that interrupted writes left in the group
    // folders, with a warning naming each: a save that a crash interrupted,
    // never listed, groomed or rebuilt; and the files under
    // TimelineEvent::kDroppedFilePrefix, with one line counting them. An
    // empty one named that prefix and an event id the engine makes is the
    // record of a row owed a delete (oweDelete), which deleteOwedRows
    // deletes as it says, and takes the record then (kept, and the row
    // owed, while the database still refuses). Only while no event is being
    // saved (start does it).
    void removeInterruptedWrites();
    // Takes out what the saves a stop dropped leave of their events (the
    // record PendingEventSaves keeps of them): each event's row, and its
    // file in its group's folder, by the event's own id, so that no event
    // reported failed keeps a row in progress or the file of its start. With
    // one line counting them. Rows the database refuses to delete are owed
    // (oweDelete). Only once no save runs (the stop).
    void removeDroppedEvents();
    // Deletes the rows owed a delete (oweDelete), in one transaction, each
    // only while it is of its event's group and either in progress (an
    // event reported failed) or without its event's file in that group's
    // folder (a groomed one): a row neither says (ended, its file there) is
    // no row a failure or grooming left, and its record is stale. Once that
    // is committed it removes their records; while the database still
    // refuses they stay owed. Whether none is left owed. Run after every
    // batch that stored a row (the disk had room again), before a query
    // reads the rows, before grooming makes room within the bound, by every
    // grooming run, by the stop and by the start (removeInterruptedWrites).
    // On the executor, or while no save runs.
    bool deleteOwedRows() override;
    // Removes every sub-folder of the root (names not starting with '.')
    // that holds no regular file, except the folders of groups that have a
    // timeline.
    void removeEmptyDirectories();

    // The connection in use (null once a rebuild switched it off).
    sqlite3* database() const;
    const ConfigurationObjects::EnginePolicyTimelines& policy() const { return policy_; }

private:
    struct EventFile;
    struct SkippedFiles;
    // An event to groom: where its file is, and its listed event if any.
    struct Removal {
        std::string groupId;
        std::string eventId;
        std::string path;
        RefPtr<TimelineEvent> event;
    };
    using RemovedByGroup = std::map<std::string, std::vector<std::string>>;

    // The ".json" and ".wav" files under `root`'s group folders (names not
    // starting with '.'). With `outside`, the count of those files (hidden
    // ones aside) in `root` itself and in folders within a group's folder,
    // at any depth, which no event is kept in: the listings the scan reads
    // anyway, and those of such folders.
    static std::vector<EventFile> scanFiles(const std::string& root, std::size_t* outside = nullptr);
    // Tells which of `files` are events the engine stored (EventFile::
    // isEvent): with a database, the files its rows name (each row's group
    // folder, event id and extension; one query); without one, or when the
    // rows cannot be read, files whose names are event ids the engine makes
    // and whose first bytes are those the engine writes (one read of 17
    // bytes per file; looksWrittenByEngine in the source says which).
    // Whether the rows told.
    bool markStoredEvents(std::vector<EventFile>& files) const;
    // The storage root's path to scan, list and clean up by: the policy's
    // while it names the folder set by setStorageRoot; when that folder was
    // renamed, the path it has now; empty when it has none (removed), the
    // folder then left alone. Something put in its place is never scanned.
    // A change of state is logged once (warning when moved, error when
    // lost, information when back in place).
    std::string scannableRoot() const;
    // The "groomEvents" task.
    void groom();
    // Deletes the rows of `eventIds` in batches of 32 within one exclusive
    // transaction: whether every one of them was deleted and committed.
    bool deleteRows(const std::vector<std::string>& eventIds);
    // An event reported failed or groomed whose row the database refused to
    // delete.
    struct OwedDelete {
        std::string eventId;
        std::string groupId;
        // Neither of the event's files (".json", ".wav") is in its group's
        // folder (lookForEventFiles).
        bool fileGone = false;
    };
    // The row of an event reported failed or groomed that the database
    // refused to delete (its disk had no room for the delete's journal,
    // SQLITE_FULL):
    // kept in memory for deleteOwedRows, and recorded for the next start,
    // should the row outlive the run, by an empty file named
    // TimelineEvent::kDroppedFilePrefix and the event's id in its group's
    // folder, which takes no room on the disk but a name. With an error
    // line (rate-limited) when that file cannot be made. Never while the
    // database connection's lock is held (it opens the group's folder).
    void oweDelete(const std::string& eventId, const std::string& groupId);
    // Deletes the row of `eventId` (an event that could not be stored
    // whole), with an error line when the database refuses; one that ends
    // the event (`failedForGood`: the host hears it failed) is then owed.
    void takeOutRow(sqlite3* database, const std::string& eventId, const std::string& groupId, bool failedForGood);
    // Tells each of `owed` whether its event's files are gone from its
    // group's folder below `root`: none there, or no such folder. A folder
    // or file that cannot be looked at tells that they are not.
    void lookForEventFiles(const std::string& root, std::vector<OwedDelete>& owed) const;
    // Deletes each of `owed`'s rows that is of its group and in progress or
    // whose files are gone, in one transaction: whether it was committed,
    // and how many rows went.
    static bool deleteOwed(sqlite3* database, const std::vector<OwedDelete>& owed, std::size_t& deleted);
    // The folder of group `groupId` below `root` (scannableRoot's), opened
    // without following a link; not ok when there is none.
    Utils::OwnFolder groupFolder(const std::string& root, const std::string& groupId) const;
    // Grooms the events: each taken off its timeline's list, its file
    // deleted, then the rows (unless `withRows` is false: files that gave
    // no row, whose ids may be another file's row); their ids are added to
    // `removed`. Whether the rows went: those the database refused are owed
    // their deletes (oweDelete).
    bool removeEvents(const std::vector<Removal>& events, const std::map<std::string, RefPtr<Timeline>>& timelines,
                      RemovedByGroup& removed, bool withRows = true);
    // One groomed report per group, in ascending group-id order.
    void reportGroomed(const RemovedByGroup& removed) const;
    // One row stored on its own (autocommit), the oldest events groomed to
    // make room for it, asking for more each time the database refuses it
    // for want of room. When its disk is what lacks room, `makeWay` (given
    // the disk's reason) may free some, and the row is tried again while it
    // does. Empty when stored; otherwise why not.
    std::string storeRowAlone(const TimelineRow& row, const std::function<bool(const std::string&)>& makeWay = nullptr);
    // writeRows' transaction, begun on `database`: the changes not yet made,
    // committed. True when another connection's lock kept it (at the commit,
    // or a statement that rolled it back): nothing of it was kept, and
    // `failure` says why. Otherwise the changes it made are marked made, and
    // a commit that failed otherwise is in `failure`; one that failed for
    // want of room (SQLITE_FULL) kept nothing, and leaves every change to be
    // made on its own.
    // The changes whose row delete the database refused while the
    // transaction went on are added to `undeleted` once it is committed.
    bool writeInTransaction(sqlite3* database, std::vector<TimelineRowChange>& changes, std::string& failure,
                            std::vector<const TimelineRowChange*>& undeleted);
    // Once a lock's second or later busy time-out has passed: the oldest
    // row still to store fails with `failure` (and every later change of its
    // event), counted in the line of events not stored when the host hears
    // it failed. Whether changes are left to try again; false also when none
    // was left to give up (the rest are rows to take out).
    bool giveUpOldest(std::vector<TimelineRowChange>& changes, const std::string& failure);
    // On a disk too full for the row of changes[current]: the newest row
    // still to store of another event fails with `failure`, with every
    // change of its event still to make and any row an earlier batch
    // stored of it, and `made` lets its save go (its file removed, the
    // host told). Whether one did: none does when the row would not fit
    // even were the files of every newer one gone.
    bool giveUpNewest(sqlite3* database, std::vector<TimelineRowChange>& changes, std::size_t current,
                      const std::string& failure, const std::function<void()>& made);
    // Fails changes[from] and every later change of its event still to
    // make; whether one of them ends the event (the host hears it failed).
    static bool failEvent(std::vector<TimelineRowChange>& changes, std::size_t from, const std::string& failure);
    // The line of events not stored for `failure` (a lock, a database that
    // cannot be written): rate-limited, and each line that goes out counts
    // the events of the lines held back since the last; the stop writes
    // what is still held back (tellNotStoredTotal). Any thread.
    void countNotStored(std::size_t events, const std::string& failure);
    void tellNotStoredTotal();
    // Sets the database's bound from the policy's limits (configure).
    void limitStore(sqlite3* database, std::int32_t maxMemMb, std::int32_t maxDiskMb);
    // Grooms the oldest events until the database has `need` bytes of room
    // within its bound, or none is left to groom; the number groomed.
    // Their ids are added to `removed`. Rows owed a delete go first; while
    // the database refuses them, or refuses the rows of the events it
    // grooms, it grooms no more.
    std::size_t makeRoom(sqlite3* database, std::uint64_t need, const char* forEventId, RemovedByGroup& removed);
    void requestCleanup() const;

    ConfigurationObjects::EnginePolicyTimelines policy_;
    std::atomic<bool> running_{false};

    mutable std::recursive_mutex mutex_;
    std::map<std::string, RefPtr<Timeline>> timelines_;  // guarded by mutex_
    std::uint64_t diskLimit_ = 0;                        // guarded by mutex_
    std::uint64_t lastGroomingMs_ = 0;                   // guarded by mutex_; 0: not since start
    // The memory budget: granted by compare-and-swap, never above the limit.
    // Relaxed order: the counter publishes nothing else.
    std::atomic<std::uint64_t> memoryLimit_{0};
    std::atomic<std::uint64_t> memoryInUse_{0};
    // The database's bound and page size, set by configure before any row
    // is stored.
    std::atomic<std::uint64_t> storeLimit_{0};
    std::uint64_t pageSize_ = 0;
    // What the schema itself takes of the bound.
    std::uint64_t schemaBytes_ = 0;
    // Lines of the store: one per event it cannot store, or makes room
    // for, which talkers outside can set off at any rate.
    mutable RateLimitedLines storeLines_;
    // Busy time-outs in a row that another connection's lock has cost
    // writeRows ("slowIo" only): from the second on, each gives up an event.
    int lockTimeOuts_ = 0;
    // countNotStored's line, and the events it has not yet counted.
    std::mutex notStoredMutex_;
    RateLimitedLog notStoredLine_;
    std::uint64_t notStoredHeldBack_ = 0;  // guarded by notStoredMutex_
    // Lines of grooming runs, which may run every few seconds.
    mutable RateLimitedLines groomLines_;
    // The rows owed a delete (oweDelete): event id and group id.
    mutable std::mutex owedMutex_;
    std::set<std::pair<std::string, std::string>> owed_;  // guarded by owedMutex_

    IGroupTimelineEventNotifier* notifier_ = nullptr;
    std::shared_ptr<const Crypto::SigningKey> signingKey_;
    std::string nodeId_;
    std::shared_ptr<const Utils::OwnFolder> root_;
    // Where scannableRoot last found the root (any thread that scans).
    enum class RootState { kAtItsPath, kMoved, kLost };
    mutable std::atomic<RootState> rootState_{RootState::kAtItsPath};
    std::atomic<sqlite3*> database_{nullptr};
    bool maintenanceNeeded_ = false;
    TaskExecutor* executor_ = nullptr;
    std::function<void()> requestCleanup_;
    std::function<void(const std::string&)> groomedFileHook_;
    PendingEventSaves pendingSaves_;
    // Where the saves of every timeline wait for the executor.
    const std::shared_ptr<EventSaveQueue> saveQueue_ = std::make_shared<EventSaveQueue>();
    // The quota's lines, which every recording asks for (its lock is taken
    // only to write one).
    RateLimitedLines quotaLines_;
};
