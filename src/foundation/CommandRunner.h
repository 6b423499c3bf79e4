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

// How often runCommand looks at its command, its time-out and its cancel.
inline constexpr std::uint64_t kCommandPollMs = 100;
// How long runCommand waits for a command it killed to end before it leaves
// it to be reaped once it ends.
inline constexpr std::uint64_t kKilledCommandWaitMs = 1000;
// The longest runCommand takes to return once its cancel is set.
inline constexpr std::uint64_t kCancelledCommandReturnMs = kCommandPollMs + kKilledCommandWaitMs;

// Runs `commandLine` (split as above and started directly, never through a
// shell; the program is searched in PATH) and returns what it wrote to its
// standard output and standard error, which share one pipe, each chunk cut
// at its first NUL byte. Output is drained while the command runs; once the
// command has ended, only what it left in the pipe is read, never waiting
// for a process it started and left holding the pipe. When `timeoutMs`
// passes first (0: at the first check), the error "command '%s' timed out"
// is logged, the command is killed (its process group and its own process,
// wherever it moved: platform::ChildProcess::kill) and the result is empty.
// A command that cannot be started logs "CreateProcessA() failed with error
// %lu for '%s'" (the error number) and gives the empty text. Lines go to
// `logger` (may be null: no line) under `tag`. Blocks the calling thread
// until the command ends or times out. With `cancel`, the command is killed
// the same way once `cancel` is set (looked at every kCommandPollMs, and
// between reads of its output), and the warning "command '%s' ended before
// it finished: its caller stopped" says it was ended by that; set before,
// the command is not started (a debug line says so). The result is then
// empty. A killed command is waited for at most kKilledCommandWaitMs: one
// that has not ended by then is reaped once it ends, and a warning says so
// (in place of the cancel's warning).
std::string runCommand(ILogger* logger, const char* tag, const std::string& commandLine, std::uint64_t timeoutMs,
                       const std::atomic<bool>* cancel = nullptr);

}  // namespace Utils
