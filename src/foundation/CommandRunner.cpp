/*
 * Turns a command line into an argument vector, runs it as a child process and gathers its output
 * under a time limit and an optional cancel flag. The splitter runs first, and a line it rejects
 * is reported like a failed start. One loop then alternates between a bounded wait for the child
 * and a burst of reads, until the child has ended or the run is interrupted. An interrupted run
 * loses its output and goes through the kill step, whose outcome decides the last log line.
 */
#include "foundation/CommandRunner.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "foundation/Clock.h"
#include "foundation/Logger.h"
#include "platform/ChildProcess.h"

namespace Utils {

namespace {

// Upper bound of one read, and so the most text a single NUL byte can cut off.
constexpr std::size_t kReadChunk = 8191;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

}  // namespace

// Works in one pass, with quoted and unquoted pieces that touch joining into one word: a"b c"'d'
// gives the single argument ab cd. When a quote or a backslash is left open, argv still holds the
// words finished before it.
bool splitCommandLine(const std::string& commandLine, std::vector<std::string>& argv) {
    argv.clear();
    std::string word;
    // Kept apart from word.empty(), so that '' or "" still yields an empty argument.
    bool inWord = false;
    for (std::size_t i = 0; i < commandLine.size(); ++i) {
        const char c = commandLine[i];
        if (isBlank(c)) {
            if (inWord) {
                argv.push_back(std::move(word));
                // A moved-from string has unspecified content, so it is cleared before the next
                // word.
                word.clear();
                inWord = false;
            }
            continue;
        }
        inWord = true;
        if (c == '\'') {
            const std::size_t close = commandLine.find('\'', i + 1);
            if (close == std::string::npos) {
                return false;
            }
            word.append(commandLine, i + 1, close - i - 1);
            // Rests on the closing quote; the loop's own increment steps past it.
            i = close;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i >= commandLine.size()) {
                    return false;
                }
                const char d = commandLine[i];
                if (d == '"') {
                    break;
                }
                // Before any other character the backslash stays: "a\n" gives three characters, a,
                // backslash and n.
                if (d == '\\' && i + 1 < commandLine.size() &&
                    (commandLine[i + 1] == '"' || commandLine[i + 1] == '\\')) {
                    ++i;
                }
                word += commandLine[i];
            }
        } else if (c == '\\') {
            if (i + 1 >= commandLine.size()) {
                return false;
            }
            word += commandLine[++i];
        } else {
            word += c;
        }
    }
    if (inWord) {
        argv.push_back(std::move(word));
    }
    return !argv.empty();
}

std::string runCommand(ILogger* logger, const char* tag, const std::string& commandLine, std::uint64_t timeoutMs,
                       const std::atomic<bool>* cancel) {
    const char* logTag = tag != nullptr ? tag : "";
    Stopwatch stopwatch;
    std::string output;
    const auto cancelled = [cancel] { return cancel != nullptr && cancel->load(std::memory_order_acquire); };
    if (cancelled()) {
        if (logger != nullptr && logger->isLoggable(ILogger::kDebug)) {
            logger->d(logTag, "command '%s' not started: its caller stopped", commandLine.c_str());
        }
        return output;
    }

    std::vector<std::string> argv;
    platform::ChildProcess child;
    // EINVAL stands for a line that cannot be split; no child is started then.
    const int error = splitCommandLine(commandLine, argv) ? child.start(argv) : EINVAL;
    if (error != 0) {
        if (logger != nullptr && logger->isLoggable(ILogger::kError)) {
            logger->e(logTag, "CreateProcessA() failed with error %lu for '%s'", static_cast<unsigned long>(error),
                      commandLine.c_str());
        }
        return output;
    }

    enum class Interruption { kNone, kTimedOut, kCancelled };
    Interruption interruption = Interruption::kNone;
    const std::size_t pipeCapacity = child.pipeCapacity();
    char chunk[kReadChunk];
    bool ended = false;
    while (!ended && interruption == Interruption::kNone) {
        child.waitForOutputOrExit(static_cast<int>(kCommandPollMs));
        // Sampled before the reads, not after: output written just before the exit is then still
        // drained in this last round.
        ended = child.hasExited();
        // Once the child has ended, all it wrote fits in the pipe: more can
        // only come from a process it left behind holding the pipe, which is
        // not waited for.
        std::size_t unread = ended ? pipeCapacity : SIZE_MAX;
        while (unread > 0) {
            // Checked before every read, so a child that writes without pause cannot outrun its
            // limit. It also applies once the child has ended, and it wins over a cancel seen in
            // the same pass.
            if (stopwatch.elapsedMillis() >= static_cast<double>(timeoutMs)) {
                interruption = Interruption::kTimedOut;
                break;
            }
            // Ignored once the child has ended, as its complete output is about to be returned.
            if (!ended && cancelled()) {
                interruption = Interruption::kCancelled;
                break;
            }
            // With a capacity of 65536, for example, eight full reads take 65528 bytes and the
            // ninth asks for at most 8.
            const long n = child.readAvailable(chunk, std::min(sizeof(chunk), unread));
            // Ends only this burst; the outer loop waits again unless the child has ended.
            if (n <= 0) {
                break;
            }
            if (ended) {
                unread -= static_cast<std::size_t>(n);
            }
            const void* nul = std::memchr(chunk, '\0', static_cast<std::size_t>(n));
            // A chunk holding ab, NUL, cd adds only ab; the next chunk is added from its start
            // again.
            output.append(chunk, nul != nullptr ? static_cast<const char*>(nul) - chunk : n);
        }
    }
    if (interruption == Interruption::kNone) {
        return output;
    }

    // Partial output is never returned, so callers cannot tell an interrupted command from one
    // that wrote nothing.
    output.clear();
    const bool timedOut = interruption == Interruption::kTimedOut;
    if (timedOut && logger != nullptr && logger->isLoggable(ILogger::kError)) {
        logger->e(logTag, "command '%s' timed out", commandLine.c_str());
    }
    // After a time-out, already logged above, only the pending case adds a line.
    switch (child.kill(static_cast<int>(kKilledCommandWaitMs))) {
        case platform::ChildProcess::End::kKilled:
            if (!timedOut && logger != nullptr && logger->isLoggable(ILogger::kWarning)) {
                logger->w(logTag, "command '%s' ended before it finished: its caller stopped", commandLine.c_str());
            }
            break;
        case platform::ChildProcess::End::kFinished:
            // It finished by itself as its caller stopped: nothing was ended.
            if (!timedOut && logger != nullptr && logger->isLoggable(ILogger::kDebug)) {
                logger->d(logTag, "command '%s' finished as its caller stopped", commandLine.c_str());
            }
            break;
        case platform::ChildProcess::End::kPending:
            if (logger != nullptr && logger->isLoggable(ILogger::kWarning)) {
                logger->w(logTag, "command '%s', killed %s, had not ended %llu ms later: it is reaped once it ends",
                          commandLine.c_str(), timedOut ? "at its time-out" : "as its caller stopped",
                          static_cast<unsigned long long>(kKilledCommandWaitMs));
            }
            break;
    }
    return output;
}

}  // namespace Utils
