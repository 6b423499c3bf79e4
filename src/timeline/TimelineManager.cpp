#include "timeline/TimelineManager.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <utility>

#include "foundation/Clock.h"
#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "foundation/RateLimitedLines.h"
#include "foundation/StringUtils.h"
#include "foundation/TaskExecutor.h"
#include "platform/AtomicFile.h"
#include "timeline/DbUtils.h"
#include "timeline/IGroupTimelineEventNotifier.h"
#include "timeline/RiffUtils.h"
#include "timeline/TimelineRow.h"

namespace {

constexpr const char* kTag = "TimelineManager";
constexpr std::uint64_t kBytesPerMb = 1000000;
constexpr std::size_t kDeleteBatch = 32;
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

}  // namespace

// One event file found by the scan.
struct TimelineManager::EventFile {
    std::string group;
    std::string path;
    // Seconds since its last modification, and that time (ns since 1970) to
    // order files of the same second.
    std::int64_t ageSecs = 0;
    std::int64_t modifiedNs = 0;
    std::uint64_t size = 0;
    // The listed event of the file, when its timeline still holds it.
    RefPtr<TimelineEvent> event;
    bool inProgress = false;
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
    return true;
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
    if (policy_.ephemeral) {
        purgeDatabase();
    }
    return true;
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
    settings.quotaManager = this;
    settings.pendingSaves = &pendingSaves_;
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
            settings.signingCertificate = policy_.security.certificate;
            settings.signingKey = policy_.security.key;
            if (settings.signingCertificate.empty() || settings.signingKey.empty()) {
                LOGW(kTag, "timeline will not be able to perform tamper-proofing signing operations");
            }
            if (settings.signingCertificate.empty()) {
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

std::size_t TimelineManager::memoryInUse() const {
    return static_cast<std::size_t>(memoryInUse_.load(std::memory_order_relaxed));
}

std::vector<TimelineManager::EventFile> TimelineManager::scanFiles(const std::string& root, std::uint64_t& totalBytes) {
    static const char* const kExtensions[] = {"wav", "json", nullptr};
    std::vector<EventFile> files;
    totalBytes = 0;
    if (root.empty()) {
        return files;
    }
    const std::int64_t nowSecs = static_cast<std::int64_t>(Utils::epochMs() / 1000);
    for (const std::string& group : Utils::listDirectories(root)) {
        if (startsWithDot(group)) {
            continue;
        }
        const std::string folder = root + "/" + group;
        for (const std::string& name : Utils::listFiles(folder, kExtensions)) {
            if (startsWithDot(name)) {
                continue;
            }
            EventFile file;
            file.group = group;
            file.path = folder + "/" + name;
            struct stat status {};
            if (::stat(file.path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
                LOGE(kTag, "failed to stat '%s'", Utils::escapedForLog(file.path, 4096).c_str());
                continue;
            }
            file.ageSecs = nowSecs - static_cast<std::int64_t>(status.st_mtim.tv_sec);
            file.modifiedNs =
                static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
            file.size = static_cast<std::uint64_t>(status.st_size);
            totalBytes += file.size;
            files.push_back(std::move(file));
        }
    }
    return files;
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
    std::uint64_t totalBytes = 0;
    std::vector<EventFile> files = scanFiles(root, totalBytes);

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

    std::vector<EventFile*> removal;
    std::uint64_t markedBytes = 0;
    auto mark = [&](EventFile& file, const char* inProgressText, const char* markedText) {
        if (file.inProgress) {
            LOGW(kTag, inProgressText, Utils::escapedForLog(file.path, 4096).c_str());
            return;
        }
        file.marked = true;
        markedBytes += file.size;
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
               static_cast<std::int64_t>(files.size()) - static_cast<std::int64_t>(removal.size());
    };
    std::vector<EventFile*> oldestFirst;
    auto sortOldestFirst = [&] {
        if (oldestFirst.empty()) {
            for (EventFile& file : files) {
                oldestFirst.push_back(&file);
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
    const auto diskAbove = [&] { return diskLimit < totalBytes - markedBytes; };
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

    if (!removal.empty()) {
        std::map<std::string, std::vector<std::string>> removedByGroup;
        std::vector<std::string> eventIds;
        for (EventFile* file : removal) {
            const std::string groupId = Utils::parentDirectoryName(file->path);
            const std::string eventId = Utils::fileStem(file->path);
            removedByGroup[groupId].push_back(eventId);
            LOGD(kTag, "grooming event %s::%s age=%ld secs", Utils::escapedForLog(groupId).c_str(),
                 Utils::escapedForLog(eventId).c_str(), static_cast<long>(file->ageSecs));
            if (file->event) {
                const auto timeline = timelines.find(file->group);
                if (timeline != timelines.end()) {
                    timeline->second->removeEvent(file->event.get());
                }
            }
            Utils::removeFile(file->path);
            eventIds.push_back(eventId);
            if (groomedFileHook_) {
                groomedFileHook_(file->path);
            }
        }
        // Files first, then their rows: a crash in between leaves rows that
        // the rebuild after it drops.
        deleteRows(eventIds);
        if (notifier_ != nullptr) {
            for (const auto& [groupId, ids] : removedByGroup) {
                const std::string json = nlohmann::json{{"events", ids}}.dump(
                    -1, ' ', false, nlohmann::json::error_handler_t::replace);
                notifier_->onGroupTimelineGroomed(groupId.c_str(), json.c_str(), nullptr);
            }
        }
    }
    if (countAbove()) {
        LOGW(kTag, "could not groom all events (max=%d) - likely due to some being in progress", maxEvents);
    }
    // A timeline removed meanwhile may go with its last reference here.
    files.clear();
    timelines.clear();
    removeEmptyDirectories();
}

void TimelineManager::deleteRows(const std::vector<std::string>& eventIds) {
    sqlite3* database = database_.load();
    if (database == nullptr || eventIds.empty()) {
        return;
    }
    DbUtils::ConnectionLock connection(database);
    std::string error;
    if (!DbUtils::exec(database, "BEGIN EXCLUSIVE TRANSACTION;", nullptr, nullptr, &error)) {
        LOGE(kTag, "database: cannot begin grooming transaction (%s)", Utils::escapedForLog(error, 1024).c_str());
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
        }
        requestCleanup();
    }
    if (!DbUtils::exec(database, "COMMIT TRANSACTION;", nullptr, nullptr, &error)) {
        LOGE(kTag, "database: cannot commit grooming transaction (%s)", Utils::escapedForLog(error, 1024).c_str());
        DbUtils::exec(database, "ROLLBACK TRANSACTION;");
    }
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
    {
        DbUtils::ConnectionLock connection(database);
        try {
            std::string error;
            if (!DbUtils::exec(database, "BEGIN EXCLUSIVE TRANSACTION;", nullptr, nullptr, &error)) {
                throw std::runtime_error(error);
            }
            std::uint64_t totalBytes = 0;
            const std::vector<EventFile> files = scanFiles(scannableRoot(), totalBytes);
            DbUtils::Statement insert;
            if (insert.prepare(database, TimelineRow::kInsert, &error) != SQLITE_OK) {
                throw std::runtime_error(error);
            }
            TimelineEvent event;
            for (const EventFile& file : files) {
                std::string metadata;
                if (endsWith(file.path, ".wav")) {
                    int channels = 0;
                    std::uint32_t rate = 0;
                    std::uint64_t samples = 0;
                    if (!RiffUtils::readWaveFile(file.path, &channels, &rate, nullptr, &samples, &metadata, nullptr,
                                                 true, nullptr, nullptr)) {
                        LOGE(kTag, "database: cannot load event file '%s'",
                             Utils::escapedForLog(file.path, 4096).c_str());
                        continue;
                    }
                    if (metadata.empty() || !event.fromJson(metadata)) {
                        LOGE(kTag, "database: invalid event metadata in/from file '%s'",
                             Utils::escapedForLog(file.path, 4096).c_str());
                        continue;
                    }
                } else if (endsWith(file.path, ".json")) {
                    metadata = Utils::readFileToString(file.path);
                    if (metadata.empty()) {
                        LOGE(kTag, "database: cannot load event file '%s'",
                             Utils::escapedForLog(file.path, 4096).c_str());
                        continue;
                    }
                    if (!event.fromJson(metadata)) {
                        LOGE(kTag, "database: invalid metadata in file '%s'",
                             Utils::escapedForLog(file.path, 4096).c_str());
                        continue;
                    }
                } else {
                    continue;
                }
                const TimelineRow row = TimelineRow::fromEvent(event, std::move(metadata));
                insert.reset();
                int result = row.bind(insert);
                if (result == SQLITE_OK) {
                    result = insert.step();
                }
                if (result != SQLITE_DONE) {
                    LOGE(kTag, "database: error %d on INSERT - id='%s' groupId='%s'", result,
                         Utils::escapedForLog(row.eventId).c_str(), Utils::escapedForLog(row.groupId).c_str());
                }
                ++rebuilt;
            }
            insert = DbUtils::Statement();
            if (!DbUtils::exec(database, "COMMIT TRANSACTION;", nullptr, nullptr, &error)) {
                throw std::runtime_error(error);
            }
        } catch (const std::exception& failure) {
            DbUtils::exec(database, "ROLLBACK TRANSACTION;");
            LOGW(kTag, "database: disabling database usage due to error");
            LOGD(kTag, "database: rebuild failed: %s", Utils::escapedForLog(failure.what(), 1024).c_str());
            database_.store(nullptr);
        }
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
    for (const std::string& group : Utils::listDirectories(root)) {
        if (group == "." || group == "..") {
            continue;
        }
        const std::string folder = root + "/" + group;
        for (const std::string& name : Utils::listFiles(folder, nullptr)) {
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
