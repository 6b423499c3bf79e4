/*
 * Keeps one RateLimitedLog per kind of line in a map and sends each line through the one for its
 * kind. The variadic forms only pack their arguments; writeKindV does the work. The mutex guards
 * the map and the logs in it, which have no locking of their own.
 */
#include "foundation/RateLimitedLines.h"

#include <tuple>
#include <utility>

RateLimitedLines::RateLimitedLines(RateLimitedLog::Clock clock, std::uint64_t intervalMs)
    : clock_(std::move(clock)), intervalMs_(intervalMs) {}

void RateLimitedLines::setIntervalMs(std::uint64_t intervalMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    intervalMs_ = intervalMs;
    // Each log took its interval when it was made, so they are dropped and made again on next use.
    // Their held-back counts go too, and the next line of each kind goes out as a first one.
    logs_.clear();
}

void RateLimitedLines::write(std::int32_t level, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The format's address is the key, so two equal texts at different addresses are two kinds.
    writeKindV(format, level, tag, format, args);
    va_end(args);
}

void RateLimitedLines::writeTo(RateLimitedLines* lines, std::int32_t level, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeToV(lines, level, tag, format, args);
    va_end(args);
}

void RateLimitedLines::writeToV(RateLimitedLines* lines, std::int32_t level, const char* tag, const char* format,
                                va_list args) {
    if (lines != nullptr) {
        lines->writeKindV(format, level, tag, format, args);
    } else {
        // Nothing is held back on this path, so the count is 0 and no suffix appears.
        RateLimitedLog::writeAdmittedV(level, tag, 0, format, args);
    }
}

void RateLimitedLines::writeKind(const void* kind, std::int32_t level, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeKindV(kind, level, tag, format, args);
    va_end(args);
}

void RateLimitedLines::writeKindV(const void* kind, std::int32_t level, const char* tag, const char* format,
                                  va_list args) {
    std::uint64_t suppressed = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = logs_.find(kind);
        if (it == logs_.end()) {
            // Builds the log in place within the map, with its own copy of the clock and the
            // current interval.
            it = logs_
                     .emplace(std::piecewise_construct, std::forward_as_tuple(kind),
                              std::forward_as_tuple(clock_, intervalMs_))
                     .first;
        }
        // The clock is read under the mutex, so a clock function must not call back into this
        // object.
        if (!it->second.admit(suppressed)) {
            return;
        }
    }
    // Written after the mutex is released, so a slow logger does not hold up other threads. Two
    // admitted lines may therefore come out in either order.
    RateLimitedLog::writeAdmittedV(level, tag, suppressed, format, args);
}
