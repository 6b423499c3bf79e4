// RateLimitedLines: a RateLimitedLog for each kind of line of one owner whose
// lines of many kinds outside input can provoke (a reader of LAN datagrams
// and what they set off). A kind is named by a text of static storage,
// normally the line's own format, compared by address: the kinds are as many
// as the code has, so the object stays small whatever the input.
//
// Thread-safe: the owner's threads may share one object.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <mutex>

#include "foundation/RateLimitedLog.h"

class RateLimitedLines {
public:
    explicit RateLimitedLines(RateLimitedLog::Clock clock = {},
                              std::uint64_t intervalMs = RateLimitedLog::kDefaultIntervalMs);

    // Replaces the interval of every kind (0: every line is written), before
    // the first use from another thread; for tests that read each line.
    void setIntervalMs(std::uint64_t intervalMs);

    // The line of the kind `format` (see RateLimitedLog::write).
    void write(std::int32_t level, const char* tag, const char* format, ...) ONDRIX_PRINTF_FORMAT(4, 5);
    // The line of the kind `kind`, written as `format`.
    void writeKind(const void* kind, std::int32_t level, const char* tag, const char* format, ...)
        ONDRIX_PRINTF_FORMAT(5, 6);
    void writeKindV(const void* kind, std::int32_t level, const char* tag, const char* format, va_list args)
        ONDRIX_PRINTF_FORMAT(5, 0);
    // The line of the kind `format` through `lines`, or straight to the log
    // without one: for readers whose callers decide whether their input is
    // outside input.
    static void writeTo(RateLimitedLines* lines, std::int32_t level, const char* tag, const char* format, ...)
        ONDRIX_PRINTF_FORMAT(4, 5);
    static void writeToV(RateLimitedLines* lines, std::int32_t level, const char* tag, const char* format, va_list args)
        ONDRIX_PRINTF_FORMAT(4, 0);

private:
    std::mutex mutex_;
    RateLimitedLog::Clock clock_;
    std::uint64_t intervalMs_;
    std::map<const void*, RateLimitedLog> logs_;
};
