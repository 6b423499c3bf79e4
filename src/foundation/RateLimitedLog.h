// RateLimitedLog: one kind of log line that outside input can provoke at any
// rate (a datagram too large, a payload a decoder cannot take whole). The
// line goes out the first time and then at most once per interval; the ones
// held back in between are counted, and the next line that goes out says how
// many there were. So a remote sender can raise counters but cannot set the
// size of the log.
//
// One object per kind of line and per owner. Not thread-safe: an object is
// used by one thread at a time (its owner's reader thread, or the executor
// that owns the owner).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>

#include "foundation/Logger.h"

class RateLimitedLog {
public:
    // Monotonic milliseconds.
    using Clock = std::function<std::uint64_t()>;

    static constexpr std::uint64_t kDefaultIntervalMs = 30000;

    // An empty `clock` reads Utils::monotonicMs.
    explicit RateLimitedLog(Clock clock = {}, std::uint64_t intervalMs = kDefaultIntervalMs);

    // Replaces the time source (before the first use from another thread).
    void setClock(Clock clock);

    // Whether a line of this kind is due now: the first one is, and then the
    // first one after each interval. When due, `suppressed` receives how many
    // were held back since the last line that went out, and that count
    // restarts; otherwise this one is counted as held back.
    bool admit(std::uint64_t& suppressed);

    // The line (a printf format) at `level` (ILogger::Level) under `tag`,
    // when it is due; held back and counted otherwise.
    void write(std::int32_t level, const char* tag, const char* format, ...) ONDRIX_PRINTF_FORMAT(4, 5);

    // The line as write puts it out once admitted: the text, and when
    // `suppressed` is above 0 the suffix " (N more suppressed)". For callers
    // whose admission also gates other work.
    static void writeAdmitted(std::int32_t level, const char* tag, std::uint64_t suppressed, const char* format, ...)
        ONDRIX_PRINTF_FORMAT(4, 5);
    static void writeAdmittedV(std::int32_t level, const char* tag, std::uint64_t suppressed, const char* format,
                               va_list args) ONDRIX_PRINTF_FORMAT(4, 0);

private:
    std::uint64_t now() const;

    Clock clock_;
    std::uint64_t intervalMs_;
    bool written_ = false;
    std::uint64_t lastWrittenMs_ = 0;
    std::uint64_t suppressed_ = 0;
};
