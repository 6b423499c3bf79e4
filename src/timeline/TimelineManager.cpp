#include "timeline/TimelineManager.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <utility>

#include "foundation/Clock.h"
#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "foundation/RateLimitedLines.h"
#include "foundation/StringUtils.h"
#include "foundation/TaskExecutor.h"
#include "foundation/Uuid.h"
#include "platform/AtomicFile.h"
#include "platform/Files.h"
#include "timeline/DbUtils.h"
#include "timeline/IGroupTimelineEventNotifier.h"
#include "timeline/RiffUtils.h"
#include "timeline/SaveOutcome.h"
#include "timeline/TimelineRow.h"

namespace {

constexpr const char* kTag = "TimelineManager";
constexpr std::uint64_t kBytesPerMb = 1000000;
constexpr std::size_t kDeleteBatch = 32;
// Room a row takes beyond its own pages: a full page of the table or of an
// index that it splits takes a fresh one.
constexpr std::uint64_t kSplitPages = 16;
// Most events groomed at once to make room, before the room is measured
// again.
constexpr std::size_t kRoomBatch = 256;
// Stores of a row that the database refused for want of room, each after
// more room was made.
constexpr int kStoreAttempts = 3;
constexpr auto kDrainPoll = std::chrono::milliseconds(100);

// Quota calls come from real-time threads: the budget must never fall back
// to a hidden lock.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// A free text that becomes one path component: never empty, ".", "..", and
// never holding a separator or NUL.
bool isSafePathComponent(const std::string& text) {
    return !text.empty() && text != "." && text != ".." && text.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool startsWithDot(const std::string& name) {
    return !name.empty() && name.front() == '.';
}

bool endsWith(const std::string& text, const char* suffix) {
    const std::size_t length = std::char_traits<char>::length(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

std::uint64_t megabytes(std::int32_t mb) {
    return mb > 0 ? static_cast<std::uint64_t>(mb) * kBytesPerMb : 0;
}

// The file of a row, as "<group id>/<event id>.<extension>" below the
// storage root: the group's own folder, named after the event, ".wav" when
// its uri names one, else ".json". Never a path a row carries: empty when
// an id cannot be one folder or file name.
std::string rowFileName(const std::string& groupId, const std::string& eventId, const std::string& fileUri) {
    if (!isSafePathComponent(groupId) || !isSafePathComponent(eventId)) {
        return {};
    }
    return groupId + "/" + eventId + (endsWith(fileUri, ".wav") ? ".wav" : ".json");
}

// Looks event `eventId` up in the table through `statement`, prepared on
// first use: SQLITE_ROW when it has a row (`inProgress` then tells whether
// the row is in progress), SQLITE_DONE when it has none, otherwise the error
// that kept it from being read (its text into `error`).
int lookUpRow(sqlite3* database, DbUtils::Statement& statement, const std::string& eventId, bool& inProgress,
              std::string& error) {
    if (!statement) {
        const int prepared =
            statement.prepare(database, "SELECT in_progress FROM timeline_events WHERE event_id = ?1;", &error);
        if (prepared != SQLITE_OK) {
            return prepared;
        }
    }
    statement.reset();
    int result = statement.bindText(1, eventId);
    if (result == SQLITE_OK) {
        result = statement.step();
    }
    inProgress = result == SQLITE_ROW && sqlite3_column_int(statement.get(), 0) != 0;
    if (result != SQLITE_ROW && result != SQLITE_DONE) {
        DbUtils::describeError(database, result, error);
    }
    statement.reset();
    return result;
}

// Why a file database that answered SQLITE_FULL to a write of `need` bytes
// could not take it, when its disk is the reason: the file system that
// holds it has less room than those bytes and their journal, with a MiB to
// spare. SQLite answers alike when its bound is reached, so the bound's
// text is for the caller to give otherwise (empty here).
std::string diskFullReason(sqlite3* database, std::uint64_t need) {
    constexpr std::uint64_t kSpareBytes = 1 << 20;
    std::uint64_t room = 0;
    if (!DbUtils::fileSystemRoom(database, room) || room >= 2 * need + kSpareBytes) {
        return {};
    }
    return diskFullFailure("the timeline database", ENOSPC, room);
}

// Whether `text` is an event id as the engine makes them: a braced
// lower-case UUID, as Utils::uuidToString writes it.
bool isEngineEventId(const std::string& text) {
    std::uint8_t uuid[Utils::kUuidSize];
    std::string canonical;
    return Utils::uuidFromString(text.c_str(), uuid) && Utils::uuidToString(uuid, canonical) && canonical == text;
}

// Whether a file reads as an event file the engine wrote, for grooming
// without a database: its name an event id the engine makes
// (isEngineEventId) and an extension, and
// its first bytes those every such file begins with: for ".wav", "RIFF",
// the file's size less 8 and "WAVE", then the "json" chunk that every
// event's file carries first; for ".json", {"ondrixEvent":{" (the wrapped
// event's compact text, whose keys come in ascending order, "signature"
// after it). One open and one read of 17 bytes.
bool looksWrittenByEngine(const std::string& name, const std::string& path, std::uint64_t size) {
    if (!isEngineEventId(Utils::fileStem(name))) {
        return false;
    }
    static constexpr char kJsonHead[] = R"({"ondrixEvent":{")";
    constexpr std::size_t kHeadBytes = sizeof(kJsonHead) - 1;
    unsigned char head[kHeadBytes] = {};
    const int fd = platform::openRegularFileForReading(path.c_str());
    if (fd < 0) {
        return false;
    }
    const std::size_t read = platform::readAt(fd, head, sizeof(head), 0);
    ::close(fd);
    if (endsWith(name, ".wav")) {
        const std::uint64_t riffSize = static_cast<std::uint64_t>(head[4]) | static_cast<std::uint64_t>(head[5]) << 8 |
                                       static_cast<std::uint64_t>(head[6]) << 16 |
                                       static_cast<std::uint64_t>(head[7]) << 24;
        return read >= 16 && std::memcmp(head, "RIFF", 4) == 0 && riffSize + 8 == size &&
               std::memcmp(head + 8, "WAVEjson", 8) == 0;
    }
    return read == kHeadBytes && std::memcmp(head, kJsonHead, kHeadBytes) == 0;
}

}  // namespace

// The event files a rebuild skipped, by why.
struct TimelineManager::SkippedFiles {
    std::size_t tooLarge = 0;
    std::size_t unreadable = 0;
    std::size_t invalid = 0;
    // Not where and as the engine writes their events: in a group's folder,
    // or outside the groups' folders (`outside`, counted among them).
    std::size_t misplaced = 0;
    std::size_t outside = 0;
    std::size_t refused = 0;
};

// One event file found by the scan.
struct TimelineManager::EventFile {
    std::string group;
    std::string name;
    std::string path;
    // Seconds since its last modification, and that time (ns since 1970) to
    // order files of the same second.
    std::int64_t ageSecs = 0;
    std::int64_t modifiedNs = 0;
    std::uint64_t size = 0;
    // The listed event of the file, when its timeline still holds it.
    RefPtr<TimelineEvent> event;
    bool inProgress = false;
    // An event the engine stored (markStoredEvents); only these count
    // toward the limits of count and disk use.
    bool isEvent = false;
    bool marked = false;
};

TimelineManager::TimelineManager() = default;

TimelineManager::~TimelineManager() {
    if (isRunning()) {
        stop();
    }
    std::map<std::string, RefPtr<Timeline>> timelines;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        timelines.swap(timelines_);
    }
}

bool TimelineManager::configure(const ConfigurationObjects::EnginePolicyTimelines* policy, sqlite3* database,
                                bool maintenanceNeeded) {
    if (policy == nullptr) {
        LOGW(kTag, "no configuration provided");
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        policy_ = *policy;
        const std::uint64_t memoryLimit = megabytes(policy_.maxMemMb);
        memoryLimit_.store(memoryLimit, std::memory_order_relaxed);
        memoryInUse_.store(0, std::memory_order_relaxed);
        diskLimit_ = megabytes(policy_.maxDiskMb);
        LOGI(kTag, "timeline manager configured for %zu memory bytes, %zu disk bytes",
             static_cast<std::size_t>(memoryLimit), static_cast<std::size_t>(diskLimit_));
        database_.store(database);
        maintenanceNeeded_ = maintenanceNeeded;
    }
    // SQLite's own lock is taken after the manager's, never within it.
    limitStore(database, policy->maxMemMb, policy->maxDiskMb);
    return true;
}

void TimelineManager::limitStore(sqlite3* database, std::int32_t maxMemMb, std::int32_t maxDiskMb) {
    storeLimit_.store(0, std::memory_order_relaxed);
    if (database == nullptr) {
        return;
    }
    const DbUtils::StoreKind kind = DbUtils::storeKindOf(database);
    const bool inMemory = kind != DbUtils::StoreKind::kFile;
    std::uint64_t limit = megabytes(inMemory ? maxMemMb : maxDiskMb);
    if (kind == DbUtils::StoreKind::kMemory && limit > DbUtils::kMemoryStoreCeiling) {
        // SQLite keeps such a store in one block, which it cannot grow to
        // 2 GiB: past it every write would fail.
        const std::uint64_t held = DbUtils::kMemoryStoreCeiling / kBytesPerMb * kBytesPerMb;
        LOGW(kTag,
             "timelines: \"maxMemMb\" %d would let the timeline database in memory pass SQLite's ceiling of %llu "
             "bytes - it holds at most %llu bytes",
             maxMemMb, static_cast<unsigned long long>(DbUtils::kMemoryStoreCeiling),
             static_cast<unsigned long long>(held));
        limit = held;
    }
    DbUtils::limitSize(database, limit);
    pageSize_ = DbUtils::pageSize(database);
    // Every table and index keeps a root page, and the first page is the
    // header's, however few rows there are: room no row can have.
    std::uint64_t trees = 0;
    DbUtils::queryUnsigned(database, "SELECT COUNT(*) FROM sqlite_schema;", trees);
    schemaBytes_ = (trees + 1) * pageSize_;
    storeLimit_.store(limit, std::memory_order_relaxed);
    LOGI(kTag, "timeline database %s holds at most %llu bytes", inMemory ? "in memory" : "file",
         static_cast<unsigned long long>(limit));
}

bool TimelineManager::start() {
    if (isRunning()) {
        return true;
    }
    running_.store(true, std::memory_order_release);
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        lastGroomingMs_ = 0;
    }
    if (policy_.ephemeral) {
        purgeDatabase();
    }
    if (maintenanceNeeded_) {
        LOGI(kTag, "rebuilding timeline database due to maintenance flag set by engine");
        rebuildDatabase();
        if (policy_.ephemeral) {
            purgeDatabase();
        }
    } else {
        removeInterruptedWrites();
    }
    removeEmptyDirectories();
    return true;
}

bool TimelineManager::stop() {
    if (!isRunning()) {
        return true;
    }
    running_.store(false, std::memory_order_release);
    // What a stop drops it counts itself: the backlog emptying by its drop
    // says nothing.
    pendingSaves_.setStopping(true);
    // A raw statement running now is answered as stopped and ends at its
    // next step or request for memory; queued ones are refused at once, so
    // the wait below is for the engine's own tasks. What the statement
    // reads is its own connection's, so the database may go after it.
    Timeline::stopRawQueries();
    // Signing, saving and grooming tasks already queued finish first; the
    // manager's mutex is not held, so grooming can complete.
    while (executor_ != nullptr && executor_->isRunning() && !executor_->isIdle()) {
        LOGD(kTag, "waiting for signing tasks to complete");
        std::this_thread::sleep_for(kDrainPoll);
    }
    Timeline::resumeRawQueries();
    removeDroppedEvents();
    deleteOwedRows();
    pendingSaves_.tellGaveWayTotal("the timelines are stopping");
    tellNotStoredTotal();
    pendingSaves_.setStopping(false);
    if (policy_.ephemeral) {
        purgeDatabase();
    }
    return true;
}

void TimelineManager::removeDroppedEvents() {
    const std::vector<PendingEventSaves::DroppedSave> dropped = pendingSaves_.takeDropped();
    if (dropped.empty()) {
        return;
    }
    // The files by their names within their groups' folders, never through
    // a link: the JSON of a spurt's start, a WAVE file if one was written.
    const std::string root = scannableRoot();
    std::vector<std::string> eventIds;
    for (const PendingEventSaves::DroppedSave& save : dropped) {
        eventIds.push_back(save.eventId);
        if (save.fileName.empty() || !isSafePathComponent(save.fileName)) {
            continue;
        }
        if (const Utils::OwnFolder folder = groupFolder(root, save.groupId); folder.ok()) {
            ::unlinkat(folder.descriptor(), save.fileName.c_str(), 0);
        }
    }
    if (!deleteRows(eventIds)) {
        for (const PendingEventSaves::DroppedSave& save : dropped) {
            oweDelete(save.eventId, save.groupId);
        }
    }
    LOGI(kTag, "removed the rows and files of %zu events whose saves the stop dropped", dropped.size());
    requestCleanup();
}

Utils::OwnFolder TimelineManager::groupFolder(const std::string& root, const std::string& groupId) const {
    if (!isSafePathComponent(groupId)) {
        return {};
    }
    if (root_ != nullptr) {
        return root_->child(groupId, false);
    }
    return root.empty() ? Utils::OwnFolder() : Utils::OwnFolder::open(root, false).child(groupId, false);
}

void TimelineManager::oweDelete(const std::string& eventId, const std::string& groupId) {
    {
        std::lock_guard<std::mutex> lock(owedMutex_);
        owed_.emplace(eventId, groupId);
    }
    // A name, which the disk has room for when it has none for a byte.
    bool recorded = false;
    if (const Utils::OwnFolder folder = groupFolder(scannableRoot(), groupId);
        folder.ok() && isSafePathComponent(eventId)) {
        const std::string name = TimelineEvent::kDroppedFilePrefix + eventId;
        const int fd = ::openat(folder.descriptor(), name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            recorded = true;
        }
    }
    if (!recorded) {
        storeLines_.write(ILogger::kError, kTag,
                          "database: the row of event %s, reported failed or groomed, is deleted once the disk has "
                          "room, but a stop before then leaves it: its record could not be made in the folder of "
                          "group %s",
                          Utils::escapedForLog(eventId).c_str(), Utils::escapedForLog(groupId).c_str());
    }
}

void TimelineManager::takeOutRow(sqlite3* database, const std::string& eventId, const std::string& groupId,
                                 bool failedForGood) {
    const int result = TimelineRow::erase(database, eventId);
    if (result == SQLITE_DONE) {
        return;
    }
    storeLines_.write(ILogger::kError, kTag, "database: error %d deleting the row of event %s", result,
                      Utils::escapedForLog(eventId).c_str());
    if (failedForGood) {
        oweDelete(eventId, groupId);
    }
}

bool TimelineManager::deleteOwedRows() {
    std::vector<OwedDelete> owed;
    {
        std::lock_guard<std::mutex> lock(owedMutex_);
        for (const auto& [eventId, groupId] : owed_) {
            owed.push_back({eventId, groupId});
        }
    }
    // Without a database they wait for a run that has one.
    sqlite3* database = database_.load();
    if (owed.empty() || database == nullptr) {
        return owed.empty();
    }
    const std::string root = scannableRoot();
    lookForEventFiles(root, owed);
    std::size_t deleted = 0;
    if (!deleteOwed(database, owed, deleted)) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(owedMutex_);
        for (const OwedDelete& row : owed) {
            owed_.erase({row.eventId, row.groupId});
        }
    }
    // Stale records (an ended row whose file is there) go as well.
    for (const OwedDelete& row : owed) {
        if (const Utils::OwnFolder folder = groupFolder(root, row.groupId); folder.ok()) {
            ::unlinkat(folder.descriptor(), (TimelineEvent::kDroppedFilePrefix + row.eventId).c_str(), 0);
        }
    }
    if (deleted != 0) {
        storeLines_.write(ILogger::kInfo, kTag,
                          "database: deleted the rows of %zu events reported failed or groomed, which the disk had "
                          "had no room to delete",
                          deleted);
        requestCleanup();
    }
    return true;
}

void TimelineManager::lookForEventFiles(const std::string& root, std::vector<OwedDelete>& owed) const {
    std::map<std::string, Utils::OwnFolder> folders;
    for (OwedDelete& row : owed) {
        auto folder = folders.find(row.groupId);
        if (folder == folders.end()) {
            folder = folders.emplace(row.groupId, groupFolder(root, row.groupId)).first;
        }
        if (!folder->second.ok()) {
            // A folder that is not there holds no file; one that cannot be
            // opened may.
            row.fileGone = folder->second.problemKind() == platform::OwnFolderProblem::kMissing;
            continue;
        }
        row.fileGone = true;
        for (const char* extension : {".json", ".wav"}) {
            struct stat status {};
            if (::fstatat(folder->second.descriptor(), (row.eventId + extension).c_str(), &status,
                          AT_SYMLINK_NOFOLLOW) == 0 ||
                errno != ENOENT) {
                row.fileGone = false;
            }
        }
    }
}

bool TimelineManager::deleteOwed(sqlite3* database, const std::vector<OwedDelete>& owed, std::size_t& deleted) {
    deleted = 0;
    DbUtils::ConnectionLock connection(database);
    if (!DbUtils::exec(database, "BEGIN IMMEDIATE TRANSACTION;")) {
        return false;
    }
    DbUtils::Statement erase;
    int result = erase.prepare(database,
                               "DELETE FROM timeline_events WHERE event_id = ?1 AND group_id = ?2 AND "
                               "(in_progress != 0 OR ?3);");
    for (std::size_t i = 0; result == SQLITE_OK && i < owed.size(); ++i) {
        erase.reset();
        result = erase.bindText(1, owed[i].eventId);
        if (result == SQLITE_OK) {
            result = erase.bindText(2, owed[i].groupId);
        }
        if (result == SQLITE_OK) {
            result = erase.bindInt(3, owed[i].fileGone ? 1 : 0);
        }
        if (result == SQLITE_OK) {
            result = erase.step() == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
        }
        if (result == SQLITE_OK) {
            deleted += static_cast<std::size_t>(sqlite3_changes(database));
        }
    }
    erase = DbUtils::Statement();
    if (result == SQLITE_OK && DbUtils::exec(database, "COMMIT TRANSACTION;")) {
        return true;
    }
    deleted = 0;
    DbUtils::exec(database, "ROLLBACK TRANSACTION;");
    return false;
}

sqlite3* TimelineManager::database() const {
    return database_.load();
}

void TimelineManager::requestCleanup() const {
    if (requestCleanup_) {
        requestCleanup_();
    }
}

RefPtr<Timeline> TimelineManager::getOrCreateTimeline(const std::string& groupId, const std::string& groupName,
                                                      std::string* refusal) {
    if (!isSafePathComponent(groupId)) {
        LOGE(kTag, "group id '%s' cannot name a timeline folder - the group gets no timeline",
             Utils::escapedForLog(groupId).c_str());
        if (refusal != nullptr) {
            *refusal = "group id '" + groupId + "' cannot name a timeline folder";
        }
        return {};
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto found = timelines_.find(groupId);
    if (found != timelines_.end()) {
        return found->second;
    }
    RefPtr<Timeline> timeline(new Timeline(groupId, groupName));
    TimelineSettings settings;
    settings.executor = executor_;
    settings.database = database_.load();
    settings.store = this;
    settings.quotaManager = this;
    settings.pendingSaves = &pendingSaves_;
    settings.saveQueue = saveQueue_;
    settings.notifier = notifier_;
    settings.requestDatabaseCleanup = requestCleanup_;
    settings.thisNodeId = nodeId_;
    settings.autosaveIntervalSecs = policy_.autosaveIntervalSecs;
    if (policy_.enabled) {
        settings.storageDirectory = policy_.storageRoot + "/" + groupId;
        settings.storageRoot = root_;
        // Made now, so that a symbolic link or another user's folder in its
        // place refuses the timeline at once (saves check again).
        const Utils::OwnFolder folder = root_ != nullptr
                                            ? root_->child(groupId, true)
                                            : Utils::OwnFolder::open(policy_.storageRoot, true).child(groupId, true);
        if (!folder.ok()) {
            const std::string why = "timeline folder '" + folder.path() + "' " + folder.problem();
            LOGE(kTag, "%s - the group gets no timeline", Utils::escapedForLog(why, 4096).c_str());
            if (refusal != nullptr) {
                *refusal = why;
            }
            return {};
        }
        settings.signingDisabled = policy_.disableSigningAndVerification;
        if (settings.signingDisabled) {
            LOGW(kTag, "timeline has been prevented from performing tamper-proof signing and verification operations");
        } else {
            const bool noCertificate = policy_.security.certificate.empty();
            if (noCertificate || policy_.security.key.empty()) {
                LOGW(kTag, "timeline will not be able to perform tamper-proofing signing operations");
            } else {
                settings.signingKey = signingKey_;
            }
            if (noCertificate) {
                LOGW(kTag, "timeline will not be able to perform tamper-proofing verification operations");
            }
        }
    }
    timeline->configure(std::move(settings));
    timelines_.emplace(groupId, timeline);
    return timeline;
}

void TimelineManager::removeTimeline(const std::string& groupId) {
    RefPtr<Timeline> timeline;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const auto found = timelines_.find(groupId);
        if (found == timelines_.end()) {
            return;
        }
        timeline = std::move(found->second);
        timelines_.erase(found);
    }
    // Saved outside the manager's mutex: a buffer being reserved holds its
    // own lock while it asks the manager for quota.
    if (policy_.enabled) {
        Utils::Stopwatch stopwatch;
        timeline->saveAllEvents();
        const double nanos = stopwatch.elapsedNanos();
        LOGD(kTag, "saved timeline for group %s in %f nanoseconds (%f milliseconds)",
             Utils::escapedForLog(groupId).c_str(), nanos, nanos / 1000000.0);
    }
}

std::size_t TimelineManager::timelineCount() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return timelines_.size();
}

void TimelineManager::groomEvents() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!isRunning() || executor_ == nullptr) {
        return;
    }
    const std::uint64_t now = Utils::monotonicMs();
    const std::uint64_t intervalMs =
        static_cast<std::uint64_t>(std::max<std::int32_t>(policy_.groomingIntervalSecs, 0)) * 1000;
    if (lastGroomingMs_ != 0 && now - lastGroomingMs_ < intervalMs) {
        return;
    }
    lastGroomingMs_ = now;
    executor_->submit("groomEvents", [this] { groom(); });
}

std::size_t TimelineManager::allocateQuotaBytes(std::size_t bytes) {
    if (bytes == 0) {
        LOGE(kTag, "request for 0 bytes!!");
        return 0;
    }
    std::uint64_t inUse = memoryInUse_.load(std::memory_order_relaxed);
    std::size_t granted = 0;
    do {
        const std::uint64_t limit = memoryLimit_.load(std::memory_order_relaxed);
        const std::uint64_t available = limit > inUse ? limit - inUse : 0;
        granted = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, available));
    } while (granted > 0 && !memoryInUse_.compare_exchange_weak(inUse, inUse + granted, std::memory_order_relaxed));
    // Every talk spurt asks: once the budget is spent, a flood of them would
    // write a line each.
    if (granted == 0) {
        quotaLines_.write(
            ILogger::kError, kTag,
            "allocateQuotaBytes had a request for %zu bytes but we're out of available space - 0 returned", bytes);
    } else if (granted < bytes) {
        quotaLines_.write(ILogger::kWarning, kTag,
                          "allocateQuotaBytes had a request for %zu bytes but we're low on available space - %zu "
                          "returned",
                          bytes, granted);
    }
    return granted;
}

void TimelineManager::releaseQuotaBytes(std::size_t bytes) {
    std::uint64_t inUse = memoryInUse_.load(std::memory_order_relaxed);
    bool belowZero = false;
    do {
        belowZero = inUse < bytes;
    } while (!memoryInUse_.compare_exchange_weak(inUse, belowZero ? 0 : inUse - bytes, std::memory_order_relaxed));
    if (belowZero) {
        LOGE(kTag, "releaseQuotaBytes of %zu results in negative use count", bytes);
    }
}

bool TimelineManager::isSpent() const {
    return memoryInUse_.load(std::memory_order_relaxed) >= memoryLimit_.load(std::memory_order_relaxed);
}

std::size_t TimelineManager::memoryInUse() const {
    return static_cast<std::size_t>(memoryInUse_.load(std::memory_order_relaxed));
}

std::vector<TimelineManager::EventFile> TimelineManager::scanFiles(const std::string& root, std::size_t* outside) {
    std::vector<EventFile> files;
    if (root.empty()) {
        return files;
    }
    // Each folder is listed once: its files and its folders are told apart
    // by the listing, which never follows a symbolic link.
    const auto eventFileName = [](const std::string& name) {
        return !startsWithDot(name) && (endsWith(name, ".wav") || endsWith(name, ".json"));
    };
    std::vector<std::string> innerFolders;
    const std::int64_t nowSecs = static_cast<std::int64_t>(Utils::epochMs() / 1000);
    std::vector<platform::DirectoryEntry> groups;
    platform::listDirectory(root.c_str(), groups);
    std::vector<platform::DirectoryEntry> entries;
    for (const platform::DirectoryEntry& group : groups) {
        if (group.kind == platform::EntryKind::kRegularFile && outside != nullptr) {
            *outside += eventFileName(group.name) ? 1 : 0;
        }
        if (group.kind != platform::EntryKind::kDirectory || startsWithDot(group.name)) {
            continue;
        }
        const std::string folder = root + "/" + group.name;
        platform::listDirectory(folder.c_str(), entries);
        for (const platform::DirectoryEntry& entry : entries) {
            if (entry.kind == platform::EntryKind::kDirectory && outside != nullptr && !startsWithDot(entry.name)) {
                innerFolders.push_back(folder + "/" + entry.name);
            }
            if (entry.kind != platform::EntryKind::kRegularFile || !eventFileName(entry.name)) {
                continue;
            }
            EventFile file;
            file.group = group.name;
            file.name = entry.name;
            file.path = folder + "/" + entry.name;
            struct stat status {};
            if (::stat(file.path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
                LOGE(kTag, "failed to stat '%s'", Utils::escapedForLog(file.path, 4096).c_str());
                continue;
            }
            file.ageSecs = nowSecs - static_cast<std::int64_t>(status.st_mtim.tv_sec);
            file.modifiedNs =
                static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
            file.size = static_cast<std::uint64_t>(status.st_size);
            files.push_back(std::move(file));
        }
    }
    // Walked from a list of their own, so a deep tree costs no stack.
    while (!innerFolders.empty()) {
        const std::string folder = std::move(innerFolders.back());
        innerFolders.pop_back();
        platform::listDirectory(folder.c_str(), entries);
        for (const platform::DirectoryEntry& entry : entries) {
            if (entry.kind == platform::EntryKind::kDirectory && !startsWithDot(entry.name)) {
                innerFolders.push_back(folder + "/" + entry.name);
            } else if (entry.kind == platform::EntryKind::kRegularFile) {
                *outside += eventFileName(entry.name) ? 1 : 0;
            }
        }
    }
    return files;
}

bool TimelineManager::markStoredEvents(std::vector<EventFile>& files) const {
    // With a database, its rows say which files are events: one query per
    // run, whatever the number of files. The rows of files being saved
    // meanwhile come later; those files are in progress until then.
    std::unordered_set<std::string> stored;
    bool fromRows = false;
    if (sqlite3* database = database_.load()) {
        DbUtils::Statement rows;
        if (rows.prepare(database, "SELECT group_id, event_id, file_uri FROM timeline_events;") == SQLITE_OK) {
            int result = SQLITE_ROW;
            while ((result = rows.step()) == SQLITE_ROW) {
                const auto text = [&rows](int column) {
                    const unsigned char* value = sqlite3_column_text(rows.get(), column);
                    return value != nullptr ? std::string(reinterpret_cast<const char*>(value)) : std::string();
                };
                std::string name = rowFileName(text(0), text(1), text(2));
                if (!name.empty()) {
                    stored.insert(std::move(name));
                }
            }
            fromRows = result == SQLITE_DONE;
        }
        if (!fromRows) {
            groomLines_.write(ILogger::kError, kTag,
                              "database: cannot read the stored events for grooming - event files are told by "
                              "their names and first bytes");
        }
    }
    for (EventFile& file : files) {
        file.isEvent = fromRows ? stored.count(file.group + "/" + file.name) != 0
                                : looksWrittenByEngine(file.name, file.path, file.size);
    }
    return fromRows;
}

void TimelineManager::groom() {
    // The limits of this run are read under the mutex; the scan, the look-ups,
    // the deletions and the reports below run without it, so timeline
    // creation and removal never wait for the disk.
    std::string root;
    std::int32_t maxEventAgeSecs = 0;
    std::int32_t maxEvents = 0;
    std::uint64_t diskLimit = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        root = scannableRoot();
        maxEventAgeSecs = policy_.maxEventAgeSecs;
        maxEvents = policy_.maxEvents;
        diskLimit = diskLimit_;
    }
    std::vector<EventFile> files = scanFiles(root);

    // Taken after the scan: an event still in progress whose file the scan
    // saw was created, and its timeline listed, before that file was written.
    std::map<std::string, RefPtr<Timeline>> timelines;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        timelines = timelines_;
    }
    // Whether a file's event is still recording: looked up once per file.
    for (EventFile& file : files) {
        const auto timeline = timelines.find(file.group);
        if (timeline != timelines.end()) {
            file.event = timeline->second->findEvent(Utils::fileStem(file.path));
            file.inProgress = file.event && file.event->inProgress;
        }
        // A file whose row is still queued counts as in progress: deleting
        // it now would leave that row without a file.
        file.inProgress = file.inProgress || pendingSaves_.contains(Utils::fileStem(file.path));
    }
    // Only events count toward the limits of count and disk use, and only
    // they are groomed for them: whatever else lies in the folders goes by
    // age alone.
    const bool toldByRows = markStoredEvents(files);
    std::size_t events = 0;
    std::uint64_t eventBytes = 0;
    std::size_t others = 0;
    std::uint64_t otherBytes = 0;
    for (const EventFile& file : files) {
        (file.isEvent ? events : others) += 1;
        (file.isEvent ? eventBytes : otherBytes) += file.size;
    }
    if (others > 0) {
        groomLines_.write(ILogger::kInfo, kTag,
                          "%zu files in the timeline folders (%llu bytes) are not events the engine stored - they "
                          "count toward neither \"maxEvents\" nor \"maxDiskMb\" and are groomed by age alone",
                          others, static_cast<unsigned long long>(otherBytes));
    }

    std::vector<EventFile*> removal;
    std::size_t markedEvents = 0;
    std::uint64_t markedEventBytes = 0;
    auto mark = [&](EventFile& file, const char* inProgressText, const char* markedText) {
        if (file.inProgress) {
            LOGW(kTag, inProgressText, Utils::escapedForLog(file.path, 4096).c_str());
            return;
        }
        file.marked = true;
        if (file.isEvent) {
            ++markedEvents;
            markedEventBytes += file.size;
        }
        LOGD(kTag, markedText, Utils::escapedForLog(file.path, 4096).c_str(), static_cast<long>(file.ageSecs));
        removal.push_back(&file);
    };

    for (EventFile& file : files) {
        if (file.ageSecs >= maxEventAgeSecs) {
            mark(file, "event '%s' targeted for removal by age is still in progress",
                 "timeline event '%s' marked for deletion due to age - age=%ld secs");
        }
    }

    const auto countAbove = [&] {
        return static_cast<std::int64_t>(maxEvents) <
               static_cast<std::int64_t>(events) - static_cast<std::int64_t>(markedEvents);
    };
    std::vector<EventFile*> oldestFirst;
    auto sortOldestFirst = [&] {
        if (oldestFirst.empty()) {
            for (EventFile& file : files) {
                if (file.isEvent) {
                    oldestFirst.push_back(&file);
                }
            }
            std::stable_sort(oldestFirst.begin(), oldestFirst.end(),
                             [](const EventFile* a, const EventFile* b) { return a->modifiedNs < b->modifiedNs; });
        }
    };
    if (countAbove()) {
        sortOldestFirst();
        for (EventFile* file : oldestFirst) {
            if (!countAbove()) {
                break;
            }
            if (!file->marked) {
                mark(*file, "event '%s' targeted for removal by count is still in progress",
                     "timeline event '%s' marked for deletion due to scavenging for maxEvents - age=%ld secs");
            }
        }
    }
    const auto diskAbove = [&] { return diskLimit < eventBytes - markedEventBytes; };
    if (diskAbove()) {
        sortOldestFirst();
        for (EventFile* file : oldestFirst) {
            if (!diskAbove()) {
                break;
            }
            if (!file->marked) {
                mark(*file, "event '%s' targeted for removal by disk storage is still in progress",
                     "timeline event '%s' marked for deletion due to scavenging for storage space - age=%ld secs");
            }
        }
    }

    RemovedByGroup removedByGroup;
    if (!removal.empty()) {
        std::vector<Removal> events;
        // Files the rows say are no events (gone by age alone): their ids
        // name no row of theirs, but may name another file's event, which
        // stays. They go without a row, and the host hears of one only when
        // no event has its id (looked up before any row goes).
        std::vector<Removal> told;
        std::vector<Removal> untold;
        sqlite3* database = database_.load();
        DbUtils::Statement lookUp;
        std::string error;
        for (EventFile* file : removal) {
            const bool event = file->isEvent || !toldByRows;
            Removal removed{Utils::parentDirectoryName(file->path), Utils::fileStem(file->path), file->path,
                            event ? file->event : RefPtr<TimelineEvent>()};
            LOGD(kTag, "grooming %s %s::%s age=%ld secs", event ? "event" : "file",
                 Utils::escapedForLog(removed.groupId).c_str(), Utils::escapedForLog(removed.eventId).c_str(),
                 static_cast<long>(file->ageSecs));
            if (event) {
                events.push_back(std::move(removed));
                continue;
            }
            bool inProgress = false;
            const bool noEvent =
                database != nullptr && lookUpRow(database, lookUp, removed.eventId, inProgress, error) == SQLITE_DONE;
            (noEvent ? told : untold).push_back(std::move(removed));
        }
        lookUp = DbUtils::Statement();
        removeEvents(events, timelines, removedByGroup);
        removeEvents(told, timelines, removedByGroup, false);
        RemovedByGroup unreported;
        removeEvents(untold, timelines, unreported, false);
    }
    if (countAbove()) {
        LOGW(kTag, "could not groom all events (max=%d) - likely due to some being in progress", maxEvents);
    }
    // The database too is held within its bound (a bound lowered since its
    // rows were stored, a rebuild from more files than it holds).
    if (sqlite3* database = database_.load()) {
        makeRoom(database, 0, nullptr, removedByGroup);
    }
    reportGroomed(removedByGroup);
    deleteOwedRows();
    // A timeline removed meanwhile may go with its last reference here.
    files.clear();
    timelines.clear();
    removeEmptyDirectories();
}

bool TimelineManager::removeEvents(const std::vector<Removal>& events,
                                   const std::map<std::string, RefPtr<Timeline>>& timelines, RemovedByGroup& removed,
                                   bool withRows) {
    std::vector<std::string> eventIds;
    for (const Removal& event : events) {
        if (event.event) {
            const auto timeline = timelines.find(event.groupId);
            if (timeline != timelines.end()) {
                timeline->second->removeEvent(event.event.get());
            }
        }
        if (!event.path.empty()) {
            Utils::removeFile(event.path);
            if (groomedFileHook_) {
                groomedFileHook_(event.path);
            }
        }
        removed[event.groupId].push_back(event.eventId);
        eventIds.push_back(event.eventId);
    }
    // Files first, then their rows: a crash in between leaves rows that the
    // rebuild after it drops.
    if (!withRows || deleteRows(eventIds)) {
        return true;
    }
    // Rows the database would not delete (a full disk has no room for the
    // delete's journal) are owed it: each goes once the disk has room, at
    // the latest at the next start, which finds its record. The host still
    // hears its event groomed: its file is gone, and the event will not come
    // back, since its row goes before any query or batch of rows that meets
    // a disk with room. Waiting for the row to report it could mean waiting
    // for the next start, with the event listed by the host all that while
    // though nothing of it can be played or read back.
    for (const Removal& event : events) {
        oweDelete(event.eventId, event.groupId);
    }
    return false;
}

void TimelineManager::reportGroomed(const RemovedByGroup& removed) const {
    if (notifier_ == nullptr) {
        return;
    }
    for (const auto& [groupId, ids] : removed) {
        const std::string json =
            nlohmann::json{{"events", ids}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        notifier_->onGroupTimelineGroomed(groupId.c_str(), json.c_str(), nullptr);
    }
}

std::string TimelineManager::storeRowAlone(const TimelineRow& row,
                                           const std::function<bool(const std::string&)>& makeWay) {
    sqlite3* database = database_.load();
    if (database == nullptr) {
        return "the timeline database is switched off";
    }
    const std::uint64_t limit = storeLimit();
    const std::uint64_t rowBytes = row.storedBytes(pageSize_);
    std::string failure;
    // Refused before anything is groomed for it when even an empty
    // database could not hold it.
    if (rowBytes + schemaBytes_ > limit) {
        failure = "it needs about " + std::to_string(rowBytes) + " bytes, more than the timeline database's bound of " +
                  std::to_string(limit) + " bytes can hold";
    } else {
        std::uint64_t need = rowBytes + kSplitPages * pageSize_;
        RemovedByGroup removed;
        for (int attempt = 1;; ++attempt) {
            const std::size_t groomed = makeRoom(database, need, row.eventId.c_str(), removed);
            const int result = row.write(database);
            if (result == SQLITE_DONE) {
                reportGroomed(removed);
                return {};
            }
            if (result != SQLITE_FULL) {
                failure = "database error " + std::to_string(result) + " writing its row";
                break;
            }
            if (attempt == kStoreAttempts || (groomed == 0 && attempt > 1)) {
                failure = diskFullReason(database, need);
                if (!failure.empty() && makeWay && makeWay(failure)) {
                    // What a newer event held of the disk is this one's
                    // now: tried again (no more grooming is asked for).
                    failure.clear();
                    attempt = 1;
                    continue;
                }
                if (failure.empty()) {
                    failure = "the timeline database is full (its bound is " + std::to_string(limit) +
                              " bytes) and holds no older event that can be groomed";
                }
                break;
            }
            // The row took more than it seemed: ask for more room.
            need *= 2;
        }
        reportGroomed(removed);
    }
    storeLines_.write(ILogger::kError, kTag, "event %s was not stored: %s", Utils::escapedForLog(row.eventId).c_str(),
                      failure.c_str());
    return failure;
}

void TimelineManager::writeRows(std::vector<TimelineRowChange>& changes, const std::function<void()>& made) {
    sqlite3* database = database_.load();
    if (database == nullptr) {
        for (TimelineRowChange& change : changes) {
            if (change.row != nullptr) {
                change.failure = "the timeline database is switched off";
            }
            change.made = true;
        }
        made();
        return;
    }
    const std::uint64_t limit = storeLimit();
    std::uint64_t need = 0;
    for (TimelineRowChange& change : changes) {
        if (change.row == nullptr) {
            continue;
        }
        // Refused before anything is groomed for it when even an empty
        // database could not hold it.
        const std::uint64_t rowBytes = change.row->storedBytes(pageSize_);
        if (rowBytes + schemaBytes_ > limit) {
            change.failure = "it needs about " + std::to_string(rowBytes) +
                             " bytes, more than the timeline database's bound of " + std::to_string(limit) +
                             " bytes can hold";
            storeLines_.write(ILogger::kError, kTag, "event %s was not stored: %s",
                              Utils::escapedForLog(change.eventId).c_str(), change.failure.c_str());
            continue;
        }
        need += rowBytes;
    }
    RemovedByGroup removed;
    // Room is made, when the rows need it, outside the transaction (grooming
    // holds its own), and only once the write lock is had: a database that
    // another connection keeps locked costs an attempt one busy time-out,
    // not one for the room's query and another for the transaction.
    bool roomMade = need == 0;
    std::string failure;
    std::vector<const TimelineRowChange*> undeleted;
    for (;;) {
        bool locked = false;
        bool wantsRoom = false;
        {
            DbUtils::ConnectionLock connection(database);
            std::string error;
            if (!DbUtils::exec(database, "BEGIN IMMEDIATE TRANSACTION;", nullptr, nullptr, &error)) {
                locked = (sqlite3_errcode(database) & 0xff) == SQLITE_BUSY;
                failure = "the timeline database could not be written: " + error;
            } else if (!roomMade && DbUtils::usedBytes(database) + need + kSplitPages * pageSize_ > limit) {
                DbUtils::exec(database, "ROLLBACK TRANSACTION;");
                wantsRoom = true;
            } else {
                locked = writeInTransaction(database, changes, failure, undeleted);
            }
        }
        if (wantsRoom) {
            makeRoom(database, need + kSplitPages * pageSize_,
                     changes.size() == 1 ? changes.front().eventId.c_str() : nullptr, removed);
            roomMade = true;
            continue;
        }
        if (!locked) {
            lockTimeOuts_ = 0;
            break;
        }
        if (++lockTimeOuts_ == 1) {
            // A lock shorter than two busy time-outs costs no event: its
            // first is only waited out.
            storeLines_.write(
                ILogger::kWarning, kTag,
                "the timeline database is locked by another connection past a busy time-out - %zu "
                "rows wait for it again",
                static_cast<std::size_t>(std::count_if(changes.begin(), changes.end(),
                                                       [](const TimelineRowChange& change) { return !change.made; })));
        } else if (giveUpOldest(changes, failure)) {
            // Its save is reported failed now; the others wait again.
            made();
        } else {
            break;
        }
        failure.clear();
    }
    if (!failure.empty()) {
        // Nothing of the batch was kept, and nothing more is tried for it.
        std::size_t failed = 0;
        for (TimelineRowChange& change : changes) {
            if (change.row != nullptr && change.failure.empty()) {
                change.failure = failure;
                failed += change.endsEvent ? 1 : 0;
            }
            change.made = true;
        }
        countNotStored(failed, failure);
    }
    // Owed only now: the connection's lock is no longer held.
    for (const TimelineRowChange* change : undeleted) {
        if (change->endsEvent) {
            oweDelete(change->eventId, change->groupId);
        }
    }
    made();
    for (std::size_t i = 0; i < changes.size(); ++i) {
        TimelineRowChange& change = changes[i];
        if (change.made) {
            continue;
        }
        if (change.row != nullptr && change.failure.empty()) {
            // On a disk too full for it, the newest events still to store
            // give way to it, their files with them: the oldest are kept.
            change.failure = storeRowAlone(
                *change.row, [&](const std::string& why) { return giveUpNewest(database, changes, i, why, made); });
        }
        change.made = true;
        if (change.row == nullptr || !change.failure.empty()) {
            takeOutRow(database, change.eventId, change.groupId, change.endsEvent);
        }
        made();
    }
    reportGroomed(removed);
    requestCleanup();
    // A row stored: the disk had room, for the rows owed a delete too.
    if (std::any_of(changes.begin(), changes.end(),
                    [](const TimelineRowChange& change) { return change.row != nullptr && change.failure.empty(); })) {
        deleteOwedRows();
    }
}

bool TimelineManager::writeInTransaction(sqlite3* database, std::vector<TimelineRowChange>& changes,
                                         std::string& failure, std::vector<const TimelineRowChange*>& undeleted) {
    DbUtils::Statement insert;
    DbUtils::Statement erase;
    // A failed store takes out any earlier row of its event.
    const auto run = [&](DbUtils::Statement& statement, const TimelineRow* row, const std::string& eventId) {
        int result = statement ? SQLITE_OK
                               : statement.prepare(database, row != nullptr ? TimelineRow::kInsertOrReplace
                                                                            : TimelineRow::kDelete);
        if (result == SQLITE_OK) {
            result = row != nullptr ? row->bind(statement) : statement.bindText(1, eventId);
        }
        if (result == SQLITE_OK) {
            result = statement.step();
        }
        // A row's text was bound in place: cleared before it goes.
        if (statement) {
            statement.reset();
            sqlite3_clear_bindings(statement.get());
        }
        return result;
    };
    // In order, up to a row the database refuses for want of room: that one
    // and those after it are made one by one once the others are committed.
    std::vector<TimelineRowChange*> madeNow;
    // Deletes the database refused while the transaction went on.
    std::vector<const TimelineRowChange*> refused;
    int lostTo = SQLITE_OK;
    for (TimelineRowChange& change : changes) {
        if (change.made) {
            // Given up on while the database was locked, and reported
            // failed: an earlier row of its event goes.
            if (const int result = run(erase, nullptr, change.eventId); result != SQLITE_DONE) {
                if (sqlite3_get_autocommit(database) != 0) {
                    lostTo = result;
                    break;
                }
                refused.push_back(&change);
            }
            continue;
        }
        const bool store = change.row != nullptr && change.failure.empty();
        const int result = store ? run(insert, change.row, change.eventId) : run(erase, nullptr, change.eventId);
        if (result != SQLITE_DONE && sqlite3_get_autocommit(database) != 0) {
            // The whole transaction was rolled back.
            lostTo = result;
            break;
        }
        if (result == SQLITE_FULL && store) {
            break;
        }
        change.made = true;
        madeNow.push_back(&change);
        if (result == SQLITE_DONE) {
            continue;
        }
        if (store) {
            change.failure = "database error " + std::to_string(result) + " writing its row";
            storeLines_.write(ILogger::kError, kTag, "event %s was not stored: %s",
                              Utils::escapedForLog(change.eventId).c_str(), change.failure.c_str());
            if (run(erase, nullptr, change.eventId) != SQLITE_DONE) {
                refused.push_back(&change);
            }
        } else {
            storeLines_.write(ILogger::kError, kTag, "database: error %d deleting the row of event %s", result,
                              Utils::escapedForLog(change.eventId).c_str());
            refused.push_back(&change);
        }
    }
    insert = DbUtils::Statement();
    erase = DbUtils::Statement();
    std::string error;
    bool busy = false;
    if (lostTo != SQLITE_OK) {
        busy = (lostTo & 0xff) == SQLITE_BUSY;
        failure = busy ? "the timeline database could not be written: " + std::string(sqlite3_errstr(lostTo)) : "";
    } else if (!DbUtils::exec(database, "COMMIT TRANSACTION;", nullptr, nullptr, &error)) {
        const int code = sqlite3_errcode(database) & 0xff;
        busy = code == SQLITE_BUSY;
        DbUtils::exec(database, "ROLLBACK TRANSACTION;");
        // SQLite writes the pages at the commit: a disk that cannot take
        // the rows together may take some of them, so they are made one by
        // one (the newest giving way), not failed together.
        if (code != SQLITE_FULL) {
            failure = "the timeline database could not be written: " + error;
            if (!busy) {
                return false;
            }
        }
    } else {
        undeleted.insert(undeleted.end(), refused.begin(), refused.end());
        return false;
    }
    // Nothing of this attempt was kept: made again, after the lock if it
    // was one, or else one by one.
    for (TimelineRowChange* change : madeNow) {
        change->made = false;
    }
    return busy;
}

bool TimelineManager::giveUpOldest(std::vector<TimelineRowChange>& changes, const std::string& failure) {
    const auto oldest = std::find_if(changes.begin(), changes.end(), [](const TimelineRowChange& change) {
        return !change.made && change.row != nullptr && change.failure.empty();
    });
    if (oldest == changes.end()) {
        return false;
    }
    // With every later change of its event: none of it is kept. Counted
    // when the host hears it failed: a spurt's start given up is stored at
    // its end.
    countNotStored(failEvent(changes, oldest - changes.begin(), failure) ? 1 : 0, failure);
    return std::any_of(changes.begin(), changes.end(), [](const TimelineRowChange& change) { return !change.made; });
}

bool TimelineManager::failEvent(std::vector<TimelineRowChange>& changes, std::size_t from, const std::string& failure) {
    const std::string eventId = changes[from].eventId;
    bool ends = false;
    for (std::size_t i = from; i < changes.size(); ++i) {
        TimelineRowChange& change = changes[i];
        if (!change.made && change.eventId == eventId) {
            change.failure = failure;
            change.made = true;
            ends = ends || change.endsEvent;
        }
    }
    return ends;
}

bool TimelineManager::giveUpNewest(sqlite3* database, std::vector<TimelineRowChange>& changes, std::size_t current,
                                   const std::string& failure, const std::function<void()>& made) {
    const std::string& currentId = changes[current].eventId;
    const auto givesWay = [&currentId](const TimelineRowChange& change) {
        return !change.made && change.row != nullptr && change.failure.empty() && change.eventId != currentId;
    };
    // A row that would not fit were every newer file gone fails alone, and
    // the newer ones are left to fit in the room its own file leaves.
    std::uint64_t room = 0;
    DbUtils::fileSystemRoom(database, room);
    for (std::size_t i = current + 1; i < changes.size(); ++i) {
        room += givesWay(changes[i]) ? changes[i].fileBytes : 0;
    }
    if (room < changes[current].row->storedBytes(pageSize_)) {
        return false;
    }
    std::size_t newest = changes.size();
    for (std::size_t i = changes.size(); i-- > current + 1;) {
        if (givesWay(changes[i])) {
            newest = i;
            break;
        }
    }
    if (newest == changes.size()) {
        return false;
    }
    const std::string eventId = changes[newest].eventId;
    // Its earlier changes still to make come before it, and are failed with
    // it; a row an earlier batch stored of it goes.
    for (std::size_t i = current + 1; i < newest; ++i) {
        if (!changes[i].made && changes[i].eventId == eventId) {
            newest = i;
            break;
        }
    }
    const bool ends = failEvent(changes, newest, failure);
    if (ends) {
        storeLines_.write(ILogger::kError, kTag, "event %s was not stored: %s", Utils::escapedForLog(eventId).c_str(),
                          failure.c_str());
    }
    takeOutRow(database, eventId, changes[newest].groupId, ends);
    // Its files go as it is reported failed.
    made();
    return true;
}

void TimelineManager::countNotStored(std::size_t events, const std::string& failure) {
    if (events == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(notStoredMutex_);
    notStoredHeldBack_ += events;
    std::uint64_t linesHeldBack = 0;
    if (!notStoredLine_.admit(linesHeldBack)) {
        return;
    }
    const std::uint64_t total = std::exchange(notStoredHeldBack_, 0);
    RateLimitedLog::writeAdmitted(ILogger::kError, kTag, 0, "%llu events were not stored%s: %s",
                                  static_cast<unsigned long long>(total),
                                  total > events ? " since the last such line (the latest shown)" : "",
                                  Utils::escapedForLog(failure, 1024).c_str());
}

void TimelineManager::tellNotStoredTotal() {
    std::lock_guard<std::mutex> lock(notStoredMutex_);
    if (notStoredHeldBack_ > 0) {
        LOGE(kTag, "%llu events were not stored since the last such line",
             static_cast<unsigned long long>(std::exchange(notStoredHeldBack_, 0)));
    }
}

std::size_t TimelineManager::makeRoom(sqlite3* database, std::uint64_t need, const char* forEventId,
                                      RemovedByGroup& removed) {
    const std::uint64_t limit = storeLimit();
    std::uint64_t used = DbUtils::usedBytes(database);
    if (used + need <= limit) {
        return 0;
    }
    // Rows owed a delete hold room within the bound too, and go first. While
    // the database still refuses them, nothing more is groomed: an event
    // groomed now would lose its file and keep its row like them.
    if (!deleteOwedRows()) {
        return 0;
    }
    used = DbUtils::usedBytes(database);
    if (used + need <= limit) {
        return 0;
    }
    const std::string root = scannableRoot();
    std::map<std::string, RefPtr<Timeline>> timelines;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        timelines = timelines_;
    }
    Utils::Stopwatch stopwatch;
    std::size_t groomed = 0;
    // Never chosen twice, should a row outlive its deletion.
    std::set<std::string> chosen;
    while (used + need > limit) {
        // As many of the oldest events as the rows' mean size says are
        // over, then measured again.
        std::uint64_t rows = 0;
        DbUtils::queryUnsigned(database, "SELECT COUNT(*) FROM timeline_events;", rows);
        const std::uint64_t mean = std::max<std::uint64_t>(used / std::max<std::uint64_t>(rows, 1), 1);
        const std::size_t wanted =
            static_cast<std::size_t>(std::clamp<std::uint64_t>((used + need - limit + mean - 1) / mean, 1, kRoomBatch));
        std::vector<Removal> events;
        {
            DbUtils::Statement oldest;
            oldest.prepare(database,
                           "SELECT event_id, group_id, file_uri FROM timeline_events ORDER BY ts_started, rowid;");
            while (events.size() < wanted && oldest.step() == SQLITE_ROW) {
                const auto text = [&oldest](int column) {
                    const unsigned char* value = sqlite3_column_text(oldest.get(), column);
                    return value != nullptr ? std::string(reinterpret_cast<const char*>(value)) : std::string();
                };
                Removal event{text(1), text(0), {}, {}};
                // Still recording, or still being saved: left alone. A row
                // marked in progress whose event is no longer listed (its
                // recording was cut short) goes like any other.
                if (chosen.count(event.eventId) != 0 || pendingSaves_.contains(event.eventId)) {
                    continue;
                }
                const auto timeline = timelines.find(event.groupId);
                if (timeline != timelines.end()) {
                    event.event = timeline->second->findEvent(event.eventId);
                }
                if (event.event && event.event->inProgress) {
                    continue;
                }
                if (const std::string name = rowFileName(event.groupId, event.eventId, text(2));
                    !root.empty() && !name.empty()) {
                    event.path = root + "/" + name;
                }
                chosen.insert(event.eventId);
                events.push_back(std::move(event));
            }
        }
        if (events.empty()) {
            break;
        }
        groomed += events.size();
        if (!removeEvents(events, timelines, removed)) {
            // Their rows stayed, owed a delete: more would fare the same.
            break;
        }
        used = DbUtils::usedBytes(database);
    }
    if (groomed > 0) {
        storeLines_.write(ILogger::kInfo, kTag,
                          "timeline database: groomed the %zu oldest events in %.1f ms to make room%s%s (%llu bytes "
                          "used of %llu)",
                          groomed, stopwatch.elapsedMillis(), forEventId != nullptr ? " for event " : "",
                          forEventId != nullptr ? Utils::escapedForLog(forEventId).c_str() : "",
                          static_cast<unsigned long long>(used),
                          static_cast<unsigned long long>(limit));
    }
    return groomed;
}

bool TimelineManager::deleteRows(const std::vector<std::string>& eventIds) {
    sqlite3* database = database_.load();
    if (database == nullptr || eventIds.empty()) {
        return true;
    }
    DbUtils::ConnectionLock connection(database);
    std::string error;
    bool deleted = true;
    if (!DbUtils::exec(database, "BEGIN EXCLUSIVE TRANSACTION;", nullptr, nullptr, &error)) {
        LOGE(kTag, "database: cannot begin grooming transaction (%s)", Utils::escapedForLog(error, 1024).c_str());
        deleted = false;
    }
    for (std::size_t first = 0; first < eventIds.size(); first += kDeleteBatch) {
        const std::size_t count = std::min(kDeleteBatch, eventIds.size() - first);
        std::string sql = "DELETE FROM timeline_events WHERE event_id IN (";
        for (std::size_t i = 0; i < count; ++i) {
            sql += i == 0 ? "?" : ", ?";
        }
        sql += ");";
        DbUtils::Statement statement;
        int result = statement.prepare(database, sql, &error);
        for (std::size_t i = 0; result == SQLITE_OK && i < count; ++i) {
            result = statement.bindText(static_cast<int>(i) + 1, eventIds[first + i]);
        }
        if (result == SQLITE_OK) {
            result = statement.step();
        }
        if (result != SQLITE_DONE) {
            LOGE(kTag, "database: error %d deleting groomed events", result);
            deleted = false;
        }
        requestCleanup();
    }
    if (!DbUtils::exec(database, "COMMIT TRANSACTION;", nullptr, nullptr, &error)) {
        LOGE(kTag, "database: cannot commit grooming transaction (%s)", Utils::escapedForLog(error, 1024).c_str());
        DbUtils::exec(database, "ROLLBACK TRANSACTION;");
        deleted = false;
    }
    return deleted;
}

std::string TimelineManager::scannableRoot() const {
    std::string root;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        root = policy_.storageRoot;
    }
    if (root.empty() || root_ == nullptr || !root_->ok()) {
        return root;
    }
    // Each state is told once, when it begins: grooming runs every few
    // seconds.
    const auto enter = [this](RootState state) { return rootState_.exchange(state) != state; };
    if (platform::pathNamesFolder(root.c_str(), root_->descriptor())) {
        if (enter(RootState::kAtItsPath)) {
            LOGI(kTag, "timeline root '%s' is in its place again", root.c_str());
        }
        return root;
    }
    // Events are still written into the folder, through its descriptor:
    // renamed (with the data folder, say), it is groomed where it is now.
    const std::string moved = platform::currentFolderPath(root_->descriptor());
    if (!moved.empty()) {
        if (enter(RootState::kMoved)) {
            LOGW(kTag, "timeline root '%s' was moved to '%s' - it is groomed there", root.c_str(), moved.c_str());
        }
        return moved;
    }
    if (enter(RootState::kLost)) {
        LOGE(kTag, "timeline root '%s' is no longer the folder opened at initialisation - its files are left alone",
             root.c_str());
    }
    return {};
}

void TimelineManager::purgeDatabase() {
    if (sqlite3* database = database_.load()) {
        DbUtils::exec(database, "DELETE FROM timeline_events;");
    }
    int removed = 0;
    if (root_ != nullptr && root_->ok()) {
        // The root is the host's folder, kept open: only what is below it
        // goes.
        const platform::RemovalCount count = platform::removeTreeContents(root_->descriptor());
        removed = static_cast<int>(count.files + count.subfolders);
    } else if (!policy_.storageRoot.empty()) {
        removed = Utils::removeDirectoryTree(policy_.storageRoot);
    }
    if (removed > 0) {
        LOGI(kTag, "purged %d events and containers", removed);
    }
    requestCleanup();
}

std::uint64_t TimelineManager::eventMetadataBound() const {
    sqlite3* database = database_.load();
    if (database == nullptr) {
        return 0;
    }
    // An event is kept only once its row is stored, and its row holds its
    // metadata whole: as one text, which SQLite takes up to its length
    // limit, and within the database's bound beside the schema
    // (TimelineRow::storedBytes counts the metadata and more).
    const std::uint64_t limit = storeLimit();
    const std::uint64_t room = limit > schemaBytes_ ? limit - schemaBytes_ : 0;
    const int length = sqlite3_limit(database, SQLITE_LIMIT_LENGTH, -1);
    return std::min<std::uint64_t>(room, length > 0 ? static_cast<std::uint64_t>(length) : 0);
}

void TimelineManager::rebuildDatabase() {
    removeInterruptedWrites();
    sqlite3* database = database_.load();
    if (database == nullptr) {
        return;
    }
    DbUtils::exec(database, "DELETE FROM timeline_events;");
    requestCleanup();
    Utils::Stopwatch stopwatch;
    std::size_t rebuilt = 0;
    const std::uint64_t limit = storeLimit();
    // Only what the engine writes is read: no file holds more metadata than
    // an event it keeps, so nothing in the folder holds a start or its
    // memory longer than the events themselves would. A WAVE file's "json"
    // chunk holds the text, its NUL and a pad byte.
    const std::uint64_t metadataBound = eventMetadataBound();
    RiffUtils::WaveReadBounds waveBounds;
    waveBounds.maxJsonChunkBytes = metadataBound + 2;
    // Whatever the folder holds, each kind of line is written once (and
    // then at most every 30 s), and the counts close the rebuild.
    RateLimitedLines lines;
    waveBounds.lines = &lines;
    SkippedFiles skipped;
    // The files whose rows found no room within the bound: the oldest. Those
    // the host is not told of are `untold`: their event has a row after all
    // (another, newer file's), or another file of it was told of.
    std::vector<Removal> leftOut;
    std::vector<Removal> untold;
    // Found before the connection's lock is taken: it takes the manager's.
    const std::string root = scannableRoot();
    {
        DbUtils::ConnectionLock connection(database);
        try {
            std::string error;
            if (!DbUtils::exec(database, "BEGIN EXCLUSIVE TRANSACTION;", nullptr, nullptr, &error)) {
                throw std::runtime_error(error);
            }
            std::vector<EventFile> files = scanFiles(root, &skipped.outside);
            // Newest first: what the bound cannot hold is the oldest.
            std::stable_sort(files.begin(), files.end(),
                             [](const EventFile& a, const EventFile& b) { return a.modifiedNs > b.modifiedNs; });
            DbUtils::Statement insert;
            if (insert.prepare(database, TimelineRow::kInsert, &error) != SQLITE_OK) {
                throw std::runtime_error(error);
            }
            // Looks an event's row up (lookUpRow) when two files claim one
            // event, or files are left out; a row that cannot be read is
            // taken as neither in progress nor gone.
            DbUtils::Statement held;
            std::string heldError;
            DbUtils::Statement replace;
            TimelineEvent event;
            for (const EventFile& file : files) {
                if (!leftOut.empty()) {
                    leftOut.push_back({file.group, Utils::fileStem(file.path), file.path, {}});
                    continue;
                }
                std::string metadata;
                if (endsWith(file.path, ".wav")) {
                    int channels = 0;
                    std::uint32_t rate = 0;
                    std::uint64_t samples = 0;
                    RiffUtils::WaveOutputs outputs;
                    outputs.channels = &channels;
                    outputs.sampleRate = &rate;
                    outputs.sampleCount = &samples;
                    outputs.json = &metadata;
                    if (!RiffUtils::readWaveFile(file.path, outputs, nullptr, true, waveBounds)) {
                        lines.write(ILogger::kError, kTag, "database: cannot load event file '%s'",
                                    Utils::escapedForLog(file.path, 4096).c_str());
                        ++skipped.unreadable;
                        continue;
                    }
                    if (metadata.empty() || !event.fromEnvelope(metadata)) {
                        lines.write(ILogger::kError, kTag, "database: invalid event metadata in/from file '%s'",
                                    Utils::escapedForLog(file.path, 4096).c_str());
                        ++skipped.invalid;
                        continue;
                    }
                } else if (endsWith(file.path, ".json")) {
                    // The whole file is the event's metadata (the file's
                    // text is all the rebuild holds of it: the row is bound
                    // from it), read into room of what the file stores:
                    // room of its size would cost that size for a text that
                    // ends at its first NUL (a sparse file's hole).
                    bool tooLarge = file.size > metadataBound;
                    if (!tooLarge) {
                        platform::readTextFile(file.path.c_str(), metadata, metadataBound, tooLarge);
                    }
                    if (tooLarge) {
                        lines.write(ILogger::kError, kTag,
                                    "database: event file '%s' holds %llu bytes, more than the %llu of an event's "
                                    "metadata - skipped",
                                    Utils::escapedForLog(file.path, 4096).c_str(),
                                    static_cast<unsigned long long>(file.size),
                                    static_cast<unsigned long long>(metadataBound));
                        ++skipped.tooLarge;
                        continue;
                    }
                    if (metadata.empty()) {
                        lines.write(ILogger::kError, kTag, "database: cannot load event file '%s'",
                                    Utils::escapedForLog(file.path, 4096).c_str());
                        ++skipped.unreadable;
                        continue;
                    }
                    if (!event.fromEnvelope(metadata)) {
                        lines.write(ILogger::kError, kTag, "database: invalid metadata in file '%s'",
                                    Utils::escapedForLog(file.path, 4096).c_str());
                        ++skipped.invalid;
                        continue;
                    }
                } else {
                    continue;
                }
                // Only the engine's own place for the event: a file that
                // names another event, or another group, is not that event.
                if (event.id != Utils::fileStem(file.name) || !event.groupId.present ||
                    event.groupId.value != file.group) {
                    lines.write(ILogger::kError, kTag,
                                "database: event file '%s' describes event '%s' of group '%s' - the engine keeps that "
                                "event elsewhere, skipped",
                                Utils::escapedForLog(file.path, 4096).c_str(), Utils::escapedForLog(event.id).c_str(),
                                Utils::escapedForLog(event.groupId.value).c_str());
                    ++skipped.misplaced;
                    continue;
                }
                const TimelineRow row = TimelineRow::fromEvent(event, std::move(metadata));
                // Tried whenever its estimate fits, without the room for
                // page splits that a save keeps: a save stores a row that
                // fits an otherwise empty database, so the largest event
                // the engine keeps comes back too. A row that does not fit
                // after all is refused by SQLite (SQLITE_FULL, below).
                if (DbUtils::usedBytes(database) + row.storedBytes(pageSize_) > limit) {
                    leftOut.push_back({file.group, Utils::fileStem(file.path), file.path, {}});
                    continue;
                }
                const auto write = [&row](DbUtils::Statement& statement) {
                    statement.reset();
                    int result = row.bind(statement);
                    if (result == SQLITE_OK) {
                        result = statement.step();
                    }
                    // The row's text was bound in place, and goes with the row.
                    statement.reset();
                    sqlite3_clear_bindings(statement.get());
                    return result;
                };
                int result = write(insert);
                if ((result & 0xff) == SQLITE_CONSTRAINT && row.inProgress == 0) {
                    // Another file at its event's own place claims the same
                    // event (a group's folder each, or a ".json" and a ".wav"
                    // file), one that came first by its newer date. A finished
                    // event's file takes the row of one in progress: what it
                    // says is what was stored last, and it keeps the event in
                    // queries of committed events.
                    bool heldInProgress = false;
                    if (lookUpRow(database, held, row.eventId, heldInProgress, heldError) == SQLITE_ROW &&
                        heldInProgress) {
                        if (!replace && replace.prepare(database, TimelineRow::kInsertOrReplace, &error) != SQLITE_OK) {
                            throw std::runtime_error(error);
                        }
                        result = write(replace);
                        if (result == SQLITE_DONE) {
                            lines.write(ILogger::kWarning, kTag,
                                        "database: event file '%s' holds event '%s' finished - it takes the row of "
                                        "another file that holds the event in progress",
                                        Utils::escapedForLog(file.path, 4096).c_str(),
                                        Utils::escapedForLog(row.eventId).c_str());
                            ++skipped.refused;
                            continue;
                        }
                    }
                }
                if (result == SQLITE_FULL) {
                    if (sqlite3_get_autocommit(database) != 0) {
                        throw std::runtime_error("the transaction ended when the database was full");
                    }
                    leftOut.push_back({file.group, Utils::fileStem(file.path), file.path, {}});
                    continue;
                }
                if ((result & 0xff) == SQLITE_CONSTRAINT) {
                    lines.write(ILogger::kError, kTag,
                                "database: event file '%s' is a second file of event '%s' of group '%s' - the row is "
                                "another's",
                                Utils::escapedForLog(file.path, 4096).c_str(), Utils::escapedForLog(row.eventId).c_str(),
                                Utils::escapedForLog(row.groupId).c_str());
                    ++skipped.refused;
                    continue;
                }
                if (result != SQLITE_DONE) {
                    lines.write(ILogger::kError, kTag, "database: error %d on INSERT - id='%s' groupId='%s'", result,
                                Utils::escapedForLog(row.eventId).c_str(), Utils::escapedForLog(row.groupId).c_str());
                    ++skipped.refused;
                    continue;
                }
                ++rebuilt;
            }
            // The host hears of each event whose row went, once: an event
            // that has its row stays, whatever older file claims it.
            std::vector<Removal> told;
            std::unordered_set<std::string> toldIds;
            for (Removal& file : leftOut) {
                bool inProgress = false;
                const bool noRow = lookUpRow(database, held, file.eventId, inProgress, heldError) == SQLITE_DONE;
                (noRow && toldIds.insert(file.eventId).second ? told : untold).push_back(std::move(file));
            }
            leftOut.swap(told);
            insert = DbUtils::Statement();
            held = DbUtils::Statement();
            replace = DbUtils::Statement();
            if (!DbUtils::exec(database, "COMMIT TRANSACTION;", nullptr, nullptr, &error)) {
                throw std::runtime_error(error);
            }
        } catch (const std::exception& failure) {
            DbUtils::exec(database, "ROLLBACK TRANSACTION;");
            LOGW(kTag, "database: disabling database usage due to error");
            LOGD(kTag, "database: rebuild failed: %s", Utils::escapedForLog(failure.what(), 1024).c_str());
            database_.store(nullptr);
            leftOut.clear();
            untold.clear();
        }
    }
    if (!leftOut.empty() || !untold.empty()) {
        LOGW(kTag,
             "database: the newest %zu event files fill the timeline database's bound of %llu bytes - the %zu "
             "older ones are groomed",
             rebuilt, static_cast<unsigned long long>(limit), leftOut.size() + untold.size());
        // Their files gave no row: an id among them that has one is another
        // file's event, which stays, and is not the host's to hear of.
        RemovedByGroup removed;
        removeEvents(leftOut, {}, removed, false);
        RemovedByGroup stay;
        removeEvents(untold, {}, stay, false);
        reportGroomed(removed);
    }
    // Counted, not read: a file there is no event's, whatever it says.
    skipped.misplaced += skipped.outside;
    const std::size_t skippedFiles =
        skipped.tooLarge + skipped.unreadable + skipped.invalid + skipped.misplaced + skipped.refused;
    if (skippedFiles > 0) {
        LOGW(kTag,
             "database: %zu event files were skipped - %zu larger than an event's metadata (%llu bytes), %zu that "
             "could not be read, %zu without valid event metadata, %zu not named and placed as their event (%zu of "
             "them outside the groups' folders), %zu whose rows were refused",
             skippedFiles, skipped.tooLarge, static_cast<unsigned long long>(metadataBound), skipped.unreadable,
             skipped.invalid, skipped.misplaced, skipped.outside, skipped.refused);
    }
    requestCleanup();
    const double nanos = stopwatch.elapsedNanos();
    LOGD(kTag, "rebuilt timeline database of %zu events in %f nanoseconds (%f milliseconds)", rebuilt, nanos,
         nanos / 1000000.0);
}

void TimelineManager::removeInterruptedWrites() {
    const std::string root = scannableRoot();
    if (root.empty()) {
        return;
    }
    std::size_t dropped = 0;
    // The records of rows owed a delete.
    std::size_t records = 0;
    const std::size_t prefixLength = std::char_traits<char>::length(TimelineEvent::kDroppedFilePrefix);
    for (const std::string& group : Utils::listDirectories(root)) {
        if (group == "." || group == "..") {
            continue;
        }
        const std::string folder = root + "/" + group;
        for (const std::string& name : Utils::listFiles(folder, nullptr)) {
            if (name.rfind(TimelineEvent::kDroppedFilePrefix, 0) == 0) {
                const std::string path = folder + "/" + name;
                struct stat status {};
                if (isEngineEventId(name.substr(prefixLength)) && isSafePathComponent(group) &&
                    ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0) {
                    std::lock_guard<std::mutex> lock(owedMutex_);
                    records += owed_.emplace(name.substr(prefixLength), group).second ? 1 : 0;
                    continue;
                }
                dropped += Utils::removeFile(path) == 0 ? 1 : 0;
                continue;
            }
            if (name.rfind(platform::kTemporaryFilePrefix, 0) != 0) {
                continue;
            }
            const std::string path = folder + "/" + name;
            if (Utils::removeFile(path) == 0) {
                LOGW(kTag, "removed '%s' left by an interrupted write", Utils::escapedForLog(path, 4096).c_str());
            } else {
                LOGE(kTag, "cannot remove '%s' left by an interrupted write", Utils::escapedForLog(path, 4096).c_str());
            }
        }
    }
    if (dropped != 0) {
        LOGI(kTag, "removed the files of %zu events whose saves a stop dropped", dropped);
    }
    if (records != 0 && database_.load() != nullptr && !deleteOwedRows()) {
        LOGW(kTag,
             "database: the rows of %zu events reported failed or groomed before the stop are still to be deleted - "
             "the disk has no room for it yet",
             records);
    }
}

void TimelineManager::removeEmptyDirectories() {
    const std::string root = scannableRoot();
    if (root.empty()) {
        return;
    }
    // The folders are listed and read without the mutex. It is held from the
    // timeline check to the removal of a folder found empty: a timeline
    // created after the check makes the folder again with its first event. A
    // file or sub-folder that appeared since the folder was read makes the
    // removal fail, and the folder stays.
    for (const std::string& group : Utils::listDirectories(root)) {
        if (startsWithDot(group)) {
            continue;
        }
        const std::string folder = root + "/" + group;
        if (!Utils::directoryHasNoFiles(folder)) {
            continue;
        }
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // A group with a timeline may be about to write its next event there.
        if (timelines_.count(group) == 0) {
            Utils::removeDirectory(folder);
        }
    }
}
