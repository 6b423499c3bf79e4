#include "foundation/CommandRunner.h"

#include <cerrno>
#include <cstring>

#include "foundation/Clock.h"
#include "foundation/Logger.h"
#include "platform/ChildProcess.h"

namespace Utils {

namespace {

constexpr int kPollIntervalMs = 100;
constexpr std::size_t kReadChunk = 8191;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

}  // namespace

bool splitCommandLine(const std::string& commandLine, std::vector<std::string>& argv) {
    argv.clear();
    std::string word;
    bool inWord = false;
    for (std::size_t i = 0; i < commandLine.size(); ++i) {
        const char c = commandLine[i];
        if (isBlank(c)) {
            if (inWord) {
                argv.push_back(std::move(word));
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
    const auto warnCancelled = [&] {
        if (logger != nullptr && logger->isLoggable(ILogger::kWarning)) {
            logger->w(logTag, "command '%s' ended before it finished: its caller stopped", commandLine.c_str());
        }
    };
    if (cancelled()) {
        if (logger != nullptr && logger->isLoggable(ILogger::kDebug)) {
            logger->d(logTag, "command '%s' not started: its caller stopped", commandLine.c_str());
        }
        return output;
    }

    std::vector<std::string> argv;
    platform::ChildProcess child;
    const int error = splitCommandLine(commandLine, argv) ? child.start(argv) : EINVAL;
    if (error != 0) {
        if (logger != nullptr && logger->isLoggable(ILogger::kError)) {
            logger->e(logTag, "CreateProcessA() failed with error %lu for '%s'", static_cast<unsigned long>(error),
                      commandLine.c_str());
        }
        return output;
    }

    char chunk[kReadChunk];
    bool ended = false;
    while (!ended) {
        child.waitForOutputOrExit(kPollIntervalMs);
        ended = child.hasExited();

        bool timedOut = false;
        for (;;) {
            if (stopwatch.elapsedMillis() >= static_cast<double>(timeoutMs)) {
                timedOut = true;
                break;
            }
            const long n = child.readAvailable(chunk, sizeof(chunk));
            if (n <= 0) {
                break;
            }
            const void* nul = std::memchr(chunk, '\0', static_cast<std::size_t>(n));
            output.append(chunk, nul != nullptr ? static_cast<const char*>(nul) - chunk : n);
        }
        if (timedOut) {
            if (logger != nullptr && logger->isLoggable(ILogger::kError)) {
                logger->e(logTag, "command '%s' timed out", commandLine.c_str());
            }
        } else if (!ended && cancelled()) {
            warnCancelled();
        } else {
            continue;
        }
        child.killGroupAndReap();
        output.clear();
        break;
    }
    return output;
}

}  // namespace Utils
