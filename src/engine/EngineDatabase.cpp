#include "engine/EngineDatabase.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "config/EnginePolicy.h"
#include "foundation/Clock.h"
#include "foundation/Environment.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "foundation/TaskExecutor.h"
#include "platform/Files.h"
#include "timeline/DbUtils.h"
#include "timeline/RawQueryMemory.h"

namespace {

constexpr const char* kTag = "Engine";

constexpr const char* kCreateKeyValueTable =
    "CREATE TABLE IF NOT EXISTS engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, key_value TEXT);";
constexpr const char* kCreateTimelineTable =
    "CREATE TABLE IF NOT EXISTS timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id CHAR(38) NOT NULL, "
    "type INT NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, ts_started DATETIME NOT NULL, ts_ended "
    "DATETIME NULL, in_progress BOOL NOT NULL, file_uri TEXT NULL, node_id CHAR(38) NULL, alias CHAR(16) NULL, "
    "rxtx_flags INT NULL, metadata TEXT NULL, archived BOOL NULL, tx_id INT NULL);";
constexpr const char* kCountTxIdColumn =
    "SELECT COUNT(*) AS the_count FROM pragma_table_info('timeline_events') WHERE name = 'tx_id'";
constexpr const char* kAddTxIdColumn = "ALTER TABLE timeline_events ADD COLUMN tx_id INT NULL;";

struct IndexStatement {
    const char* name;
    const char* sql;
};

constexpr IndexStatement kIndexes[] = {
    {"idx_timeline_events_event_id",
     "CREATE UNIQUE INDEX IF NOT EXISTS idx_timeline_events_event_id ON timeline_events(event_id);"},
    {"idx_timeline_events_group_id",
     "CREATE INDEX IF NOT EXISTS idx_timeline_events_group_id ON timeline_events(group_id);"},
    {"idx_timeline_events_type", "CREATE INDEX IF NOT EXISTS idx_timeline_events_type ON timeline_events(type);"},
    {"idx_timeline_events_direction",
     "CREATE INDEX IF NOT EXISTS idx_timeline_events_direction ON timeline_events(direction);"},
    {"idx_timeline_events_ts_started",
     "CREATE INDEX IF NOT EXISTS idx_timeline_events_ts_started ON timeline_events(ts_started);"},
    {"idx_timeline_events_ts_ended",
     "CREATE INDEX IF NOT EXISTS idx_timeline_events_ts_ended ON timeline_events(ts_ended);"},
    {"idx_timeline_events_in_progress",
     "CREATE INDEX IF NOT EXISTS idx_timeline_events_in_progress ON timeline_events(in_progress);"},
    {"idx_timeline_events_node_id",
     "CREATE INDEX IF NOT EXISTS idx_timeline_events_node_id ON timeline_events(node_id);"},
    {"idx_timeline_events_alias", "CREATE INDEX IF NOT EXISTS idx_timeline_events_alias ON timeline_events(alias);"},
    {"idx_timeline_events_gts",
     "CREATE INDEX IF NOT EXISTS idx_timeline_events_gts ON timeline_events(group_id, type, ts_started);"},
    {"idx_timeline_events_archived",
     "CREATE INDEX IF NOT EXISTS idx_timeline_events_archived ON timeline_events(archived);"},
    {"idx_timeline_events_tx_id", "CREATE INDEX IF NOT EXISTS idx_timeline_events_tx_id ON timeline_events(tx_id);"},
};

// Checks once per process that SQLite was built thread-safe and asks for
// serialised mode. Every connection is also opened with
// SQLITE_OPEN_FULLMUTEX, so a library that other code in the host process
// initialised first (sqlite3_config then answers MISUSE) still gives a
// serialised connection.
bool configureLibraryOnce() {
    static std::mutex mutex;
    static bool configured = false;
    std::lock_guard<std::mutex> lock(mutex);
    if (configured) {
        return true;
    }
    const int threadsafe = sqlite3_threadsafe();
    if (threadsafe != 1) {
        LOGF(kTag, "vkl_sqlite3_threadsafe returned an invalid value of %d", threadsafe);
        return false;
    }
    // What bounds a host's raw timeline statement in memory and time within
    // one step of SQLite, for an engine that runs without the C interface
    // (whose load and ondrixInitialize put it in place and log a refusal).
    RawQueryMemory::installAllocator();
    const int result = sqlite3_config(SQLITE_CONFIG_SERIALIZED);
    if (result == SQLITE_MISUSE) {
        LOGD(kTag, "sqlite library already initialised; connections are opened serialised");
    } else if (result != SQLITE_OK) {
        LOGF(kTag, "vkl_sqlite3_config(SQLITE_CONFIG_SERIALIZED) failed - error %d", result);
        return false;
    }
    configured = true;
    return true;
}

// A database file holds what the host's notes and talkers said: it is made,
// or kept, readable by its owner alone before SQLite opens it. SQLite gives
// the journal, WAL and shared-memory files it creates beside it the
// database file's bits, so they are private too, and never opens those
// through a symbolic link. False, with a fatal line, when a symbolic link
// stands at the file's name: SQLite would open its target.
bool makePrivate(const std::string& fileName) {
    const int fd = platform::openPrivateFile(fileName.c_str(), O_RDWR);
    if (fd >= 0) {
        ::close(fd);
    } else if (errno == ELOOP) {
        LOGF(kTag, "database '%s' is a symbolic link: refused", fileName.c_str());
        return false;
    } else {
        // SQLite's own open reports what is wrong with the path.
        LOGD(kTag, "database '%s' cannot be made private (errno=%d)", fileName.c_str(), errno);
    }
    return true;
}

// Whether SQLite opened the file at `fileName` itself: it resolves symbolic
// links, so a name that a link took the place of after makePrivate shows as
// the link's target.
bool openedWhereNamed(sqlite3* database, const std::string& fileName) {
    const std::size_t slash = fileName.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : fileName.substr(0, slash);
    char resolved[PATH_MAX];
    if (::realpath(folder.c_str(), resolved) == nullptr) {
        return false;
    }
    std::string expected(resolved);
    if (expected != "/") {
        expected += '/';
    }
    expected.append(fileName, slash == std::string::npos ? 0 : slash + 1);
    const char* opened = sqlite3_db_filename(database, "main");
    return opened != nullptr && expected == opened;
}

}  // namespace

// Shared with the VACUUM tasks in flight. `database` changes only under the
// mutex, which a VACUUM holds so that the connection is not closed under it;
// readers on the engine thread load it without waiting for a VACUUM.
struct EngineDatabase::State {
    std::mutex mutex;
    std::atomic<sqlite3*> database{nullptr};
    std::atomic<bool> cleanupPending{true};
    // Set by stopWaitingForLocks, cleared by open.
    std::atomic<bool> noLockWaits{false};
    // Set by waitForLocksOnceMore, cleared by open.
    std::atomic<bool> stopping{false};
};

namespace {

std::string fileNameFor(const ConfigurationObjects::EnginePolicyDatabase& settings) {
    return settings.fixedFileName.empty() ? EngineDatabase::kDefaultFileName : settings.fixedFileName;
}

bool isBareName(const std::string& name) {
    return name.find_first_of("/\\") == std::string::npos;
}

}  // namespace

std::string EngineDatabase::pathForPolicy(const ConfigurationObjects::EnginePolicyDatabase& settings,
                                          const std::string& dataRoot) {
    switch (settings.type) {
        case ConfigurationObjects::dbtPagedMemory:
            return kPagedMemoryPath;
        case ConfigurationObjects::dbtFile: {
            const std::string name = fileNameFor(settings);
            return isBareName(name) ? dataRoot + "/" + name : name;
        }
        default:
            return kMemoryPath;
    }
}

bool EngineDatabase::writesInDataRoot(const ConfigurationObjects::EnginePolicyDatabase& settings) {
    return settings.type == ConfigurationObjects::dbtFile && isBareName(fileNameFor(settings)) &&
           !Utils::getEnvBool(kDisableVariable, false);
}

EngineDatabase::EngineDatabase() : state_(std::make_shared<State>()) {}

EngineDatabase::~EngineDatabase() { close(); }

void EngineDatabase::setCleanupExecutor(TaskExecutor* executor) { cleanupExecutor_ = executor; }

bool EngineDatabase::open(const std::string& path, bool forceMaintenance) {
    if (isOpen()) {
        return true;
    }
    path_ = path;
    if (Utils::getEnvBool(kDisableVariable, false)) {
        LOGW(kTag, "database operation has been disabled by environment");
        return false;
    }

    Utils::Stopwatch stopwatch;
    LOGD(kTag, "opening database '%s'", path.c_str());
    // SQLite makes a private temporary database, which may page to disk, for
    // the empty file name.
    const std::string fileName = path == kPagedMemoryPath ? std::string() : path;

    sqlite3* database = nullptr;
    bool opened = false;
    if (configureLibraryOnce()) {
        const bool file = path != kMemoryPath && !fileName.empty();
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
        // The database in memory is a store that the raw queries' own
        // connections open by its name.
        const int result = path == kMemoryPath ? DbUtils::openMemoryDatabase(&database)
                           : file && !makePrivate(fileName)
                               ? SQLITE_CANTOPEN
                               : sqlite3_open_v2(fileName.c_str(), &database, flags, nullptr);
        if (result != SQLITE_OK) {
            LOGF(kTag, "vkl_sqlite3_open() failed");
            LOGD(kTag, "database '%s': %s [dberror=%d]", path.c_str(),
                 database != nullptr ? Utils::escapedForLog(sqlite3_errmsg(database), 1024).c_str() : "not opened",
                 result);
        } else if (file && !openedWhereNamed(database, fileName)) {
            LOGF(kTag, "database '%s' is a symbolic link: refused", fileName.c_str());
        } else {
            state_->noLockWaits.store(false);
            state_->stopping.store(false);
            sqlite3_busy_handler(database, &waitForLock, state_.get());
            opened = createSchema(database);
        }
    }

    if (opened) {
        checkMaintenance(database, forceMaintenance);
        writeMarker(database, "0");
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->database.store(database);
        }
        cleanIfPending();
    } else {
        // Nothing was verified on this file, so the marker of the previous
        // run stays as it was: an unexpected shutdown is still seen later.
        sqlite3_close_v2(database);
    }

    const double nanos = stopwatch.elapsedNanos();
    LOGD(kTag, "initialized database in %f nanoseconds (%f milliseconds)", nanos, nanos / 1000000.0);
    return opened;
}

bool EngineDatabase::createSchema(sqlite3* database) {
    std::string error;
    if (!DbUtils::exec(database, kCreateKeyValueTable, nullptr, nullptr, &error)) {
        LOGE(kTag, "database: failed to create table 'engine_kv_pairs'");
        return false;
    }
    if (!DbUtils::exec(database, kCreateTimelineTable, nullptr, nullptr, &error)) {
        LOGE(kTag, "database: failed to create table 'timeline_events' (%s)",
             Utils::escapedForLog(error, 1024).c_str());
        return false;
    }
    std::uint64_t txIdColumns = 0;
    if (!DbUtils::queryUnsigned(database, kCountTxIdColumn, txIdColumns, &error)) {
        LOGE(kTag, "database: failed to determine if timeline_events/tx_id exists (%s)",
             Utils::escapedForLog(error, 1024).c_str());
        return false;
    }
    // A table made before the column existed.
    if (txIdColumns == 0 && !DbUtils::exec(database, kAddTxIdColumn, nullptr, nullptr, &error)) {
        LOGE(kTag, "database: failed to add tx_id column to 'timeline_events' (%s)",
             Utils::escapedForLog(error, 1024).c_str());
        return false;
    }
    for (const IndexStatement& index : kIndexes) {
        if (!DbUtils::exec(database, index.sql, nullptr, nullptr, &error)) {
            LOGE(kTag, "database: failed to create index '%s' (%s)", index.name,
                 Utils::escapedForLog(error, 1024).c_str());
            return false;
        }
    }
    return true;
}

void EngineDatabase::writeMarker(sqlite3* database, const char* value) {
    std::string error;
    if (!DbUtils::setKeyValue(database, kKeyValueTable, kShutdownOkKey, value, &error)) {
        LOGE(kTag, "database: failed to write %s '%s' (%s)", kShutdownOkKey, value,
             Utils::escapedForLog(error, 1024).c_str());
    }
}

void EngineDatabase::checkMaintenance(sqlite3* database, bool forceMaintenance) {
    if (forceMaintenance) {
        maintenanceNeeded_ = true;
        LOGI(kTag, "forcing database maintenance as per policy");
        return;
    }
    std::string marker;
    DbUtils::getKeyValue(database, kKeyValueTable, kShutdownOkKey, marker);
    if (marker == "1") {
        maintenanceNeeded_ = false;
    } else if (marker == "0") {
        LOGI(kTag, "database: detected previously unexpected shutdown");
        maintenanceNeeded_ = true;
    } else {
        // A new database: nothing to report, but the timeline table is
        // rebuilt from the event files.
        maintenanceNeeded_ = true;
    }
}

void EngineDatabase::close() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    sqlite3* database = state_->database.exchange(nullptr);
    if (database == nullptr) {
        return;
    }
    writeMarker(database, "1");
    // Statements another component left unfinalised keep the connection
    // alive until they are finalised, instead of failing the close.
    sqlite3_close_v2(database);
}

void EngineDatabase::cleanIfPending() {
    TaskExecutor* executor = cleanupExecutor_;
    if (executor == nullptr || !isOpen() || !state_->cleanupPending.load()) {
        return;
    }
    // Everything that asks the connection anything runs on the clean-up
    // executor: the connection's own mutex is held by whichever thread is
    // writing through it (the timeline's commits on a slow disk take
    // seconds), and the engine thread never waits for a disk.
    executor->submit("cleanDatabase", [state = state_] {
        std::lock_guard<std::mutex> lock(state->mutex);
        sqlite3* database = state->database.load();
        if (database == nullptr) {
            return;
        }
        if (DbUtils::storeKindOf(database) == DbUtils::StoreKind::kMemory) {
            // SQLite keeps a database in memory in one block that never
            // shrinks, and a VACUUM of it needs its size twice more (a copy
            // and the journal of the copy back) while it runs: it would give
            // nothing back and take memory beyond the database's bound.
            // Deleted content is zeroed when it is deleted (SQLite's secure
            // delete) all the same.
            state->cleanupPending.store(false);
            return;
        }
        Utils::Stopwatch stopwatch;
        if (DbUtils::exec(database, "VACUUM;")) {
            state->cleanupPending.exchange(false);
            LOGD(kTag, "database cleanup operation completed in %f milliseconds", stopwatch.elapsedMillis());
        } else {
            LOGE(kTag, "database cleanup failed");
        }
    });
}

void EngineDatabase::requestCleanup() { state_->cleanupPending.store(true); }

void EngineDatabase::stopWaitingForLocks() {
    state_->noLockWaits.store(true);
}

void EngineDatabase::waitForLocksOnceMore() {
    state_->stopping.store(true);
}

int EngineDatabase::waitForLock(void* state, int calls) {
    constexpr int kLongestStepMs = 25;
    if (static_cast<State*>(state)->noLockWaits.load()) {
        return 0;
    }
    int waitedMs = 0;
    for (int step = 0; step < calls && waitedMs < kBusyTimeoutMs; ++step) {
        waitedMs += std::min(step + 1, kLongestStepMs);
    }
    if (waitedMs >= kBusyTimeoutMs) {
        if (static_cast<State*>(state)->stopping.load()) {
            static_cast<State*>(state)->noLockWaits.store(true);
        }
        return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(calls + 1, kLongestStepMs)));
    return 1;
}

bool EngineDatabase::isCleanupPending() const { return state_->cleanupPending.load(); }

bool EngineDatabase::isOpen() const { return handle() != nullptr; }

sqlite3* EngineDatabase::handle() const { return state_->database.load(); }
