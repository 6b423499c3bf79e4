// Helpers for the engine database tests: the sqlite3 CLI, which checks what
// the engine wrote from outside the process.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/ScopedTempDir.h"
#include "support/ShellCommand.h"

extern char** environ;

namespace enginedbtest {

struct CliResult {
    int exitCode = -1;
    std::string output;  // standard output, trailing newline removed
};

// Runs `sqlite3 -batch <database> <sql>` (argv, no shell; standard error
// goes to the test's own).
inline CliResult sqliteCli(const std::string& database, const std::string& sql) {
    CliResult result;
    int fds[2];
    if (pipe(fds) != 0) {
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> args = {"sqlite3", "-batch", database, sql};
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/usr/bin/sqlite3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned == 0) {
        char chunk[4096];
        ssize_t n;
        while ((n = read(fds[0], chunk, sizeof(chunk))) > 0) {
            result.output.append(chunk, static_cast<std::size_t>(n));
        }
    }
    close(fds[0]);
    if (spawned != 0) {
        return result;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    while (!result.output.empty() && result.output.back() == '\n') {
        result.output.pop_back();
    }
    return result;
}

// The CLI's output for `sql`, failing the test when the CLI does.
inline std::string queryCli(const std::string& database, const std::string& sql) {
    const CliResult result = sqliteCli(database, sql);
    EXPECT_EQ(result.exitCode, 0) << sql;
    return result.output;
}

// A reader in another process: the sqlite3 CLI opens a read transaction on
// `database`, keeps its shared lock for `holdSeconds`, then commits and
// exits. The constructor returns once the lock is held.
class CliReadTransaction {
public:
    CliReadTransaction(const std::string& database, double holdSeconds) {
        const std::string script = "BEGIN;\nSELECT 'reading', COUNT(*) FROM engine_kv_pairs;\n.shell sleep " +
                                   std::to_string(holdSeconds) + "\nCOMMIT;\n";
        pipe_ = popen(("printf %s " + testsupport::shellQuote(script) + " | /usr/bin/sqlite3 -batch " +
                       testsupport::shellQuote(database))
                          .c_str(),
                      "re");
        // The CLI answers the SELECT before it sleeps, with the lock held.
        char answer[128];
        holding_ = pipe_ != nullptr && fgets(answer, sizeof(answer), pipe_) != nullptr &&
                   std::string(answer).rfind("reading|", 0) == 0;
    }

    ~CliReadTransaction() { wait(); }
    CliReadTransaction(const CliReadTransaction&) = delete;
    CliReadTransaction& operator=(const CliReadTransaction&) = delete;

    bool holding() const { return holding_; }

    // Waits for the CLI to commit and exit; its exit code.
    int wait() {
        if (pipe_ != nullptr) {
            const int status = pclose(pipe_);
            pipe_ = nullptr;
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return exitCode_;
    }

private:
    FILE* pipe_ = nullptr;
    bool holding_ = false;
    int exitCode_ = -1;
};

}  // namespace enginedbtest
