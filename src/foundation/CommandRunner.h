// Running an external command with a time-out and collecting its output.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class ILogger;

namespace Utils {

// Splits a command line into arguments as a POSIX shell splits words, with
// no expansion of any kind: blanks (space, tab, newline) separate arguments;
// '...' keeps its text literally; "..." keeps its text with \" and \\ as
// escapes; elsewhere a backslash takes the next character literally. False
// for an unterminated quote, a trailing backslash, or no argument at all.
bool splitCommandLine(const std::string& commandLine, std::vector<std::string>& argv);

// Runs `commandLine` (split as above and started directly, never through a
// shell; the program is searched in PATH) and returns what it wrote to its
// standard output and standard error, which share one pipe, each chunk cut
// at its first NUL byte. Output is drained while the command runs. When
// `timeoutMs` passes first (0: at the first check), the error "command '%s'
// timed out" is logged, the command's whole process group is killed and
// reaped, and the result is empty. A command that cannot be started logs
// "CreateProcessA() failed with error %lu for '%s'" (the error number) and
// gives the empty text. Lines go to `logger` (may be null: no line) under
// `tag`. Blocks the calling thread until the command ends or times out.
// With `cancel`, the command is ended the same way, with the warning
// "command '%s' ended before it finished: its caller stopped", once
// `cancel` is set (looked at every 100 ms); set before, the command is not
// started (a debug line says so). The result is then empty.
std::string runCommand(ILogger* logger, const char* tag, const std::string& commandLine, std::uint64_t timeoutMs,
                       const std::atomic<bool>* cancel = nullptr);

}  // namespace Utils
