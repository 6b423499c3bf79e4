// Running outside tools (openssl, python3, sqlite3, ffmpeg...) through
// /bin/sh for tests that check our results against them.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace testsupport {

struct ShellResult {
    int exitCode = -1;   // -1 when the shell could not start or the command died on a signal
    std::string output;  // standard output; redirections in the command decide the rest
};

// Runs `command` through the shell; the caller quotes every argument that is
// not a fixed text (see shellQuote).
inline ShellResult runShell(const std::string& command) {
    ShellResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char chunk[4096];
    std::size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        result.output.append(chunk, n);
    }
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The single-quoted form of `text` for a shell command.
inline std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

}  // namespace testsupport
