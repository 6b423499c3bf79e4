/*
 * Decides whether a line is due and writes it with the number held back before it. Admission looks
 * at the time alone; the logger's level is tested later, in writeLine. A line that is due but
 * below the level thus still starts a new interval and resets the count.
 */
#include "foundation/RateLimitedLog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "foundation/Clock.h"

namespace {

// Longest line written; a longer one is cut (its suffix still fits).
constexpr std::size_t kLineCapacity = 1024;

void writeLine(std::int32_t level, const char* tag, std::uint64_t suppressed, const char* format, va_list args) {
    ILogger* logger = processLogger();
    if (logger == nullptr || !logger->isLoggable(level)) {
        return;
    }
    char line[kLineCapacity];
    constexpr std::size_t kSuffixRoom = 48;
    // The text gets 1024 - 48 = 976 bytes with its terminator. The longest suffix, with a 20-digit
    // count, is 39 characters and fits in what is left.
    const int n = std::vsnprintf(line, sizeof(line) - kSuffixRoom, format, args);
    // vsnprintf returns the length the whole text would have had: 2000 is cut to 975 here, and a
    // negative result, an error, leaves the text empty.
    std::size_t used = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof(line) - kSuffixRoom - 1);
    line[used] = '\0';
    if (suppressed > 0) {
        std::snprintf(line + used, sizeof(line) - used, " (%llu more suppressed)",
                      static_cast<unsigned long long>(suppressed));
    }
    switch (level) {
        case ILogger::kFatal:
            // The line is already formatted, so it goes in through "%s"; a percent sign in it
            // would otherwise be read as a conversion.
            logger->f(tag, "%s", line);
            break;
        case ILogger::kError:
            logger->e(tag, "%s", line);
            break;
        case ILogger::kWarning:
            logger->w(tag, "%s", line);
            break;
        case ILogger::kInfo:
            logger->i(tag, "%s", line);
            break;
        default:
            logger->d(tag, "%s", line);
            break;
    }
}

}  // namespace

RateLimitedLog::RateLimitedLog(Clock clock, std::uint64_t intervalMs)
    : clock_(std::move(clock)), intervalMs_(intervalMs) {}

void RateLimitedLog::setClock(Clock clock) { clock_ = std::move(clock); }

std::uint64_t RateLimitedLog::now() const { return clock_ ? clock_() : Utils::monotonicMs(); }

bool RateLimitedLog::admit(std::uint64_t& suppressed) {
    const std::uint64_t nowMs = now();
    // written_ lets the first line out even when the clock reads less than one interval. With an
    // interval of 30000, lines at 1000, 5000, 20000 and 31000 give: out, held, held, out with
    // suppressed 2, because 31000 - 1000 is not below 30000. An interval of 0 admits every line.
    if (written_ && nowMs - lastWrittenMs_ < intervalMs_) {
        ++suppressed_;
        return false;
    }
    written_ = true;
    lastWrittenMs_ = nowMs;
    suppressed = std::exchange(suppressed_, 0);
    return true;
}

void RateLimitedLog::write(std::int32_t level, const char* tag, const char* format, ...) {
    std::uint64_t suppressed = 0;
    if (!admit(suppressed)) {
        return;
    }
    // The arguments are touched only after admission, so a held-back line costs no formatting.
    va_list args;
    va_start(args, format);
    writeLine(level, tag, suppressed, format, args);
    va_end(args);
}

void RateLimitedLog::writeAdmitted(std::int32_t level, const char* tag, std::uint64_t suppressed, const char* format,
                                   ...) {
    va_list args;
    va_start(args, format);
    writeLine(level, tag, suppressed, format, args);
    va_end(args);
}

void RateLimitedLog::writeAdmittedV(std::int32_t level, const char* tag, std::uint64_t suppressed, const char* format,
                                    va_list args) {
    writeLine(level, tag, suppressed, format, args);
}
