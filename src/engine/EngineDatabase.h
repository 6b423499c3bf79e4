// The engine's SQLite database for the life of one start: where it lives,
// opening it in serialised threading mode with its schema, the clean-shutdown
// marker ("shutdown_ok" in engine_kv_pairs) and the maintenance decision
// built on it, the VACUUM clean-up, and the close. Log tag "Engine".
//
// The engine owns one. Threads: open, close, cleanIfPending and the
// maintenance flag belong to "engineMainQ" (the start and stop tasks and
// housekeeping). requestCleanup and isCleanupPending may come from any
// thread. The VACUUM runs on the clean-up executor ("slowIo") and keeps the
// connection from being closed under it; the task holds the database's
// state, not the object, so it stays safe if the object goes first.
#pragma once

#include <memory>
#include <string>

struct sqlite3;
class TaskExecutor;

namespace ConfigurationObjects {
class EnginePolicyDatabase;
}

class EngineDatabase {
public:
    static constexpr const char* kKeyValueTable = "engine_kv_pairs";
    static constexpr const char* kShutdownOkKey = "shutdown_ok";
    static constexpr const char* kDefaultFileName = "ondrix-engine.sqlite";
    // Path texts of the two private databases.
    static constexpr const char* kMemoryPath = ":memory:";
    static constexpr const char* kPagedMemoryPath = ":pagedmemory:";
    // Set true, the engine runs without a database.
    static constexpr const char* kDisableVariable = "ONDRIX_DISABLE_DATABASE";
    // How long a statement waits for another connection's lock (a reader in
    // another process, such as a backup or an operator's query) before it
    // fails; not at all once a stop has stopped waiting (stopWaitingForLocks).
    static constexpr int kBusyTimeoutMs = 3000;

    // The database path for the policy's "database" section: type 1
    // ":pagedmemory:" (a private temporary database that may page to disk),
    // type 2 the fixed file name (default "ondrix-engine.sqlite") with a bare
    // name (no '/', no '\') placed in `dataRoot`, any other type ":memory:"
    // (opened as a store in memory that the raw timeline queries' own
    // connections open by its name).
    static std::string pathForPolicy(const ConfigurationObjects::EnginePolicyDatabase& settings,
                                     const std::string& dataRoot);
    // Whether a start writes the database in the data root (its file and
    // journals): type 2 with a bare name, unless ONDRIX_DISABLE_DATABASE
    // keeps the engine without a database.
    static bool writesInDataRoot(const ConfigurationObjects::EnginePolicyDatabase& settings);

    // A clean-up is pending from construction, so the first open also
    // vacuums.
    EngineDatabase();
    // Closes like close().
    ~EngineDatabase();
    EngineDatabase(const EngineDatabase&) = delete;
    EngineDatabase& operator=(const EngineDatabase&) = delete;

    // Where cleanIfPending posts the VACUUM; not owned, may be null (no
    // clean-up then). Set while closed.
    void setCleanupExecutor(TaskExecutor* executor);

    // Opens `path` (":memory:", ":pagedmemory:" or a file) for a start: does
    // nothing when open; with ONDRIX_DISABLE_DATABASE true logs a warning
    // and stays closed. Otherwise makes a database file (new or not), and so
    // the journals SQLite makes beside it, readable by its owner alone
    // (0600), opens the connection in serialised mode
    // with the busy time-out, queues the pending clean-up, creates the
    // schema (migrating an old timeline table), decides on maintenance
    // (always with `forceMaintenance`; else when the marker is not "1", with
    // the unexpected-shutdown line when it is "0") and writes the marker
    // "0" (a failed write is logged as close() logs it). Any other failure
    // is logged, leaves the database closed and writes no marker. True when
    // open afterwards.
    bool open(const std::string& path, bool forceMaintenance);

    // Writes the marker "1" (an orderly stop) and closes. Nothing when
    // closed. A marker write that fails, also after the busy time-out, is
    // logged as the error "database: failed to write shutdown_ok '%s' (%s)"
    // with SQLite's error text; the close goes on.
    void close();

    // Posts "cleanDatabase" (VACUUM) to the clean-up executor when open and a
    // clean-up is pending. A successful VACUUM clears the request; a failed
    // one logs and leaves it for the next check. Nothing happens when the
    // database is closed before the task runs. A database in memory (type 0)
    // is never vacuumed: the task clears the request. Never waits for the
    // connection, which another thread's write may hold for seconds.
    void cleanIfPending();

    // Asks for a clean-up at the next cleanIfPending (timeline storage after
    // it removes or grooms events; the end of every start).
    void requestCleanup();
    bool isCleanupPending() const;

    // Set by open; the start task hands it to the timeline manager and then
    // clears it.
    bool maintenanceNeeded() const { return maintenanceNeeded_; }
    void clearMaintenanceNeeded() { maintenanceNeeded_ = false; }

    // For a stop past its bound: from now until the next open, a statement
    // that finds the database locked by another connection fails at once
    // rather than wait (what the stop still writes, the row being written
    // and the close's marker, then fails as it would after the time-out).
    // Any thread.
    void stopWaitingForLocks();
    // For a stop that writes what the host queued, however long that takes:
    // from now until the next open, the first statement that waits the whole
    // busy time-out for a lock stops every later wait (stopWaitingForLocks),
    // so a database that another process keeps locked costs the stop one
    // time-out, not one per row still to write; a lock that is let go now
    // and then is still waited for. Any thread.
    void waitForLocksOnceMore();

    bool isOpen() const;
    // The connection, or null when closed. Valid until close(); users on
    // other executors finish before the engine closes it.
    sqlite3* handle() const;
    // The path of the latest open call.
    const std::string& path() const { return path_; }

private:
    struct State;

    // Run by open on its new connection. createSchema logs the statement
    // that failed and returns false.
    static bool createSchema(sqlite3* database);
    static void writeMarker(sqlite3* database, const char* value);
    // The connection's busy handler (`state` its State): waits for another
    // connection's lock as SQLite's busy time-out does, in growing steps of
    // at most 25 ms up to kBusyTimeoutMs in all, and not at all once a stop
    // no longer waits. `calls`: how often it was called for this lock.
    static int waitForLock(void* state, int calls);
    void checkMaintenance(sqlite3* database, bool forceMaintenance);

    std::shared_ptr<State> state_;
    TaskExecutor* cleanupExecutor_ = nullptr;
    std::string path_;
    bool maintenanceNeeded_ = false;
};
