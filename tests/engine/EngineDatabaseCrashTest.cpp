// A process that dies without a stop leaves the marker "0"; the next open
// sees the unexpected shutdown. The child is a real process killed with
// SIGKILL while its database is open.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "engine/EngineDatabase.h"
#include "engine/EngineDbTestSupport.h"
#include "foundation/RecordingLogger.h"

namespace {

using enginedbtest::queryCli;
using testsupport::ScopedTempDir;
using testsupport::RecordingLogger;

// Forks a child that opens `path` and reports on a pipe, then kills it with
// SIGKILL. True when the child had opened the database.
bool openInChildAndKill(const std::string& path) {
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        EngineDatabase database;
        const char answer = database.open(path, false) ? 'y' : 'n';
        if (write(fds[1], &answer, 1) != 1) {
            _exit(2);
        }
        for (;;) {
            pause();
        }
    }
    close(fds[1]);
    char answer = 0;
    const bool opened = child > 0 && read(fds[0], &answer, 1) == 1 && answer == 'y';
    close(fds[0]);
    if (child > 0) {
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    return opened;
}

TEST(EngineDatabaseCrashTest, KilledRunIsDetectedAtTheNextOpen) {
    unsetenv(EngineDatabase::kDisableVariable);
    ScopedTempDir folder;
    ASSERT_TRUE(folder.ok());
    const std::string path = folder.file("ondrix-engine.sqlite");
    {
        // An orderly run first, so the file holds "1".
        EngineDatabase database;
        ASSERT_TRUE(database.open(path, false));
    }
    ASSERT_EQ(queryCli(path, "SELECT key_value FROM engine_kv_pairs WHERE key_name = 'shutdown_ok';"), "1");

    ASSERT_TRUE(openInChildAndKill(path));
    EXPECT_EQ(queryCli(path, "SELECT key_value FROM engine_kv_pairs WHERE key_name = 'shutdown_ok';"), "0");

    RecordingLogger log;
    EngineDatabase database;
    ASSERT_TRUE(database.open(path, false));
    EXPECT_TRUE(log.has(ILogger::kInfo, "Engine", "database: detected previously unexpected shutdown"));
    EXPECT_TRUE(database.maintenanceNeeded());
    database.close();

    // After this orderly close the next open is quiet again.
    RecordingLogger quiet;
    EngineDatabase next;
    ASSERT_TRUE(next.open(path, false));
    EXPECT_FALSE(quiet.mentions("unexpected shutdown"));
    EXPECT_FALSE(next.maintenanceNeeded());
}

}  // namespace
