/*
 * Exercises EngineDatabase against real SQLite files in a temporary folder and against SQLite's
 * private databases. A test opens a database, then checks the outcome from outside through
 * queryCli, through the object's own handle, and in the log lines a RecordingLogger collected.
 * Much of it turns on the shutdown_ok row: an open sets it to "0", an orderly close to "1", and
 * the next open decides from it whether maintenance is due. The second fixture adds an executor on
 * which the database runs its VACUUM; it has to be given to the database before open(), because
 * the first open already posts one. Those tests wait for a log line or for a "flush" task before
 * they count, since the work happens on another thread.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "config/EnginePolicy.h"
#include "engine/EngineDatabase.h"
#include "engine/EngineDbTestSupport.h"
#include "foundation/ExecutorTestSupport.h"
#include "foundation/RecordingLogger.h"
#include "foundation/TaskExecutor.h"
#include "support/FileContents.h"
#include "support/FileModes.h"
#include "timeline/DbUtils.h"

namespace {

using enginedbtest::queryCli;
using testsupport::ScopedTempDir;
using testsupport::RecordingLogger;
using testsupport::readFile;

// One text for the tests that expect this line and those that expect its absence, so a changed
// wording cannot leave the negative checks looking for something that is no longer logged.
constexpr const char* kUnexpectedShutdownLine = "database: detected previously unexpected shutdown";

// Any failure of stat() counts as "not there". stat() follows symbolic links, so a link whose
// target is missing counts as absent too.
bool fileExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// Gives each test an empty folder, a database name in it that does not exist yet, and a log. Tests
// that loop over cases make a further RecordingLogger per case, so that lines of one case do not
// count for the next.
class EngineDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        // A value inherited from the shell that starts the tests would make the opens fail.
        unsetenv(EngineDatabase::kDisableVariable);
        path_ = folder_.file("ondrix-engine.sqlite");
    }
    // The environment belongs to the whole process, so a value set by one test would otherwise
    // reach the next.
    void TearDown() override { unsetenv(EngineDatabase::kDisableVariable); }

    // Reads the marker without going through an EngineDatabase, so it works while one is open and
    // after it has closed. It follows path_, which some tests point at a new file for each case.
    std::string marker() { return queryCli(path_, "SELECT key_value FROM engine_kv_pairs WHERE key_name = 'shutdown_ok';"); }

    // Opens and closes a database on path_ in an orderly way.
    void runOnce() {
        EngineDatabase database;
        // A failed ASSERT leaves just this helper; the calling test carries on with its next
        // statement.
        ASSERT_TRUE(database.open(path_, false));
        database.close();
    }

    RecordingLogger log_;
    ScopedTempDir folder_;
    std::string path_;
};

// The type picks the kind of database, and the file name counts only for type 2. A bare name is
// placed in the given folder: "mine.db" becomes "/data/root/mine.db". A name with a slash or
// backslash is taken as it stands, so "rel/x.db" stays relative. An empty name gives the default
// file name, and a number outside 0 to 2, such as 7, falls back to memory even when a file name is
// set.
TEST(EngineDatabasePathTest, PathFollowsThePolicyType) {
    struct Case {
        std::int32_t type;
        const char* fixedFileName;
        const char* expected;
    };
    const Case cases[] = {
        {0, "", ":memory:"},
        {1, "", ":pagedmemory:"},
        {2, "", "/data/root/ondrix-engine.sqlite"},
        {2, "mine.db", "/data/root/mine.db"},
        {2, "/var/lib/x.db", "/var/lib/x.db"},
        {2, "rel/x.db", "rel/x.db"},
        {2, "c:\\x.db", "c:\\x.db"},
        {7, "ignored.db", ":memory:"},
    };
    for (const Case& c : cases) {
        ConfigurationObjects::EnginePolicyDatabase settings;
        settings.type = static_cast<ConfigurationObjects::DatabaseType>(c.type);
        settings.fixedFileName = c.fixedFileName;
        EXPECT_EQ(EngineDatabase::pathForPolicy(settings, "/data/root"), c.expected)
            << c.type << " " << c.fixedFileName;
    }
}

TEST_F(EngineDatabaseTest, OpenCreatesTheSchemaWithEveryIndex) {
    EngineDatabase database;
    ASSERT_TRUE(database.open(path_, false));
    ASSERT_TRUE(database.isOpen());

    EXPECT_EQ(queryCli(path_, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"),
              "engine_kv_pairs\ntimeline_events");
    // The order of the columns is fixed here as well. tx_id comes last because SQLite appends an
    // added column at the end, so a new table and an upgraded old one have the same layout.
    EXPECT_EQ(queryCli(path_, "SELECT group_concat(name, ',') FROM pragma_table_info('timeline_events');"),
              "event_id,group_id,type,direction,this_node_id,ts_started,ts_ended,in_progress,file_uri,node_id,alias,"
              "rxtx_flags,metadata,archived,tx_id");
    // The automatic indexes SQLite makes for PRIMARY KEY and UNIQUE constraints have no SQL text;
    // the condition on sql leaves them out of the list.
    EXPECT_EQ(queryCli(path_, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name;"),
              "idx_timeline_events_alias\n"
              "idx_timeline_events_archived\n"
              "idx_timeline_events_direction\n"
              "idx_timeline_events_event_id\n"
              "idx_timeline_events_group_id\n"
              "idx_timeline_events_gts\n"
              "idx_timeline_events_in_progress\n"
              "idx_timeline_events_node_id\n"
              "idx_timeline_events_ts_ended\n"
              "idx_timeline_events_ts_started\n"
              "idx_timeline_events_tx_id\n"
              "idx_timeline_events_type");
    EXPECT_EQ(queryCli(path_, "SELECT \"unique\" FROM pragma_index_list('timeline_events') "
                              "WHERE name = 'idx_timeline_events_event_id';"),
              "1");
    // Order matters in an index over several columns: with group_id and type first, a query that
    // fixes both can use ts_started for a range or for sorting.
    EXPECT_EQ(queryCli(path_, "SELECT group_concat(name, ',') FROM pragma_index_info('idx_timeline_events_gts');"),
              "group_id,type,ts_started");
}

// The database holds the notes' contents: it and every companion file
// SQLite makes beside it are the engine's user's alone, whatever the umask.
TEST_F(EngineDatabaseTest, TheDatabaseAndItsJournalsArePrivateWhateverTheUmask) {
    // Under this mask a file created with the usual 0666 or 0644 would end up as 0644, readable by
    // everyone, so finding 0600 shows that the mode does not come from the umask.
    const testsupport::ScopedUmask umask(022);
    struct Case {
        const char* journalMode;
        std::vector<const char*> companions;  // present after a write
    };
    // Both modes leave their companion files in place after a commit while the connection is open.
    // SQLite's default mode deletes the journal at that point, and there would be nothing to look
    // at.
    for (const Case& c : {Case{"PERSIST", {"-journal"}}, Case{"WAL", {"-wal", "-shm"}}}) {
        SCOPED_TRACE(c.journalMode);
        const std::string path = folder_.file(std::string(c.journalMode) + ".sqlite");
        EngineDatabase database;
        ASSERT_TRUE(database.open(path, false));
        // The mode has to change before the write below, because it is that write which makes
        // SQLite create the files of the new mode.
        ASSERT_TRUE(DbUtils::exec(database.handle(), (std::string("PRAGMA journal_mode=") + c.journalMode).c_str()));
        ASSERT_TRUE(DbUtils::setKeyValue(database.handle(), EngineDatabase::kKeyValueTable, "k", "v"));
        EXPECT_EQ(testsupport::permissionBits(path), 0600);
        for (const char* companion : c.companions) {
            EXPECT_EQ(testsupport::permissionBits(path + companion), 0600) << companion;
        }
    }
}

TEST_F(EngineDatabaseTest, MarkerIsZeroWhileOpenAndOneAfterAnOrderlyClose) {
    {
        EngineDatabase database;
        ASSERT_TRUE(database.open(path_, false));
        EXPECT_EQ(marker(), "0");
        EXPECT_TRUE(database.maintenanceNeeded());  // a new file
        database.close();
        EXPECT_FALSE(database.isOpen());
        EXPECT_EQ(database.handle(), nullptr);
        EXPECT_EQ(marker(), "1");
    }
    // A new file has no marker at all, which asks for maintenance but is not taken for a crash.
    EXPECT_FALSE(log_.mentions(kUnexpectedShutdownLine));

    // This open finds the "1" of the close above, so no maintenance is due, and puts the marker
    // back to "0" at once, so that a crash from here on would be noticed.
    EngineDatabase again;
    ASSERT_TRUE(again.open(path_, false));
    EXPECT_FALSE(again.maintenanceNeeded());
    EXPECT_EQ(marker(), "0");
    EXPECT_FALSE(log_.mentions(kUnexpectedShutdownLine));
}

// No close() here: the destructor alone has to write the "1".
TEST_F(EngineDatabaseTest, DestructionClosesInAnOrderlyWay) {
    {
        EngineDatabase database;
        ASSERT_TRUE(database.open(path_, false));
    }
    EXPECT_EQ(marker(), "1");
}

// Another process reading the file while the engine stops: the marker waits
// for it up to the busy time-out, not at all once a stop past its bound no
// longer waits, and a marker that still cannot be written is logged.
TEST_F(EngineDatabaseTest, CloseWaitsForAnotherProcessReadingAndLogsAMarkerItCannotWrite) {
    // Dividing by 1000.0 keeps the fraction of a second that an integer division would drop.
    const double timeoutSeconds = EngineDatabase::kBusyTimeoutMs / 1000.0;
    struct Case {
        const char* name;
        double holdSeconds;
        bool stopWaiting;
        const char* marker;
        bool failureLine;
    };
    // The first read ends after 0.5 s, within the time-out, so the close still writes "1". The
    // second lasts 1.5 s longer than the time-out, so the close gives up and the "0" from the open
    // stays. The third is as short as the first, but after stopWaitingForLocks() the first refusal
    // is final, so the marker stays "0" again.
    const Case cases[] = {
        {"a short read", 0.5, false, "1", false},
        {"a read that outlasts the busy time-out", timeoutSeconds + 1.5, false, "0", true},
        {"a short read when the stop no longer waits", 0.5, true, "0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        EngineDatabase database;
        ASSERT_TRUE(database.open(path_, false));
        // The reader starts after the open, which has to write its "0" unhindered. Its read
        // transaction then keeps a shared lock on the file, and that stops another connection from
        // committing.
        enginedbtest::CliReadTransaction reader(path_, c.holdSeconds);
        ASSERT_TRUE(reader.holding());
        if (c.stopWaiting) {
            database.stopWaitingForLocks();
        }
        database.close();
        // The reader has to be finished before the marker is read, and a result other than 0 would
        // mean that the lock was not held as planned.
        EXPECT_EQ(reader.wait(), 0);
        EXPECT_EQ(marker(), c.marker);
        std::size_t failureLines = 0;
        for (const RecordingLogger::Line& line : log.lines()) {
            // rfind(text, 0) == 0 asks whether the message starts with the text. The lines are
            // counted rather than merely found, so a failure logged twice fails the test as well.
            // SQLite's own reason, "database is locked", has to be part of the message.
            if (line.level == ILogger::kError && line.tag == "Engine" &&
                line.message.rfind("database: failed to write shutdown_ok '1' (", 0) == 0) {
                ++failureLines;
                EXPECT_NE(line.message.find("locked"), std::string::npos) << line.message;
            }
        }
        EXPECT_EQ(failureLines, c.failureLine ? 1u : 0u);
    }
}

// What the previous run left decides on maintenance.
TEST_F(EngineDatabaseTest, MaintenanceDecision) {
    struct Case {
        const char* previousMarker;  // null: a new file
        bool force;
        bool expectMaintenance;
        bool expectUnexpectedLine;
        bool expectForcedLine;
    };
    // Only "1" without force avoids maintenance. "0" is the one value reported as an unexpected
    // shutdown; "garbage" leads to maintenance without that line. Force is looked at first: with
    // "0" and force the log holds the forced line and not the unexpected one.
    const Case cases[] = {
        {nullptr, false, true, false, false},
        {"1", false, false, false, false},
        {"0", false, true, true, false},
        {"garbage", false, true, false, false},
        {"1", true, true, false, true},
        {"0", true, true, false, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        // Each case needs its own file, because the open under test overwrites the marker it has
        // just judged.
        path_ = folder_.file("maintenance-" + std::to_string(round++) + ".sqlite");
        if (c.previousMarker != nullptr) {
            // An orderly run creates the table and the shutdown_ok row; without the row the UPDATE
            // below would change nothing.
            runOnce();
            queryCli(path_, std::string("UPDATE engine_kv_pairs SET key_value = '") + c.previousMarker +
                                "' WHERE key_name = 'shutdown_ok';");
        }
        RecordingLogger log;
        EngineDatabase database;
        ASSERT_TRUE(database.open(path_, c.force));
        const std::string label = std::string(c.previousMarker != nullptr ? c.previousMarker : "(new)") +
                                  (c.force ? " forced" : "");
        EXPECT_EQ(database.maintenanceNeeded(), c.expectMaintenance) << label;
        EXPECT_EQ(log.has(ILogger::kInfo, "Engine", kUnexpectedShutdownLine), c.expectUnexpectedLine) << label;
        EXPECT_EQ(log.has(ILogger::kInfo, "Engine", "forcing database maintenance as per policy"), c.expectForcedLine)
            << label;
        database.clearMaintenanceNeeded();
        EXPECT_FALSE(database.maintenanceNeeded());
    }
}

TEST_F(EngineDatabaseTest, OldTimelineTableGainsTheTxIdColumnAndKeepsItsRows) {
    // The layout before tx_id, with one row in it. There is no engine_kv_pairs table either, so
    // the open has to create that one beside the existing table.
    queryCli(path_,
             "CREATE TABLE timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id CHAR(38) NOT NULL, "
             "type INT NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, ts_started DATETIME NOT NULL, "
             "ts_ended DATETIME NULL, in_progress BOOL NOT NULL, file_uri TEXT NULL, node_id CHAR(38) NULL, "
             "alias CHAR(16) NULL, rxtx_flags INT NULL, metadata TEXT NULL, archived BOOL NULL);"
             "INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, in_progress) "
             "VALUES ('{e}', '{g}', 1, 2, 1000, 0);");
    ASSERT_EQ(queryCli(path_, "SELECT COUNT(*) FROM pragma_table_info('timeline_events') WHERE name = 'tx_id';"), "0");

    runOnce();
    // "INT|0|1" reads as: type INT, NULL allowed, no default value.
    EXPECT_EQ(queryCli(path_, "SELECT type, \"notnull\", dflt_value IS NULL FROM pragma_table_info('timeline_events') "
                              "WHERE name = 'tx_id';"),
              "INT|0|1");
    // The row is still there, and its new column is NULL, which is what SQLite gives existing rows
    // when a column without a default is added.
    EXPECT_EQ(queryCli(path_, "SELECT event_id, group_id, tx_id IS NULL FROM timeline_events;"), "{e}|{g}|1");
    EXPECT_EQ(queryCli(path_, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_timeline_events_tx_id';"), "1");

    // A table that has the column keeps its layout on later opens.
    const std::string schema = queryCli(path_, ".schema");
    runOnce();
    EXPECT_EQ(queryCli(path_, ".schema"), schema);
}

// The same object is opened twice. Had anything survived the first close, the second open would
// find a marker and either skip maintenance or report an unexpected shutdown.
TEST_F(EngineDatabaseTest, PrivateDatabasesStartEmptyOnEveryOpen) {
    for (const char* path : {EngineDatabase::kMemoryPath, EngineDatabase::kPagedMemoryPath}) {
        EngineDatabase database;
        for (int round = 0; round < 2; ++round) {
            RecordingLogger log;
            ASSERT_TRUE(database.open(path, false)) << path;
            EXPECT_EQ(database.path(), path);
            EXPECT_TRUE(database.maintenanceNeeded()) << path;  // no marker from an earlier run
            EXPECT_FALSE(log.mentions(kUnexpectedShutdownLine));
            std::string value;
            // The marker is read through the database's own handle, since a private database
            // cannot be seen from any other connection.
            ASSERT_TRUE(DbUtils::getKeyValue(database.handle(), "engine_kv_pairs", "shutdown_ok", value));
            EXPECT_EQ(value, "0");
            ASSERT_TRUE(DbUtils::setKeyValue(database.handle(), "engine_kv_pairs", "left_over", "x"));
            database.close();
        }
        // Nothing reached the data folder or the working directory.
        EXPECT_FALSE(fileExists(path));
    }
}

TEST_F(EngineDatabaseTest, DisabledByEnvironmentNeverOpens) {
    setenv(EngineDatabase::kDisableVariable, "1", 1);
    EngineDatabase database;
    EXPECT_FALSE(database.open(path_, false));
    EXPECT_FALSE(database.isOpen());
    EXPECT_TRUE(log_.has(ILogger::kWarning, "Engine", "database operation has been disabled by environment"));
    EXPECT_FALSE(fileExists(path_));

    // The value counts, not the mere presence of the variable: "false" leaves the database
    // enabled. The same object can be opened after a refused open.
    setenv(EngineDatabase::kDisableVariable, "false", 1);
    EXPECT_TRUE(database.open(path_, false));
}

TEST_F(EngineDatabaseTest, UnwritableLocationFailsTheOpenAndWritesNothing) {
    // The folder is not created on purpose. SQLite makes a missing file but not the folders above
    // it.
    const std::string path = folder_.file("missing-folder/ondrix-engine.sqlite");
    EngineDatabase database;
    EXPECT_FALSE(database.open(path, false));
    EXPECT_FALSE(database.isOpen());
    EXPECT_TRUE(log_.has(ILogger::kFatal, "Engine", "vkl_sqlite3_open() failed"));
    // This line is logged even though the open failed, so on its own it is no sign of a usable
    // database.
    EXPECT_TRUE(log_.mentions("initialized database in "));
    database.close();  // nothing to close
    EXPECT_FALSE(fileExists(path));
}

TEST_F(EngineDatabaseTest, FileThatIsNotADatabaseIsLeftUntouched) {
    // SQLite reads the header on first use, not in its open call. The failure therefore shows up
    // at the first CREATE TABLE, which is why that line is expected and not the one about the
    // open.
    const std::string junk(8192, 'x');
    {
        std::ofstream out(path_, std::ios::binary);
        out << junk;
    }
    EngineDatabase database;
    EXPECT_FALSE(database.open(path_, false));
    EXPECT_TRUE(log_.has(ILogger::kError, "Engine", "database: failed to create table 'engine_kv_pairs'"));
    database.close();
    // Neither the failed open nor the close afterwards may write, not even a marker.
    EXPECT_EQ(readFile(path_), junk);
}

// A symbolic link at the database's name is refused, not opened: SQLite
// would open and write its target (an empty one, or another database).
TEST_F(EngineDatabaseTest, ASymbolicLinkAtTheDatabasesNameIsRefusedAndItsTargetLeftAlone) {
    // An empty file is a valid new database to SQLite, so following the link would fill it with
    // tables; in the other database it would overwrite the marker.
    for (const bool emptyTarget : {true, false}) {
        SCOPED_TRACE(emptyTarget ? "an empty file" : "another database");
        const std::string target = folder_.file(emptyTarget ? "elsewhere.txt" : "elsewhere.sqlite");
        if (emptyTarget) {
            testsupport::writeFile(target, "");
        } else {
            EngineDatabase other;
            // The block ends here on purpose: the other database is closed, and its "1" written,
            // before its bytes are taken for the comparison.
            ASSERT_TRUE(other.open(target, false));
        }
        const std::string before = readFile(target);
        ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
        EngineDatabase database;
        EXPECT_FALSE(database.open(path_, false));
        EXPECT_FALSE(database.isOpen());
        EXPECT_TRUE(log_.has(ILogger::kFatal, "Engine", "database '" + path_ + "' is a symbolic link: refused"));
        database.close();
        // Comparing inside EXPECT_TRUE keeps two binary files out of the failure message.
        EXPECT_TRUE(readFile(target) == before) << "the target changed";
        // unlink() removes the link and not its target, which frees the name for the next round.
        ASSERT_EQ(unlink(path_.c_str()), 0);
    }
    // A link among the folders above it is the host's choice.
    ASSERT_EQ(mkdir(folder_.file("real").c_str(), 0700), 0);
    ASSERT_EQ(symlink(folder_.file("real").c_str(), folder_.file("alias").c_str()), 0);
    EngineDatabase database;
    EXPECT_TRUE(database.open(folder_.file("alias/ondrix-engine.sqlite"), false));
    database.close();
    EXPECT_TRUE(fileExists(folder_.file("real/ondrix-engine.sqlite")));
}

// A schema failure on a database whose last run ended unexpectedly must not
// record an orderly shutdown: the next successful open still sees the "0".
TEST_F(EngineDatabaseTest, SchemaFailureKeepsThePreviousMarker) {
    struct Case {
        const char* obstacle;
        const char* expectedLinePrefix;
    };
    // A view holds the table's name in the first case, and SQLite cannot add a column to a view.
    // In the second a table holds the name of an index; tables and indexes share one namespace, so
    // that index cannot be created.
    const Case cases[] = {
        {"CREATE VIEW timeline_events AS SELECT 1 AS event_id;",
         "database: failed to add tx_id column to 'timeline_events' ("},
        {"CREATE TABLE idx_timeline_events_gts(x);", "database: failed to create index 'idx_timeline_events_gts' ("},
    };
    int round = 0;
    for (const Case& c : cases) {
        path_ = folder_.file("obstacle-" + std::to_string(round++) + ".sqlite");
        // Written by hand to stand for a run that ended without a close: the marker is already "0"
        // before the open.
        queryCli(path_, std::string("CREATE TABLE engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, "
                                    "key_value TEXT); INSERT INTO engine_kv_pairs VALUES ('shutdown_ok', '0');") +
                            c.obstacle);
        RecordingLogger log;
        {
            // The object is destroyed before the marker is read, so the check below also covers a
            // destructor that runs after a failed open.
            EngineDatabase database;
            EXPECT_FALSE(database.open(path_, false)) << c.obstacle;
            EXPECT_FALSE(database.isOpen());
        }
        bool found = false;
        for (const RecordingLogger::Line& line : log.lines()) {
            found = found || (line.level == ILogger::kError && line.message.rfind(c.expectedLinePrefix, 0) == 0 &&
                              line.message.find("[dberror=") != std::string::npos);
        }
        EXPECT_TRUE(found) << c.expectedLinePrefix;
        EXPECT_EQ(marker(), "0") << c.obstacle;
    }
}

// Adds the thread on which VACUUM runs. A database declared in a test body is gone before
// TearDown() stops the executor, so it does not outlive the thread it posts to.
class EngineDatabaseCleanupTest : public EngineDatabaseTest {
protected:
    void SetUp() override {
        EngineDatabaseTest::SetUp();
        slowIo_.setName("slowIo");
        slowIo_.start();
    }
    void TearDown() override {
        slowIo_.stop();
        EngineDatabaseTest::TearDown();
    }

    // Matches the start of the message alone, because the duration that follows differs from run
    // to run.
    std::size_t cleanupLines() const {
        std::size_t seen = 0;
        for (const RecordingLogger::Line& line : log_.lines()) {
            seen += line.message.rfind("database cleanup operation completed in ", 0) == 0 ? 1 : 0;
        }
        return seen;
    }

    // The count is the total since the test began, not the number of new lines: after the VACUUM
    // of the open, waiting for one more means waiting for 2. More lines than asked for also pass,
    // so an exact number needs a flush and a second look.
    bool waitForCleanupLine(std::size_t count) {
        return testsupport::waitUntil([&] { return cleanupLines() >= count; });
    }

    TaskExecutor slowIo_;
};

TEST_F(EngineDatabaseCleanupTest, FirstOpenVacuumsAndLaterRequestsVacuumAgain) {
    EngineDatabase database;
    database.setCleanupExecutor(&slowIo_);
    // A database starts out with a request pending, which is why the open below vacuums without
    // being asked.
    EXPECT_TRUE(database.isCleanupPending());
    ASSERT_TRUE(database.open(path_, false));
    ASSERT_TRUE(waitForCleanupLine(1));
    // Checking right after the line relies on the request being cleared no later than the line is
    // logged.
    EXPECT_FALSE(database.isCleanupPending());

    database.cleanIfPending();  // nothing pending: nothing posted
    database.requestCleanup();
    EXPECT_TRUE(database.isCleanupPending());
    database.cleanIfPending();
    ASSERT_TRUE(waitForCleanupLine(2));
    EXPECT_FALSE(database.isCleanupPending());
    // Tasks run in the order they were posted, so once this empty one has finished, a surplus
    // VACUUM would have logged its line and the exact count below would show it.
    ASSERT_TRUE(slowIo_.submitAndWait("flush", [] {}));
    EXPECT_EQ(cleanupLines(), 2u);
}

TEST_F(EngineDatabaseCleanupTest, VacuumReclaimsFreePages) {
    EngineDatabase database;
    database.setCleanupExecutor(&slowIo_);
    ASSERT_TRUE(database.open(path_, false));
    // The VACUUM of the open has to be over before the transaction below starts on the same
    // connection.
    ASSERT_TRUE(waitForCleanupLine(1));
    // One transaction for all 2000 rows avoids a separate commit to disk for each.
    ASSERT_TRUE(DbUtils::exec(database.handle(), "BEGIN TRANSACTION;"));
    for (int k = 0; k < 2000; ++k) {
        DbUtils::setKeyValue(database.handle(), "engine_kv_pairs", "filler" + std::to_string(k), std::string(200, 'z'));
    }
    ASSERT_TRUE(DbUtils::exec(database.handle(), "COMMIT TRANSACTION;"));
    ASSERT_TRUE(DbUtils::exec(database.handle(), "DELETE FROM engine_kv_pairs WHERE key_name LIKE 'filler%';"));
    // Deleted rows leave their pages, some 400 KB here, on SQLite's free list. Without this check
    // the final "0" could hold with nothing reclaimed.
    ASSERT_NE(queryCli(path_, "PRAGMA freelist_count;"), "0");

    database.requestCleanup();
    database.cleanIfPending();
    ASSERT_TRUE(waitForCleanupLine(2));
    EXPECT_EQ(queryCli(path_, "PRAGMA freelist_count;"), "0");
}

// SQLite never shrinks the one block of a database in memory, and a VACUUM
// of one needs its size twice more while it runs: it is never vacuumed.
// The private temporary database and a file still are.
TEST_F(EngineDatabaseCleanupTest, ADatabaseInMemoryIsNeverVacuumed) {
    struct Case {
        const char* path;
        std::size_t cleanups;
    };
    // Two clean-ups for the paged database: one from the open and one from the request that
    // follows.
    for (const Case& c : {Case{EngineDatabase::kMemoryPath, 0}, Case{EngineDatabase::kPagedMemoryPath, 2}}) {
        SCOPED_TRACE(c.path);
        // log_ runs through both rounds, so what counts is the difference within a round.
        const std::size_t before = cleanupLines();
        EngineDatabase database;
        database.setCleanupExecutor(&slowIo_);
        ASSERT_TRUE(database.open(c.path, false));
        database.requestCleanup();
        database.cleanIfPending();
        ASSERT_TRUE(slowIo_.submitAndWait("flush", [] {}));
        EXPECT_EQ(cleanupLines() - before, c.cleanups);
        // Holds for the database in memory too: its request is dropped, not left pending for good.
        EXPECT_FALSE(database.isCleanupPending());
    }
}

// The engine thread asks for the clean-up while the slow-I/O thread may be
// in the middle of a commit that a slow disk stretches to seconds: the ask
// must not wait for the connection, whatever the kind of database.
TEST_F(EngineDatabaseCleanupTest, AskingForTheCleanUpNeverWaitsForTheConnection) {
    for (const std::string& path : {std::string(EngineDatabase::kMemoryPath), path_}) {
        SCOPED_TRACE(path);
        EngineDatabase database;
        database.setCleanupExecutor(&slowIo_);
        ASSERT_TRUE(database.open(path, false));
        // Lets the clean-up of the open finish first, so that it neither competes for the mutex
        // nor blurs which request is being tested.
        ASSERT_TRUE(slowIo_.submitAndWait("flush", [] {}));
        database.requestCleanup();
        // SQLite returns null here unless the connection is in serialized mode, where this mutex
        // guards every call on it.
        sqlite3_mutex* connection = sqlite3_db_mutex(database.handle());
        ASSERT_NE(connection, nullptr);
        sqlite3_mutex_enter(connection);  // as a writer on another thread holds it
        std::atomic<bool> returned{false};
        std::thread engineThread([&] {
            database.cleanIfPending();
            returned.store(true);
        });
        const bool asked = testsupport::waitUntil([&] { return returned.load(); });
        // Released before the join: if cleanIfPending() did wait for the connection, it can now
        // return, and the test fails at the check below instead of hanging. The thread that
        // entered the mutex also has to be the one to leave it.
        sqlite3_mutex_leave(connection);
        engineThread.join();
        EXPECT_TRUE(asked);
        ASSERT_TRUE(slowIo_.submitAndWait("flush", [] {}));
        EXPECT_FALSE(database.isCleanupPending());
    }
}

TEST_F(EngineDatabaseCleanupTest, FailedVacuumKeepsTheRequestForTheNextCheck) {
    EngineDatabase database;
    database.setCleanupExecutor(&slowIo_);
    ASSERT_TRUE(database.open(path_, false));
    ASSERT_TRUE(waitForCleanupLine(1));

    // A reader in the middle of a transaction on another connection makes
    // the VACUUM fail.
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &reader), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT * FROM engine_kv_pairs;", -1, &statement, nullptr), SQLITE_OK);
    // One step returns a row and leaves the SELECT unfinished, so its shared lock on the file
    // stays, while VACUUM needs the file to itself.
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);

    database.requestCleanup();
    database.cleanIfPending();
    ASSERT_TRUE(testsupport::waitUntil([&] { return log_.has(ILogger::kError, "Engine", "database cleanup failed"); }));
    // The request has to be pending again by the time the failure is logged, or this check would
    // race with the executor.
    EXPECT_TRUE(database.isCleanupPending());

    // Finalizing ends the read and gives up the lock. It comes before the close because
    // sqlite3_close() refuses a connection that still has statements.
    sqlite3_finalize(statement);
    sqlite3_close(reader);
    // No new requestCleanup(): the request kept from the failed attempt is enough.
    database.cleanIfPending();
    ASSERT_TRUE(waitForCleanupLine(2));
    EXPECT_FALSE(database.isCleanupPending());
}

TEST_F(EngineDatabaseCleanupTest, VacuumQueuedBeforeACloseDoesNothing) {
    testsupport::Gate gate;
    slowIo_.submit("hold", [&gate] { gate.pass(); });
    // Waits until "hold" is actually running, so the executor is occupied and the VACUUM posted by
    // the open cannot start before the close.
    ASSERT_TRUE(gate.waitArrived());
    {
        EngineDatabase database;
        database.setCleanupExecutor(&slowIo_);
        ASSERT_TRUE(database.open(path_, false));  // queues the VACUUM behind "hold"
        database.close();
    }  // the object is gone too; the queued task holds what it needs
    gate.open();
    ASSERT_TRUE(slowIo_.submitAndWait("flush", [] {}));
    // The task did run, but found its database closed: it neither vacuumed nor logged a failure.
    EXPECT_EQ(cleanupLines(), 0u);
    EXPECT_FALSE(log_.mentions("database cleanup failed"));
    EXPECT_EQ(marker(), "1");
}

TEST_F(EngineDatabaseCleanupTest, CloseWaitsForARunningVacuum) {
    EngineDatabase database;
    database.setCleanupExecutor(&slowIo_);
    ASSERT_TRUE(database.open(path_, false));
    // Repeated requests raise the chance that close() arrives while a VACUUM is running.
    for (int round = 0; round < 20; ++round) {
        database.requestCleanup();
        database.cleanIfPending();
    }
    database.close();
    EXPECT_FALSE(database.isOpen());
    // Gives tasks still queued at the close their turn, so a failure they might log is there
    // before the check.
    ASSERT_TRUE(slowIo_.submitAndWait("flush", [] {}));
    EXPECT_FALSE(log_.mentions("database cleanup failed"));
    EXPECT_EQ(marker(), "1");
}

}  // namespace
