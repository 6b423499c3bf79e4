// Helpers for the engine database tests: the sqlite3 CLI, which checks what
// the engine wrote from outside the process.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/ScopedTempDir.h"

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

}  // namespace enginedbtest
